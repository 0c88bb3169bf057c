// Products of sparse design columns, held column-compressed (CSC: column j
// holds rows i[p[j]] .. i[p[j + 1] - 1], increasing, with values x), for
// the front end's one-regulator statistics and partner search. Every entry
// is summed in row (gene) order, starting from 0, so its value does not
// depend on how the work is split.
#ifndef NORVO_LIKELIHOOD_PRODUCTS_H
#define NORVO_LIKELIHOOD_PRODUCTS_H

#include <functional>
#include <vector>

namespace norvo {

// body(i) for every i in [0, count), in any order (on threads, say); the
// routines that take one form every result whole in one call of body, so
// their results do not depend on it.
using ForEachIndex = std::function<void(int count, const std::function<void(int)>& body)>;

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

// columnPairs() in pieces, for threads that share the work: the
// row-major transpose of X (for every row, its columns in increasing
// order), built once, and the pairs of the columns b in [b0, b1) appended
// to `out` in the order of b, then a, with a scratch of the calling
// thread's own. The pairs of consecutive ranges, joined in order, are
// those of columnPairs(), with the same values.
struct RowTranspose {
  std::vector<int> ptr;     // n_row + 1 offsets
  std::vector<int> col;     // the columns of every row, increasing
  std::vector<double> val;  // their values
  std::vector<int> at;      // for every entry of X, its place in col / val
};
// With `each`, the columns are taken in `blocks` consecutive blocks at once (each
// block's counts, then its entries, in one call of body): the same arrays.
RowTranspose rowTranspose(const SparseColumns& X, int blocks = 1,
                          const ForEachIndex& each = ForEachIndex());
struct PairScratch {
  std::vector<double> acc;
  std::vector<char> seen;
  std::vector<int> touched;
};
void columnPairs(const SparseColumns& X, const RowTranspose& T, int b0, int b1, double threshold,
                 PairScratch& scratch, ColumnPairs& out);

}  // namespace norvo

#endif
