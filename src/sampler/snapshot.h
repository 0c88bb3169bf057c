// A private copy of one condition's evidence, taken before a move changes it
// and written back when the move is rejected.
#ifndef NORVO_SNAPSHOT_H
#define NORVO_SNAPSHOT_H

#include "BayesNetwork.h"

namespace norvo {

struct EvidenceSnapshot {
  arma::mat X, Xcov, Xcov_inv, X_Xcov_inv;
  ColumnList columns;
  double logdet, resid_term;

  EvidenceSnapshot(const BayesNetwork& m, int c)
      : X(m.X[c]), Xcov(m.Xcov[c]), Xcov_inv(m.Xcov_inv[c]),
        X_Xcov_inv(m.X_Xcov_inv[c]), columns(m.columns[c]),
        logdet(m.logdet[c]), resid_term(m.resid_term[c]) {}

  // Writes the copies back; the snapshot is spent afterwards.
  void restore(BayesNetwork& m, int c) {
    m.X[c].swap(X);
    m.logdet[c] = logdet;
    m.resid_term[c] = resid_term;
    m.Xcov[c].swap(Xcov);
    m.Xcov_inv[c].swap(Xcov_inv);
    m.X_Xcov_inv[c].swap(X_Xcov_inv);
    m.columns[c].swap(columns);
  }
};

// ln u for a uniform u drawn again while it is 0.
inline double logUniform() {
  double u;
  do {
    u = unif_rand();
  } while (u == 0.0);
  return std::log(u);
}

}  // namespace norvo

#endif
