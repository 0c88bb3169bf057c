// One inference run: validation and decoding of the arguments, the model,
// the sampler and the result list.
#include "host/getStates.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/arguments.h"
#include "host/decode.h"
#include "host/r_runtime.h"
#include "host/record_size.h"
#include "host/validate.h"
#include "model/BayesNetwork.h"
#include "model/console.h"

namespace {

// What the result list is built from; all of it stays owned by the model and
// by getStates.
struct RunResults {
  const arma::mat* post;
  const arma::mat* map;
  const std::vector<std::vector<arma::mat> >* coef;
  const std::vector<double>* trace;
  const std::vector<int>* gene_reps;  // nrep[1][c]
  int C_cnt;
  int eff_sample_size;
};

// Numeric R matrix holding a copy of nrow x ncol column-major doubles.
SEXP numericMatrix(const double* src, int nrow, int ncol) {
  const SEXP m = Rf_allocMatrix(REALSXP, nrow, ncol);
  std::copy(src, src + static_cast<R_xlen_t>(nrow) * ncol, REAL(m));
  return m;
}

SEXP numericMatrix(const arma::mat& m) {
  return numericMatrix(m.memptr(), static_cast<int>(m.n_rows), static_cast<int>(m.n_cols));
}

// Builds the named result list. Runs under R's unwind protection and uses
// only the R API with stack protection (Rcpp::Shield): an R error here, such
// as a failed allocation, leaves nothing protected and first unwinds the C++
// frames of getStates, so the model and the decoded data are released before
// R handles the error. Nothing in here throws.
SEXP buildResult(void* data) {
  const RunResults& r = *static_cast<const RunResults*>(data);
  const int n_elem = 5;
  const Rcpp::Shield<SEXP> result(Rf_allocVector(VECSXP, n_elem));
  const Rcpp::Shield<SEXP> names(Rf_allocVector(STRSXP, n_elem));

  SET_VECTOR_ELT(result, 0, numericMatrix(*r.post));
  SET_STRING_ELT(names, 0, Rf_mkChar("post"));
  SET_VECTOR_ELT(result, 1, numericMatrix(*r.map));
  SET_STRING_ELT(names, 1, Rf_mkChar("map"));
  SET_VECTOR_ELT(result, 2,
                 numericMatrix(r.trace->data(), static_cast<int>(r.trace->size()), 1));
  SET_STRING_ELT(names, 2, Rf_mkChar("log_lik_trace"));
  SET_VECTOR_ELT(result, 3, Rf_ScalarReal(static_cast<double>(r.eff_sample_size)));
  SET_STRING_ELT(names, 3, Rf_mkChar("eff_sample_size"));

  // Coefficients as a C_cnt x max_rep list-matrix; element c + r * C_cnt is
  // replicate r of condition c, 0 x 0 where condition c has fewer replicates.
  const int C = r.C_cnt;
  int max_rep = 0;
  for (int c = 0; c < C; ++c) max_rep = std::max(max_rep, (*r.gene_reps)[c]);
  const Rcpp::Shield<SEXP> coef(Rf_allocVector(VECSXP, static_cast<R_xlen_t>(C) * max_rep));
  for (int rep = 0; rep < max_rep; ++rep)
    for (int c = 0; c < C; ++c)
      SET_VECTOR_ELT(coef, c + static_cast<R_xlen_t>(rep) * C,
                     rep < (*r.gene_reps)[c] ? numericMatrix((*r.coef)[c][rep])
                                             : Rf_allocMatrix(REALSXP, 0, 0));
  const Rcpp::Shield<SEXP> dim(Rf_allocVector(INTSXP, 2));
  INTEGER(dim)[0] = C;
  INTEGER(dim)[1] = max_rep;
  Rf_setAttrib(coef, R_DimSymbol, dim);
  SET_VECTOR_ELT(result, 4, coef);
  SET_STRING_ELT(names, 4, Rf_mkChar("coef"));

  Rf_setAttrib(result, R_NamesSymbol, names);
  return result;
}

// Reads the run's results from the model and converts them into the list.
SEXP assembleResult(norvo::BayesNetwork& model, const norvo::Decoded& d,
                    const std::vector<double>& trace) {
  RunResults r;
  r.coef = &model.getCoef();
  r.map = model.getMAP();
  r.trace = &trace;
  r.gene_reps = &d.nrep.value[1];
  r.C_cnt = d.C_cnt;
  r.eff_sample_size = model.getEffSampleSize();
  r.post = model.getPost();

  // The list is built without any check, so the shapes are confirmed here.
  bool shapes_ok = r.coef->size() == static_cast<std::size_t>(d.C_cnt);
  for (int c = 0; shapes_ok && c < d.C_cnt; ++c)
    shapes_ok = (*r.coef)[c].size() == static_cast<std::size_t>((*r.gene_reps)[c]);
  if (!shapes_ok)
    throw std::logic_error("getStates: the model holds no coefficient matrix per gene replicate");

  return Rcpp::unwindProtect(&buildResult, &r);
}

}  // namespace

// Constructs the model, runs the sampler once on R's generator and R's
// interrupt check, and assembles the result. The model is destroyed on
// return, before the decoded data it points into.
SEXP norvo::runModel(const norvo::Decoded& d) {
  norvo::BayesNetwork model = norvo::makeModel(d);
  model.random = &norvo::rUniform();
  model.interrupt = &norvo::rInterruptCheck();

  say("sampling ...\n");
  // Log-likelihood after every iteration plus the start; MCMC fills it all.
  std::vector<double> trace(static_cast<std::size_t>(d.iterations + d.burnin + 1));
  model.MCMC(d.iterations, d.burnin, d.thin, trace.data());
  say("finished.\n");

  return assembleResult(model, d, trace);
}

norvo::BayesNetwork norvo::makeModel(const norvo::Decoded& d) {
  norvo::BayesNetwork model(
      d.C_cnt, d.O_cnt, d.S_cnt, d.T_cnt, d.Q_cnt, d.nrep.get(),
      d.O_expr.get(), d.S_expr.get(), d.T_expr.get(), d.Q_expr.get(),
      d.iparam_a, d.iparam_b, d.iparam_c, d.iparam_d, d.T_expr_cnt,
      d.O_var.get(), d.S_var.get(), d.T_var.get(), d.Q_var.get(),
      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // flat_targets below
      d.alpha, d.beta, d.dparam_c, d.alpha_S, d.beta_S, d.alpha_T, d.beta_T,
      d.alpha_Q, d.beta_Q,
      d.S_mu0.get(), d.S_delta.get(), d.T_mu0.get(), d.T_delta.get(),
      d.Q_mu0.get(), d.Q_delta.get(),
      d.iparam_e, d.no_swaps,
      d.S_potential_swaps.get(), d.T_potential_swaps.get(), d.Q_potential_swaps.get(),
      d.T_prior.get(), d.S_prior.get(), d.Q_prior.get(), d.K_prior.get(), d.Q_pair.get(),
      d.S_state.get(), d.T_state.get(), d.Q_state.get(),
      d.T_weight.get(), d.S_weight.get(), d.Q_weight.get());
  model.flat_targets[norvo::TYPE_TF] = d.T2O.get();
  model.flat_targets[norvo::TYPE_MIRNA] = d.S2O.get();
  model.flat_targets[norvo::TYPE_OTHER] = d.Q2O.get();
  return model;
}

// Every allocation of the call lives in RAII containers below, so an R error,
// a C++ exception or a user interrupt (thrown by Rcpp::checkUserInterrupt)
// unwinds and releases it; END_RCPP turns exceptions into R errors carrying
// their message and an interrupt back into R's interrupt.
extern "C" SEXP getStates(NORVO_SAMPLER_PARAMS) {
  BEGIN_RCPP
  const SEXP args[] = {NORVO_SAMPLER_ARGS};
  static_assert(sizeof(args) / sizeof(args[0]) == norvo::ARG_COUNT && norvo::ARG_COUNT == 59,
                "getStates takes 59 arguments");

  // Refuse bad input before anything is allocated.
  norvo::validateArguments(args);
  norvo::checkRecordSize(norvo::getStatesPlan(args), "getStates");
  norvo::Decoded decoded;
  norvo::decodeArguments(args, decoded);

  // Between the end of the assembly and this shield only C++ memory is
  // released, so R cannot collect the list in that gap.
  const Rcpp::Shield<SEXP> result(norvo::runModel(decoded));
  return result;
  END_RCPP
}
