// The evidence engine as the moves and the driver see it: start, score a
// flip, commit it, coefficients. The Gram-space engine is the default; the
// dense engine is the reference that the C++ tests compare it with.
#include "BayesNetwork.h"

namespace norvo {

void BayesNetwork::startEvidence(int c) {
  if (dense_engine) {
    updateEvidence(c, -1, -1, true);
    return;
  }
  gram[c].rebuild(gram_data, columns[c]);
  logdet[c] = gram[c].logdet();
  resid_term[c] = gram[c].residTerm();
}

void BayesNetwork::scoreFlip(int c, int r, int kind) {
  if (dense_engine) {
    updateEvidence(c, r, kind, false);
    return;
  }
  // Only the state 1 counts as active, as for the design matrix.
  int state;
  if (kind == TYPE_MIRNA) state = S_state[c][r];
  else if (kind == TYPE_OTHER) state = Q_state[c][r];
  else state = T_state[c][r];
  gram[c].score(gram_data, Column(r, kind), state == 1, &logdet[c], &resid_term[c]);
}

void BayesNetwork::commitFlip(int c) {
  if (dense_engine) return;  // the dense update is already in place
  const int k = gram[c].commit(gram_data);
  if (k < 0) {
    columns[c].push_back(gram[c].columns().back());
  } else {
    ColumnList::iterator it = columns[c].begin();
    std::advance(it, k - 1);
    columns[c].erase(it);
  }
}

void BayesNetwork::coefficients(int c, int g, arma::vec& b) {
  if (dense_engine) {
    // (X'X + lambda I)^-1 X'y, evaluated right to left.
    b = Xcov_inv[c] * (Xcov_inv[c].t() * (X[c].t() * O_rep[c][g]));
    return;
  }
  b.set_size(gram[c].size());
  gram[c].coefficients(g, b.memptr());
}

int BayesNetwork::designColumns(int c) const {
  return dense_engine ? static_cast<int>(X[c].n_cols) : gram[c].size();
}

}  // namespace norvo
