// Expected regulator expression and the prior term of a state.
#include <cmath>

#include "BayesNetwork.h"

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
double BayesNetwork::deltaStatePrior(int state, int type, int index) {
  double p;
  if (type == TYPE_TF) {
    p = (*T_prior)[index];
  } else if (type == TYPE_MIRNA) {
    p = (*S_prior)[index];
  } else if (Q_prior != NULL) {
    p = (*Q_prior)[index];
  } else {
    const std::vector<int>& pair = (*Q_pair)[index];
    p = (*K_prior)[pair[0]][pair[1]];
  }
  return state * std::log(1.0 - p + 1e-10) + (1 - state) * std::log(p + 1e-10);
}

}  // namespace norvo
