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

#include <cmath>
#include <memory>
#include <string>

#include "arguments.h"
#include "console.h"
#include "decode.h"
#include "record_size.h"
#include "validate.h"

norvo::PosteriorOptions norvo::decodePosteriorOptions(SEXP options, int C_cnt) {
  PosteriorOptions out;
  if (Rf_isNull(options)) return out;
  if (TYPEOF(options) != VECSXP)
    throw Rcpp::exception("getPosterior: argument 60 'options' must be NULL or a named list", false);
  const R_xlen_t n = XLENGTH(options);
  const SEXP names = Rf_getAttrib(options, R_NamesSymbol);
  if (n > 0 && Rf_isNull(names))
    throw Rcpp::exception("getPosterior: argument 60 'options' must be a named list", false);
  for (R_xlen_t i = 0; i < n; ++i) {
    const std::string nm = CHAR(STRING_ELT(names, i));
    const SEXP v = VECTOR_ELT(options, i);
    if (nm == "learning_rate") {
      if (!Rf_isReal(v) && !Rf_isInteger(v))
        throw Rcpp::exception("getPosterior: options$learning_rate must be numeric", false);
      const R_xlen_t m = XLENGTH(v);
      if (m != 1 && m != C_cnt)
        throw Rcpp::exception("getPosterior: options$learning_rate must have length 1 or one value per condition", false);
      out.learning_rate.assign(static_cast<std::size_t>(C_cnt), 1.0);
      for (int c = 0; c < C_cnt; ++c) {
        const R_xlen_t k = m == 1 ? 0 : c;
        const double x = Rf_isReal(v) ? REAL(v)[k]
                         : (INTEGER(v)[k] == NA_INTEGER ? NAN : INTEGER(v)[k]);
        if (!(std::isfinite(x) && x > 0.0))
          throw Rcpp::exception("getPosterior: options$learning_rate must be positive and finite", false);
        out.learning_rate[c] = x;
      }
    } else if (nm == "informed") {
      const double x = (Rf_isReal(v) || Rf_isInteger(v)) && XLENGTH(v) == 1 ? Rf_asReal(v) : NAN;
      if (!(std::isfinite(x) && x >= 0.0 && x <= 1.0))
        throw Rcpp::exception("getPosterior: options$informed must be one number in [0, 1]", false);
      out.informed = x;
    } else if (nm == "record_states" || nm == "quiet" || nm == "temper_fit_only") {
      if (!Rf_isLogical(v) || XLENGTH(v) != 1 || LOGICAL(v)[0] == NA_LOGICAL) {
        const std::string msg = "getPosterior: options$" + nm + " must be TRUE or FALSE";
        throw Rcpp::exception(msg.c_str(), false);
      }
      bool& flag = nm == "quiet" ? out.quiet
                   : nm == "temper_fit_only" ? out.temper_fit_only : out.record_states;
      flag = LOGICAL(v)[0] == TRUE;
    } else {
      const std::string msg = "getPosterior: unknown option '" + nm +
                              "' in argument 60 'options' (known: learning_rate, temper_fit_only, record_states, quiet, informed)";
      throw Rcpp::exception(msg.c_str(), false);
    }
  }
  return out;
}

extern "C" SEXP getPosterior(NORVO_SAMPLER_PARAMS, SEXP options) {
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
  const norvo::PosteriorOptions opts =
      norvo::decodePosteriorOptions(options, Rf_asInteger(args[norvo::A_C_cnt]));
  norvo::checkRecordSize(norvo::getStatesPlan(args), "getPosterior");
  // A quiet run prints nothing; its problem lines come back as "messages".
  std::unique_ptr<norvo::QuietConsole> console;
  if (opts.quiet) console = std::make_unique<norvo::QuietConsole>();
  norvo::Decoded decoded;
  norvo::decodeArguments(args, decoded);

  const Rcpp::Shield<SEXP> result(norvo::runModel(decoded, true, &opts));
  return result;
  END_RCPP
}
