// R's side of the sparse column products (likelihood/products.h): the
// arguments are checked here, so a malformed matrix is an R error, never a
// read out of bounds.
#include <RcppArmadillo.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "host/column_threads.h"
#include "host/named_list.h"
#include "host/products.h"
#include "likelihood/products.h"
#include "likelihood/responses.h"

namespace {

void fail(const std::string& what) { throw Rcpp::exception(what.c_str(), false); }

// The columns (p, i, x) over n_row rows, checked: p starts at 0, never
// falls and ends at the number of entries; rows lie in [0, n_row) and
// increase within a column.
norvo::SparseColumns readColumns(SEXP p, SEXP i, SEXP x, SEXP n_row, const char* routine) {
  const std::string who(routine);
  if (TYPEOF(p) != INTSXP || TYPEOF(i) != INTSXP || TYPEOF(x) != REALSXP)
    fail(who + ": 'p' and 'i' must be integer vectors and 'x' a double vector");
  if (TYPEOF(n_row) != INTSXP || XLENGTH(n_row) != 1 || INTEGER(n_row)[0] == NA_INTEGER ||
      INTEGER(n_row)[0] < 0)
    fail(who + ": 'n_row' must be one whole number >= 0");
  if (XLENGTH(p) < 1 || XLENGTH(p) > R_xlen_t(INT_MAX))
    fail(who + ": 'p' must hold one offset per column plus one");
  const int* pp = INTEGER(p);
  const R_xlen_t n_col = XLENGTH(p) - 1;
  const R_xlen_t nnz = XLENGTH(i);
  if (XLENGTH(x) != nnz) fail(who + ": 'i' and 'x' must have the same length");
  if (pp[0] != 0 || pp[n_col] != nnz) fail(who + ": 'p' must run from 0 to the number of entries");
  const int rows = INTEGER(n_row)[0];
  const int* ii = INTEGER(i);
  for (R_xlen_t j = 0; j < n_col; ++j) {
    if (pp[j + 1] < pp[j]) fail(who + ": 'p' must not decrease");
    for (int k = pp[j]; k < pp[j + 1]; ++k) {
      if (ii[k] < 0 || ii[k] >= rows) fail(who + ": a row index lies outside the rows");
      if (k > pp[j] && ii[k] <= ii[k - 1]) fail(who + ": rows must increase within a column");
    }
  }
  return norvo::SparseColumns{pp, ii, REAL(x), rows, static_cast<int>(n_col)};
}


// columnPairs() on up to `threads` threads: blocks of columns handed out
// one at a time, every block's pairs kept apart and joined in block order
// afterwards, so the pairs and their values are those of one thread.
norvo::ColumnPairs columnPairsOnThreads(const norvo::SparseColumns& X, double threshold,
                                        int threads) {
  const int block = 16;
  const int n_blocks = (X.n_col + block - 1) / block;
  const int n_threads = std::max(1, std::min(threads, n_blocks));
  const norvo::ForEachIndex each = [n_threads](int count, const std::function<void(int)>& body) {
    norvo::forEachColumn(count, n_threads, [&body](int i, int) { body(i); });
  };
  const norvo::RowTranspose T = norvo::rowTranspose(X, n_threads, each);
  std::vector<norvo::ColumnPairs> found(static_cast<std::size_t>(n_blocks));
  std::vector<norvo::PairScratch> scratch(static_cast<std::size_t>(n_threads));
  std::atomic<bool> failed{false};
  norvo::forEachColumn(n_blocks, n_threads, [&](int c, int slot) {
    if (failed.load(std::memory_order_relaxed)) return;
    try {
      const int b0 = c * block, b1 = std::min(X.n_col, b0 + block);
      norvo::columnPairs(X, T, b0, b1, threshold, scratch[slot], found[c]);
    } catch (...) {
      failed = true;
    }
  });
  if (failed) throw std::bad_alloc();
  norvo::ColumnPairs out;
  std::size_t total = 0;
  for (const norvo::ColumnPairs& q : found) total += q.value.size();
  out.first.reserve(total);
  out.second.reserve(total);
  out.value.reserve(total);
  for (const norvo::ColumnPairs& q : found) {
    out.first.insert(out.first.end(), q.first.begin(), q.first.end());
    out.second.insert(out.second.end(), q.second.begin(), q.second.end());
    out.value.insert(out.value.end(), q.value.begin(), q.value.end());
  }
  return out;
}

// The threshold (one number) and threads (one whole number >= 1) of a
// pair search, checked for `routine`.
void checkPairArguments(SEXP threshold, SEXP threads, const std::string& routine) {
  if (TYPEOF(threshold) != REALSXP || XLENGTH(threshold) != 1 || ISNAN(REAL(threshold)[0]))
    fail(routine + ": 'threshold' must be one number");
  if (TYPEOF(threads) != INTSXP || XLENGTH(threads) != 1 || INTEGER(threads)[0] == NA_INTEGER ||
      INTEGER(threads)[0] < 1)
    fail(routine + ": 'threads' must be one whole number >= 1");
}

// The pairs as the R list of sparsePairs().
SEXP pairsList(const norvo::ColumnPairs& pairs) {
  const R_xlen_t n = static_cast<R_xlen_t>(pairs.value.size());
  const Rcpp::Shield<SEXP> a(Rf_allocVector(INTSXP, n));
  const Rcpp::Shield<SEXP> b(Rf_allocVector(INTSXP, n));
  const Rcpp::Shield<SEXP> v(Rf_allocVector(REALSXP, n));
  std::copy(pairs.first.begin(), pairs.first.end(), INTEGER(a));
  std::copy(pairs.second.begin(), pairs.second.end(), INTEGER(b));
  std::copy(pairs.value.begin(), pairs.value.end(), REAL(v));
  return norvo::namedList({{"i", a}, {"j", b}, {"value", v}});
}

// A pair search of sparsePairsStart(): the thread that runs it (none when
// it ran at once) and what it found. The thread reads the columns only,
// R vectors that the external pointer holding the search keeps alive, and
// touches nothing of R. Destroying the search waits for its thread.
struct PairSearch {
  std::thread worker;
  norvo::ColumnPairs pairs;
  bool failed = false;
  ~PairSearch() {
    if (worker.joinable()) worker.join();
  }
};

// The finalizer of a search's external pointer: a search never collected
// (an error in between) is waited for and freed when R collects the
// pointer.
void freeSearch(SEXP ptr) {
  const std::unique_ptr<PairSearch> owned(static_cast<PairSearch*>(R_ExternalPtrAddr(ptr)));
  R_ClearExternalPtr(ptr);
}

}  // namespace

extern "C" SEXP sparseCrossprod(SEXP p, SEXP i, SEXP x, SEXP n_row, SEXP y) {
  BEGIN_RCPP
  const norvo::SparseColumns X = readColumns(p, i, x, n_row, "sparseCrossprod");
  if (TYPEOF(y) != REALSXP) fail("sparseCrossprod: 'y' must be a double matrix");
  const R_xlen_t len = XLENGTH(y);
  if (X.n_row == 0 ? len != 0 : len % X.n_row != 0)
    fail("sparseCrossprod: 'y' must have one row per row of the columns");
  const int m = X.n_row == 0 ? 0 : static_cast<int>(len / X.n_row);
  const Rcpp::Shield<SEXP> out(Rf_allocMatrix(REALSXP, X.n_col, m));
  norvo::columnCrossprod(X, REAL(y), m, REAL(out));
  return out;
  END_RCPP
}

extern "C" SEXP sparsePairs(SEXP p, SEXP i, SEXP x, SEXP n_row, SEXP threshold, SEXP threads) {
  BEGIN_RCPP
  const norvo::SparseColumns X = readColumns(p, i, x, n_row, "sparsePairs");
  checkPairArguments(threshold, threads, "sparsePairs");
  const norvo::ColumnPairs pairs = columnPairsOnThreads(X, REAL(threshold)[0], INTEGER(threads)[0]);
  return pairsList(pairs);
  END_RCPP
}

extern "C" SEXP sparsePairsStart(SEXP p, SEXP i, SEXP x, SEXP n_row, SEXP threshold,
                                 SEXP threads) {
  BEGIN_RCPP
  const norvo::SparseColumns X = readColumns(p, i, x, n_row, "sparsePairsStart");
  checkPairArguments(threshold, threads, "sparsePairsStart");
  const double cut = REAL(threshold)[0];
  const int n_threads = INTEGER(threads)[0];
  // Every R object first: once the search owns memory, nothing can raise
  // an R error before the pointer holds it.
  const Rcpp::Shield<SEXP> columns(Rf_allocVector(VECSXP, 3));
  SET_VECTOR_ELT(columns, 0, p);
  SET_VECTOR_ELT(columns, 1, i);
  SET_VECTOR_ELT(columns, 2, x);
  const Rcpp::Shield<SEXP> ptr(R_MakeExternalPtr(nullptr, R_NilValue, columns));
  R_RegisterCFinalizerEx(ptr, freeSearch, TRUE);
  std::unique_ptr<PairSearch> search = std::make_unique<PairSearch>();
  PairSearch* job = search.get();
  bool started = false;
  if (n_threads > 1) {
    // The calling thread goes back to R: the search takes the others.
    try {
      job->worker = std::thread([job, X, cut, n_threads]() {
        try {
          job->pairs = columnPairsOnThreads(X, cut, n_threads - 1);
        } catch (...) {
          job->failed = true;
        }
      });
      started = true;
    } catch (...) {
    }
  }
  if (!started) job->pairs = columnPairsOnThreads(X, cut, n_threads);
  R_SetExternalPtrAddr(ptr, search.release());
  return ptr;
  END_RCPP
}

extern "C" SEXP sparsePairsCollect(SEXP search) {
  BEGIN_RCPP
  if (TYPEOF(search) != EXTPTRSXP || R_ExternalPtrAddr(search) == nullptr)
    fail("sparsePairsCollect: 'search' must be a search of sparsePairsStart() not collected yet");
  PairSearch* job = static_cast<PairSearch*>(R_ExternalPtrAddr(search));
  if (job->worker.joinable()) job->worker.join();
  if (job->failed) {
    freeSearch(search);
    throw std::bad_alloc();
  }
  // The pointer owns the search until the result stands.
  const Rcpp::Shield<SEXP> out(pairsList(job->pairs));
  freeSearch(search);
  return out;
  END_RCPP
}

extern "C" SEXP regulatorZ(SEXP p, SEXP i, SEXP x, SEXP n_row, SEXP y, SEXP mean, SEXP v,
                           SEXP zero, SEXP threads) {
  BEGIN_RCPP
  const norvo::SparseColumns X = readColumns(p, i, x, n_row, "regulatorZ");
  if (TYPEOF(y) != REALSXP) fail("regulatorZ: 'y' must be a double matrix");
  const R_xlen_t len = XLENGTH(y);
  if (X.n_row < 2 || len % X.n_row != 0)
    fail("regulatorZ: 'y' must have one row per row of the columns, at least 2");
  const int m = static_cast<int>(len / X.n_row);
  if (TYPEOF(mean) != REALSXP || XLENGTH(mean) != m)
    fail("regulatorZ: 'mean' must hold one value per column of 'y'");
  if (TYPEOF(v) != REALSXP || XLENGTH(v) != X.n_col || TYPEOF(zero) != INTSXP ||
      XLENGTH(zero) != X.n_col)
    fail("regulatorZ: 'v' and 'zero' must hold one value per column");
  if (TYPEOF(threads) != INTSXP || XLENGTH(threads) != 1 || INTEGER(threads)[0] == NA_INTEGER ||
      INTEGER(threads)[0] < 1)
    fail("regulatorZ: 'threads' must be one whole number >= 1");
  const Rcpp::Shield<SEXP> out(Rf_allocMatrix(REALSXP, X.n_col, m));
  const double* yy = REAL(y);
  const double* mm = REAL(mean);
  const double* vv = REAL(v);
  const int* zz = INTEGER(zero);
  double* oo = REAL(out);
  {
    const int n_threads = INTEGER(threads)[0];
    const int slots = std::max(1, std::min(n_threads, m));
    std::vector<std::vector<double>> centred(static_cast<std::size_t>(slots),
                                             std::vector<double>(static_cast<std::size_t>(X.n_row)));
    if (m < n_threads) {
      // Fewer responses than threads: one at a time, its regulators shared
      // out among the threads.
      const norvo::ForEachIndex each = [n_threads](int count, const std::function<void(int)>& body) {
        norvo::forEachColumn(count, n_threads, [&body](int i, int) { body(i); });
      };
      for (int c = 0; c < m; ++c)
        norvo::regulatorZColumn(X, yy + static_cast<std::size_t>(c) * X.n_row, mm[c], vv, zz,
                                centred[0].data(), oo + static_cast<std::size_t>(c) * X.n_col, each);
    } else {
      norvo::forEachColumn(m, slots, [&](int c, int slot) {
        norvo::regulatorZColumn(X, yy + static_cast<std::size_t>(c) * X.n_row, mm[c], vv, zz,
                                centred[slot].data(), oo + static_cast<std::size_t>(c) * X.n_col);
      });
    }
  }
  return out;
  END_RCPP
}
