// The .Call routine of the credible sets (sampler/sets.h).
#ifndef NORVO_HOST_SETS_H
#define NORVO_HOST_SETS_H

#ifndef R_NO_REMAP
#define R_NO_REMAP
// The samples x columns logical matrix of state_matrix(): `active` and
// `ptr` hold one integer vector per chain (its active rows, and the
// 0-based offsets of its samples' entries, from 0 to the number of
// entries), `cols` the 1-based rows of the columns. Row s of chain c (after
// the samples of the chains before it) is TRUE in the column of every row
// active in that sample. NULL for other arguments.
extern "C" SEXP stateMatrix(SEXP active, SEXP ptr, SEXP cols);

#endif
#include <Rinternals.h>

// The credible sets of the logical samples x candidates matrix `z` with
// column means `freq` at `level` and `max_lift` (sets_from_states()):
// list(members, prob), one integer vector of 1-based columns and one
// probability per set. `digits` is R's .Machine$longdouble.digits: where
// this library's long double has other digits the sums would not be R's,
// and the routine returns NULL.
extern "C" SEXP credibleSets(SEXP z, SEXP freq, SEXP level, SEXP max_lift, SEXP digits);

// The samples x columns logical matrix of state_matrix(): `active` and
// `ptr` hold one integer vector per chain (its active rows, and the
// 0-based offsets of its samples' entries, from 0 to the number of
// entries), `cols` the 1-based rows of the columns. Row s of chain c (after
// the samples of the chains before it) is TRUE in the column of every row
// active in that sample. NULL for other arguments.
extern "C" SEXP stateMatrix(SEXP active, SEXP ptr, SEXP cols);

#endif
