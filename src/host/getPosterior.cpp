// getPosterior: the sampler run as a sampler of the posterior over activity
// states, with Rao-Blackwellised activity probabilities.
//
// Why a second routine. getStates accepts a flip on the log prior of the
// state it leads to (deltaStatePrior), not on the prior ratio of the two
// states, so its chain does not have the posterior of the model as its
// stationary distribution and its frequencies ("post") are not posterior
// probabilities. getPosterior runs the same sampler (same engine, same
// moves, same swap bookkeeping and proposal correction) but accepts on the
// prior ratio: a flip of regulator j from state s adds log(p / (1 - p)) when
// it activates and log((1 - p) / p) when it deactivates, p being j's prior
// (or its K_prior cell). A prior of exactly 0 or 1 is honoured exactly: such
// a regulator is never activated (0) or never deactivated (1); the infinite
// prior ratio decides alone, so no NaN comes from infinity minus infinity.
//
// Arguments: the same 59, in the same order, checked and decoded by the same
// code as getStates.
//
// Result: the list of getStates ("post", "map", "log_lik_trace",
// "eff_sample_size", "coef"), now from the posterior chain, followed by
//   "prob"  numeric matrix shaped and ordered like "post" (rows TFs, then
//           miRNAs, then others; one column per condition): the mean over
//           the recorded samples of the conditional probability that the
//           regulator is active given all other states, 1 / (1 + exp(-L)).
//           This Rao-Blackwellised estimate has a smaller variance than the
//           indicator frequency and is exactly 0 or 1 for priors of 0 or 1.
//   "score" the same shape: the mean of L, the conditional log posterior
//           odds of activity: the log marginal likelihood with the regulator
//           active minus with it inactive (the engine scores the flip without
//           committing it), plus the own-data term difference, plus the log
//           prior odds.
//   "nan_scores" the number of times a score came out NaN during the run and
//           was replaced by 0 (the likelihood and the flip score print their
//           warning each time). A result with nan_scores > 0 is not to be
//           trusted; the R front end stops with an error.
#include "getStates.h"

#include <string>

#include "arguments.h"
#include "decode.h"
#include "record_size.h"
#include "validate.h"

extern "C" SEXP getPosterior(
    SEXP C_cnt, SEXP O_cnt, SEXP S_cnt, SEXP T_cnt, SEXP Q_cnt, SEXP nrep,
    SEXP O_expr, SEXP S_expr, SEXP T_expr, SEXP Q_expr, SEXP T_expr_cnt,
    SEXP O_var, SEXP S_var, SEXP T_var, SEXP Q_var, SEXP iparam_a,
    SEXP iparam_b, SEXP iparam_c, SEXP iparam_d, SEXP S_has_expr,
    SEXP Q_has_expr, SEXP S2O, SEXP T2O, SEXP Q2O, SEXP alpha, SEXP beta,
    SEXP dparam_c, SEXP alpha_S, SEXP beta_S, SEXP alpha_T, SEXP beta_T,
    SEXP alpha_Q, SEXP beta_Q, SEXP S_mu0, SEXP S_delta, SEXP T_mu0,
    SEXP T_delta, SEXP Q_mu0, SEXP Q_delta, SEXP iparam_e, SEXP iterations,
    SEXP burnin, SEXP thin, SEXP no_swaps, SEXP T_potential_swaps,
    SEXP S_potential_swaps, SEXP Q_potential_swaps, SEXP T_prior, SEXP S_prior,
    SEXP Q_prior, SEXP K_prior, SEXP K_cnt, SEXP Q_pair, SEXP S_state,
    SEXP T_state, SEXP Q_state, SEXP T_weight, SEXP S_weight, SEXP Q_weight) {
  BEGIN_RCPP
  const SEXP args[] = {
      C_cnt, O_cnt, S_cnt, T_cnt, Q_cnt, nrep, O_expr, S_expr, T_expr, Q_expr,
      T_expr_cnt, O_var, S_var, T_var, Q_var, iparam_a, iparam_b, iparam_c,
      iparam_d, S_has_expr, Q_has_expr, S2O, T2O, Q2O, alpha, beta, dparam_c,
      alpha_S, beta_S, alpha_T, beta_T, alpha_Q, beta_Q, S_mu0, S_delta, T_mu0,
      T_delta, Q_mu0, Q_delta, iparam_e, iterations, burnin, thin, no_swaps,
      T_potential_swaps, S_potential_swaps, Q_potential_swaps, T_prior, S_prior,
      Q_prior, K_prior, K_cnt, Q_pair, S_state, T_state, Q_state, T_weight,
      S_weight, Q_weight};
  static_assert(sizeof(args) / sizeof(args[0]) == norvo::ARG_COUNT && norvo::ARG_COUNT == 59,
                "getPosterior takes 59 arguments");

  // The checks and the decoding of getStates; a refusal names this routine.
  try {
    norvo::validateArguments(args);
  } catch (const Rcpp::exception& e) {
    const std::string prefix = "getStates:";
    std::string msg = e.what();
    if (msg.compare(0, prefix.size(), prefix) == 0)
      msg = "getPosterior:" + msg.substr(prefix.size());
    throw Rcpp::exception(msg.c_str(), false);
  }
  norvo::checkRecordSize(norvo::getStatesPlan(args), "getPosterior");
  norvo::Decoded decoded;
  norvo::decodeArguments(args, decoded);

  const Rcpp::Shield<SEXP> result(norvo::runModel(decoded, true));
  return result;
  END_RCPP
}
