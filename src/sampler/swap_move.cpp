// Swap move: activity passes from one regulator to a partner of the same kind
// in the opposite state, both flipping at once.
#include <cmath>

#include "model/BayesNetwork.h"
#include "sampler/snapshot.h"

namespace norvo {

namespace {

// Probability, up to the common factor 1 / T, that the pair (a, b) is
// proposed: a drawn first and b among its open partners, or the other way.
double swapProposal(const IntSetArray& partners, int a, int b) {
  double q = 0.0;
  if (partners[a].count(b)) q += 1.0 / static_cast<double>(partners[a].size());
  if (partners[b].count(a)) q += 1.0 / static_cast<double>(partners[b].size());
  return q;
}

}  // namespace

// Proposes the swap selected by `index` (counting through the kind's
// swappable sets condition by condition) and returns the change of the
// marginal log-likelihood when it is accepted, 0 otherwise.
double BayesNetwork::swap_states(IntGrid& states, int index, int kind,
                                 IntSetArray& swappable,
                                 const IntListArray* candidates, IntSetGrid& swaps,
                                 double /* log_lik */) {
  int c = 0;
  while (static_cast<std::size_t>(index) >= swappable[c].size()) {
    index -= static_cast<int>(swappable[c].size());
    ++c;
  }
  IntSet::const_iterator it1 = swappable[c].begin();
  std::advance(it1, index);
  const int r1 = *it1;

  const IntSet& partners = swaps[c][r1];
  IntSet::const_iterator it2 = partners.begin();
  std::advance(it2, getrand(static_cast<int>(partners.size())));
  const int r2 = *it2;

  if (states[c][r1] == states[c][r2]) return 0.0;
  const int s1 = states[c][r1];
  const int s2 = states[c][r2];

  // Mean learning rates of the active set before and after the swap (the
  // count stays; one rate leaves, the other enters).
  double eta_old = 1.0, eta_new = 1.0;
  if (posterior_mode && !learning_rate.empty() && std::isnan(uniform_rate[c])) {
    const int row1 = result_row(r1, kind), row2 = result_row(r2, kind);
    eta_old = activeRates(c).mean();
    // The active one of the pair leaves, the other enters.
    eta_new = s1 == 1 ? rateWith(activeRates(c, row1), c, row2)
                      : rateWith(activeRates(c, row2), c, row1);
  }

  EvidenceSnapshot saved(*this, c, true);
  scoreFlip(c, r1, kind);
  commitFlip(c);
  states[c][r1] = 1 - s1;
  scoreFlip(c, r2, kind);

  // Only the second term carries the evidence change of the pair.
  const double dlik = doSwitch(saved.logdet, saved.resid_term, 0, s1, r1, c, kind) +
                      doSwitch(saved.logdet, saved.resid_term, 1, s2, r2, c, kind);
  const double p1 = flipPrior(s1, kind, r1);
  const double p2 = flipPrior(s2, kind, r2);
  double dprior = p1 + p2;
  if (posterior_mode && (std::isinf(p1) || std::isinf(p2))) {
    // A prior of 0 or 1 decides alone; one that forbids its flip wins.
    dprior = (p1 == -HUGE_VAL || p2 == -HUGE_VAL) ? -HUGE_VAL : HUGE_VAL;
    if (std::isnan(p1) || std::isnan(p2)) dprior = p1 + p2;
  }
  // The posterior sampler corrects for the proposal: a swap of r1 and r2 is
  // proposed by drawing either of them among the T swappable entries and
  // the other among its open partners, and the reverse swap likewise after
  // the move. The relations after the move are set tentatively and taken
  // back on rejection.
  double correction = 0.0;
  if (posterior_mode) {
    const double state_cnt = static_cast<double>(S_cnt + T_cnt + Q_cnt) * C_cnt;
    const double forward = swapProposal(swaps[c], r1, r2) /
                           (state_cnt + static_cast<double>(swappableTotal()));
    update_swaps(candidates, swaps, swappable, states, r1, s1, c);
    update_swaps(candidates, swaps, swappable, states, r2, s2, c);
    states[c][r2] = 1 - s2;
    const double reverse = swapProposal(swaps[c], r1, r2) /
                           (state_cnt + static_cast<double>(swappableTotal()));
    correction = std::log(reverse / forward);
  }
  const double log_u = logUniform(*this);

  const double dpost = posterior_mode ? tempered(dlik, saved.logdet, saved.resid_term, c, eta_old, eta_new) : dlik;
  const double lhs = posterior_mode && std::isinf(dprior) ? dprior : dprior + dpost + correction;
  if (lhs >= log_u) {  // NaN compares false: rejected
    commitFlip(c);
    if (!posterior_mode) {
      update_swaps(candidates, swaps, swappable, states, r1, s1, c);
      update_swaps(candidates, swaps, swappable, states, r2, s2, c);
      states[c][r2] = 1 - s2;
    }
    return dlik;
  }

  saved.restore(*this, c);
  if (posterior_mode) {
    // Undo the tentative relations: r2 back to s2, then r1 back to s1.
    states[c][r2] = s2;
    update_swaps(candidates, swaps, swappable, states, r2, 1 - s2, c);
    states[c][r1] = s1;
    update_swaps(candidates, swaps, swappable, states, r1, 1 - s1, c);
  }
  states[c][r1] = s1;
  return 0.0;
}

}  // namespace norvo
