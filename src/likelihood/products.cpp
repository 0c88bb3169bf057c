// Products of sparse design columns (see products.h).
#include "likelihood/products.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace norvo {

void columnCrossprod(const SparseColumns& X, const double* y, int m, double* out) {
  const std::size_t n_row = static_cast<std::size_t>(X.n_row);
  const std::size_t n_col = static_cast<std::size_t>(X.n_col);
  for (int c = 0; c < m; ++c) {
    const double* yc = y + static_cast<std::size_t>(c) * n_row;
    double* oc = out + static_cast<std::size_t>(c) * n_col;
    for (std::size_t j = 0; j < n_col; ++j) {
      double s = 0.0;
      for (int k = X.p[j]; k < X.p[j + 1]; ++k) s += X.x[k] * yc[X.i[k]];
      oc[j] = s;
    }
  }
}

// Column b's products with the columns before it come from the row-major
// transpose: for each of b's rows in order, every earlier column holding
// that row adds its term, so each product accumulates in row order.
ColumnPairs columnPairs(const SparseColumns& X, double threshold) {
  const int n_row = X.n_row, n_col = X.n_col;
  const int nnz = X.p[n_col];
  // Row-major transpose: for every row, its columns in increasing order.
  std::vector<int> row_ptr(static_cast<std::size_t>(n_row) + 1, 0);
  for (int k = 0; k < nnz; ++k) ++row_ptr[static_cast<std::size_t>(X.i[k]) + 1];
  for (int r = 0; r < n_row; ++r) row_ptr[r + 1] += row_ptr[r];
  std::vector<int> col_of(static_cast<std::size_t>(nnz));
  std::vector<double> val_of(static_cast<std::size_t>(nnz));
  {
    std::vector<int> fill(row_ptr.begin(), row_ptr.end() - 1);
    for (int j = 0; j < n_col; ++j)
      for (int k = X.p[j]; k < X.p[j + 1]; ++k) {
        const int at = fill[X.i[k]]++;
        col_of[at] = j;
        val_of[at] = X.x[k];
      }
  }
  ColumnPairs out;
  std::vector<double> acc(static_cast<std::size_t>(n_col), 0.0);
  std::vector<char> seen(static_cast<std::size_t>(n_col), 0);
  std::vector<int> touched;
  for (int b = 0; b < n_col; ++b) {
    touched.clear();
    for (int k = X.p[b]; k < X.p[b + 1]; ++k) {
      const int r = X.i[k];
      const double xb = X.x[k];
      for (int t = row_ptr[r]; t < row_ptr[r + 1]; ++t) {
        const int a = col_of[t];
        if (a >= b) break;  // columns of a row are increasing
        if (!seen[a]) {
          seen[a] = 1;
          acc[a] = 0.0;
          touched.push_back(a);
        }
        acc[a] += val_of[t] * xb;
      }
    }
    std::sort(touched.begin(), touched.end());
    for (const int a : touched) {
      if (std::fabs(acc[a]) >= threshold) {
        out.first.push_back(a + 1);
        out.second.push_back(b + 1);
        out.value.push_back(acc[a]);
      }
      seen[a] = 0;
    }
  }
  return out;
}

}  // namespace norvo
