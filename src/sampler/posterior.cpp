// Rao-Blackwellised activity probabilities, log odds and signed activities of
// posterior mode (getPosterior), and the tempered target of its moves.
#include <cmath>

#include "model/BayesNetwork.h"
#include "sampler/snapshot.h"

namespace norvo {

// For every condition c and regulator j, the conditional log posterior odds
// of j being active given all other states,
//   L = log target(j active) - log target(j inactive),
// the tempered gene evidence, the own-data term difference and the log prior
// odds, from the engine's scoring of every flip (nothing is committed).
// prob gains 1 / (1 + exp(-L)), score gains L, and activity gains
// 1 / (1 + exp(-L)) times the posterior mean of j's coefficient given j
// active and the rest (EvidenceEngine::flipCoefficients). A prior of 0 or 1
// gives L = -infinity or +infinity whatever the likelihood, so prob gains
// exactly 0 or 1.
void BayesNetwork::accumulateConditionals() {
  const int kinds[3] = {TYPE_TF, TYPE_MIRNA, TYPE_OTHER};
  std::vector<double> beta_active;
  for (int c = 0; c < C_cnt; ++c) {
    engine->flipScores(*this, c);
    engine->flipCoefficients(*this, c, beta_active);
    const bool rates = !learning_rate.empty() && std::isnan(uniform_rate[c]);
    const RateSum active = rates ? activeRates(c) : RateSum();
    const double eta_old = active.mean();
    for (int kind : kinds) {
      const int n = kindCount(kind);
      const IntGrid& states = kindStates(kind);
      for (int j = 0; j < n; ++j) {
        const int s = states[c][j];
        const int row = result_row(j, kind);
        // The rate of the set after the flip: without j summed afresh (no
        // cancellation), with j added to the sums.
        const double eta_new = !rates ? 1.0
                               : (s == 1 ? activeRates(c, row).mean() : rateWith(active, c, row));
        const double d = conditionalChange(c, j, kind, s, eta_old, eta_new);
        const double lo = prior_log_odds[row];
        const double lik = s == 1 ? -d : d;  // active minus inactive
        const double L = std::isinf(lo) ? lo : lik + lo;
        const double p = 1.0 / (1.0 + std::exp(-L));
        prob(row, c) += p;
        score(row, c) += L;
        if (p > 0.0) activity(row, c) += p * beta_active[row];
      }
    }
  }
}

// The tempered score change of flipping regulator j of `kind` in condition
// c from state s, nothing committed, read from the batch scores the caller
// has filled for condition c since its last change. doSwitch and the
// learning rates see the scored evidence in logdet[c] and resid_term[c], as
// scoreFlip would leave them.
double BayesNetwork::conditionalChange(int c, int j, int kind, int s, double eta_old,
                                       double eta_new) {
  const double old_logdet = logdet[c], old_resid = resid_term[c];
  engine->flipScore(result_row(j, kind), &logdet[c], &resid_term[c]);
  const double d = tempered(doSwitch(old_logdet, old_resid, 1, s, j, c, kind), old_logdet,
                            old_resid, c, eta_old, eta_new);
  logdet[c] = old_logdet;
  resid_term[c] = old_resid;
  return d;
}

BayesNetwork::RateSum BayesNetwork::activeRates(int c, int skip) const {
  RateSum a;
  for (const Column& col : columns[c]) {
    const int row = result_row(col.first, col.second);
    if (row == skip) continue;
    a.rw += rateWeight(c, row) * rateOf(c, row);
    a.w += rateWeight(c, row);
    ++a.n;
  }
  return a;
}

double BayesNetwork::tempered(double d, double old_logdet, double old_resid_term, int c,
                              double eta_old, double eta_new) const {
  if (learning_rate.empty()) return d;
  const double half = 0.5 * (*nrep)[1][c];
  const double eta = uniform_rate[c];
  if (!std::isnan(eta)) {
    if (eta == 1.0) return d;
    // One rate for all: the gene evidence part of d weighed by it.
    double gene = old_resid_term - resid_term[c];
    if (!temper_fit_only) gene += half * (old_logdet - logdet[c]);
    return d - (1.0 - eta) * gene;
  }
  // The tempered part of the gene evidence (the fit term, and unless only
  // the fit is tempered the log-determinant term) and its gain over the
  // empty design, weighed by the rate eta(A) of the active set.
  auto part = [&](double ld, double rt) { return temper_fit_only ? -rt : -rt - half * ld; };
  const double before = part(old_logdet, old_resid_term);
  const double after = part(logdet[c], resid_term[c]);
  const double empty = part(empty_logdet[c], empty_resid[c]);
  return d - (after - before) + eta_new * (after - empty) - eta_old * (before - empty);
}

}  // namespace norvo
