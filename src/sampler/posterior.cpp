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
// 0 or 1. The Gram engine scores all flips of a condition at once from the
// projections it keeps (GramEvidence::flipScores): O(K p reps + p^3) per
// condition. The dense engine scores one flip per regulator: O(n p) each.
void BayesNetwork::accumulateConditionals() {
  const int kinds[3] = {TYPE_TF, TYPE_MIRNA, TYPE_OTHER};
  for (int c = 0; c < C_cnt; ++c) {
    if (!dense_engine) gram[c].flipScores(gram_data, flip_logdet, flip_resid);
    for (int kind : kinds) {
      const int n = kindCount(kind);
      const IntGrid& states = kindStates(kind);
      for (int j = 0; j < n; ++j) {
        const int s = states[c][j];
        const double d = conditionalChange(c, j, kind, s);
        const int row = result_row(j, kind);
        const double lo = prior_log_odds[row];
        const double lik = s == 1 ? -d : d;  // active minus inactive
        const double L = std::isinf(lo) ? lo : lik + lo;
        prob(row, c) += 1.0 / (1.0 + std::exp(-L));
        score(row, c) += L;
      }
    }
  }
}

// The tempered score change of flipping regulator j of `kind` in condition
// c from state s, nothing committed. The dense engine scores the flip and
// takes it back; the Gram engine reads it from the batch scores, which the
// caller has filled for condition c (GramEvidence::flipScores) since its
// last change. doSwitch and the learning rate see the scored evidence in
// logdet[c] and resid_term[c], as scoreFlip would leave them.
double BayesNetwork::conditionalChange(int c, int j, int kind, int s) {
  const double old_logdet = logdet[c], old_resid = resid_term[c];
  if (dense_engine) {
    EvidenceSnapshot saved(*this, c, false);
    scoreFlip(c, j, kind);
    const double d = tempered(doSwitch(old_logdet, old_resid, 1, s, j, c, kind), old_logdet,
                              old_resid, c);
    saved.restore(*this, c);  // the flip stays pending, never committed
    return d;
  }
  const int at = gram_data.index(Column(j, kind));
  logdet[c] = flip_logdet[at];
  resid_term[c] = flip_resid[at];
  const double d = tempered(doSwitch(old_logdet, old_resid, 1, s, j, c, kind), old_logdet,
                            old_resid, c);
  logdet[c] = old_logdet;
  resid_term[c] = old_resid;
  return d;
}

double BayesNetwork::tempered(double d, double old_logdet, double old_resid_term,
                              int c) const {
  if (learning_rate.empty()) return d;
  const double eta = learning_rate[c];
  if (eta == 1.0) return d;
  // The fit term of the gene evidence, and with it (unless only the fit is
  // tempered) the log-determinant term that penalises every added column.
  double gene = old_resid_term - resid_term[c];
  if (!temper_fit_only) gene += 0.5 * (*nrep)[1][c] * (old_logdet - logdet[c]);
  return d - (1.0 - eta) * gene;
}

}  // namespace norvo
