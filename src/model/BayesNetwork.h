// The one object of an inference run: sizes, the caller's data,
// hyperparameters, the current activity states, the per-condition regression
// quantities, the swap bookkeeping and the accumulated results.
//
// Ownership: fields declared as `const T*` point at data owned by the caller
// (the host binding), who keeps them alive until MCMC has returned; a null
// pointer means "absent". Everything else is owned by the object through
// RAII containers.
#ifndef NORVO_BAYESNETWORK_H
#define NORVO_BAYESNETWORK_H

#include <RcppArmadillo.h>

#include <memory>

#include "model/console.h"
#include "model/evidence_engine.h"
#include "model/runtime.h"
#include "model/types.h"

namespace norvo {

class BayesNetwork {
 public:
  // Main constructor: 56 parameters. Parameter 41 is accepted and ignored.
  BayesNetwork(int C_cnt, int O_cnt, int S_cnt, int T_cnt, int Q_cnt,
               const IntGrid* nrep,
               const Expr3* O_expr, const Expr3* S_expr, const Expr3* T_expr,
               const Expr3* Q_expr,
               int iparam_a, int iparam_b, int iparam_c, int iparam_d,
               int T_expr_cnt,
               const DoubleVec* O_var, const DoubleVec* S_var,
               const DoubleVec* T_var, const DoubleVec* Q_var,
               const IntListArray* S2O, const IntListArray* O2S,
               const IntListArray* T2O, const IntListArray* O2T,
               const IntListArray* Q2O, const IntListArray* O2Q,
               double alpha, double beta, double dparam_c,
               double alpha_S, double beta_S, double alpha_T, double beta_T,
               double alpha_Q, double beta_Q,
               const DoubleVec* S_mu0, const DoubleVec* S_delta,
               const DoubleVec* T_mu0, const DoubleVec* T_delta,
               const DoubleVec* Q_mu0, const DoubleVec* Q_delta,
               int iparam_e, int no_swaps,
               const IntListArray* S_potential_swaps,
               const IntListArray* T_potential_swaps,
               const IntListArray* Q_potential_swaps,
               const DoubleVec* T_prior, const DoubleVec* S_prior,
               const DoubleVec* Q_prior, const DoubleGrid* K_prior,
               const IntGrid* Q_pair,
               const IntGrid* S_state_init, const IntGrid* T_state_init,
               const IntGrid* Q_state_init,
               const DoubleGrid* T_weight, const DoubleGrid* S_weight,
               const DoubleGrid* Q_weight);

  // Lighter constructors: no sizes; only the accessors may be used.
  BayesNetwork();
  BayesNetwork(const std::vector<std::vector<arma::mat> >& coef,
               const IntGrid* nrep);

  // 1. Releases what the model owns (all of it is held in RAII containers).
  virtual ~BayesNetwork();
  BayesNetwork(const BayesNetwork&) = default;
  BayesNetwork& operator=(const BayesNetwork&) = default;
  BayesNetwork(BayesNetwork&&) = default;
  BayesNetwork& operator=(BayesNetwork&&) = default;
  // 2. One complete inference run (sampler/mcmc.cpp); the trace, when not
  // null, takes iterations + burnin + 1 log-likelihoods.
  virtual void MCMC(long iterations, long burnin, int thin, double* log_lik_trace);
  // 3. Number of recorded samples.
  virtual int getEffSampleSize();
  // 4. Expected expression of a regulator given its states (model/priors.cpp).
  virtual double get_mu0(double mu0, double delta, int cond, int state, int state0);
  // 5. Full marginal log-likelihood of the current states.
  virtual double likelihood();
  // 6. Score change of flipping one regulator's state.
  virtual double doSwitch(double old_logdet, double old_resid_term,
                          int with_gene_term, int state, int index, int cond,
                          int type);
  // 7. Log prior of the state a flip leads to.
  virtual double deltaStatePrior(int state, int type, int index);
  // 8.-11. Design matrices (likelihood/design.cpp).
  virtual int expandDesignMatrix(int index, int type, int c,
                                 const IntListArray* lists,
                                 const DoubleGrid* weights, int flag);
  virtual int shrinkDesignMatrix(int c, int index, int type);
  virtual int updateDesignMatrix(int c, int index, int type);
  virtual void DesignMatrix(int c);
  // 12.-13. Evidence updates (likelihood/evidence.cpp, likelihood/incremental.cpp).
  virtual void updateEvidence(int c, int index, int type, bool full);
  virtual void updateEvidence2(int c, int mode, int change, const arma::vec& x);
  // 14. Swap bookkeeping (sampler/swaps.cpp).
  virtual void update_swaps(const IntListArray* candidates, IntSetGrid& swaps,
                            IntSetArray& swappable, IntGrid& states, int r,
                            int v, int c);
  // 15.-16. Moves (sampler/swap_move.cpp, sampler/switch_move.cpp).
  virtual double swap_states(IntGrid& states, int index, int kind,
                             IntSetArray& swappable,
                             const IntListArray* candidates, IntSetGrid& swaps,
                             double log_lik);
  virtual double switch_states(IntGrid& states, int index, int kind,
                               IntSetArray& swappable,
                               const IntListArray* candidates,
                               IntSetGrid& swaps, double log_lik);
  // 17.-19. Results.
  virtual std::vector<std::vector<arma::mat> >& getCoef();
  virtual arma::mat* getPost();
  virtual arma::mat* getMAP();
  // 20. Uniform integer in 0 .. n-1 from one uniform draw, -1 for n = 0.
  virtual int getrand(int n);

  // Fields, in declaration order.
  int noise_model;
  int iparam_a, iparam_b, iparam_c, iparam_d;
  const DoubleVec* O_var;
  const DoubleVec* S_var;
  const DoubleVec* T_var;
  const DoubleVec* Q_var;
  const Expr3* O_expr;
  const Expr3* S_expr;
  const Expr3* T_expr;
  const Expr3* Q_expr;
  IntGrid S_state;
  IntGrid T_state;
  IntGrid Q_state;
  int T_expr_cnt;
  const IntListArray* S2O;
  const IntListArray* T2O;
  const IntListArray* Q2O;
  const IntListArray* O2T;
  const IntListArray* O2S;
  const IntListArray* O2Q;
  const IntGrid* nrep;
  int O_cnt, S_cnt, T_cnt, Q_cnt, C_cnt;
  double alpha, beta, dparam_c;
  double alpha_S, beta_S, alpha_T, beta_T, alpha_Q, beta_Q;
  const DoubleVec* S_mu0;
  const DoubleVec* S_delta;
  const DoubleVec* T_mu0;
  const DoubleVec* T_delta;
  const DoubleVec* Q_mu0;
  const DoubleVec* Q_delta;
  IntGrid active_cnt;                 // [c][0] TFs, [c][1] miRNAs, [c][2] others
  arma::mat post;
  arma::mat map;
  const IntListArray* T_potential_swaps;
  IntSetGrid T_swaps;
  IntSetArray T_swappable;
  const IntListArray* S_potential_swaps;
  IntSetGrid S_swaps;
  IntSetArray S_swappable;
  const IntListArray* Q_potential_swaps;
  IntSetGrid Q_swaps;
  IntSetArray Q_swappable;
  int no_swaps;
  const DoubleVec* T_prior;
  const DoubleVec* S_prior;
  const DoubleVec* Q_prior;
  const DoubleGrid* K_prior;
  const IntGrid* Q_pair;
  std::vector<double> lambda;
  const DoubleGrid* T_weight;
  const DoubleGrid* S_weight;
  const DoubleGrid* Q_weight;
  std::vector<arma::mat> X;
  std::vector<arma::mat> Xcov;
  std::vector<arma::mat> Xcov_inv;
  std::vector<arma::mat> X_Xcov_inv;
  std::vector<double> logdet;
  std::vector<double> resid_term;
  std::vector<std::vector<double> > O_rep_sq;
  std::vector<std::vector<arma::vec> > O_rep;
  std::vector<ColumnList> columns;
  std::vector<std::vector<arma::mat> > coef;
  int eff_sample_size;

  // Evidence engine of the moves and the driver, reached through its face
  // (model/evidence_engine.h). The driver builds the kind named here when
  // none is set; a host that shares engine data between chains sets it.
  // Both kinds give the same chain on the same input and seed.
  EngineKind engine_kind = EngineKind::gram;
  EngineHolder engine;
  // Target lists in flat form by type code, as the host decodes them; the
  // host leaves S2O, T2O and Q2O null and the Gram engine reads these. The
  // dense engine needs the lists.
  const FlatLists* flat_targets[3] = {nullptr, nullptr, nullptr};
  // Posterior mode with the Gram engine holds the dense K x K matrix X'X of
  // all regulators when it fits this many bytes (else sparse products
  // stand in for it).
  static constexpr double kGramBudgetBytes = 256.0 * 1024.0 * 1024.0;
  double gram_budget_bytes = kGramBudgetBytes;
  // The run's uniform numbers and interrupt check, set by the host (the
  // sampler draws from `random`; no check when `interrupt` is null).
  UniformSource* random = nullptr;
  InterruptCheck* interrupt = nullptr;
  // logPriorOdds of every regulator by result row, set at the start of a
  // posterior run (the priors do not change during it).
  std::vector<double> prior_log_odds;

  // Posterior mode (getPosterior): the moves accept on the prior ratio, and
  // every recorded sample adds the conditional activity probability, the
  // conditional log odds and the signed activity of every regulator to
  // `prob`, `score` and `activity`, and its coefficients to `coef_sum`.
  bool posterior_mode = false;
  arma::mat prob;                      // shaped like post
  arma::mat score;                     // shaped like post
  arma::mat activity;                  // shaped like post
  arma::mat coef_sum;                  // (1 + regulators) x C_cnt, intercept first
  // Learning rates of the tempered posterior, per regulator (by result row)
  // and condition at [c * regulators + row]; empty means 1 everywhere. The
  // target of condition c weighs the gain in gene evidence of the active set
  // A over the empty design by eta(A), the mean rate of the regulators in A
  // weighted by w_j, the gain in fit of regulator j alone over the empty
  // design (rate_weight, fixed at the start of the run; plus a tiny floor):
  //   log target = log prior + own-data term + gene(empty)
  //                + eta(A) * (gene(A) - gene(empty)),
  //   eta(A) = sum_{j in A} w_j eta_j / sum_{j in A} w_j,
  // a function of the states, so the moves and the conditionals are exact.
  // For one active regulator eta(A) is its own rate; a regulator that adds
  // little fit barely moves the rate of the set it joins. With
  // temper_fit_only (the default) "gene" is the fit term alone (minus the
  // residual term) and the log-determinant term, the penalty of a model's
  // size, stays whole. The log-likelihood trace is untempered.
  std::vector<double> learning_rate;
  bool temper_fit_only = true;
  // Per condition: all its regulators share one rate (uniform_rate[c]),
  // so eta(A) is that number whatever A.
  std::vector<double> uniform_rate;
  // Tempered evidence of the empty design (intercept only), per condition,
  // and the weights w_j of the rates, at [c * regulators + row].
  std::vector<double> empty_logdet, empty_resid;
  std::vector<double> rate_weight;
  // Recorded states (posterior mode, when asked for): the 1-based result
  // rows of the active regulators of every recorded sample and condition,
  // sample-major, the offsets into them (one more than the entries) and the
  // posterior-mean coefficient of each entry (mean over the replicates).
  bool record_states = false;
  std::vector<int> active_rows;
  std::vector<int> active_ptr;
  std::vector<double> active_coef;
  // Untempered log-likelihood at the recorded samples (posterior mode).
  std::vector<double> recorded_log_lik;
  // Scores that came out NaN and were replaced by 0 (likelihood, doSwitch).
  long nan_scores = 0;

  // The engine's face for the moves and the driver (likelihood/engine.cpp).
  // Full evidence of condition c from columns[c]; the run's start.
  void startEvidence(int c);
  // Evidence of condition c as after the flip of regulator r of `kind`:
  // logdet[c] and resid_term[c] take the scored values. The dense engine
  // updates all its quantities; the Gram engine keeps the flip pending.
  void scoreFlip(int c, int r, int kind);
  // Makes the scored flip the engine's state (columns[c] included).
  void commitFlip(int c);
  // Posterior-mean coefficients of replicate g, one per design column.
  void coefficients(int c, int g, arma::vec& b);
  // Number of design columns of condition c, the intercept included.
  int designColumns(int c) const;
  // log(p / (1 - p)) of the regulator's prior; +-infinity at 1 and 0.
  double logPriorOdds(int type, int index);
  // Prior term of a move's flip from `state`: the log prior of the new state
  // (getStates) or the log prior ratio (posterior mode).
  double flipPrior(int state, int type, int index);
  // Adds the conditional activity probability, log odds and signed activity
  // of every regulator at the current states (posterior mode).
  void accumulateConditionals();
  // Tempered score change of flipping regulator j of `kind` in condition c
  // from state s, nothing committed, from the engine's batch scores of
  // condition c (EvidenceEngine::flipScores, filled by the caller); eta_old
  // and eta_new are the rates eta(A) of the active set before and after the flip.
  double conditionalChange(int c, int j, int kind, int s, double eta_old, double eta_new);
  // Score change `d` of a move in condition c (doSwitch's sum) turned into
  // the change of the tempered target: the evidence is the scored one,
  // old_* the values before the move, eta_old and eta_new the rates eta(A) of
  // the active sets before and after it (activeRate).
  double tempered(double d, double old_logdet, double old_resid_term, int c, double eta_old,
                  double eta_new) const;
  // The same with the scored evidence given (new_logdet, new_resid_term)
  // rather than read from logdet[c] and resid_term[c].
  double tempered(double d, double old_logdet, double old_resid_term, double new_logdet,
                  double new_resid_term, int c, double eta_old, double eta_new) const;
  // The scores of the first ownDataCount(kind) regulators of `kind` have an
  // own-data term (their expression is used), as doSwitch reads it.
  int ownDataCount(int kind) const;
  // Learning rate of regulator `row` in condition c (1 without rates).
  double rateOf(int c, int row) const {
    return learning_rate.empty() ? 1.0
                                 : learning_rate[static_cast<std::size_t>(c) * post.n_rows + row];
  }
  // The weighted rate sums of an active set: sum of w_j eta_j, sum of w_j
  // and the count; mean() is eta(A) (1 for the empty set, whose gain is 0
  // whatever its rate).
  struct RateSum {
    double rw = 0.0, w = 0.0;
    int n = 0;
    double mean() const { return n > 0 ? rw / w : 1.0; }
  };
  double rateWeight(int c, int row) const {
    return rate_weight.empty() ? 1.0
                               : rate_weight[static_cast<std::size_t>(c) * post.n_rows + row];
  }
  // The sums of the active regulators of condition c, leaving out the
  // regulator at result row `skip` (-1: none).
  RateSum activeRates(int c, int skip = -1) const;
  // eta(A) with regulator `row` added to the sums of A (which lack it).
  double rateWith(const RateSum& a, int c, int row) const {
    RateSum b = a;
    b.rw += rateWeight(c, row) * rateOf(c, row);
    b.w += rateWeight(c, row);
    ++b.n;
    return b.mean();
  }

  // Per-kind views used by the sampler: states, candidate lists, partner
  // sets and swappable sets of one kind code.
  IntGrid& kindStates(int kind);
  const IntListArray* kindCandidates(int kind);
  IntSetGrid& kindSwaps(int kind);
  IntSetArray& kindSwappable(int kind);
  int kindCount(int kind) const;
  // Row of a regulator in `post` and `map`: TFs, then miRNAs, then others.
  int result_row(int r, int kind) const;
  // Total size of the swappable sets of all kinds and conditions.
  long swappableTotal() const;

 private:
  // Full rebuild of condition c from `columns[c]` with diagonal loading.
  void fullFactorisation(int c);
  // Bordered update of the factor and its inverse for the appended column x.
  void appendColumnEvidence(int c, const arma::vec& x);
  // Re-factorisation without column k; false when it failed and the full
  // rebuild ran instead.
  bool removeColumnEvidence(int c, int k);
  // Work of accumulateConditionals, kept between its calls: the
  // coefficients given activity and the conditional log odds by result row.
  std::vector<double> rb_beta_, rb_odds_, rb_exp_;
  // Own-data log-likelihood of the first `count` regulators of one kind.
  double dataTerm(int c, const Expr3& data, int reps, int count, const DoubleVec& mu0,
                  const DoubleVec& delta, const IntGrid& states, double a, double b);
};

}  // namespace norvo

#endif
