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

extern "C" SEXP getPosterior(NORVO_SAMPLER_PARAMS) {
  BEGIN_RCPP
  const SEXP args[] = {NORVO_SAMPLER_ARGS};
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
