// The .Call routine of the credible sets (sampler/sets.h).
#ifndef NORVO_HOST_SETS_H
#define NORVO_HOST_SETS_H

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <Rinternals.h>

// The credible sets of the logical samples x candidates matrix `z` with
// column means `freq` at `level` and `max_lift` (sets_from_states()):
// list(members, prob), one integer vector of 1-based columns and one
// probability per set. `digits` is R's .Machine$longdouble.digits: where
// this library's long double has other digits the sums would not be R's,
// and the routine returns NULL.
extern "C" SEXP credibleSets(SEXP z, SEXP freq, SEXP level, SEXP max_lift, SEXP digits);

#endif
