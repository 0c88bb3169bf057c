// Switch move: flip one regulator's state in one condition, Metropolis-Hastings.
#include <cmath>

#include "model/BayesNetwork.h"
#include "sampler/snapshot.h"

namespace norvo {

// Proposes to flip the state selected by `index` (condition x kind count +
// regulator) and returns the change of the marginal log-likelihood when the
// flip is accepted, 0 otherwise.
double BayesNetwork::switch_states(IntGrid& states, int index, int kind,
                                   IntSetArray& swappable,
                                   const IntListArray* candidates,
                                   IntSetGrid& swaps, double /* log_lik */) {
  const int n = kindCount(kind);
  int c = 0;
  while (index >= n) {  // locate condition and regulator
    index -= n;
    ++c;
  }
  const int r = index;
  const int s = states[c][r];

  const long state_cnt = static_cast<long>(S_cnt + T_cnt + Q_cnt) * C_cnt;
  const double before_total = static_cast<double>(state_cnt + swappableTotal());

  // Mean learning rates of the active set before and after the flip.
  double eta_old = 1.0, eta_new = 1.0;
  if (posterior_mode && !learning_rate.empty() && std::isnan(uniform_rate[c])) {
    const int row = result_row(r, kind);
    const RateSum active = activeRates(c);
    eta_old = active.mean();
    eta_new = s == 1 ? activeRates(c, row).mean() : rateWith(active, c, row);
  }

  EvidenceSnapshot saved(*this, c, false);
  scoreFlip(c, r, kind);
  const double dlik = doSwitch(saved.logdet, saved.resid_term, 1, s, r, c, kind);

  // Proposal correction: the flip changes how many swaps can be proposed.
  double correction = 0.0;
  if (no_swaps == 0) {
    update_swaps(candidates, swaps, swappable, states, r, s, c);
    const double after_total = static_cast<double>(state_cnt + swappableTotal());
    // A flip is proposed with probability 1 / (number of proposals), so the
    // Metropolis-Hastings ratio of the posterior sampler carries
    // before / after; getStates keeps its own after / before.
    correction = posterior_mode ? std::log(before_total / after_total)
                                : std::log(after_total / before_total);
  }

  const double dprior = flipPrior(s, kind, r);
  const double log_u = logUniform(*this);

  // An infinite prior ratio (a prior of exactly 0 or 1 in posterior mode)
  // decides alone, so that no NaN arises from infinity minus infinity.
  const double dpost = posterior_mode ? tempered(dlik, saved.logdet, saved.resid_term, c, eta_old, eta_new) : dlik;
  const double lhs = posterior_mode && std::isinf(dprior) ? dprior
                                                          : (dprior + dpost) + correction;
  if (lhs >= log_u) {  // NaN compares false: rejected
    commitFlip(c);
    states[c][r] = 1 - s;
    int& count = active_cnt[c][kind];
    count += (1 - s == 1) ? 1 : -1;
    if (count < 0)
      say("mir=%i, condition = %i, state[%i] = %i, #regulators = %i\n", kind, c, r,
              1 - s, static_cast<int>(columns[c].size()));
    return dlik;
  }

  if (no_swaps == 0) update_swaps(candidates, swaps, swappable, states, r, 1 - s, c);
  saved.restore(*this, c);
  return 0.0;
}

}  // namespace norvo
