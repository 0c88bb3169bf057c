// R's side of the chains' diagnostics. The R objects are checked, read
// and the result allocated before any C++ object exists; the computation
// touches no R API, and a failure becomes an R error only once its C++
// frames are gone.
#include "host/diagnostics.h"

#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sampler/diagnostics.h"

// Last: its short names (beta, gamma, ...) would clash with C++ headers.
#include <Rmath.h>

namespace {

bool isIntegerList(SEXP x, R_xlen_t len) {
  if (TYPEOF(x) != VECSXP || XLENGTH(x) != len) return false;
  for (R_xlen_t i = 0; i < len; ++i) {
    if (TYPEOF(VECTOR_ELT(x, i)) != INTSXP) return false;
  }
  return true;
}

// The computation on the inputs read; false with `message` set on failure.
bool compute(const norvo::RecordedStates* states, int n_chains, const int* rows, int n_rows,
             int n, double* ess, double* rhat, int* capped, char* message, std::size_t size) {
  try {
    std::vector<norvo::RecordedStates> chains(states, states + n_chains);
    std::vector<int> measured(rows, rows + n_rows);
    norvo::IndicatorDiagnostics d = norvo::indicatorDiagnostics(chains, measured, n);
    for (int j = 0; j < n_rows; ++j) {
      ess[j] = std::isnan(d.ess[j]) ? NA_REAL : d.ess[j];
      rhat[j] = std::isnan(d.rhat[j]) ? NA_REAL : d.rhat[j];
    }
    *capped = d.capped;
    return true;
  } catch (const std::exception& e) {
    std::snprintf(message, size, "indicatorDiagnostics: %s", e.what());
  } catch (...) {
    std::snprintf(message, size, "indicatorDiagnostics: unknown failure");
  }
  return false;
}

// The standard normal quantile, as R's qnorm().
double normalQuantile(double p) { return Rf_qnorm5(p, 0.0, 1.0, 1, 0); }

bool computeTrace(const double* x, std::size_t n, std::size_t chains, double* out, char* message,
                  std::size_t size) {
  try {
    const norvo::TraceDiagnostics d = norvo::traceDiagnostics(x, n, chains, &normalQuantile);
    out[0] = std::isnan(d.rhat) ? NA_REAL : d.rhat;
    out[1] = std::isnan(d.ess_bulk) ? NA_REAL : d.ess_bulk;
    out[2] = d.capped ? 1 : 0;
    return true;
  } catch (const std::exception& e) {
    std::snprintf(message, size, "traceDiagnostics: %s", e.what());
  } catch (...) {
    std::snprintf(message, size, "traceDiagnostics: unknown failure");
  }
  return false;
}

// Stops with an R error unless the arguments are those indicatorDiagnostics()
// reads; called before any C++ object exists.
void checkIndicatorArguments(SEXP active, SEXP ptr, SEXP rows, SEXP n) {
  if (TYPEOF(active) != VECSXP || XLENGTH(active) < 1 || XLENGTH(active) > 1 << 20) {
    Rf_error("indicatorDiagnostics: 'active' must be a list of integer vectors, one per chain");
  }
  const R_xlen_t n_chains = XLENGTH(active);
  if (!isIntegerList(active, n_chains) || !isIntegerList(ptr, n_chains)) {
    Rf_error("indicatorDiagnostics: 'active' and 'ptr' must be lists of integer vectors, one per chain");
  }
  if (TYPEOF(rows) != INTSXP || XLENGTH(rows) > 1 << 30) {
    Rf_error("indicatorDiagnostics: 'rows' must be an integer vector");
  }
  if (TYPEOF(n) != INTSXP || XLENGTH(n) != 1 || INTEGER(n)[0] == NA_INTEGER) {
    Rf_error("indicatorDiagnostics: 'n' must be one whole number");
  }
}

// A measurement of indicatorDiagnosticsStart(): what it reads (pointers
// into R vectors that the external pointer holding it keeps alive), the
// thread that runs it (none when it ran at once) and its result. The
// thread touches nothing of R; destroying the measurement waits for it.
struct IndicatorRun {
  std::thread worker;
  std::vector<norvo::RecordedStates> chains;
  std::vector<int> rows;
  std::size_t n = 0;
  norvo::IndicatorDiagnostics result;
  std::string failure;  // empty unless the measurement failed
  ~IndicatorRun() {
    if (worker.joinable()) worker.join();
  }
};

void measure(IndicatorRun* run) {
  try {
    run->result = norvo::indicatorDiagnostics(run->chains, run->rows, run->n);
  } catch (const std::exception& e) {
    run->failure = std::string("indicatorDiagnostics: ") + e.what();
  } catch (...) {
    run->failure = "indicatorDiagnostics: unknown failure";
  }
}

// The finalizer of a measurement's external pointer (and the release of a
// collected one).
void freeRun(SEXP handle) {
  const std::unique_ptr<IndicatorRun> owned(static_cast<IndicatorRun*>(R_ExternalPtrAddr(handle)));
  R_ClearExternalPtr(handle);
}

// Creates the measurement of checked arguments, hands it to `handle` and
// starts it on a thread of its own (with `threads` > 1 and a thread to be
// had) or runs it at once. False when memory ran out (nothing is left
// owned then).
bool startRun(SEXP handle, SEXP active, SEXP ptr, SEXP rows, int n, int threads) {
  try {
    std::unique_ptr<IndicatorRun> run = std::make_unique<IndicatorRun>();
    const R_xlen_t n_chains = XLENGTH(active);
    run->chains.resize(static_cast<std::size_t>(n_chains));
    for (R_xlen_t c = 0; c < n_chains; ++c) {
      SEXP a = VECTOR_ELT(active, c), p = VECTOR_ELT(ptr, c);
      run->chains[c] = norvo::RecordedStates{INTEGER(a), static_cast<std::size_t>(XLENGTH(a)),
                                             INTEGER(p), static_cast<std::size_t>(XLENGTH(p))};
    }
    run->rows.assign(INTEGER(rows), INTEGER(rows) + XLENGTH(rows));
    run->n = static_cast<std::size_t>(n);
    IndicatorRun* job = run.get();
    bool started = false;
    if (threads > 1) {
      try {
        job->worker = std::thread([job]() { measure(job); });
        started = true;
      } catch (...) {
      }
    }
    if (!started) measure(job);
    R_SetExternalPtrAddr(handle, run.release());
    return true;
  } catch (...) {
    return false;
  }
}

// The result list of the indicator diagnostics, list(ess, rhat, capped),
// for n_rows regulators; the caller fills it (unprotected on return).
SEXP diagnosticsList(R_xlen_t n_rows) {
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
  SET_VECTOR_ELT(out, 0, Rf_allocVector(REALSXP, n_rows));
  SET_VECTOR_ELT(out, 1, Rf_allocVector(REALSXP, n_rows));
  SET_VECTOR_ELT(out, 2, Rf_allocVector(INTSXP, 1));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
  SET_STRING_ELT(names, 0, Rf_mkChar("ess"));
  SET_STRING_ELT(names, 1, Rf_mkChar("rhat"));
  SET_STRING_ELT(names, 2, Rf_mkChar("capped"));
  Rf_setAttrib(out, R_NamesSymbol, names);
  UNPROTECT(2);
  return out;
}

}  // namespace

extern "C" SEXP indicatorDiagnosticsStart(SEXP active, SEXP ptr, SEXP rows, SEXP n,
                                          SEXP threads) {
  checkIndicatorArguments(active, ptr, rows, n);
  if (INTEGER(n)[0] < 0) Rf_error("indicatorDiagnostics: 'n' must be >= 0");
  if (TYPEOF(threads) != INTSXP || XLENGTH(threads) != 1 || INTEGER(threads)[0] == NA_INTEGER ||
      INTEGER(threads)[0] < 1)
    Rf_error("indicatorDiagnosticsStart: 'threads' must be one whole number >= 1");
  SEXP keep = PROTECT(Rf_allocVector(VECSXP, 3));
  SET_VECTOR_ELT(keep, 0, active);
  SET_VECTOR_ELT(keep, 1, ptr);
  SET_VECTOR_ELT(keep, 2, rows);
  SEXP handle = PROTECT(R_MakeExternalPtr(nullptr, R_NilValue, keep));
  R_RegisterCFinalizerEx(handle, freeRun, TRUE);
  if (!startRun(handle, active, ptr, rows, INTEGER(n)[0], INTEGER(threads)[0]))
    Rf_error("indicatorDiagnostics: out of memory");
  UNPROTECT(2);
  return handle;
}

extern "C" SEXP indicatorDiagnosticsCollect(SEXP handle) {
  static char message[512];
  if (TYPEOF(handle) != EXTPTRSXP || R_ExternalPtrAddr(handle) == nullptr) {
    Rf_error("indicatorDiagnosticsCollect: 'run' must be a measurement of indicatorDiagnosticsStart() not collected yet");
  }
  IndicatorRun* run = static_cast<IndicatorRun*>(R_ExternalPtrAddr(handle));
  bool joined = true;
  try {
    if (run->worker.joinable()) run->worker.join();
  } catch (...) {
    joined = false;
  }
  if (!joined || !run->failure.empty()) {
    std::snprintf(message, sizeof message, "%s",
                  joined ? run->failure.c_str() : "indicatorDiagnostics: the measurement failed");
    freeRun(handle);
    Rf_error("%s", message);
  }
  // The pointer owns the measurement until the result stands.
  const R_xlen_t n_rows = static_cast<R_xlen_t>(run->rows.size());
  SEXP out = PROTECT(diagnosticsList(n_rows));
  SEXP ess = VECTOR_ELT(out, 0), rhat = VECTOR_ELT(out, 1), capped = VECTOR_ELT(out, 2);
  const norvo::IndicatorDiagnostics& d = run->result;
  for (R_xlen_t j = 0; j < n_rows; ++j) {
    REAL(ess)[j] = std::isnan(d.ess[j]) ? NA_REAL : d.ess[j];
    REAL(rhat)[j] = std::isnan(d.rhat[j]) ? NA_REAL : d.rhat[j];
  }
  INTEGER(capped)[0] = d.capped;
  freeRun(handle);
  UNPROTECT(1);
  return out;
}

extern "C" SEXP traceDiagnostics(SEXP trace) {
  static char message[512];
  SEXP dim = Rf_getAttrib(trace, R_DimSymbol);
  if (TYPEOF(trace) != REALSXP || TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2) {
    Rf_error("traceDiagnostics: 'trace' must be a numeric matrix (draws x chains)");
  }
  const int n = INTEGER(dim)[0], chains = INTEGER(dim)[1];
  if (n < 2 || chains < 1) Rf_error("traceDiagnostics: 'trace' needs at least 2 draws of 1 chain");
  const double* x = REAL(trace);
  for (R_xlen_t i = 0; i < XLENGTH(trace); ++i) {
    if (!R_FINITE(x[i])) Rf_error("traceDiagnostics: 'trace' must be finite");
  }
  SEXP out = PROTECT(Rf_allocVector(REALSXP, 3));
  const bool ok = computeTrace(x, static_cast<std::size_t>(n), static_cast<std::size_t>(chains),
                               REAL(out), message, sizeof message);
  if (!ok) Rf_error("%s", message);
  UNPROTECT(1);
  return out;
}

extern "C" SEXP indicatorDiagnostics(SEXP active, SEXP ptr, SEXP rows, SEXP n) {
  static char message[512];
  checkIndicatorArguments(active, ptr, rows, n);
  const R_xlen_t n_chains = XLENGTH(active);
  const int n_rows = static_cast<int>(XLENGTH(rows));
  norvo::RecordedStates* states =
      reinterpret_cast<norvo::RecordedStates*>(R_alloc(n_chains, sizeof(norvo::RecordedStates)));
  for (R_xlen_t c = 0; c < n_chains; ++c) {
    SEXP a = VECTOR_ELT(active, c), p = VECTOR_ELT(ptr, c);
    states[c].active = INTEGER(a);
    states[c].n_active = static_cast<std::size_t>(XLENGTH(a));
    states[c].ptr = INTEGER(p);
    states[c].n_ptr = static_cast<std::size_t>(XLENGTH(p));
  }
  SEXP out = PROTECT(diagnosticsList(n_rows));
  SEXP ess = VECTOR_ELT(out, 0), rhat = VECTOR_ELT(out, 1), capped = VECTOR_ELT(out, 2);
  const int n_samples = INTEGER(n)[0];
  const bool ok = n_samples >= 0 &&
                  compute(states, static_cast<int>(n_chains), INTEGER(rows), n_rows, n_samples,
                          REAL(ess), REAL(rhat), INTEGER(capped), message, sizeof message);
  if (n_samples < 0) std::snprintf(message, sizeof message, "indicatorDiagnostics: 'n' must be >= 0");
  if (!ok) Rf_error("%s", message);
  UNPROTECT(1);
  return out;
}
