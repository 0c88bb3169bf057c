// Evidence of a condition: the regression quantities behind the marginal
// likelihood of its gene expression, and their full recomputation.
#include <cmath>
#include <sstream>
#include <stdexcept>

#include "BayesNetwork.h"

namespace norvo {

namespace {
const int kMaxFactorisationAttempts = 10;
}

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
  arma::mat G = X[c].t() * X[c];  // Gram matrix
  const arma::uword p = G.n_rows;
  bool ok = false;
  for (int attempt = 1; attempt <= kMaxFactorisationAttempts && !ok; ++attempt) {
    G.diag() += lambda[c];  // loading accumulates: X'X + attempt * lambda * I
    ok = arma::chol(Xcov[c], G, "upper");
    if (!ok) {
      Xcov[c].reset();
      Rprintf("Warning: chol(): decomposition failed\n");
    }
  }
  if (!ok) {
    G.print(Rcpp::Rcout, "Xcov possibly not PD!");
    std::ostringstream msg;
    msg << "the regression of condition " << c + 1
        << " could not be factorised, even with " << kMaxFactorisationAttempts
        << " times the prior precision added to its diagonal; its design matrix is"
           " probably collinear or holds non-finite values (check the target"
           " weights of the active regulators and the gene expression)";
    throw std::runtime_error(msg.str());
  }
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
