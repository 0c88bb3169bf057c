// Per-condition design matrices: an intercept column plus one column per
// active regulator holding its target weights.
#include <stdexcept>

#include "model/console.h"
#include "model/BayesNetwork.h"

namespace norvo {

// Rebuilds X[c] from columns[c].
void BayesNetwork::DesignMatrix(int c) {
  X[c].ones(O_cnt, 1);  // intercept
  for (ColumnList::const_iterator it = columns[c].begin(); it != columns[c].end(); ++it) {
    const int index = it->first;
    switch (it->second) {
      case TYPE_MIRNA:
        expandDesignMatrix(index, TYPE_MIRNA, c, S2O, S_weight, 0);
        break;
      case TYPE_OTHER:
        expandDesignMatrix(index, TYPE_OTHER, c, Q2O, Q_weight, 0);
        break;
      case TYPE_TF:
        expandDesignMatrix(index, TYPE_TF, c, T2O, T_weight, 0);
        break;
      default:
        say("Error: p.second = %i\n", it->second);  // unknown kind: skipped
    }
  }
}

// Appends the column of regulator `index` to X[c]; with `flag` set also its
// pair to columns[c]. A gene listed twice keeps its later weight.
int BayesNetwork::expandDesignMatrix(int index, int type, int c,
                                     const IntListArray* lists,
                                     const DoubleGrid* weights, int flag) {
  arma::mat& Xc = X[c];
  Xc.insert_cols(Xc.n_cols, 1);  // new zero column on the right
  const arma::uword col = Xc.n_cols - 1;
  const IntList& targets = (*lists)[index];
  const std::vector<double>& w = (*weights)[index];
  std::size_t k = 0;
  for (IntList::const_iterator g = targets.begin(); g != targets.end(); ++g, ++k) {
    Xc(*g, col) = w[k];  // bounds-checked element access
  }
  if (flag) columns[c].push_back(Column(index, type));
  return -1;
}

// Removes the column of regulator (index, type) from X[c] and columns[c];
// returns its position in X[c] (1 for the first regulator column).
int BayesNetwork::shrinkDesignMatrix(int c, int index, int type) {
  ColumnList& cols = columns[c];
  int pos = 1;
  ColumnList::iterator it = cols.begin();
  for (; it != cols.end(); ++it, ++pos) {
    if (it->first == index && it->second == type) break;
  }
  if (it == cols.end()) throw std::logic_error("Mat::shed_col(): index out of bounds");
  cols.erase(it);
  if (static_cast<arma::uword>(pos) >= X[c].n_cols)
    throw std::logic_error("Mat::shed_col(): index out of bounds");
  X[c].shed_col(pos);
  return pos;
}

// Applies the coming flip of one regulator to X[c] and columns[c]: removes
// its column when it is active (state 1), appends it otherwise.
int BayesNetwork::updateDesignMatrix(int c, int index, int type) {
  int state;
  if (type == TYPE_MIRNA) state = S_state[c][index];
  else if (type == TYPE_OTHER) state = Q_state[c][index];
  else state = T_state[c][index];

  if (state == 1) return shrinkDesignMatrix(c, index, type);
  if (type == TYPE_MIRNA) return expandDesignMatrix(index, type, c, S2O, S_weight, 1);
  if (type == TYPE_OTHER) return expandDesignMatrix(index, type, c, Q2O, Q_weight, 1);
  return expandDesignMatrix(index, type, c, T2O, T_weight, 1);
}

}  // namespace norvo
