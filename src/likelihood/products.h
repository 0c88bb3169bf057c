// Products of sparse design columns, held column-compressed (CSC: column j
// holds rows i[p[j]] .. i[p[j + 1] - 1], increasing, with values x), for
// the front end's one-regulator statistics and partner search. Every entry
// is summed in row (gene) order, starting from 0, so its value does not
// depend on how the work is split.
#ifndef NORVO_LIKELIHOOD_PRODUCTS_H
#define NORVO_LIKELIHOOD_PRODUCTS_H

#include <vector>

namespace norvo {

struct SparseColumns {
  const int* p;     // n_col + 1 offsets
  const int* i;     // 0-based rows, increasing within a column
  const double* x;  // values
  int n_row;
  int n_col;
};

// out (n_col x m, column-major) = X' Y for Y dense n_row x m (column-major).
void columnCrossprod(const SparseColumns& X, const double* y, int m, double* out);

// The pairs of columns (a < b) whose product X[, a]' X[, b] has absolute
// value at least `threshold`, in the order of b, then a (1-based in
// `first`, `second`).
struct ColumnPairs {
  std::vector<int> first;
  std::vector<int> second;
  std::vector<double> value;
};
ColumnPairs columnPairs(const SparseColumns& X, double threshold);

}  // namespace norvo

#endif
