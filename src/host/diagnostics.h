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

// The rank-normalised split R-hat and bulk ESS of `trace` (a numeric
// draws x chains matrix, all finite, at least 2 draws): c(rhat, ess_bulk,
// capped), NA where undefined, capped 1 when the ESS was capped.
extern "C" SEXP traceDiagnostics(SEXP trace);

#endif
