// Products of sparse design columns (see products.h).
#include "likelihood/products.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>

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
RowTranspose rowTranspose(const SparseColumns& X, int blocks, const ForEachIndex& each) {
  const int n_row = X.n_row, n_col = X.n_col;
  const int nnz = X.p[n_col];
  RowTranspose T;
  T.ptr.assign(static_cast<std::size_t>(n_row) + 1, 0);
  T.col.resize(static_cast<std::size_t>(nnz));
  T.val.resize(static_cast<std::size_t>(nnz));
  T.at.resize(static_cast<std::size_t>(nnz));
  // Without threads to share it, the whole matrix is one block.
  const bool split = each && blocks >= 2 && n_col >= 2 * blocks;
  if (!split) blocks = 1;
  auto run = [&](const std::function<void(int)>& f) {
    if (split) {
      each(blocks, f);
    } else {
      f(0);
    }
  };
  // Blocks of consecutive columns: each counts its entries of every row,
  // then writes them after those of the blocks before it, so every row's
  // columns come in increasing order.
  const std::size_t rows = static_cast<std::size_t>(n_row);
  std::vector<int> fill(static_cast<std::size_t>(blocks) * rows, 0);
  auto first_col = [n_col, blocks](int b) {
    return static_cast<int>(static_cast<long long>(n_col) * b / blocks);
  };
  run([&](int b) {
    int* count = fill.data() + static_cast<std::size_t>(b) * rows;
    for (int k = X.p[first_col(b)]; k < X.p[first_col(b + 1)]; ++k) ++count[X.i[k]];
  });
  for (int r = 0; r < n_row; ++r) {
    int at = T.ptr[r];
    for (int b = 0; b < blocks; ++b) {
      int& c = fill[static_cast<std::size_t>(b) * rows + r];
      const int n = c;
      c = at;
      at += n;
    }
    T.ptr[r + 1] = at;
  }
  run([&](int b) {
    int* next = fill.data() + static_cast<std::size_t>(b) * rows;
    for (int j = first_col(b); j < first_col(b + 1); ++j)
      for (int k = X.p[j]; k < X.p[j + 1]; ++k) {
        const int at = next[X.i[k]]++;
        T.col[at] = j;
        T.val[at] = X.x[k];
        T.at[k] = at;
      }
  });
  return T;
}

void columnPairs(const SparseColumns& X, const RowTranspose& T, int b0, int b1, double threshold,
                 PairScratch& scratch, ColumnPairs& out) {
  std::vector<double>& acc = scratch.acc;
  std::vector<char>& seen = scratch.seen;
  std::vector<int>& touched = scratch.touched;
  if (acc.size() < static_cast<std::size_t>(X.n_col)) {
    acc.assign(static_cast<std::size_t>(X.n_col), 0.0);
    seen.assign(static_cast<std::size_t>(X.n_col), 0);
  }
  if (touched.size() < static_cast<std::size_t>(X.n_col)) touched.resize(static_cast<std::size_t>(X.n_col));
  double* sum = acc.data();
  char* hit = seen.data();
  int* list = touched.data();
  for (int b = b0; b < b1; ++b) {
    // Every product adds to its column's sum, which starts at 0 (and is
    // set back to 0 once read), in row order. A column of a row comes
    // before b exactly when it precedes b's own entry of that row, so the
    // row's entries up to that one are the columns a < b. The columns
    // touched for the first time are listed without a branch.
    int n_touched = 0;
    for (int k = X.p[b]; k < X.p[b + 1]; ++k) {
      const double xb = X.x[k];
      const int end = T.at[k];
      for (int t = T.ptr[X.i[k]]; t < end; ++t) {
        const int a = T.col[t];
        sum[a] += T.val[t] * xb;
        list[n_touched] = a;
        n_touched += !hit[a];
        hit[a] = 1;
      }
    }
    auto emit = [&](int a) {
      if (std::fabs(sum[a]) >= threshold) {
        out.first.push_back(a + 1);
        out.second.push_back(b + 1);
        out.value.push_back(sum[a]);
      }
      sum[a] = 0.0;
      hit[a] = 0;
    };
    // The touched columns in increasing order: sorted when they are few,
    // else read off the flags of all columns before b.
    if (static_cast<std::size_t>(n_touched) * 16 < static_cast<std::size_t>(b)) {
      std::sort(list, list + n_touched);
      for (int t = 0; t < n_touched; ++t) emit(list[t]);
    } else {
      for (int a = 0; a < b; ++a)
        if (hit[a]) emit(a);
    }
  }
}

ColumnPairs columnPairs(const SparseColumns& X, double threshold) {
  const RowTranspose T = rowTranspose(X);
  PairScratch scratch;
  ColumnPairs out;
  columnPairs(X, T, 0, X.n_col, threshold, scratch, out);
  return out;
}

}  // namespace norvo
