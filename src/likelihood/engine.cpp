// The evidence engines behind the model's face and the choice between them.
#include "likelihood/engine.h"

#include <stdexcept>

namespace norvo {

namespace {

int stateOf(const BayesNetwork& m, int c, int r, int kind) {
  if (kind == TYPE_MIRNA) return m.S_state[c][r];
  if (kind == TYPE_OTHER) return m.Q_state[c][r];
  return m.T_state[c][r];
}

// Calls f(j, kind) for every regulator, in result-row order.
template <class F>
void eachRegulator(const BayesNetwork& m, F f) {
  for (int kind : {TYPE_TF, TYPE_MIRNA, TYPE_OTHER})
    for (int j = 0; j < m.kindCount(kind); ++j) f(j, kind);
}

}  // namespace

std::shared_ptr<const GramColumns> makeGramData(const BayesNetwork& m) {
  auto data = std::make_shared<GramColumns>();
  data->build(m.O_cnt, *m.nrep, *m.O_expr, m.T2O, m.T_weight, m.S2O, m.S_weight, m.Q2O,
              m.Q_weight, m.flat_targets);
  if (m.posterior_mode) data->reserveGram(m.gram_budget_bytes);
  return data;
}

std::unique_ptr<EvidenceEngine> makeEngine(const BayesNetwork& m,
                                           std::shared_ptr<const GramColumns> shared) {
  if (m.engine_kind == EngineKind::dense) {
    if (m.T2O == NULL && m.S2O == NULL && m.Q2O == NULL &&
        (m.flat_targets[0] != nullptr || m.flat_targets[1] != nullptr ||
         m.flat_targets[2] != nullptr))
      throw std::logic_error("the dense engine needs the target lists, not their flat form");
    return std::unique_ptr<EvidenceEngine>(new DenseEngine());
  }
  if (!shared) shared = makeGramData(m);
  return std::unique_ptr<EvidenceEngine>(new GramEngine(m, std::move(shared)));
}

GramEngine& gramEngine(BayesNetwork& m) {
  GramEngine* g = dynamic_cast<GramEngine*>(m.engine.get());
  if (g == nullptr) throw std::logic_error("the model runs no Gram engine");
  return *g;
}

// ---- Gram engine ----

GramEngine::GramEngine(const BayesNetwork& m, std::shared_ptr<const GramColumns> data)
    : data_(std::move(data)) {
  conds_.assign(m.C_cnt > 0 ? m.C_cnt : 0, GramEvidence());
  for (int c = 0; c < m.C_cnt; ++c) {
    conds_[c].init(c, (*m.nrep)[1][c], m.lambda[c], m.alpha, m.beta, m.O_cnt, *data_);
    if (m.posterior_mode) conds_[c].keepConditionals(true);
  }
}

void GramEngine::start(BayesNetwork& m, int c) {
  conds_[c].rebuild(*data_, m.columns[c]);
  m.logdet[c] = conds_[c].logdet();
  m.resid_term[c] = conds_[c].residTerm();
}

void GramEngine::scoreFlip(BayesNetwork& m, int c, int r, int kind) {
  // Only the state 1 counts as active, as for the design matrix.
  conds_[c].score(*data_, Column(r, kind), stateOf(m, c, r, kind) == 1, &m.logdet[c],
                  &m.resid_term[c]);
}

void GramEngine::commitFlip(BayesNetwork& m, int c) {
  const int k = conds_[c].commit(*data_);
  if (k < 0) {
    m.columns[c].push_back(conds_[c].columns().back());
  } else {
    ColumnList::iterator it = m.columns[c].begin();
    std::advance(it, k - 1);
    m.columns[c].erase(it);
  }
}

void GramEngine::coefficients(BayesNetwork&, int c, int g, arma::vec& b) {
  b.set_size(conds_[c].size());
  conds_[c].coefficients(g, b.memptr());
}

int GramEngine::designColumns(const BayesNetwork&, int c) const { return conds_[c].size(); }

double GramEngine::responseSquare(const BayesNetwork&, int c, int g) const {
  return data_->yy(c, g);
}

// A move that only scores its flip before the decision needs the model's two
// numbers alone; one that commits first (a swap) also keeps the p x p factor,
// the p-vectors u_r and the column list. Nothing of length n is copied.
void GramEngine::save(const BayesNetwork& m, int c, bool commits) {
  saved_factor_ = commits;
  if (!commits) return;
  conds_[c].save(saved_);
  saved_columns_ = m.columns[c];
}

void GramEngine::restore(BayesNetwork& m, int c) {
  if (saved_factor_) {
    conds_[c].restore(saved_);
    m.columns[c].swap(saved_columns_);
  }
  saved_factor_ = false;
}

void GramEngine::flipScores(BayesNetwork&, int c) {
  conds_[c].flipScores(*data_, flip_logdet_, flip_resid_);
}

void GramEngine::flipScore(int j, double* logdet, double* resid_term) const {
  *logdet = flip_logdet_[j];
  *resid_term = flip_resid_[j];
}

void GramEngine::flipCoefficients(BayesNetwork&, int c, std::vector<double>& out) {
  conds_[c].flipCoefficients(*data_, out);
}

// ---- Dense engine ----

void DenseEngine::start(BayesNetwork& m, int c) { m.updateEvidence(c, -1, -1, true); }

void DenseEngine::scoreFlip(BayesNetwork& m, int c, int r, int kind) {
  m.updateEvidence(c, r, kind, false);
}

void DenseEngine::commitFlip(BayesNetwork&, int) {}  // the update is already in place

void DenseEngine::coefficients(BayesNetwork& m, int c, int g, arma::vec& b) {
  // (X'X + lambda I)^-1 X'y, evaluated right to left.
  b = m.Xcov_inv[c] * (m.Xcov_inv[c].t() * (m.X[c].t() * m.O_rep[c][g]));
}

int DenseEngine::designColumns(const BayesNetwork& m, int c) const {
  return static_cast<int>(m.X[c].n_cols);
}

double DenseEngine::responseSquare(const BayesNetwork& m, int c, int g) const {
  return arma::dot(m.O_rep[c][g], m.O_rep[c][g]);
}

// Every quantity a move may change is copied (the design matrices are n x p).
void DenseEngine::save(const BayesNetwork& m, int c, bool) {
  X_ = m.X[c];
  Xcov_ = m.Xcov[c];
  Xcov_inv_ = m.Xcov_inv[c];
  X_Xcov_inv_ = m.X_Xcov_inv[c];
  columns_ = m.columns[c];
}

void DenseEngine::restore(BayesNetwork& m, int c) {
  m.X[c].swap(X_);
  m.Xcov[c].swap(Xcov_);
  m.Xcov_inv[c].swap(Xcov_inv_);
  m.X_Xcov_inv[c].swap(X_Xcov_inv_);
  m.columns[c].swap(columns_);
}

// One flip per regulator, scored and taken back: O(n p) each.
void DenseEngine::flipScores(BayesNetwork& m, int c) {
  const std::size_t K = m.post.n_rows;
  flip_logdet_.assign(K, 0.0);
  flip_resid_.assign(K, 0.0);
  eachRegulator(m, [&](int j, int kind) {
    const double ld = m.logdet[c], rt = m.resid_term[c];
    save(m, c, false);
    scoreFlip(m, c, j, kind);
    const int row = m.result_row(j, kind);
    flip_logdet_[row] = m.logdet[c];
    flip_resid_[row] = m.resid_term[c];
    restore(m, c);
    m.logdet[c] = ld;
    m.resid_term[c] = rt;
  });
}

void DenseEngine::flipScore(int j, double* logdet, double* resid_term) const {
  *logdet = flip_logdet_[j];
  *resid_term = flip_resid_[j];
}

// An active regulator's coefficient is read at its design column; an
// inactive one's after appending its column (the last), taken back.
void DenseEngine::flipCoefficients(BayesNetwork& m, int c, std::vector<double>& out) {
  out.assign(m.post.n_rows, 0.0);
  const int reps = (*m.nrep)[1][c];
  if (reps <= 0) return;
  arma::vec b;
  std::vector<double> current(m.columns[c].size() + 1, 0.0);
  for (int g = 0; g < reps; ++g) {
    coefficients(m, c, g, b);
    for (std::size_t i = 0; i < current.size(); ++i) current[i] += b[i] / reps;
  }
  std::size_t pos = 1;
  for (const Column& col : m.columns[c]) out[m.result_row(col.first, col.second)] = current[pos++];
  eachRegulator(m, [&](int j, int kind) {
    if (stateOf(m, c, j, kind) == 1) return;
    const double ld = m.logdet[c], rt = m.resid_term[c];
    save(m, c, false);
    scoreFlip(m, c, j, kind);
    double v = 0.0;
    for (int g = 0; g < reps; ++g) {
      coefficients(m, c, g, b);
      v += b[b.n_elem - 1] / reps;
    }
    out[m.result_row(j, kind)] = v;
    restore(m, c);
    m.logdet[c] = ld;
    m.resid_term[c] = rt;
  });
}

}  // namespace norvo
