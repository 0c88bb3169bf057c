// The front end's sparse column products, registered in host/init.cpp.
#ifndef NORVO_HOST_PRODUCTS_H
#define NORVO_HOST_PRODUCTS_H

#include <Rinternals.h>

// X' Y for X the sparse columns (p, i, x) over `n_row` rows and Y a dense
// double matrix of n_row rows: a double matrix of one row per column of X.
extern "C" SEXP sparseCrossprod(SEXP p, SEXP i, SEXP x, SEXP n_row, SEXP y);

// The pairs of columns of X whose product has |value| >= threshold:
// list(i, j, value), i < j, sorted by j, then i, 1-based, formed on up to
// `threads` threads (the same pairs and values on any number).
extern "C" SEXP sparsePairs(SEXP p, SEXP i, SEXP x, SEXP n_row, SEXP threshold, SEXP threads);

// sparsePairs() in two steps, so that R goes on while the pairs are found:
// sparsePairsStart() checks the columns and starts the search on a thread
// of its own, which uses `threads` - 1 threads (the calling thread being
// the other; with one thread the search runs at once), and returns it as
// an external pointer; sparsePairsCollect() waits for it and returns what
// sparsePairs() returns, the same pairs and values. A search never
// collected is waited for and freed when R frees the pointer.
extern "C" SEXP sparsePairsStart(SEXP p, SEXP i, SEXP x, SEXP n_row, SEXP threshold,
                                 SEXP threads);
extern "C" SEXP sparsePairsCollect(SEXP search);

// The one-regulator z of the sparse columns (p, i, x) over n_row rows with
// every column of the double matrix y: y's columns centred by `mean`,
// v the columns' sums of squares about their means, `zero` (one integer
// per column of X) the regulators whose z is 0. Columns of X x columns
// of y.
extern "C" SEXP regulatorZ(SEXP p, SEXP i, SEXP x, SEXP n_row, SEXP y, SEXP mean, SEXP v,
                           SEXP zero, SEXP threads);

#endif
