// Rao-Blackwellised activity probabilities of posterior mode (getPosterior).
#include <cmath>

#include "BayesNetwork.h"
#include "snapshot.h"

namespace norvo {

// For every condition c and regulator j, the conditional log posterior odds
// of j being active given all other states,
//   L = log m(j active) - log m(j inactive) + own-data term difference
//       + log(p / (1 - p)),
// from the engine's scoring of j's flip (nothing is committed) and doSwitch.
// prob gains 1 / (1 + exp(-L)) and score gains L. A prior of 0 or 1 gives
// L = -infinity or +infinity whatever the likelihood, so prob gains exactly
// 0 or 1. The cost per call is one scored flip per regulator and condition:
// O(p * targets + p^2) for an inactive regulator, O(p^2) for an active one.
void BayesNetwork::accumulateConditionals() {
  const int kinds[3] = {TYPE_TF, TYPE_MIRNA, TYPE_OTHER};
  for (int c = 0; c < C_cnt; ++c) {
    for (int kind : kinds) {
      const int n = kindCount(kind);
      const IntGrid& states = kindStates(kind);
      for (int j = 0; j < n; ++j) {
        const int s = states[c][j];
        EvidenceSnapshot saved(*this, c, false);
        scoreFlip(c, j, kind);
        const double d = tempered(doSwitch(saved.logdet, saved.resid_term, 1, s, j, c, kind),
                                  saved.logdet, saved.resid_term, c);
        saved.restore(*this, c);  // the flip stays pending, never committed
        const double lo = logPriorOdds(kind, j);
        const double lik = s == 1 ? -d : d;  // active minus inactive
        const double L = std::isinf(lo) ? lo : lik + lo;
        const int row = result_row(j, kind);
        prob(row, c) += 1.0 / (1.0 + std::exp(-L));
        score(row, c) += L;
      }
    }
  }
}

double BayesNetwork::tempered(double d, double old_logdet, double old_resid_term,
                              int c) const {
  if (learning_rate.empty()) return d;
  const double eta = learning_rate[c];
  if (eta == 1.0) return d;
  const double gene = 0.5 * (*nrep)[1][c] * (old_logdet - logdet[c]) +
                      (old_resid_term - resid_term[c]);
  return d - (1.0 - eta) * gene;
}

}  // namespace norvo
