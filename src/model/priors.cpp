// Expected regulator expression and the prior term of a state.
#include <cmath>

#include "model/BayesNetwork.h"

namespace norvo {

// Expected expression of a regulator in condition `cond`. With two conditions,
// condition 0 is the baseline and condition 1 is shifted when the state
// differs from condition 0; otherwise the data are relative changes.
double BayesNetwork::get_mu0(double mu0, double delta, int cond, int state,
                             int state0) {
  if (C_cnt != 2) return delta * state;
  if (cond == 0) return mu0;
  return mu0 + delta * std::abs(state - state0);
}

// Log prior probability of the state a flip leads to, from the current state.
// Both logarithms are always evaluated, so an out-of-range prior gives NaN.
namespace {
// The regulator's prior probability: its own entry, or its K_prior cell.
double priorOf(const BayesNetwork& m, int type, int index) {
  if (type == TYPE_TF) return (*m.T_prior)[index];
  if (type == TYPE_MIRNA) return (*m.S_prior)[index];
  if (m.Q_prior != NULL) return (*m.Q_prior)[index];
  const std::vector<int>& pair = (*m.Q_pair)[index];
  return (*m.K_prior)[pair[0]][pair[1]];
}
}  // namespace

double BayesNetwork::deltaStatePrior(int state, int type, int index) {
  const double p = priorOf(*this, type, index);
  return state * std::log(1.0 - p + 1e-10) + (1 - state) * std::log(p + 1e-10);
}

// Log prior odds log(p) - log(1 - p): -infinity for p = 0, +infinity for
// p = 1, NaN outside [0, 1].
double BayesNetwork::logPriorOdds(int type, int index) {
  const double p = priorOf(*this, type, index);
  return std::log(p) - std::log1p(-p);
}

// getStates accepts on the log prior of the new state (deltaStatePrior),
// which does not make the chain target the posterior; posterior mode uses
// the prior ratio of the flip, +log odds for an activation and -log odds for
// a deactivation.
double BayesNetwork::flipPrior(int state, int type, int index) {
  if (!posterior_mode) return deltaStatePrior(state, type, index);
  const double lo = logPriorOdds(type, index);
  return state == 0 ? lo : -lo;
}

}  // namespace norvo
