// A private copy of one condition's evidence, taken before a move changes it
// and written back when the move is rejected.
#ifndef NORVO_SNAPSHOT_H
#define NORVO_SNAPSHOT_H

#include "BayesNetwork.h"

namespace norvo {

// With the dense engine every quantity a move may change is copied (the
// design matrices are n x p). With the Gram engine a move that only scores
// its flip before the decision needs the two numbers alone; a move that
// commits a flip before its decision (a swap) also keeps the p x p factor,
// the p-vectors u_r and the column list. Nothing of length n is copied.
struct EvidenceSnapshot {
  bool dense, factor;
  arma::mat X, Xcov, Xcov_inv, X_Xcov_inv;
  GramEvidence::Saved gram;
  ColumnList columns;
  double logdet, resid_term;

  EvidenceSnapshot(const BayesNetwork& m, int c, bool commits)
      : dense(m.dense_engine), factor(!m.dense_engine && commits),
        logdet(m.logdet[c]), resid_term(m.resid_term[c]) {
    if (dense) {
      X = m.X[c];
      Xcov = m.Xcov[c];
      Xcov_inv = m.Xcov_inv[c];
      X_Xcov_inv = m.X_Xcov_inv[c];
      columns = m.columns[c];
    } else if (factor) {
      m.gram[c].save(gram);
      columns = m.columns[c];
    }
  }

  // Writes the copies back; the snapshot is spent afterwards.
  void restore(BayesNetwork& m, int c) {
    m.logdet[c] = logdet;
    m.resid_term[c] = resid_term;
    if (dense) {
      m.X[c].swap(X);
      m.Xcov[c].swap(Xcov);
      m.Xcov_inv[c].swap(Xcov_inv);
      m.X_Xcov_inv[c].swap(X_Xcov_inv);
      m.columns[c].swap(columns);
    } else if (factor) {
      m.gram[c].restore(gram);
      m.columns[c].swap(columns);
    }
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
