# The first norvo() call of a fresh R session against a warm call, and where
# the first call's extra time goes.
#
# The case is the raw-expression case of bench/end_to_end.R: 20,000 genes x
# 1,000 TFs, 12 samples, a reference and 3 treated conditions (3 contrasts),
# sequential plan, seed 1. One run of this script starts fresh Rscript
# sessions, one after another (never two at once), so every "first call" is
# truly the first of its session:
#   * timing: library(norvo), then the first call, then --warm warm calls,
#     with no profiler;
#   * profile: the first call and one warm call under Rprof, split by the
#     step of norvo() they were in, with the share of each spent loading
#     namespaces, the time in the native code of the chains, and the
#     functions whose own time grows most on the first call;
#   * loading: in a fresh session with norvo attached, the time of
#     loadNamespace() of every package the first call loads, each in a
#     session of its own (it includes the packages it needs that are not
#     loaded yet), and all of them in one session.
#
#   Rscript bench/first_call.R [--genes 20000] [--tfs 1000] [--warm 3]
#                              [--out bench/results/first_call.txt]

args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  i <- match(name, args)
  if (is.na(i)) default else args[[i + 1L]]
}
n_genes <- as.integer(opt("--genes", 20000))
n_tf <- as.integer(opt("--tfs", 1000))
n_warm <- as.integer(opt("--warm", 3))
out_file <- opt("--out", "bench/results/first_call.txt")
Sys.setenv(OMP_NUM_THREADS = "1", OPENBLAS_NUM_THREADS = "1")
rscript <- file.path(R.home("bin"), "Rscript")
work <- tempfile("first_call")
dir.create(work)

# --- the case of bench/end_to_end.R -----------------------------------------
source("bench/sim-case.R")
genes <- sprintf("G%05d", seq_len(n_genes))
net <- make_network(genes, n_tf)
set.seed(2)
condition <- factor(rep(c("ref", "c1", "c2", "c3"), each = 3), levels = c("ref", "c1", "c2", "c3"))
shift <- plant(net, genes, 3)$shift
expr <- matrix(rnorm(n_genes * 12, sd = 0.5), n_genes, 12, dimnames = list(genes, NULL))
for (k in 1:3) {
  cols <- condition == levels(condition)[k + 1]
  expr[, cols] <- expr[, cols] + shift[, k]
}
case_file <- file.path(work, "case.rds")
saveRDS(list(expr = expr, condition = condition, net = net), case_file, compress = FALSE)
rm(expr, net, shift)

# Runs `code` (R source text) in a fresh Rscript session; the session saves
# its result with saveRDS(value, out) and the result is returned.
fresh <- function(code, name) {
  script <- file.path(work, paste0(name, ".R"))
  res <- file.path(work, paste0(name, ".rds"))
  writeLines(c(sprintf("case_file <- %s; out <- %s", deparse(case_file), deparse(res)),
               "Sys.setenv(OMP_NUM_THREADS = '1', OPENBLAS_NUM_THREADS = '1')", code), script)
  log <- system2(rscript, script, stdout = TRUE, stderr = TRUE)
  if (!file.exists(res)) stop("the fresh session '", name, "' failed:\n", paste(log, collapse = "\n"))
  readRDS(res)
}

call_code <- c(
  "case <- readRDS(case_file)",
  "elapsed <- function(expr) { t0 <- proc.time()[['elapsed']]; force(expr); proc.time()[['elapsed']] - t0 }",
  "fit_once <- function() suppressWarnings(suppressMessages(norvo::norvo(case$expr, case$condition, case$net, seed = 1)))"
)

# --- timing ---------------------------------------------------------------
timing <- fresh(c(call_code,
  "lib <- elapsed(suppressPackageStartupMessages(library(norvo)))",
  "before <- loadedNamespaces()",
  "first <- elapsed(fit <- fit_once())",
  "loaded <- setdiff(loadedNamespaces(), before)",
  sprintf("warm <- vapply(seq_len(%d), function(i) { gc(); elapsed(fit_once()) }, 1)", n_warm),
  "saveRDS(list(lib = lib, first = first, warm = warm, loaded = loaded,",
  "             version = as.character(packageVersion('norvo')), prob = fit$prob), out)"),
  "timing")

# --- profile of a first and a warm call -------------------------------------
profile <- fresh(c(call_code,
  "suppressPackageStartupMessages(library(norvo))",
  "prof <- function(file) { Rprof(file, interval = 0.005); on.exit(Rprof(NULL)); elapsed(fit_once()) }",
  "first <- prof(file.path(dirname(out), 'first.prof'))",
  "gc()",
  "warm <- prof(file.path(dirname(out), 'warm.prof'))",
  "saveRDS(list(first = first, warm = warm), out)"),
  "profile")

# Samples of an Rprof file: one character vector per sample, innermost frame
# first.
read_samples <- function(file) {
  lines <- readLines(file)
  interval <- as.numeric(sub(".*sample.interval=([0-9]+).*", "\\1", lines[[1]])) / 1e6
  stacks <- lapply(strsplit(lines[-1], " ", fixed = TRUE), function(s) gsub("\"", "", s))
  list(interval = interval, stacks = stacks)
}
# Seconds per step of norvo() (the frame just inside norvo; wrappers such as
# with_seed() are named with the step they wrap), and of those, seconds
# with loadNamespace (or a lazy load) on the stack.
split_steps <- function(p) {
  wrappers <- c("with_seed", "add_inflation", "suppressWarnings", "suppressMessages",
                "withCallingHandlers", "tryCatch", "force", "doTryCatch", "tryCatchList",
                "tryCatchOne")
  step <- vapply(p$stacks, function(s) {
    i <- match(TRUE, s %in% c("norvo", "norvo::norvo"))
    if (is.na(i)) return("(outside norvo)")
    if (i == 1L) return("norvo (own)")
    inner <- rev(s[seq_len(i - 1L)])
    lab <- inner[[1]]
    nxt <- setdiff(inner[-1], wrappers)
    if (lab %in% wrappers && length(nxt)) lab <- paste0(lab, "/", nxt[[1]])
    lab
  }, "")
  loading <- vapply(p$stacks, function(s) any(s %in% c("loadNamespace", "lazyLoadDBfetch",
                                                         "requireNamespace", "library")), NA)
  tot <- tapply(rep(p$interval, length(step)), step, sum)
  ld <- tapply(p$interval * loading, step, sum)
  data.frame(step = names(tot), seconds = as.numeric(tot), loading = as.numeric(ld[names(tot)]),
             stringsAsFactors = FALSE)
}
# Seconds of native code within the runs of the chains (below
# run_contrasts): .Call on top of the stack, or the anonymous frame of a
# do.call(.Call, ...).
native_time <- function(p) {
  hit <- vapply(p$stacks, function(s) {
    length(s) > 1L && (s[[1]] == ".Call" || (s[[1]] == "<Anonymous>" && s[[2]] == "do.call")) &&
      "run_contrasts" %in% s
  }, NA)
  p$interval * sum(hit)
}
self_time <- function(p) {
  top <- vapply(p$stacks, function(s) if (length(s)) s[[1]] else "", "")
  tapply(rep(p$interval, length(top)), top, sum)
}
pf <- read_samples(file.path(work, "first.prof"))
pw <- read_samples(file.path(work, "warm.prof"))
sf <- split_steps(pf)
sw <- split_steps(pw)
steps <- merge(sf, sw, by = "step", all = TRUE, suffixes = c(".first", ".warm"))
steps[is.na(steps)] <- 0
steps <- steps[order(-steps$seconds.first), ]

# --- cost of loading each namespace the first call loads --------------------
pkgs <- timing$loaded
load_one <- vapply(pkgs, function(p) {
  fresh(c("suppressPackageStartupMessages(library(norvo))",
          sprintf("t <- system.time(loadNamespace(%s))[['elapsed']]", deparse(p)),
          "saveRDS(t, out)"), paste0("load_", p))
}, 1)
load_all <- fresh(c("suppressPackageStartupMessages(library(norvo))",
                    sprintf("pk <- %s", paste(deparse(pkgs), collapse = "")),
                    "t <- system.time(for (p in pk) loadNamespace(p))[['elapsed']]",
                    "saveRDS(t, out)"), "load_all")

# --- report ---------------------------------------------------------------
report <- character()
say <- function(...) {
  line <- sprintf(...)
  report <<- c(report, line)
  cat(line, "\n", sep = "")
}
say("norvo first call against a warm call: %d genes x %d TFs, 12 samples, 3 contrasts from raw expression, sequential, seed 1",
    n_genes, n_tf)
say("R %s, norvo %s, %s", getRversion(), timing$version, format(Sys.time(), tz = "UTC", usetz = TRUE))
say("")
say("Timing (fresh session, no profiler)")
say("  library(norvo)                 %6.2f s", timing$lib)
say("  first norvo() call             %6.2f s", timing$first)
say("  warm calls (%d): min %.2f s, median %.2f s", n_warm, min(timing$warm), stats::median(timing$warm))
say("  first / warm median            %6.2f   (goal <= 1.5)", timing$first / stats::median(timing$warm))
say("  (library + first) / warm       %6.2f", (timing$lib + timing$first) / stats::median(timing$warm))
say("")
say("Split of the first call by step of norvo() (Rprof, 5 ms; fresh session: first %.2f s, warm %.2f s)",
    profile$first, profile$warm)
say("  %-44s %8s %8s %8s %8s", "step", "first", "loading", "warm", "extra")
for (i in seq_len(nrow(steps))) {
  s <- steps[i, ]
  if (s$seconds.first < 0.01 && s$seconds.warm < 0.01) next
  say("  %-44s %8.2f %8.2f %8.2f %8.2f", substr(s$step, 1, 44), s$seconds.first, s$loading.first,
      s$seconds.warm, s$seconds.first - s$seconds.warm)
}
say("  %-44s %8.2f %8.2f %8.2f %8.2f", "total", sum(steps$seconds.first), sum(steps$loading.first),
    sum(steps$seconds.warm), sum(steps$seconds.first) - sum(steps$seconds.warm))
say("  %-44s %8.2f %8s %8.2f %8.2f", "of which native code of the chains", native_time(pf), "",
    native_time(pw), native_time(pf) - native_time(pw))
say("")
stf <- self_time(pf)
stw <- self_time(pw)
fn <- union(names(stf), names(stw))
extra <- sort(setNames(ifelse(is.na(stf[fn]), 0, stf[fn]) - ifelse(is.na(stw[fn]), 0, stw[fn]), fn),
              decreasing = TRUE)
say("Functions whose own time grows most on the first call (s, first - warm)")
for (f in names(extra)[seq_len(min(10, sum(extra > 0.005)))]) say("  %-44s %8.2f", f, extra[[f]])
say("")
say("Namespaces the first call loads (%d), loadNamespace() in a fresh session with norvo attached",
    length(pkgs))
ord <- order(-load_one)
for (i in ord) say("  %-24s %6.2f s", pkgs[[i]], load_one[[i]])
say("  %-24s %6.2f s", "all of them in one session", load_all)

dir.create(dirname(out_file), showWarnings = FALSE, recursive = TRUE)
writeLines(report, out_file)
unlink(work, recursive = TRUE)
