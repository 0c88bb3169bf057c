// R's side of the chains' diagnostics. The R objects are checked, read
// and the result allocated before any C++ object exists; the computation
// touches no R API, and a failure becomes an R error only once its C++
// frames are gone.
#include "host/diagnostics.h"

#include <cmath>
#include <cstdio>
#include <exception>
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

}  // namespace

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
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
  SEXP ess = Rf_allocVector(REALSXP, n_rows);
  SET_VECTOR_ELT(out, 0, ess);
  SEXP rhat = Rf_allocVector(REALSXP, n_rows);
  SET_VECTOR_ELT(out, 1, rhat);
  SEXP capped = Rf_allocVector(INTSXP, 1);
  SET_VECTOR_ELT(out, 2, capped);
  SEXP names = Rf_allocVector(STRSXP, 3);
  Rf_setAttrib(out, R_NamesSymbol, names);
  SET_STRING_ELT(names, 0, Rf_mkChar("ess"));
  SET_STRING_ELT(names, 1, Rf_mkChar("rhat"));
  SET_STRING_ELT(names, 2, Rf_mkChar("capped"));
  const int n_samples = INTEGER(n)[0];
  const bool ok = n_samples >= 0 &&
                  compute(states, static_cast<int>(n_chains), INTEGER(rows), n_rows, n_samples,
                          REAL(ess), REAL(rhat), INTEGER(capped), message, sizeof message);
  if (n_samples < 0) std::snprintf(message, sizeof message, "indicatorDiagnostics: 'n' must be >= 0");
  if (!ok) Rf_error("%s", message);
  UNPROTECT(1);
  return out;
}
