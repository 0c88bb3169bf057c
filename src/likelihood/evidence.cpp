// Evidence of a condition: the regression quantities behind the marginal
// likelihood of its gene expression, and their full recomputation.
#include <cmath>

#include "likelihood/gram.h"
#include "model/BayesNetwork.h"

namespace norvo {

// Brings the evidence of condition c in line with the coming flip of
// regulator (index, type); index -1 rebuilds the current list. A condition
// without active regulators, or a forced call, takes the full path.
void BayesNetwork::updateEvidence(int c, int index, int type, bool full) {
  if (!columns[c].empty() && !full) {
    // Incremental path: one column is appended or removed.
    const arma::uword p_old = X[c].n_cols;
    const int k = updateDesignMatrix(c, index, type);
    const long d = static_cast<long>(X[c].n_cols) - static_cast<long>(p_old);
    if (d >= 1) {
      const arma::vec x = X[c].col(X[c].n_cols - 1);
      updateEvidence2(c, 1, static_cast<int>(d), x);
    } else {
      updateEvidence2(c, 1, -k, arma::vec());
    }
    return;
  }
  // Full path; with an empty list the flip can only be an activation.
  if (index != -1) columns[c].push_back(Column(index, type));
  fullFactorisation(c);
}

// Rebuilds X[c] from columns[c] and recomputes the factor, its inverse, the
// whitened design, the log-determinant and the residual terms. A failed
// Cholesky factorisation is retried with one more lambda on the diagonal.
void BayesNetwork::fullFactorisation(int c) {
  DesignMatrix(c);
  loadedCholesky(X[c].t() * X[c], lambda[c], c, Xcov[c]);  // Gram matrix
  const arma::uword p = Xcov[c].n_rows;
  Xcov[c] = arma::trimatu(Xcov[c]);
  Xcov_inv[c] = arma::trimatu(arma::solve(Xcov[c], arma::eye<arma::mat>(p, p)));
  logdet[c] = 2.0 * arma::accu(arma::log(Xcov[c].diag()));
  X_Xcov_inv[c] = X[c] * Xcov_inv[c];
  updateEvidence2(c, 0, 0, arma::vec());
}

// Mode 0: the residual terms of condition c from the current whitened design,
// (n/2 + alpha) * sum_r log(beta + (y'y - |W'y|^2) / 2). Any other mode first
// updates the factor for one appended column (change > 0) or for the removal
// of column -change, then recomputes the residual terms.
void BayesNetwork::updateEvidence2(int c, int mode, int change, const arma::vec& x) {
  if (mode != 0) {
    if (change > 0) {
      appendColumnEvidence(c, x);
    } else if (!removeColumnEvidence(c, -change)) {
      return;  // fell back to the full update, which ends with these terms
    }
  }
  double sum = 0.0;
  const int reps = (*nrep)[1][c];
  for (int r = 0; r < reps; ++r) {
    const arma::vec u = X_Xcov_inv[c].t() * O_rep[c][r];
    const double q = O_rep_sq[c][r] - arma::dot(u, u);
    sum += std::log(beta + 0.5 * q);
  }
  resid_term[c] = sum * (0.5 * O_cnt + alpha);
}

}  // namespace norvo
