// R's side of the credible sets. The arguments are checked before any C++
// object exists; the result is built under R's unwind protection, so an R
// error there first unwinds the C++ frames, which release everything.
#include <RcppArmadillo.h>

#include <algorithm>
#include <climits>
#include <limits>
#include <vector>

#include "host/sets.h"
#include "host/named_list.h"
#include "sampler/sets.h"

namespace {

// Passes R vectors to growCredibleSets and returns its sets as an R list; separately, builds a
// logical matrix from the active indices of several chains. credibleSets holds its sets in C++
// memory and has buildSets copy them into R objects. stateMatrix allocates through R alone and
// holds no C++ object that needs a destructor, so it runs without BEGIN_RCPP and answers unusable
// input with NULL.
bool number(SEXP x) { return TYPEOF(x) == REALSXP && XLENGTH(x) == 1 && !ISNAN(REAL(x)[0]); }

SEXP buildSets(void* data) {
  const std::vector<norvo::CredibleSet>& sets = *static_cast<const std::vector<norvo::CredibleSet>*>(data);
  const R_xlen_t n = static_cast<R_xlen_t>(sets.size());
  const Rcpp::Shield<SEXP> members(Rf_allocVector(VECSXP, n));
  const Rcpp::Shield<SEXP> prob(Rf_allocVector(REALSXP, n));
  for (R_xlen_t s = 0; s < n; ++s) {
    const std::vector<int>& m = sets[s].members;
    const SEXP v = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(m.size()));
    // Storing v in the protected list is what keeps it alive; nothing may allocate between its
    // creation and this line.
    SET_VECTOR_ELT(members, s, v);
    // Members are 0-based in C++ and 1-based in R.
    for (std::size_t k = 0; k < m.size(); ++k) INTEGER(v)[k] = m[k] + 1;
    REAL(prob)[s] = sets[s].prob;
  }
  return norvo::namedList({{"members", members}, {"prob", prob}});
}

[[noreturn]] void refuse(const char* msg) { throw Rcpp::exception(msg, false); }

}  // namespace

// Returns NULL unless `digits` equals the mantissa bits of long double in this build; the other
// argument checks raise an R error.
extern "C" SEXP credibleSets(SEXP z, SEXP freq, SEXP level, SEXP max_lift, SEXP digits) {
  BEGIN_RCPP
  if (TYPEOF(digits) != INTSXP || XLENGTH(digits) != 1 ||
      INTEGER(digits)[0] != std::numeric_limits<long double>::digits)
    return R_NilValue;
  const SEXP dim = Rf_getAttrib(z, R_DimSymbol);
  if (TYPEOF(z) != LGLSXP || TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2)
    refuse("credibleSets: 'z' must be a logical matrix");
  const int n = INTEGER(dim)[0], m = INTEGER(dim)[1];
  if (TYPEOF(freq) != REALSXP || XLENGTH(freq) != m)
    refuse("credibleSets: 'freq' must be a double vector of one value per column of 'z'");
  if (!number(level) || !number(max_lift))
    refuse("credibleSets: 'level' and 'max_lift' must be single numbers");
  const int* zz = LOGICAL(z);
  for (R_xlen_t k = 0; k < XLENGTH(z); ++k)
    if (zz[k] == NA_LOGICAL) refuse("credibleSets: 'z' must not hold NA");
  std::vector<norvo::CredibleSet> sets =
      norvo::growCredibleSets(zz, n, m, REAL(freq), REAL(level)[0], REAL(max_lift)[0]);
  const Rcpp::Shield<SEXP> result(Rcpp::unwindProtect(&buildSets, &sets));
  return result;
  END_RCPP
}

// Row s of a chain holds the entries ptr[s] .. ptr[s + 1] - 1 of its active vector. With active
// (5, 7, 5), ptr (0, 2, 3) and cols (7, 5), the rows are TRUE TRUE and FALSE TRUE.
extern "C" SEXP stateMatrix(SEXP active, SEXP ptr, SEXP cols) {
  if (TYPEOF(active) != VECSXP || TYPEOF(ptr) != VECSXP || XLENGTH(ptr) != XLENGTH(active) ||
      TYPEOF(cols) != INTSXP || XLENGTH(cols) > INT_MAX)
    return R_NilValue;
  const R_xlen_t n_chains = XLENGTH(active);
  const int n_cols = static_cast<int>(XLENGTH(cols));
  const int* cc = INTEGER(cols);
  int top = 0;
  for (int j = 0; j < n_cols; ++j) {
    if (cc[j] == NA_INTEGER || cc[j] < 1) return R_NilValue;
    top = std::max(top, cc[j]);
  }
  // Bounds the lookup table, whose length follows the largest requested value and not the number
  // of columns.
  if (top > (1 << 26)) return R_NilValue;
  double rows = 0;
  for (R_xlen_t c = 0; c < n_chains; ++c) {
    const SEXP a = VECTOR_ELT(active, c), p = VECTOR_ELT(ptr, c);
    if (TYPEOF(a) != INTSXP || TYPEOF(p) != INTSXP || XLENGTH(p) < 1) return R_NilValue;
    const int* pp = INTEGER(p);
    const R_xlen_t n = XLENGTH(p) - 1;
    // Offsets that start at 0, never fall and end at the length of `a` keep every read of the
    // filling loop inside it.
    if (pp[0] != 0 || pp[n] != XLENGTH(a)) return R_NilValue;
    for (R_xlen_t s = 0; s < n; ++s)
      if (pp[s + 1] < pp[s]) return R_NilValue;
    rows += static_cast<double>(n);
  }
  // Rows are summed as a double so that this test sees the true total; a matrix dimension must fit
  // an int.
  if (rows * n_cols > static_cast<double>(R_XLEN_T_MAX) || rows > INT_MAX) return R_NilValue;
  const SEXP table_v = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(top) + 1));
  int* table = INTEGER(table_v);
  for (int v = 0; v <= top; ++v) table[v] = -1;
  // Going down lets the lowest j write last: for cols (4, 9, 4), table[4] is 2, then 0, and the
  // third column stays FALSE.
  for (int j = n_cols; j-- > 0;) table[cc[j]] = j;  // the first of repeated columns
  const int n_rows = static_cast<int>(rows);
  const SEXP z = PROTECT(Rf_allocMatrix(LGLSXP, n_rows, n_cols));
  int* zz = LOGICAL(z);
  std::fill(zz, zz + static_cast<R_xlen_t>(n_rows) * n_cols, 0);
  int row0 = 0;
  for (R_xlen_t c = 0; c < n_chains; ++c) {
    const SEXP a = VECTOR_ELT(active, c), p = VECTOR_ELT(ptr, c);
    const int* aa = INTEGER(a);
    const int* pp = INTEGER(p);
    const int n = static_cast<int>(XLENGTH(p) - 1);
    for (int s = 0; s < n; ++s)
      for (int e = pp[s]; e < pp[s + 1]; ++e) {
        const int v = aa[e];
        // The range tests must come before table[v] is read; values not among `cols` are skipped.
        if (v == NA_INTEGER || v < 1 || v > top || table[v] < 0) continue;
        zz[row0 + s + static_cast<R_xlen_t>(table[v]) * n_rows] = 1;
      }
    row0 += n;
  }
  UNPROTECT(2);
  return z;
}
