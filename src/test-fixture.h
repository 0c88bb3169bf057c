// Small models for the C++ unit tests: a fixture that owns every container
// the BayesNetwork constructor points at, reference computations that do not
// go through the model, and a console capture for the messages the model
// prints.
#ifndef NORVO_TEST_FIXTURE_H
#define NORVO_TEST_FIXTURE_H

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "host/r_runtime.h"
#include "likelihood/engine.h"
#include "model/BayesNetwork.h"

namespace norvo_test {

using namespace norvo;

// Owns the caller-side data of one model. Every count is fixed at
// construction; the data start neutral (zero expression, empty target lists,
// prior 0.5, every regulator inactive) and the tests fill in what they need.
struct Fixture {
  int C, O, S, T, Q;
  IntGrid nrep;                       // [4][C]: miRNA, gene, TF, other replicates
  Expr3 O_expr, S_expr, T_expr, Q_expr;
  bool use_S_expr, use_T_expr, use_Q_expr;
  int T_expr_cnt;
  DoubleVec O_var, S_var, T_var, Q_var;
  IntListArray S2O, T2O, Q2O, O2S, O2T, O2Q;
  DoubleGrid S_weight, T_weight, Q_weight;
  double alpha, beta, alpha_S, beta_S, alpha_T, beta_T, alpha_Q, beta_Q;
  DoubleVec S_mu0, S_delta, T_mu0, T_delta, Q_mu0, Q_delta;
  int no_swaps;
  bool pass_candidates;               // hand the candidate lists over even with no_swaps set
  IntListArray S_cand, T_cand, Q_cand;
  DoubleVec S_prior, T_prior, Q_prior;
  bool informative;                   // Q prior from K_prior through Q_pair
  DoubleGrid K_prior;
  IntGrid Q_pair;
  IntGrid S_init, T_init, Q_init;
  // The engine the model runs: the dense reference unless `gram` is set (the
  // tests of the sampler inspect the dense quantities after the moves).
  bool gram = false;

  Fixture(int C_, int O_, int S_, int T_, int Q_, int gene_reps)
      : C(C_), O(O_), S(S_), T(T_), Q(Q_),
        use_S_expr(false), use_T_expr(false), use_Q_expr(false), T_expr_cnt(0),
        alpha(2.0), beta(1.0), alpha_S(1.0), beta_S(0.5), alpha_T(1.0), beta_T(0.5),
        alpha_Q(1.0), beta_Q(0.5), no_swaps(1), pass_candidates(false),
        informative(false) {
    nrep.assign(4, std::vector<int>(C, 0));
    for (int c = 0; c < C; ++c) nrep[1][c] = gene_reps;
    O_expr.assign(C, std::vector<std::vector<double> >(O, std::vector<double>(gene_reps, 0.0)));
    S_expr.assign(C, std::vector<std::vector<double> >(S));
    T_expr.assign(C, std::vector<std::vector<double> >(0));
    Q_expr.assign(C, std::vector<std::vector<double> >(Q));
    O_var.assign(O, 1.0);
    S_var.assign(S, 1.0);
    Q_var.assign(Q, 1.0);
    S2O.assign(S, IntList());
    T2O.assign(T, IntList());
    Q2O.assign(Q, IntList());
    O2S.assign(O, IntList());
    O2T.assign(O, IntList());
    O2Q.assign(O, IntList());
    S_weight.assign(S, DoubleVec());
    T_weight.assign(T, DoubleVec());
    Q_weight.assign(Q, DoubleVec());
    S_mu0.assign(S, 0.0);
    S_delta.assign(S, 0.0);
    Q_mu0.assign(Q, 0.0);
    Q_delta.assign(Q, 0.0);
    S_cand.assign(S, IntList());
    T_cand.assign(T, IntList());
    Q_cand.assign(Q, IntList());
    S_prior.assign(S, 0.5);
    T_prior.assign(T, 0.5);
    Q_prior.assign(Q, 0.5);
    S_init.assign(C, std::vector<int>(S, 0));
    T_init.assign(C, std::vector<int>(T, 0));
    Q_init.assign(C, std::vector<int>(Q, 0));
  }

  // TF expression for the first n TFs, with `reps` replicates per condition.
  void setTFData(int n, int reps) {
    use_T_expr = true;
    T_expr_cnt = n;
    for (int c = 0; c < C; ++c) {
      nrep[2][c] = reps;
      T_expr[c].assign(n, std::vector<double>(reps, 0.0));
    }
    T_var.assign(n, 1.0);
    T_mu0.assign(n, 0.0);
    T_delta.assign(n, 0.0);
  }
  void setMirnaData(int reps) {
    use_S_expr = true;
    for (int c = 0; c < C; ++c) {
      nrep[0][c] = reps;
      S_expr[c].assign(S, std::vector<double>(reps, 0.0));
    }
  }
  void setOtherData(int reps) {
    use_Q_expr = true;
    for (int c = 0; c < C; ++c) {
      nrep[3][c] = reps;
      Q_expr[c].assign(Q, std::vector<double>(reps, 0.0));
    }
  }

  IntListArray& targets(int kind) { return kind == 1 ? S2O : (kind == 2 ? Q2O : T2O); }
  DoubleGrid& weights(int kind) { return kind == 1 ? S_weight : (kind == 2 ? Q_weight : T_weight); }
  IntGrid& init(int kind) { return kind == 1 ? S_init : (kind == 2 ? Q_init : T_init); }
  int count(int kind) const { return kind == 1 ? S : (kind == 2 ? Q : T); }

  void setTargets(int kind, int j, const std::vector<int>& genes, const std::vector<double>& w) {
    targets(kind)[j] = IntList(genes.begin(), genes.end());
    weights(kind)[j] = w;
  }

  // Every regulator gets `k` distinct random target genes with weights drawn
  // from {-1, -0.5, 0.5, 1, 1.5}; gene expression is Gaussian noise.
  void randomise(std::mt19937& rng, int k, double noise_sd) {
    static const double wv[] = {-1.0, -0.5, 0.5, 1.0, 1.5};
    std::uniform_int_distribution<int> pick(0, 4);
    for (int kind = 0; kind < 3; ++kind) {
      for (int j = 0; j < count(kind); ++j) {
        std::vector<int> genes(O);
        for (int g = 0; g < O; ++g) genes[g] = g;
        std::shuffle(genes.begin(), genes.end(), rng);
        genes.resize(k);
        std::vector<double> w(k);
        for (int i = 0; i < k; ++i) w[i] = wv[pick(rng)];
        setTargets(kind, j, genes, w);
      }
    }
    std::normal_distribution<double> noise(0.0, noise_sd);
    for (int c = 0; c < C; ++c)
      for (int g = 0; g < O; ++g)
        for (std::size_t r = 0; r < O_expr[c][g].size(); ++r) O_expr[c][g][r] = noise(rng);
  }

  // Adds `scale` times the regulator's target column to every gene replicate
  // of condition c, so that activating it there is strongly favoured.
  void plant(int kind, int j, int c, double scale) {
    const IntList& t = targets(kind)[j];
    const DoubleVec& w = weights(kind)[j];
    std::size_t k = 0;
    for (IntList::const_iterator g = t.begin(); g != t.end(); ++g, ++k)
      for (std::size_t r = 0; r < O_expr[c][*g].size(); ++r) O_expr[c][*g][r] += scale * w[k];
  }

  BayesNetwork build() {
    BayesNetwork m = buildModel();
    m.engine_kind = gram ? EngineKind::gram : EngineKind::dense;
    return m;
  }

  // The model on R's generator, as getStates runs it.
  BayesNetwork buildModel() {
    BayesNetwork m = constructModel();
    m.random = &rUniform();
    return m;
  }

  BayesNetwork constructModel() {
    const bool cand = no_swaps == 0 || pass_candidates;
    return BayesNetwork(
        C, O, S, T, Q, &nrep, &O_expr,
        use_S_expr ? &S_expr : nullptr, use_T_expr ? &T_expr : nullptr,
        use_Q_expr ? &Q_expr : nullptr,
        0, 0, 0, 0, T_expr_cnt, &O_var,
        use_S_expr ? &S_var : nullptr, use_T_expr ? &T_var : nullptr,
        use_Q_expr ? &Q_var : nullptr,
        S > 0 ? &S2O : nullptr, S > 0 ? &O2S : nullptr,
        T > 0 ? &T2O : nullptr, T > 0 ? &O2T : nullptr,
        Q > 0 ? &Q2O : nullptr, Q > 0 ? &O2Q : nullptr,
        alpha, beta, 0.0, alpha_S, beta_S, alpha_T, beta_T, alpha_Q, beta_Q,
        use_S_expr ? &S_mu0 : nullptr, use_S_expr ? &S_delta : nullptr,
        use_T_expr ? &T_mu0 : nullptr, use_T_expr ? &T_delta : nullptr,
        use_Q_expr ? &Q_mu0 : nullptr, use_Q_expr ? &Q_delta : nullptr,
        0, no_swaps,
        cand && S > 0 ? &S_cand : nullptr, cand && T > 0 ? &T_cand : nullptr,
        cand && Q > 0 ? &Q_cand : nullptr,
        T > 0 ? &T_prior : nullptr, S > 0 ? &S_prior : nullptr,
        (Q > 0 && !informative) ? &Q_prior : nullptr,
        informative ? &K_prior : nullptr, informative ? &Q_pair : nullptr,
        S > 0 ? &S_init : nullptr, T > 0 ? &T_init : nullptr,
        Q > 0 ? &Q_init : nullptr,
        T > 0 ? &T_weight : nullptr, S > 0 ? &S_weight : nullptr,
        Q > 0 ? &Q_weight : nullptr);
  }

  // --- Reference computations, from the fixture's data alone. ---

  // Design matrix: intercept, then one column per (regulator, kind) in order.
  arma::mat design(const ColumnList& cols) {
    arma::mat Xr(O, 1 + cols.size(), arma::fill::zeros);
    Xr.col(0).ones();
    arma::uword k = 1;
    for (ColumnList::const_iterator it = cols.begin(); it != cols.end(); ++it, ++k) {
      const IntList& t = targets(it->second)[it->first];
      const DoubleVec& w = weights(it->second)[it->first];
      std::size_t i = 0;
      for (IntList::const_iterator g = t.begin(); g != t.end(); ++g, ++i) Xr(*g, k) = w[i];
    }
    return Xr;
  }

  arma::vec response(int c, int r) {
    arma::vec y(O);
    for (int g = 0; g < O; ++g) y[g] = O_expr[c][g][r];
    return y;
  }

  // The regression evidence of condition c for the design `cols`, with the
  // prior precision lambda: log det(X'X + lambda I) and the residual term
  // (n/2 + alpha) sum_r log(beta + (y'y - y'X G^-1 X'y) / 2).
  void evidence(int c, const ColumnList& cols, double lambda, double* logdet,
                double* resid) {
    const arma::mat Xr = design(cols);
    const arma::mat G = Xr.t() * Xr + lambda * arma::eye(Xr.n_cols, Xr.n_cols);
    double val, sign;
    arma::log_det(val, sign, G);
    *logdet = val;
    double sum = 0.0;
    for (int r = 0; r < nrep[1][c]; ++r) {
      const arma::vec y = response(c, r);
      const arma::vec b = arma::solve(G, Xr.t() * y);
      sum += std::log(beta + 0.5 * (arma::dot(y, y) - arma::dot(Xr.t() * y, b)));
    }
    *resid = sum * (0.5 * O + alpha);
  }

  // Columns of the active regulators in the order a run starts with:
  // miRNAs, then TFs, then others, each ascending.
  ColumnList startColumns(int c, const BayesNetwork& m) {
    ColumnList cols;
    for (int j = 0; j < S; ++j) if (m.S_state[c][j] >= 1) cols.push_back(Column(j, 1));
    for (int j = 0; j < T; ++j) if (m.T_state[c][j] >= 1) cols.push_back(Column(j, 0));
    for (int j = 0; j < Q; ++j) if (m.Q_state[c][j] >= 1) cols.push_back(Column(j, 2));
    return cols;
  }

  // Gene part of the marginal log-likelihood of condition c for `cols`.
  double geneTerm(int c, const ColumnList& cols) {
    double ld, rt;
    evidence(c, cols, 1.0, &ld, &rt);
    return nrep[1][c] * (alpha * std::log(beta) + std::lgamma(0.5 * O + alpha) -
                         std::lgamma(alpha) - 0.5 * ld) - rt;
  }
};

// Prepares a model for direct calls of the likelihood engine, the way a run
// starts but without swap bookkeeping: the start columns, the responses and a
// full evidence update of every condition.
inline void initEvidence(Fixture& f, BayesNetwork& m) {
  for (int c = 0; c < m.C_cnt; ++c) {
    m.columns[c] = f.startColumns(c, m);
    for (int r = 0; r < (*m.nrep)[1][c]; ++r) {
      m.O_rep[c][r] = f.response(c, r);
      m.O_rep_sq[c][r] = arma::dot(m.O_rep[c][r], m.O_rep[c][r]);
    }
    m.updateEvidence(c, -1, -1, true);
  }
}

// Largest absolute difference relative to the largest absolute entry (or 1).
inline double relDiff(const arma::mat& a, const arma::mat& b) {
  if (a.n_rows != b.n_rows || a.n_cols != b.n_cols) return HUGE_VAL;
  if (a.n_elem == 0) return 0.0;
  const double scale = std::max(1.0, std::max(arma::abs(a).max(), arma::abs(b).max()));
  return arma::abs(a - b).max() / scale;
}
inline double relDiff(double a, double b) {
  return std::fabs(a - b) / std::max(1.0, std::max(std::fabs(a), std::fabs(b)));
}
inline bool sameMat(const arma::mat& a, const arma::mat& b) {
  return a.n_rows == b.n_rows && a.n_cols == b.n_cols &&
         (a.n_elem == 0 || arma::all(arma::vectorise(a == b)));
}
inline bool upperTriangular(const arma::mat& a) {
  for (arma::uword j = 0; j < a.n_cols; ++j)
    for (arma::uword i = j + 1; i < a.n_rows; ++i)
      if (a(i, j) != 0.0) return false;
  return true;
}

// The seven quantities of one condition that a move may change.
struct Evidence {
  arma::mat X, Xcov, Xcov_inv, X_Xcov_inv;
  ColumnList columns;
  double logdet, resid_term;
  Evidence(const BayesNetwork& m, int c)
      : X(m.X[c]), Xcov(m.Xcov[c]), Xcov_inv(m.Xcov_inv[c]), X_Xcov_inv(m.X_Xcov_inv[c]),
        columns(m.columns[c]), logdet(m.logdet[c]), resid_term(m.resid_term[c]) {}
  // Exact equality of all seven (the NaN-free case).
  bool same(const BayesNetwork& m, int c) const {
    return sameMat(X, m.X[c]) && sameMat(Xcov, m.Xcov[c]) &&
           sameMat(Xcov_inv, m.Xcov_inv[c]) && sameMat(X_Xcov_inv, m.X_Xcov_inv[c]) &&
           columns == m.columns[c] && logdet == m.logdet[c] &&
           resid_term == m.resid_term[c];
  }
  // Agreement up to rounding, for comparing two ways of computing them.
  double maxRelDiff(const BayesNetwork& m, int c) const {
    double d = relDiff(X, m.X[c]);
    d = std::max(d, relDiff(Xcov, m.Xcov[c]));
    d = std::max(d, relDiff(Xcov_inv, m.Xcov_inv[c]));
    d = std::max(d, relDiff(X_Xcov_inv, m.X_Xcov_inv[c]));
    d = std::max(d, relDiff(logdet, m.logdet[c]));
    d = std::max(d, relDiff(resid_term, m.resid_term[c]));
    if (columns != m.columns[c]) d = HUGE_VAL;
    return d;
  }
};

// Runs `body` with R's console diverted into a temporary file and returns
// what was printed. With `messages` set, R's message stream (where the
// matrix library's own warnings go) is diverted as well. Catch's output is
// not captured because the checks are made after the capture ends.
inline std::string captureConsole(const std::function<void()>& body, bool messages = false) {
  Rcpp::Function tempfile("tempfile"), file("file"), sink("sink"), close("close"),
      readLines("readLines"), unlink("unlink");
  const std::string path = Rcpp::as<std::string>(tempfile());
  Rcpp::RObject con = file(path, "w");
  sink(con);
  if (messages) sink(con, Rcpp::Named("type") = "message");
  auto stop = [&] {
    if (messages) sink(Rcpp::Named("type") = "message");
    sink();
    close(con);
  };
  try {
    body();
  } catch (...) {
    stop();
    unlink(path);
    throw;
  }
  stop();
  Rcpp::CharacterVector lines = readLines(path);
  unlink(path);
  std::string out;
  for (R_xlen_t i = 0; i < lines.size(); ++i) {
    out += Rcpp::as<std::string>(lines[i]);
    out += "\n";
  }
  return out;
}

inline int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t pos = text.find(what); pos != std::string::npos;
       pos = text.find(what, pos + 1))
    ++n;
  return n;
}

// R's generator, seeded from R, for direct calls of the moves.
inline void seedR(int seed) { Rcpp::Function("set.seed")(seed); }

// The next `n` uniforms of R's generator without consuming them.
inline std::vector<double> peekUniforms(int n) {
  Rcpp::Environment g = Rcpp::Environment::global_env();
  Rcpp::RObject saved = g.get(".Random.seed");
  GetRNGstate();
  std::vector<double> u(n);
  for (int i = 0; i < n; ++i) u[i] = unif_rand();
  PutRNGstate();
  g.assign(".Random.seed", saved);
  return u;
}

// The generator's state as R holds it.
inline Rcpp::IntegerVector rngState() {
  return Rcpp::clone(Rcpp::IntegerVector(Rcpp::Environment::global_env().get(".Random.seed")));
}

}  // namespace norvo_test

#endif
