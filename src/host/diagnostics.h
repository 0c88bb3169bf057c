// The .Call routines of the chains' diagnostics (sampler/diagnostics.h).
#ifndef NORVO_HOST_DIAGNOSTICS_H
#define NORVO_HOST_DIAGNOSTICS_H

// Without R's short names (length(), error()), which clash with C++'s.
#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <Rinternals.h>

// The ESS and split R-hat of the activity indicators of regulators `rows`
// (integer, 1-based, distinct) over the first `n` recorded samples of each
// chain: `active` and `ptr` are lists with one integer vector per chain,
// the chain's active rows and the 0-based offsets of its samples' entries.
// Returns list(ess, rhat, capped): one value per row (NA where undefined)
// and the number of ESS estimates capped at the floor of the
// autocorrelation time.
extern "C" SEXP indicatorDiagnostics(SEXP active, SEXP ptr, SEXP rows, SEXP n);

// indicatorDiagnostics() in two steps, so that R goes on while the
// indicators are measured: indicatorDiagnosticsStart() checks the
// arguments and starts the measurement on a thread of its own (with
// `threads` of 2 or more; with 1 it runs at once), and returns it as an
// external pointer; indicatorDiagnosticsCollect() waits for it and returns
// what indicatorDiagnostics() returns. A measurement never collected is
// waited for and freed when R frees the pointer.
extern "C" SEXP indicatorDiagnosticsStart(SEXP active, SEXP ptr, SEXP rows, SEXP n,
                                          SEXP threads);
extern "C" SEXP indicatorDiagnosticsCollect(SEXP run);

// The rank-normalised split R-hat and bulk ESS of `trace` (a numeric
// draws x chains matrix, all finite, at least 2 draws): c(rhat, ess_bulk,
// capped), NA where undefined, capped 1 when the ESS was capped.
extern "C" SEXP traceDiagnostics(SEXP trace);

#endif
