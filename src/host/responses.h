// The front end's per-column routines on threads (likelihood/responses.h),
// registered in host/init.cpp.
#ifndef NORVO_HOST_RESPONSES_H
#define NORVO_HOST_RESPONSES_H

#include <Rinternals.h>

// The rank-based inverse-normal transform of every column of the double
// matrix y, with q the quantiles of the rank sums 2 .. 2 nrow(y):
// list(values = the transformed matrix, spread = one code per column:
// 0 spread, 1 flat, 2 a value not finite, that column left at 0).
extern "C" SEXP rankNormalColumns(SEXP y, SEXP q, SEXP threads);

// The fixed point of the activity rate of every column of the double
// matrix log_bf (learnable regulators x contrasts), from prior mean p0
// and prior weight `weight`.
extern "C" SEXP activityRates(SEXP log_bf, SEXP p0, SEXP weight, SEXP tol, SEXP max_iter,
                              SEXP threads);

// The posterior of every contrast's activity rate on a grid of n_grid
// rates (likelihood/responses.h), from the columns of log_bf (learnable
// regulators x contrasts), and the probabilities `prob` (the same shape,
// found at the rates `rate`, one per contrast) averaged over it:
// list(prob = the averaged probabilities, g = the rates, w = their
// weights; n_grid x contrasts).
extern "C" SEXP ratePosteriorMix(SEXP log_bf, SEXP prob, SEXP rate, SEXP p0, SEXP weight,
                                 SEXP n_grid, SEXP threads);

// ratePosteriorMix() in steps, so that R goes on while the posteriors are
// formed: ratePosteriorStart() checks the arguments and forms the rate
// posterior of every column of log_bf on a thread of its own, which uses
// `threads` - 1 threads (with one thread it is formed at once), returned
// as an external pointer; ratePosteriorCollect() waits for it and returns
// list(g, w) as ratePosteriorMix() does; mixRateProbabilities() averages
// the probabilities `prob` found at the rates `rate` over them, its
// "prob". A run never collected is waited for and freed when R frees the
// pointer.
extern "C" SEXP ratePosteriorStart(SEXP log_bf, SEXP p0, SEXP weight, SEXP n_grid, SEXP threads);
extern "C" SEXP ratePosteriorCollect(SEXP run);
extern "C" SEXP mixRateProbabilities(SEXP prob, SEXP rate, SEXP g, SEXP w, SEXP threads);

#endif
