// Construction, destruction and accessors of the model.
#include "model/BayesNetwork.h"

namespace norvo {

// Keeps the caller's pointers as they are and copies only the initial states, which the run
// changes. Every per-condition container gets its outer size here, so later code can index by
// condition, regulator and replicate without resizing, while the matrices themselves start empty.
// No evidence is computed and no engine is chosen; that has to happen before the evidence calls
// below are used.
BayesNetwork::BayesNetwork(
    int C_cnt_, int O_cnt_, int S_cnt_, int T_cnt_, int Q_cnt_,
    const IntGrid* nrep_,
    const Expr3* O_expr_, const Expr3* S_expr_, const Expr3* T_expr_,
    const Expr3* Q_expr_,
    int iparam_a_, int iparam_b_, int iparam_c_, int iparam_d_,
    int T_expr_cnt_,
    const DoubleVec* O_var_, const DoubleVec* S_var_, const DoubleVec* T_var_,
    const DoubleVec* Q_var_,
    const IntListArray* S2O_, const IntListArray* O2S_,
    const IntListArray* T2O_, const IntListArray* O2T_,
    const IntListArray* Q2O_, const IntListArray* O2Q_,
    double alpha_, double beta_, double dparam_c_,
    double alpha_S_, double beta_S_, double alpha_T_, double beta_T_,
    double alpha_Q_, double beta_Q_,
    const DoubleVec* S_mu0_, const DoubleVec* S_delta_,
    const DoubleVec* T_mu0_, const DoubleVec* T_delta_,
    const DoubleVec* Q_mu0_, const DoubleVec* Q_delta_,
    int /* iparam_e: accepted, not used */, int no_swaps_,
    const IntListArray* S_potential_swaps_,
    const IntListArray* T_potential_swaps_,
    const IntListArray* Q_potential_swaps_,
    const DoubleVec* T_prior_, const DoubleVec* S_prior_,
    const DoubleVec* Q_prior_, const DoubleGrid* K_prior_,
    const IntGrid* Q_pair_,
    const IntGrid* S_state_init, const IntGrid* T_state_init,
    const IntGrid* Q_state_init,
    const DoubleGrid* T_weight_, const DoubleGrid* S_weight_,
    const DoubleGrid* Q_weight_)
    : noise_model(2),
      iparam_a(iparam_a_), iparam_b(iparam_b_), iparam_c(iparam_c_),
      iparam_d(iparam_d_),
      O_var(O_var_), S_var(S_var_), T_var(T_var_), Q_var(Q_var_),
      O_expr(O_expr_), S_expr(S_expr_), T_expr(T_expr_), Q_expr(Q_expr_),
      T_expr_cnt(T_expr_cnt_),
      S2O(S2O_), T2O(T2O_), Q2O(Q2O_), O2T(O2T_), O2S(O2S_), O2Q(O2Q_),
      nrep(nrep_),
      O_cnt(O_cnt_), S_cnt(S_cnt_), T_cnt(T_cnt_), Q_cnt(Q_cnt_), C_cnt(C_cnt_),
      alpha(alpha_), beta(beta_), dparam_c(dparam_c_),
      alpha_S(alpha_S_), beta_S(beta_S_), alpha_T(alpha_T_), beta_T(beta_T_),
      alpha_Q(alpha_Q_), beta_Q(beta_Q_),
      S_mu0(S_mu0_), S_delta(S_delta_), T_mu0(T_mu0_), T_delta(T_delta_),
      Q_mu0(Q_mu0_), Q_delta(Q_delta_),
      T_potential_swaps(T_potential_swaps_),
      S_potential_swaps(S_potential_swaps_),
      Q_potential_swaps(Q_potential_swaps_),
      no_swaps(no_swaps_),
      T_prior(T_prior_), S_prior(S_prior_), Q_prior(Q_prior_),
      K_prior(K_prior_), Q_pair(Q_pair_),
      T_weight(T_weight_), S_weight(S_weight_), Q_weight(Q_weight_),
      eff_sample_size(0) {
  // A negative count becomes 0 here and in the sizes below; passed on as it is, it would turn into
  // a huge unsigned container size.
  const int nC = C_cnt > 0 ? C_cnt : 0;

  // Regulator data can only be used with two conditions or relative changes.
  if (C_cnt > 2 && (S_expr != NULL || T_expr != NULL || Q_expr != NULL)) {
    // The text goes through say(), so a quiet console keeps it as a problem line because it
    // contains "Warning:".
    say("Warning: MiRNA, TF and other data ignored. MiRNA, TF and other data "
            "can only be integrated with C_cnt = 2 conditions or relative "
            "expression changes!\n");
    // Only the model's own pointers are cleared. The caller's arrays stay untouched, and so do the
    // regulator counts and states, so the regulators are still set up below, just without
    // expression data.
    S_expr = NULL;
    T_expr = NULL;
    Q_expr = NULL;
  }

  lambda.assign(nC, 1.0);                          // prior precision scale
  active_cnt.assign(nC, std::vector<int>(3, 0));   // TFs, miRNAs, others

  // Copy the initial states and count the active regulators per kind.
  S_state.assign(nC, std::vector<int>(S_cnt > 0 ? S_cnt : 0, 0));
  T_state.assign(nC, std::vector<int>(T_cnt > 0 ? T_cnt : 0, 0));
  Q_state.assign(nC, std::vector<int>(Q_cnt > 0 ? Q_cnt : 0, 0));
  for (int c = 0; c < nC; ++c) {
    for (int j = 0; j < S_cnt; ++j) {
      // The initial grid is read only when there are regulators of this kind, so it may be null
      // when the count is 0. Otherwise it needs a row for every condition and an entry for every
      // regulator.
      S_state[c][j] = (*S_state_init)[c][j];
      // Adding the state itself counts the active regulators because states are 0 or 1: states 1,
      // 0, 1 give a count of 2. Code that changes a state later must adjust this count too.
      active_cnt[c][1] += S_state[c][j];
    }
    for (int j = 0; j < T_cnt; ++j) {
      T_state[c][j] = (*T_state_init)[c][j];
      active_cnt[c][0] += T_state[c][j];
    }
    for (int j = 0; j < Q_cnt; ++j) {
      Q_state[c][j] = (*Q_state_init)[c][j];
      active_cnt[c][2] += Q_state[c][j];
    }
  }

  // Empty swap bookkeeping.
  T_swappable.assign(nC, IntSet());
  // One set per condition, empty at first, so swappableTotal() gives 0 until the swap bookkeeping
  // has filled them.
  S_swappable.assign(nC, IntSet());
  Q_swappable.assign(nC, IntSet());
  // Indexed by condition, then regulator: each regulator has its own set of swap partners.
  T_swaps.assign(nC, IntSetArray(T_cnt > 0 ? T_cnt : 0));
  S_swaps.assign(nC, IntSetArray(S_cnt > 0 ? S_cnt : 0));
  Q_swaps.assign(nC, IntSetArray(Q_cnt > 0 ? Q_cnt : 0));

  // Empty per-condition regression quantities.
  X.assign(nC, arma::mat());
  Xcov.assign(nC, arma::mat());
  Xcov_inv.assign(nC, arma::mat());
  X_Xcov_inv.assign(nC, arma::mat());
  logdet.assign(nC, 0.0);
  resid_term.assign(nC, 0.0);
  columns.assign(nC, ColumnList());
  O_rep.resize(nC);
  O_rep_sq.resize(nC);
  coef.resize(nC);
  for (int c = 0; c < nC; ++c) {
    // The second row of nrep holds the gene expression replicates of each condition. It sizes the
    // three arrays below, so nrep must have that row and no negative count in it.
    const int n = (*nrep)[1][c];
    O_rep[c].assign(n, arma::vec());
    O_rep_sq[c].assign(n, 0.0);
    // One coefficient matrix per replicate, still without elements; its shape is not fixed here.
    coef[c].assign(n, arma::mat());
  }

  // One result row for each regulator of all three kinds, the same total that result_row() spreads
  // its rows over.
  const int nreg = (S_cnt > 0 ? S_cnt : 0) + (T_cnt > 0 ? T_cnt : 0) +
                   (Q_cnt > 0 ? Q_cnt : 0);
  // Zero filled, so that sums over recorded samples can start from here.
  post.zeros(nreg, nC);
  map.zeros(nreg, nC);
}

// Object without sizes: only the accessors may be used.
BayesNetwork::BayesNetwork()
    : noise_model(2), iparam_a(0), iparam_b(0), iparam_c(0), iparam_d(0),
      O_var(NULL), S_var(NULL), T_var(NULL), Q_var(NULL),
      O_expr(NULL), S_expr(NULL), T_expr(NULL), Q_expr(NULL), T_expr_cnt(0),
      S2O(NULL), T2O(NULL), Q2O(NULL), O2T(NULL), O2S(NULL), O2Q(NULL),
      nrep(NULL), O_cnt(0), S_cnt(0), T_cnt(0), Q_cnt(0), C_cnt(0),
      alpha(0), beta(0), dparam_c(0), alpha_S(0), beta_S(0), alpha_T(0),
      beta_T(0), alpha_Q(0), beta_Q(0),
      S_mu0(NULL), S_delta(NULL), T_mu0(NULL), T_delta(NULL), Q_mu0(NULL),
      Q_delta(NULL), T_potential_swaps(NULL), S_potential_swaps(NULL),
      Q_potential_swaps(NULL), no_swaps(1), T_prior(NULL), S_prior(NULL),
      Q_prior(NULL), K_prior(NULL), Q_pair(NULL), T_weight(NULL),
      S_weight(NULL), Q_weight(NULL), eff_sample_size(0) {}

// Object that only carries coefficient matrices and replicate counts.
BayesNetwork::BayesNetwork(const std::vector<std::vector<arma::mat> >& coef_,
                           const IntGrid* nrep_)
    : BayesNetwork() {
  // The coefficients are copied, but nrep stays the caller's and must outlive this object. The
  // delegated constructor leaves all sizes at 0, so loops over conditions or regulators do
  // nothing.
  coef = coef_;
  nrep = nrep_;
}

// The raw pointers refer to the caller's data and must not be deleted here.
BayesNetwork::~BayesNetwork() {}

int BayesNetwork::getEffSampleSize() { return eff_sample_size; }

// The engine's face as the moves and the driver call it.
void BayesNetwork::startEvidence(int c) { engine->start(*this, c); }
// Like the other forwarding calls, this uses the engine without testing it, so one must be set
// first.
void BayesNetwork::scoreFlip(int c, int r, int kind) { engine->scoreFlip(*this, c, r, kind); }
// No regulator is named here: the flip that is committed is the one last scored for condition c,
// so scoreFlip() has to come first.
void BayesNetwork::commitFlip(int c) { engine->commitFlip(*this, c); }
void BayesNetwork::coefficients(int c, int g, arma::vec& b) { engine->coefficients(*this, c, g, b); }
int BayesNetwork::designColumns(int c) const { return engine->designColumns(*this, c); }

// Hands out the model's own storage, not a copy: changes made through it change the model, and the
// reference is valid only as long as the object lives.
std::vector<std::vector<arma::mat> >& BayesNetwork::getCoef() { return coef; }

arma::mat* BayesNetwork::getPost() { return &post; }

arma::mat* BayesNetwork::getMAP() { return &map; }

// Returns the grid itself, so a move that writes through it changes the model's state. Any code
// other than the two tested selects the TFs, as in the three selectors that follow.
IntGrid& BayesNetwork::kindStates(int kind) {
  return kind == TYPE_MIRNA ? S_state : (kind == TYPE_OTHER ? Q_state : T_state);
}

const IntListArray* BayesNetwork::kindCandidates(int kind) {
  // May be null, since the candidate lists belong to the caller and can be absent.
  return kind == TYPE_MIRNA ? S_potential_swaps
                            : (kind == TYPE_OTHER ? Q_potential_swaps : T_potential_swaps);
}

IntSetGrid& BayesNetwork::kindSwaps(int kind) {
  return kind == TYPE_MIRNA ? S_swaps : (kind == TYPE_OTHER ? Q_swaps : T_swaps);
}

IntSetArray& BayesNetwork::kindSwappable(int kind) {
  return kind == TYPE_MIRNA ? S_swappable
                            : (kind == TYPE_OTHER ? Q_swappable : T_swappable);
}

int BayesNetwork::kindCount(int kind) const {
  return kind == TYPE_MIRNA ? S_cnt : (kind == TYPE_OTHER ? Q_cnt : T_cnt);
}

// Turns a kind's own 0-based index into a row of the shared results. With 4 TFs and 3 miRNAs,
// miRNA 2 is in row 4 + 2 = 6 and the first other regulator in row 4 + 3 + 0 = 7. Changing this
// order would mix up the results of different kinds.
int BayesNetwork::result_row(int r, int kind) const {
  if (kind == TYPE_TF) return r;
  if (kind == TYPE_MIRNA) return T_cnt + r;
  return T_cnt + S_cnt + r;
}

// Counts set entries afresh on every call, so it cannot go stale when the sets change. Without
// conditions it returns 0.
long BayesNetwork::swappableTotal() const {
  long total = 0;
  for (int c = 0; c < C_cnt; ++c)
    total += static_cast<long>(T_swappable[c].size() + S_swappable[c].size() +
                               Q_swappable[c].size());
  return total;
}

}  // namespace norvo
