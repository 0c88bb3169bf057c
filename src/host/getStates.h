// The .Call routine of the package: one complete inference run.
#ifndef NORVO_HOST_GETSTATES_H
#define NORVO_HOST_GETSTATES_H

#include <RcppArmadillo.h>

#include "decode.h"

namespace norvo {
// Settings of the posterior sampler beyond the 59 shared arguments.
struct PosteriorOptions {
  std::vector<double> learning_rate;  // per condition; empty: 1
  bool record_states = false;         // return the active rows of every sample
  bool quiet = false;                 // print nothing; return the problem lines
  bool temper_fit_only = false;       // the learning rate weighs the fit term only
  double informed = 0.0;              // fraction of informed moves, in [0, 1]
};

// One run on decoded arguments: the model, the sampler and the result list.
// `posterior` selects the sampler of getPosterior and its longer list, with
// `options` (ignored otherwise; NULL: the defaults).
SEXP runModel(const Decoded& d, bool posterior, const PosteriorOptions* options = NULL);

// Reads getPosterior's options list: NULL or a named list with
// "learning_rate" (one positive finite number, or one per condition),
// "record_states" and "quiet" (TRUE or FALSE) and "informed" (the fraction
// of iterations that make an informed move, in [0, 1]). Throws with a message
// naming the fault.
PosteriorOptions decodePosteriorOptions(SEXP options, int C_cnt);
}  // namespace norvo

// The 59 parameters of both routines in call order, and the same names as
// the argument list that collects them.
#define NORVO_SAMPLER_PARAMS \
  SEXP C_cnt, SEXP O_cnt, SEXP S_cnt, SEXP T_cnt, SEXP Q_cnt, SEXP nrep, \
  SEXP O_expr, SEXP S_expr, SEXP T_expr, SEXP Q_expr, SEXP T_expr_cnt, \
  SEXP O_var, SEXP S_var, SEXP T_var, SEXP Q_var, SEXP iparam_a, \
  SEXP iparam_b, SEXP iparam_c, SEXP iparam_d, SEXP S_has_expr, \
  SEXP Q_has_expr, SEXP S2O, SEXP T2O, SEXP Q2O, SEXP alpha, SEXP beta, \
  SEXP dparam_c, SEXP alpha_S, SEXP beta_S, SEXP alpha_T, SEXP beta_T, \
  SEXP alpha_Q, SEXP beta_Q, SEXP S_mu0, SEXP S_delta, SEXP T_mu0, \
  SEXP T_delta, SEXP Q_mu0, SEXP Q_delta, SEXP iparam_e, SEXP iterations, \
  SEXP burnin, SEXP thin, SEXP no_swaps, SEXP T_potential_swaps, \
  SEXP S_potential_swaps, SEXP Q_potential_swaps, SEXP T_prior, SEXP S_prior, \
  SEXP Q_prior, SEXP K_prior, SEXP K_cnt, SEXP Q_pair, SEXP S_state, \
  SEXP T_state, SEXP Q_state, SEXP T_weight, SEXP S_weight, SEXP Q_weight
#define NORVO_SAMPLER_ARGS \
  C_cnt, O_cnt, S_cnt, T_cnt, Q_cnt, nrep, O_expr, S_expr, T_expr, Q_expr, \
  T_expr_cnt, O_var, S_var, T_var, Q_var, iparam_a, iparam_b, iparam_c, \
  iparam_d, S_has_expr, Q_has_expr, S2O, T2O, Q2O, alpha, beta, dparam_c, \
  alpha_S, beta_S, alpha_T, beta_T, alpha_Q, beta_Q, S_mu0, S_delta, T_mu0, \
  T_delta, Q_mu0, Q_delta, iparam_e, iterations, burnin, thin, no_swaps, \
  T_potential_swaps, S_potential_swaps, Q_potential_swaps, T_prior, S_prior, \
  Q_prior, K_prior, K_cnt, Q_pair, S_state, T_state, Q_state, T_weight, \
  S_weight, Q_weight

// Validates and decodes the 59 arguments, runs the sampler once and returns
// the list "post", "map", "log_lik_trace", "eff_sample_size", "coef".
extern "C" SEXP getStates(NORVO_SAMPLER_PARAMS);

// The same 59 arguments and an options list; the sampler of the posterior
// (host/getPosterior.cpp) and the list above followed by "prob", "score",
// "nan_scores", "messages" (the problem lines of a quiet run; otherwise
// empty) and, when asked for, "active" and "active_ptr".
extern "C" SEXP getPosterior(NORVO_SAMPLER_PARAMS, SEXP options);

#endif
