// The front end's check of the lists it hands to the native routines, and
// its steps over the edges of a network (first entries and runs of codes,
// the split by regulator, the scaling of the weights), registered in
// host/init.cpp.
#ifndef NORVO_HOST_LISTS_H
#define NORVO_HOST_LISTS_H

#include <Rinternals.h>

// TRUE when every element of the list x is a vector of `type` ("integer" or
// "double") without attributes, in one pass (the target lists, weights and
// partner lists of a network hold one such vector per regulator).
extern "C" SEXP plainVectors(SEXP x, SEXP type);

// For every code 1 to n, the 1-based index of its first entry in the
// integer vector `code` (0 for a code that does not occur); NULL when
// `code` is not an integer vector of codes 1 to n (the caller then takes
// its own steps).
extern "C" SEXP firstIndex(SEXP code, SEXP n);

// rms_scale_flat() of the weights `w` of the regulators `reg` (integer
// codes 1 to n): every weight divided by the root of its regulator's mean
// square, formed as R's mean() forms it (left as it is where that root is
// 0 or not finite). `digits` is R's .Machine$longdouble.digits; NULL when
// this library's long double differs or the codes are not 1 to n.
extern "C" SEXP rmsScale(SEXP w, SEXP reg, SEXP n, SEXP digits);

// The entries of the plain integer or double vector x by their codes 1 to
// n: a list of n vectors, each in the order of x (split() by a factor of
// levels 1 to n, unnamed); NULL for other arguments.
extern "C" SEXP splitCodes(SEXP x, SEXP code, SEXP n);

// The 1-based starts of the runs of equal values of the character vector
// x (an NA starts a run, as x[-1] != x[-n] gives NA there); NULL where two
// neighbours differ and one of them is not ASCII (R compares those).
extern "C" SEXP runStarts(SEXP x);

// match(type, c("tf", "mirna", "other")) of a character vector; NULL where
// an entry that is none of them holds other bytes than ASCII.
extern "C" SEXP matchKinds(SEXP type);

// duplicated() of integer keys in 1 .. range (range at most 2^26); NULL
// for other keys.
extern "C" SEXP duplicatedKeys(SEXP key, SEXP range);

// match(x, table) of character vectors whose table holds ASCII strings
// (and NA) only; NULL where the table or an unmatched entry of x holds
// other bytes (R compares those).
extern "C" SEXP matchStrings(SEXP x, SEXP table);

// sign(w) * abs(w)^power of a plain double vector, as R's arithmetic forms
// it; NULL for other arguments.
extern "C" SEXP temperWeights(SEXP w, SEXP power);

// The regulators' columns of build_network() from the edges kept: `reg`
// every edge's regulator (integer codes 1 to n), `gene` its target and
// `weight` (finite doubles) its weight. Returns list(used, first, targets,
// weights): the regulators that have an edge, in order of their first
// edge, the 1-based index of that edge, and for each its targets and
// weights in the order of the edges, the weights tempered by `power` (as
// temper_weights() does; 1 leaves them) and, with `scale` TRUE, scaled as
// rms_scale_flat() scales them. Every regulator is formed whole on one of
// up to `threads` threads. NULL where a weight is not finite, a code lies
// outside 1 to n or this library's long double differs from R's
// (`digits`, .Machine$longdouble.digits).
extern "C" SEXP regulatorColumns(SEXP reg, SEXP gene, SEXP weight, SEXP n, SEXP power,
                                 SEXP scale, SEXP digits, SEXP threads);

// The columns of lists of targets (1-based rows, integers) and weights
// (doubles), one pair per column, compressed as sparse_columns() returns
// them: list(p, i, x, n_row), every column's entries by row (ties in their
// order) and n_row as given (NA: the largest target, at least 1). With
// `unit` TRUE every column is scaled to length 1 as design_columns() scales
// it (a column of zeros stays). Every column is formed whole on one of up
// to `threads` threads. NULL where an element is not a plain vector of its
// type, the lengths differ, a target is NA or below 1 or a column holds
// a row twice.
extern "C" SEXP sortedColumns(SEXP targets, SEXP weights, SEXP n_row, SEXP unit, SEXP threads);

// Every plain double vector x[[k]] of the list x times f[k]: the list of
// Map(function(w, s) w * s, x, f), unnamed; NULL for other arguments.
extern "C" SEXP scaledLists(SEXP x, SEXP f);

// Per double vector x[[k]] of the list x, sum(x[[k]]^2) and sum(x[[k]]) as
// R's arithmetic forms them (every square a double, the sums in long
// double): list(ss, sum). NULL where an element is not a double vector of
// finite values or this library's long double differs from R's
// (`digits`, .Machine$longdouble.digits).
extern "C" SEXP columnSums(SEXP x, SEXP digits);

#endif
