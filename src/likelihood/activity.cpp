// The signed activity of every regulator: the posterior mean of its
// coefficient given that it is active and all other states as they are, from
// the projections W = R^-T [1'X; X_A'X] the engine keeps for the
// conditionals. Appending x_j to the design gives its coefficient
// (x_j'y - w'u) / (x_j'x_j + lambda - w'w) with w = W[:, j], u = R^-T X_A'y:
// O(p) per regulator.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("tree-vectorize", "vect-cost-model=cheap")
#endif
#include <algorithm>
#include <stdexcept>

#include "likelihood/gram.h"

namespace norvo {

void GramEvidence::flipCoefficients(const GramColumns& data, std::vector<double>& out) {
  if (!w_on_) throw std::logic_error("GramEvidence::flipCoefficients: conditionals are not kept");
  // The inactive regulators' coefficients come with the flip scores, in
  // the same pass over W; scored afresh unless they are those of the state
  // as it is.
  if (coef_version_ != version_) {
    std::vector<double> logdet, resid;
    flipScores(data, logdet, resid);
  }
  const int K = data.count(), p = p_;
  out.assign(K, 0.0);
  if (K == 0 || p == 0 || reps_ == 0) return;
  std::copy(flip_coef_.begin(), flip_coef_.end(), out.begin());
  // The active columns keep their current means, R^-1 u_r.
  const double inv_reps = 1.0 / reps_;
  std::vector<double>& b = coef_work_;
  std::vector<double>& mean = mean_work_;
  b.resize(p);
  mean.assign(p, 0.0);
  for (int r = 0; r < reps_; ++r) {
    coefficients(r, b.data());
    for (int k = 0; k < p; ++k) mean[k] += b[k] * inv_reps;
  }
  for (int k = 1; k < p; ++k) out[data.index(cols_[k - 1])] = mean[k];
}

}  // namespace norvo
