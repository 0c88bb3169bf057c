#!/usr/bin/env bash
# Builds norvo with AddressSanitizer and UndefinedBehaviorSanitizer into a
# scratch library and runs the whole test suite (R tests and the C++ unit
# tests) under them, then prints every sanitizer finding, or "no findings".
#
#   bash tools/sanitize.sh
#
# Run it after the set-up command (Rscript tools/norvo.R test), which
# installs the packages the tests need. Nothing global changes: the compiler
# flags come from a private Makevars (R_MAKEVARS_USER), the build happens in
# a copy of the checkout and the package goes into a scratch library. The
# log stays in $SANITIZE_LOG (default: a file in the temporary folder).
#
# Exit status: 0 without findings and failures, 1 with sanitizer findings or
# failed tests, 2 when the build or the set-up fails.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
R="${R:-/usr/bin/R}"              # Debian's R
RSCRIPT="${RSCRIPT:-/usr/bin/Rscript}"
CXX_DRIVER="${CXX_DRIVER:-g++}"   # the compiler R builds with, for its runtimes
work="$(mktemp -d "${TMPDIR:-/tmp}/norvo-sanitize.XXXXXX")"
log="${SANITIZE_LOG:-${TMPDIR:-/tmp}/norvo-sanitize.log}"
trap 'rm -rf "$work"' EXIT

# The sanitizer runtimes of the compiler. R itself is not instrumented, so
# they must be loaded first, ahead of everything R links.
runtime() {
  local lib
  lib="$("$CXX_DRIVER" -print-file-name="$1")"
  if [ ! -e "$lib" ]; then
    echo "sanitize: $CXX_DRIVER has no $1 (install the compiler's sanitizer runtimes)" >&2
    exit 2
  fi
  readlink -f "$lib"
}
asan="$(runtime libasan.so)"
ubsan="$(runtime libubsan.so)"

# Address errors stop the process at the first one (ASan cannot go on after
# memory is corrupted); undefined behaviour is reported and the run goes on,
# so one run lists every finding of the suite.
san="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=address"
cat > "$work/Makevars" <<MAKEVARS
CFLAGS = -g -O1 $san
CXXFLAGS = -g -O1 $san
CXX11FLAGS = -g -O1 $san
CXX14FLAGS = -g -O1 $san
CXX17FLAGS = -g -O1 $san
LDFLAGS = $san
MAKEVARS

# Build in a copy, so that no instrumented object file is left in src/ for a
# later plain build to pick up.
mkdir -p "$work/norvo" "$work/lib"
tar -C "$root" --exclude=.git --exclude='*.o' --exclude='*.so' -cf - . | tar -C "$work/norvo" -xf -
echo "sanitize: building norvo with $san"
# The instrumented library cannot be loaded without the runtimes preloaded,
# so the load test of the installation is skipped; the test run loads it.
if ! R_MAKEVARS_USER="$work/Makevars" MAKEFLAGS="${MAKEFLAGS:--j$(nproc)}" \
    "$R" CMD INSTALL --no-test-load --no-multiarch -l "$work/lib" "$work/norvo" \
    > "$work/install.log" 2>&1; then
  tail -n 40 "$work/install.log" >&2
  echo "sanitize: the instrumented build failed" >&2
  exit 2
fi

echo "sanitize: running the test suite under the sanitizers (log: $log)"
status=0
# R leaks by design (memory it keeps until exit), so leak checks are off.
LD_PRELOAD="$asan $ubsan${LD_PRELOAD:+ $LD_PRELOAD}" \
ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=0:print_summary=1" \
UBSAN_OPTIONS="print_stacktrace=1:print_summary=1" \
R_LIBS="$work/lib${R_LIBS:+:$R_LIBS}" \
  "$RSCRIPT" -e '
    res <- testthat::test_dir(commandArgs(TRUE)[1], package = "norvo",
                              load_package = "installed", stop_on_failure = FALSE,
                              reporter = testthat::SummaryReporter$new(show_praise = FALSE))
    df <- as.data.frame(res)
    failed <- sum(df$failed > 0 | df$error)
    cat(sprintf("\nsanitize: %d test blocks, %d failed\n", nrow(df), failed))
    if (failed > 0) quit(status = 1)
  ' "$work/norvo/tests/testthat" > "$log" 2>&1 || status=$?

# Report lines of AddressSanitizer and UndefinedBehaviorSanitizer: the error
# headers, the "runtime error" lines of UBSan (file:line: what) and the
# summaries, each distinct line once.
findings="$(grep -E 'ERROR: AddressSanitizer|runtime error:|SUMMARY: (Address|UndefinedBehavior)Sanitizer' "$log" \
  | awk '!seen[$0]++' || true)"
grep -E '^sanitize: ' "$log" || true
if [ -n "$findings" ]; then
  echo "sanitize: findings:"
  echo "$findings"
  exit 1
fi
if [ "$status" -ne 0 ]; then
  tail -n 30 "$log"
  echo "sanitize: no findings, but the test run failed (status $status); see $log"
  exit 1
fi
echo "no findings"
