// The signed activity of every regulator: the posterior mean of its
// coefficient given that it is active and all other states as they are, from
// the projections W = R^-T [1'X; X_A'X] the engine keeps for the
// conditionals. Appending x_j to the design gives its coefficient
// (x_j'y - w'u) / (x_j'x_j + lambda - w'w) with w = W[:, j], u = R^-T X_A'y:
// O(p) per regulator.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("tree-vectorize", "vect-cost-model=cheap")
#endif
#include <stdexcept>

#include "likelihood/gram.h"

namespace norvo {

void GramEvidence::flipCoefficients(const GramColumns& data, std::vector<double>& out) {
  if (!w_on_) throw std::logic_error("GramEvidence::flipCoefficients: conditionals are not kept");
  ensureW(data);
  const int K = data.count(), p = p_;
  out.assign(K, 0.0);
  if (K == 0 || p == 0 || reps_ == 0) return;
  const std::size_t Ks = static_cast<std::size_t>(K);
  std::vector<double> norm2(Ks, 0.0), wu(Ks * reps_, 0.0);
  for (int i = 0; i < p; ++i) {
    const double* w = Wt_.colptr(i);
    for (std::size_t j = 0; j < Ks; ++j) norm2[j] += w[j] * w[j];
    for (int r = 0; r < reps_; ++r) {
      const double u = U_(i, r);
      double* acc = wu.data() + Ks * r;
      for (std::size_t j = 0; j < Ks; ++j) acc[j] += w[j] * u;
    }
  }
  const double* xx = data.squares();
  const double inv_reps = 1.0 / reps_;
  for (int r = 0; r < reps_; ++r) {
    const double* xy = data.products(c_, r);
    const double* acc = wu.data() + Ks * r;
    for (std::size_t j = 0; j < Ks; ++j)
      out[j] += (xy[j] - acc[j]) / (xx[j] + lambda_ - norm2[j]) * inv_reps;
  }
  // The active columns keep their current means, R^-1 u_r.
  std::vector<double> b(p), mean(p, 0.0);
  for (int r = 0; r < reps_; ++r) {
    coefficients(r, b.data());
    for (int k = 0; k < p; ++k) mean[k] += b[k] * inv_reps;
  }
  for (int k = 1; k < p; ++k) out[data.index(cols_[k - 1])] = mean[k];
}

}  // namespace norvo
