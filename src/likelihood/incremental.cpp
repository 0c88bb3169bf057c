// One-column updates of a condition's evidence: a bordered Cholesky update
// for an appended column and a re-factorisation for a removed one.
#include <cmath>

#include "model/BayesNetwork.h"

namespace norvo {

// Extends R (R'R = X'X + lambda I) and R^-1 by one row and column for the
// column x that was appended to X[c]; no Gram matrix is formed from X.
void BayesNetwork::appendColumnEvidence(int c, const arma::vec& x) {
  const arma::mat& R = Xcov[c];
  const arma::mat& Rinv = Xcov_inv[c];
  const arma::uword p = R.n_rows;

  const arma::rowvec xt = x.t();
  const arma::vec r = (xt * X_Xcov_inv[c]).t();               // R^-T X_old' x
  const double s = std::sqrt(arma::as_scalar(xt * x - r.t() * r + lambda[c]));

  arma::mat R_new(p + 1, p + 1, arma::fill::zeros);
  R_new.submat(0, 0, p - 1, p - 1) = R;
  R_new.submat(0, p, p - 1, p) = r;
  R_new(p, p) = s;

  const arma::vec t = -(Rinv * r);
  arma::mat Rinv_new(p + 1, p + 1, arma::fill::zeros);
  Rinv_new.submat(0, 0, p - 1, p - 1) = Rinv;
  Rinv_new.submat(0, p, p - 1, p) = t / s;
  Rinv_new(p, p) = 1.0 / s;

  Xcov[c] = arma::trimatu(R_new);
  Xcov_inv[c] = arma::trimatu(Rinv_new);
  logdet[c] += 2.0 * std::log(std::fabs(Xcov[c](p, p)));
  X_Xcov_inv[c] = X[c] * Xcov_inv[c];
}

// Rebuilds the loaded Gram matrix from R, deletes row and column k and
// factorises it again. A failed factorisation (only rounding can cause one)
// falls back to the full rebuild of the condition.
bool BayesNetwork::removeColumnEvidence(int c, int k) {
  arma::mat G = Xcov[c].t() * Xcov[c];
  G.shed_col(k);
  G.shed_row(k);
  if (!arma::chol(Xcov[c], G, "upper")) {
    say("Warning: chol(): decomposition failed\n");
    fullFactorisation(c);
    return false;
  }
  Xcov[c] = arma::trimatu(Xcov[c]);
  const arma::uword p = Xcov[c].n_rows;
  Xcov_inv[c] = arma::trimatu(arma::solve(Xcov[c], arma::eye<arma::mat>(p, p)));
  logdet[c] = 2.0 * arma::accu(arma::log(arma::abs(Xcov[c].diag())));
  X_Xcov_inv[c] = X[c] * Xcov_inv[c];
  return true;
}

}  // namespace norvo
