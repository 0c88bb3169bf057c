// The .Call routines of the package: one complete inference run
// (getStates) and the posterior sampler's chains (host/getPosterior.cpp).
#ifndef NORVO_HOST_GETSTATES_H
#define NORVO_HOST_GETSTATES_H

#include <RcppArmadillo.h>

#include "host/decode.h"
#include "model/BayesNetwork.h"

namespace norvo {
// The model on decoded arguments (it points into them: `d` must outlive it).
BayesNetwork makeModel(const Decoded& d);

// getStates' run on decoded arguments: the model, the sampler on R's
// generator and the result list.
SEXP runModel(const Decoded& d);
}  // namespace norvo

// The 59 parameters of getStates in call order, and the same names as the
// argument list that collects them.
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

// The posterior sampler: one named list `request` (the 59 arguments by name
// and the sampler's own settings), all chains of one call on threads.
extern "C" SEXP getPosterior(SEXP request);
// The bytes one getPosterior call on `request` holds at once.
extern "C" SEXP posteriorMemory(SEXP request);

#endif
