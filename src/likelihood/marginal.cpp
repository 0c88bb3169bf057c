// The full marginal log-likelihood and the score change of one flip.
#include <cmath>

#include "model/BayesNetwork.h"

namespace norvo {

namespace {

// Log density, up to a constant, of one regulator observation x around the
// expected value m, with the noise variance (inverse gamma a, b) integrated out.
inline double regulatorTerm(double x, double m, double a, double b) {
  const double e = x - m;
  return -(a + 0.5) * std::log(1.0 + e * e / (2.0 * b));
}

}  // namespace

// Own-data term of the first `count` regulators of one kind in condition c;
// NaN observations are missing and skipped.
double BayesNetwork::dataTerm(int c, const Expr3& data, int reps, int count,
                              const DoubleVec& mu0, const DoubleVec& delta,
                              const IntGrid& states, double a, double b) {
  double sum = 0.0;
  for (int j = 0; j < count; ++j) {
    const double m = get_mu0(mu0[j], delta[j], c, states[c][j], states[0][j]);
    const std::vector<double>& xs = data[c][j];
    for (int r = 0; r < reps; ++r)
      if (!std::isnan(xs[r])) sum += regulatorTerm(xs[r], m, a, b);
  }
  return sum;
}

// Sum over conditions of the gene-regression evidence and the regulators'
// own-data terms. A NaN total is reported and replaced by 0.
double BayesNetwork::likelihood() {
  const double A = std::lgamma(0.5 * O_cnt + alpha);
  const double B = std::lgamma(alpha);
  if (C_cnt <= 0) return 0.0;

  double sum = 0.0;
  for (int c = 0; c < C_cnt; ++c) {
    if (S_expr != NULL && S_cnt > 0)
      sum += dataTerm(c, *S_expr, (*nrep)[0][c], S_cnt, *S_mu0, *S_delta, S_state,
                      alpha_S, beta_S);

    sum += (*nrep)[1][c] * (0.5 * O_cnt * std::log(lambda[c]) + alpha * std::log(beta) +
                            A - B - 0.5 * logdet[c]);
    sum -= resid_term[c];

    if (T_expr_cnt > 0 && T_expr != NULL)
      sum += dataTerm(c, *T_expr, (*nrep)[2][c], T_expr_cnt, *T_mu0, *T_delta, T_state,
                      alpha_T, beta_T);

    if (Q_expr != NULL && Q_cnt > 0)
      sum += dataTerm(c, *Q_expr, (*nrep)[3][c], Q_cnt, *Q_mu0, *Q_delta, Q_state,
                      alpha_Q, beta_Q);
  }

  if (std::isnan(sum)) {
    say("Error: log_lik is NA!\n");
    ++nan_scores;
    return 0.0;
  }
  return sum;
}

// The regulators whose own data doSwitch reads (below, in the same terms).
int BayesNetwork::ownDataCount(int kind) const {
  if (kind == TYPE_TF) return T_expr != NULL ? T_expr_cnt : 0;
  if (kind == TYPE_MIRNA) return S_expr != NULL ? S_cnt : 0;
  if (kind == TYPE_OTHER) return Q_expr != NULL ? Q_cnt : 0;
  return 0;
}

// Score change of flipping regulator (index, type) in condition `cond` from
// `state`: the gene-evidence change (when requested; the caller has already
// updated the evidence) plus the change of the regulator's own-data term.
double BayesNetwork::doSwitch(double old_logdet, double old_resid_term,
                              int with_gene_term, int state, int index, int cond,
                              int type) {
  double d = 0.0;
  if (with_gene_term)
    d = 0.5 * (*nrep)[1][cond] * (old_logdet - logdet[cond]) +
        (old_resid_term - resid_term[cond]);

  const Expr3* data = NULL;
  int reps = 0;
  double mu0 = 0.0, delta = 0.0, a = 0.0, b = 0.0;
  const IntGrid* states = NULL;
  if (type == TYPE_TF) {
    if (T_expr != NULL && index < T_expr_cnt) {
      data = T_expr; reps = (*nrep)[2][cond];
      mu0 = (*T_mu0)[index]; delta = (*T_delta)[index];
      states = &T_state; a = alpha_T; b = beta_T;
    }
  } else if (type == TYPE_MIRNA) {
    if (S_expr != NULL) {
      data = S_expr; reps = (*nrep)[0][cond];
      mu0 = (*S_mu0)[index]; delta = (*S_delta)[index];
      states = &S_state; a = alpha_S; b = beta_S;
    }
  } else if (type == TYPE_OTHER) {
    if (Q_expr != NULL) {
      data = Q_expr; reps = (*nrep)[3][cond];
      mu0 = (*Q_mu0)[index]; delta = (*Q_delta)[index];
      states = &Q_state; a = alpha_Q; b = beta_Q;
    }
  }

  if (data != NULL) {
    const int s0 = (*states)[0][index];
    const double g = get_mu0(mu0, delta, cond, state, s0);       // before the flip
    const double t = get_mu0(mu0, delta, cond, 1 - state, s0);   // after the flip
    const std::vector<double>& xs = (*data)[cond][index];
    for (int r = 0; r < reps; ++r) {
      const double x = xs[r];
      if (std::isnan(x)) continue;
      d += (a + 0.5) * (std::log(1.0 + (g - x) * (g - x) / (2.0 * b)) -
                        std::log(1.0 + (t - x) * (t - x) / (2.0 * b)));
    }
  }

  if (std::isnan(d)) {
    say("Warning: lok_lik_diff (doSwitch) is NA!\n");
    ++nan_scores;
    return 0.0;
  }
  return d;
}

}  // namespace norvo
