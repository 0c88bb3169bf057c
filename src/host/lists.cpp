// The front end's checks of the lists it hands to the native routines and
// its steps over the edges of a network (host/lists.h). They read R objects
// and allocate R objects only: no C++ object that owns memory is alive
// when an allocation may raise an R error.
#include "host/lists.h"

#include "host/column_threads.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

// Last: its short names would clash with C++ headers.
#include <Rmath.h>

extern "C" SEXP plainVectors(SEXP x, SEXP type) {
  if (TYPEOF(x) != VECSXP || TYPEOF(type) != STRSXP || XLENGTH(type) != 1)
    Rf_error("plainVectors: expected a list and one type name");
  const char* name = CHAR(STRING_ELT(type, 0));
  SEXPTYPE want;
  if (std::strcmp(name, "integer") == 0) want = INTSXP;
  else if (std::strcmp(name, "double") == 0) want = REALSXP;
  else Rf_error("plainVectors: the type must be \"integer\" or \"double\"");
  const R_xlen_t n = XLENGTH(x);
  for (R_xlen_t j = 0; j < n; ++j) {
    const SEXP v = VECTOR_ELT(x, j);
    if (TYPEOF(v) != want || ATTRIB(v) != R_NilValue) return Rf_ScalarLogical(FALSE);
  }
  return Rf_ScalarLogical(TRUE);
}

extern "C" SEXP firstIndex(SEXP code, SEXP n) {
  if (TYPEOF(code) != INTSXP || TYPEOF(n) != INTSXP || XLENGTH(n) != 1 ||
      INTEGER(n)[0] == NA_INTEGER || INTEGER(n)[0] < 0)
    return R_NilValue;
  const int levels = INTEGER(n)[0];
  const int* c = INTEGER(code);
  const R_xlen_t m = XLENGTH(code);
  if (m > INT_MAX) return R_NilValue;
  for (R_xlen_t i = 0; i < m; ++i)
    if (c[i] == NA_INTEGER || c[i] < 1 || c[i] > levels) return R_NilValue;
  const SEXP out = Rf_allocVector(INTSXP, levels);
  int* first = INTEGER(out);
  for (int k = 0; k < levels; ++k) first[k] = 0;
  for (R_xlen_t i = m; i-- > 0;) first[c[i] - 1] = static_cast<int>(i + 1);
  return out;
}

namespace {

// mean() of the doubles at(0) .. at(m - 1) as R forms it: the sum in long
// double divided by m (or, where the sum overflows, the sum of x / m),
// then the mean of the deviations from it added back.
template <class At>
double realMean(At at, R_xlen_t m) {
  long double s = 0.0;
  for (R_xlen_t k = 0; k < m; ++k) s += at(k);
  if (R_FINITE(static_cast<double>(s))) {
    s /= m;
  } else {
    long double t = 0.0;
    for (R_xlen_t k = 0; k < m; ++k) t += at(k) / m;
    s = t;
  }
  if (R_FINITE(static_cast<double>(s))) {
    long double t = 0.0;
    for (R_xlen_t k = 0; k < m; ++k) t += (at(k) - s);
    s += t / m;
  }
  return static_cast<double>(s);
}

// The root of the mean of the squares at(0) .. at(size - 1) (size >= 1)
// as rms_scale_flat() forms it: a group of one value keeps it (as
// equal_means() does) while its size is at most `most` or the value is 1,
// else mean() as R forms it.
template <class At>
double rootMeanSquare(At at, int size, double most) {
  const double q0 = at(0);
  bool equal = true;
  for (int t = 1; t < size && equal; ++t) equal = !(at(t) != q0);
  const double ms = equal && (size <= most || q0 == 1.0) ? q0 : realMean(at, size);
  return std::sqrt(ms);
}

// abs(v)^p as R's `^` forms it (R_pow()) for a finite v and a finite p.
double powerOf(double v, double p) {
  const double a = std::fabs(v);
  if (p == 2.0) return a * a;
  if (a == 1.0 || p == 0.0) return 1.0;
  if (a == 0.0) return p > 0.0 ? 0.0 : std::numeric_limits<double>::infinity();
  return std::pow(a, p);
}

}  // namespace

extern "C" SEXP rmsScale(SEXP w, SEXP reg, SEXP n, SEXP digits) {
  if (TYPEOF(w) != REALSXP || TYPEOF(reg) != INTSXP || XLENGTH(w) != XLENGTH(reg) ||
      TYPEOF(n) != INTSXP || XLENGTH(n) != 1 || INTEGER(n)[0] == NA_INTEGER || INTEGER(n)[0] < 0 ||
      TYPEOF(digits) != INTSXP || XLENGTH(digits) != 1 ||
      INTEGER(digits)[0] != std::numeric_limits<long double>::digits || XLENGTH(w) > INT_MAX)
    return R_NilValue;
  const int levels = INTEGER(n)[0];
  const int* g = INTEGER(reg);
  const double* x = REAL(w);
  const int m = static_cast<int>(XLENGTH(w));
  for (int i = 0; i < m; ++i)
    if (g[i] == NA_INTEGER || g[i] < 1 || g[i] > levels) return R_NilValue;
  // The squares of every group, in order, from counts and offsets.
  const SEXP work = PROTECT(Rf_allocVector(INTSXP, 2 * static_cast<R_xlen_t>(levels) + 1 + m));
  int* start = INTEGER(work);        // levels + 1 offsets
  int* fill = start + levels + 1;    // levels
  int* order = fill + levels;        // m entries, by group
  for (int k = 0; k <= levels; ++k) start[k] = 0;
  for (int i = 0; i < m; ++i) ++start[g[i]];
  for (int k = 0; k < levels; ++k) start[k + 1] += start[k];
  for (int k = 0; k < levels; ++k) fill[k] = start[k];
  for (int i = 0; i < m; ++i) order[fill[g[i] - 1]++] = i;
  const SEXP sq = PROTECT(Rf_allocVector(REALSXP, m));
  double* q = REAL(sq);
  for (int i = 0; i < m; ++i) q[i] = x[i] * x[i];
  // Groups of one value keep it (as equal_means() does) while their size
  // times the significand fits the long double's, or the value is 1.
  const int d = INTEGER(digits)[0];
  const double most = d < 64 ? 1.0 : std::ldexp(1.0, d - 53);
  const SEXP scale = PROTECT(Rf_allocVector(REALSXP, levels));
  double* sc = REAL(scale);
  for (int k = 0; k < levels; ++k) {
    const int size = start[k + 1] - start[k];
    const int* idx = order + start[k];
    sc[k] = size == 0 ? NA_REAL : rootMeanSquare([q, idx](R_xlen_t t) { return q[idx[t]]; }, size, most);
  }
  const SEXP out = PROTECT(Rf_allocVector(REALSXP, m));
  double* o = REAL(out);
  for (int i = 0; i < m; ++i) {
    const double s = sc[g[i] - 1];
    o[i] = R_FINITE(s) && s > 0 ? x[i] / s : x[i];
  }
  UNPROTECT(4);
  return out;
}

extern "C" SEXP splitCodes(SEXP x, SEXP code, SEXP n) {
  if ((TYPEOF(x) != INTSXP && TYPEOF(x) != REALSXP) || ATTRIB(x) != R_NilValue ||
      TYPEOF(code) != INTSXP || XLENGTH(code) != XLENGTH(x) || XLENGTH(x) > INT_MAX ||
      TYPEOF(n) != INTSXP || XLENGTH(n) != 1 || INTEGER(n)[0] == NA_INTEGER || INTEGER(n)[0] < 0)
    return R_NilValue;
  const int levels = INTEGER(n)[0];
  const int* c = INTEGER(code);
  const int m = static_cast<int>(XLENGTH(x));
  for (int i = 0; i < m; ++i)
    if (c[i] == NA_INTEGER || c[i] < 1 || c[i] > levels) return R_NilValue;
  const SEXP size = PROTECT(Rf_allocVector(INTSXP, levels));
  int* len = INTEGER(size);
  for (int k = 0; k < levels; ++k) len[k] = 0;
  for (int i = 0; i < m; ++i) ++len[c[i] - 1];
  const SEXP out = PROTECT(Rf_allocVector(VECSXP, levels));
  for (int k = 0; k < levels; ++k) SET_VECTOR_ELT(out, k, Rf_allocVector(TYPEOF(x), len[k]));
  for (int k = 0; k < levels; ++k) len[k] = 0;
  if (TYPEOF(x) == INTSXP) {
    const int* v = INTEGER(x);
    for (int i = 0; i < m; ++i) INTEGER(VECTOR_ELT(out, c[i] - 1))[len[c[i] - 1]++] = v[i];
  } else {
    const double* v = REAL(x);
    for (int i = 0; i < m; ++i) REAL(VECTOR_ELT(out, c[i] - 1))[len[c[i] - 1]++] = v[i];
  }
  UNPROTECT(2);
  return out;
}

namespace {

bool ascii(SEXP s) {
  for (const char* p = CHAR(s); *p != '\0'; ++p)
    if (static_cast<unsigned char>(*p) > 127) return false;
  return true;
}

}  // namespace

extern "C" SEXP runStarts(SEXP x) {
  if (TYPEOF(x) != STRSXP || XLENGTH(x) > INT_MAX) return R_NilValue;
  const int n = static_cast<int>(XLENGTH(x));
  // Whether entry i (from 1) starts a run; -1 where R must compare.
  auto starts = [x](int i) {
    const SEXP a = STRING_ELT(x, i - 1), b = STRING_ELT(x, i);
    if (a == b && a != NA_STRING) return 0;
    // Distinct cached strings differ unless one holds other bytes than
    // ASCII (its encoding then decides): those are left to R.
    if (a != NA_STRING && b != NA_STRING && !(ascii(a) && ascii(b))) return -1;
    return 1;
  };
  int count = n > 0 ? 1 : 0;
  for (int i = 1; i < n; ++i) {
    const int s = starts(i);
    if (s < 0) return R_NilValue;
    count += s;
  }
  const SEXP out = Rf_allocVector(INTSXP, count);
  int* at = INTEGER(out);
  if (n > 0) *at++ = 1;
  for (int i = 1; i < n; ++i)
    if (starts(i) == 1) *at++ = i + 1;
  return out;
}

extern "C" SEXP matchKinds(SEXP type) {
  if (TYPEOF(type) != STRSXP) return R_NilValue;
  const R_xlen_t n = XLENGTH(type);
  const SEXP out = PROTECT(Rf_allocVector(INTSXP, n));
  const SEXP table = PROTECT(Rf_allocVector(STRSXP, 3));
  SET_STRING_ELT(table, 0, Rf_mkChar("tf"));
  SET_STRING_ELT(table, 1, Rf_mkChar("mirna"));
  SET_STRING_ELT(table, 2, Rf_mkChar("other"));
  const SEXP names[3] = {STRING_ELT(table, 0), STRING_ELT(table, 1), STRING_ELT(table, 2)};
  int* kind = INTEGER(out);
  for (R_xlen_t i = 0; i < n; ++i) {
    const SEXP s = STRING_ELT(type, i);
    int k = NA_INTEGER;
    for (int j = 0; j < 3; ++j)
      if (s == names[j]) k = j + 1;
    // Cached ASCII strings of other bytes differ from the three names;
    // a string of other bytes than ASCII is left to R's match().
    if (k == NA_INTEGER && s != NA_STRING && !ascii(s)) {
      UNPROTECT(2);
      return R_NilValue;
    }
    kind[i] = k;
  }
  UNPROTECT(2);
  return out;
}

extern "C" SEXP duplicatedKeys(SEXP key, SEXP range) {
  const double kMaxBits = 67108864.0;  // 8 MB of flags
  if (TYPEOF(key) != INTSXP || TYPEOF(range) != INTSXP || XLENGTH(range) != 1 ||
      INTEGER(range)[0] == NA_INTEGER || INTEGER(range)[0] < 0 || INTEGER(range)[0] > kMaxBits)
    return R_NilValue;
  const int top = INTEGER(range)[0];
  const int* k = INTEGER(key);
  const R_xlen_t n = XLENGTH(key);
  for (R_xlen_t i = 0; i < n; ++i)
    if (k[i] == NA_INTEGER || k[i] < 1 || k[i] > top) return R_NilValue;
  const SEXP out = PROTECT(Rf_allocVector(LGLSXP, n));
  int* dup = LOGICAL(out);
  const R_xlen_t n_bytes = static_cast<R_xlen_t>(top) / 8 + 1;
  const SEXP flags = PROTECT(Rf_allocVector(RAWSXP, n_bytes));
  unsigned char* seen = RAW(flags);
  std::memset(seen, 0, static_cast<std::size_t>(n_bytes));
  for (R_xlen_t i = 0; i < n; ++i) {
    const unsigned v = static_cast<unsigned>(k[i]);
    const unsigned char bit = static_cast<unsigned char>(1u << (v & 7u));
    unsigned char& byte = seen[v >> 3];
    dup[i] = (byte & bit) != 0;
    byte |= bit;
  }
  UNPROTECT(2);
  return out;
}

extern "C" SEXP matchStrings(SEXP x, SEXP table) {
  if (TYPEOF(x) != STRSXP || TYPEOF(table) != STRSXP || XLENGTH(table) > (INT_MAX >> 2))
    return R_NilValue;
  const int m = static_cast<int>(XLENGTH(table));
  for (int j = 0; j < m; ++j) {
    const SEXP s = STRING_ELT(table, j);
    if (s != NA_STRING && !ascii(s)) return R_NilValue;
  }
  // Open addressing on the addresses of the cached strings: equal ASCII
  // strings are one cached object, so equal addresses are equal strings.
  int size = 1;
  while (size < 2 * m + 2) size <<= 1;
  const SEXP slots = PROTECT(Rf_allocVector(INTSXP, size));
  int* slot = INTEGER(slots);
  for (int k = 0; k < size; ++k) slot[k] = 0;
  const unsigned mask = static_cast<unsigned>(size - 1);
  auto hash = [mask](SEXP s) {
    std::uint64_t v = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(s));
    v ^= v >> 17;
    v *= 0x9E3779B97F4A7C15ULL;
    return static_cast<unsigned>(v >> 32) & mask;
  };
  for (int j = 0; j < m; ++j) {
    const SEXP s = STRING_ELT(table, j);
    unsigned h = hash(s);
    while (slot[h] != 0 && STRING_ELT(table, slot[h] - 1) != s) h = (h + 1) & mask;
    if (slot[h] == 0) slot[h] = j + 1;  // the first of repeated entries
  }
  const R_xlen_t n = XLENGTH(x);
  const SEXP out = PROTECT(Rf_allocVector(INTSXP, n));
  int* at = INTEGER(out);
  for (R_xlen_t i = 0; i < n; ++i) {
    const SEXP s = STRING_ELT(x, i);
    unsigned h = hash(s);
    while (slot[h] != 0 && STRING_ELT(table, slot[h] - 1) != s) h = (h + 1) & mask;
    if (slot[h] != 0) {
      at[i] = slot[h];
    } else if (s == NA_STRING || ascii(s)) {
      at[i] = NA_INTEGER;
    } else {
      UNPROTECT(2);
      return R_NilValue;
    }
  }
  UNPROTECT(2);
  return out;
}

extern "C" SEXP temperWeights(SEXP w, SEXP power) {
  if (TYPEOF(w) != REALSXP || ATTRIB(w) != R_NilValue || TYPEOF(power) != REALSXP ||
      XLENGTH(power) != 1)
    return R_NilValue;
  const double p = REAL(power)[0];
  const R_xlen_t n = XLENGTH(w);
  const SEXP out = PROTECT(Rf_allocVector(REALSXP, n));
  const double* x = REAL(w);
  double* o = REAL(out);
  for (R_xlen_t i = 0; i < n; ++i) {
    const double v = x[i];
    // sign(v): NaN for NaN; abs(v)^p as R's `^` forms it (a square
    // inline, every other power by R_pow()).
    const double s = std::isnan(v) ? v : (v > 0 ? 1.0 : (v == 0 ? 0.0 : -1.0));
    const double a = std::fabs(v);
    o[i] = s * (p == 2.0 ? a * a : R_pow(a, p));
  }
  UNPROTECT(1);
  return out;
}

extern "C" SEXP regulatorColumns(SEXP reg, SEXP gene, SEXP weight, SEXP n, SEXP power,
                                 SEXP scale, SEXP digits, SEXP threads) {
  if (TYPEOF(reg) != INTSXP || TYPEOF(gene) != INTSXP || TYPEOF(weight) != REALSXP ||
      XLENGTH(gene) != XLENGTH(reg) || XLENGTH(weight) != XLENGTH(reg) || XLENGTH(reg) > INT_MAX ||
      TYPEOF(n) != INTSXP || XLENGTH(n) != 1 || INTEGER(n)[0] == NA_INTEGER || INTEGER(n)[0] < 0 ||
      TYPEOF(power) != REALSXP || XLENGTH(power) != 1 || !std::isfinite(REAL(power)[0]) ||
      TYPEOF(scale) != LGLSXP || XLENGTH(scale) != 1 || LOGICAL(scale)[0] == NA_LOGICAL ||
      TYPEOF(digits) != INTSXP || XLENGTH(digits) != 1 ||
      INTEGER(digits)[0] != std::numeric_limits<long double>::digits ||
      TYPEOF(threads) != INTSXP || XLENGTH(threads) != 1 || INTEGER(threads)[0] == NA_INTEGER ||
      INTEGER(threads)[0] < 1 || ALTREP(reg) || ALTREP(gene) || ALTREP(weight))
    return R_NilValue;
  const int levels = INTEGER(n)[0];
  const int m = static_cast<int>(XLENGTH(reg));
  const int* code = INTEGER(reg);
  const int* g = INTEGER(gene);
  const double* x = REAL(weight);
  for (int i = 0; i < m; ++i)
    if (code[i] == NA_INTEGER || code[i] < 1 || code[i] > levels || !std::isfinite(x[i]))
      return R_NilValue;
  const double p = REAL(power)[0];
  const bool rms = LOGICAL(scale)[0] != 0;
  const int d = INTEGER(digits)[0];
  const double most = d < 64 ? 1.0 : std::ldexp(1.0, d - 53);

  // The regulators in order of their first edge, every edge's place among
  // them, and the edges of each in order (from counts and offsets).
  const SEXP work = PROTECT(Rf_allocVector(INTSXP, 4 * static_cast<R_xlen_t>(levels) + 1 + m));
  int* pos = INTEGER(work);          // levels: place among the used (1-based), 0 before
  int* start = pos + levels;         // levels + 1 offsets
  int* fill = start + levels + 1;    // levels: moving offsets
  int* used_code = fill + levels;    // levels: the used, in order
  int* order = used_code + levels;   // m edges, by regulator
  for (int k = 0; k < levels; ++k) pos[k] = 0;
  int n_used = 0;
  for (int i = 0; i < m; ++i) {
    int& place = pos[code[i] - 1];
    if (place == 0) {
      place = ++n_used;
      used_code[n_used - 1] = code[i];
    }
  }
  const SEXP used = PROTECT(Rf_allocVector(INTSXP, n_used));
  const SEXP first = PROTECT(Rf_allocVector(INTSXP, n_used));
  for (int u = 0; u < n_used; ++u) INTEGER(used)[u] = used_code[u];
  for (int u = 0; u <= n_used; ++u) start[u] = 0;
  for (int i = 0; i < m; ++i) ++start[pos[code[i] - 1]];
  for (int u = 0; u < n_used; ++u) start[u + 1] += start[u];
  for (int u = 0; u < n_used; ++u) fill[u] = start[u];
  for (int i = 0; i < m; ++i) order[fill[pos[code[i] - 1] - 1]++] = i;
  for (int u = 0; u < n_used; ++u) INTEGER(first)[u] = order[start[u]] + 1;
  const SEXP targets = PROTECT(Rf_allocVector(VECSXP, n_used));
  const SEXP weights = PROTECT(Rf_allocVector(VECSXP, n_used));
  for (int u = 0; u < n_used; ++u) {
    SET_VECTOR_ELT(targets, u, Rf_allocVector(INTSXP, start[u + 1] - start[u]));
    SET_VECTOR_ELT(weights, u, Rf_allocVector(REALSXP, start[u + 1] - start[u]));
  }
  // Where every regulator's numbers go, read on R's thread.
  const SEXP t_at = PROTECT(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(n_used) * sizeof(int*)));
  const SEXP w_at = PROTECT(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(n_used) * sizeof(double*)));
  int** t_out = reinterpret_cast<int**>(RAW(t_at));
  double** w_out = reinterpret_cast<double**>(RAW(w_at));
  for (int u = 0; u < n_used; ++u) {
    t_out[u] = INTEGER(VECTOR_ELT(targets, u));
    w_out[u] = REAL(VECTOR_ELT(weights, u));
  }
  // Every regulator whole on one thread: the numbers do not depend on the
  // count. Tempered as temper_weights(), then scaled as rms_scale_flat().
  const int n_threads = std::max(1, std::min(INTEGER(threads)[0], n_used));
  norvo::forEachColumn(n_used, n_threads, [&](int u, int) {
    const int* idx = order + start[u];
    const int size = start[u + 1] - start[u];
    int* t = t_out[u];
    double* w = w_out[u];
    for (int k = 0; k < size; ++k) {
      const int i = idx[k];
      t[k] = g[i];
      const double v = x[i];
      const double sgn = v > 0 ? 1.0 : (v == 0 ? 0.0 : -1.0);
      w[k] = p == 1.0 ? v : sgn * powerOf(v, p);
    }
    if (!rms || size == 0) return;
    const double sc = rootMeanSquare([w](R_xlen_t k) { return w[k] * w[k]; }, size, most);
    if (std::isfinite(sc) && sc > 0)
      for (int k = 0; k < size; ++k) w[k] = w[k] / sc;
  });
  const SEXP names = PROTECT(Rf_allocVector(STRSXP, 4));
  SET_STRING_ELT(names, 0, Rf_mkChar("used"));
  SET_STRING_ELT(names, 1, Rf_mkChar("first"));
  SET_STRING_ELT(names, 2, Rf_mkChar("targets"));
  SET_STRING_ELT(names, 3, Rf_mkChar("weights"));
  const SEXP out = PROTECT(Rf_allocVector(VECSXP, 4));
  SET_VECTOR_ELT(out, 0, used);
  SET_VECTOR_ELT(out, 1, first);
  SET_VECTOR_ELT(out, 2, targets);
  SET_VECTOR_ELT(out, 3, weights);
  Rf_setAttrib(out, R_NamesSymbol, names);
  UNPROTECT(9);
  return out;
}

extern "C" SEXP sortedColumns(SEXP targets, SEXP weights, SEXP n_row, SEXP unit, SEXP threads) {
  if (TYPEOF(targets) != VECSXP || TYPEOF(weights) != VECSXP ||
      XLENGTH(weights) != XLENGTH(targets) || XLENGTH(targets) > INT_MAX - 1 ||
      TYPEOF(n_row) != INTSXP || XLENGTH(n_row) != 1 ||
      (INTEGER(n_row)[0] != NA_INTEGER && INTEGER(n_row)[0] < 0) ||
      TYPEOF(unit) != LGLSXP || XLENGTH(unit) != 1 || LOGICAL(unit)[0] == NA_LOGICAL ||
      TYPEOF(threads) != INTSXP || XLENGTH(threads) != 1 || INTEGER(threads)[0] == NA_INTEGER ||
      INTEGER(threads)[0] < 1)
    return R_NilValue;
  const int n_col = static_cast<int>(XLENGTH(targets));
  R_xlen_t nnz = 0;
  int top = 1;
  bool unsorted = false;
  for (int j = 0; j < n_col; ++j) {
    const SEXP t = VECTOR_ELT(targets, j), w = VECTOR_ELT(weights, j);
    if (TYPEOF(t) != INTSXP || TYPEOF(w) != REALSXP || XLENGTH(t) != XLENGTH(w))
      return R_NilValue;
    const int* ti = INTEGER(t);
    for (R_xlen_t k = 0; k < XLENGTH(t); ++k) {
      if (ti[k] == NA_INTEGER || ti[k] < 1) return R_NilValue;
      top = std::max(top, ti[k]);
      if (k > 0 && ti[k] < ti[k - 1]) unsorted = true;
    }
    nnz += XLENGTH(t);
  }
  if (nnz > INT_MAX) return R_NilValue;
  const int rows = INTEGER(n_row)[0] == NA_INTEGER ? top : INTEGER(n_row)[0];
  const SEXP p = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(n_col) + 1));
  const SEXP i = PROTECT(Rf_allocVector(INTSXP, nnz));
  const SEXP x = PROTECT(Rf_allocVector(REALSXP, nnz));
  // The order of the entries of a column, where one is not by row.
  const SEXP order_v = PROTECT(Rf_allocVector(INTSXP, unsorted ? nnz : 0));
  const SEXP from_v = PROTECT(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(n_col) * 2 * sizeof(void*)));
  int* pp = INTEGER(p);
  pp[0] = 0;
  const int** t_from = reinterpret_cast<const int**>(RAW(from_v));
  const double** w_from = reinterpret_cast<const double**>(RAW(from_v) + n_col * sizeof(void*));
  for (int j = 0; j < n_col; ++j) {
    pp[j + 1] = pp[j] + static_cast<int>(XLENGTH(VECTOR_ELT(targets, j)));
    t_from[j] = INTEGER(VECTOR_ELT(targets, j));
    w_from[j] = REAL(VECTOR_ELT(weights, j));
  }
  int* ii = INTEGER(i);
  double* xx = REAL(x);
  int* ord = INTEGER(order_v);
  const bool scale = LOGICAL(unit)[0] != 0;
  // Every column whole on one thread: its entries by row (ties in their
  // order, as order(j, i) keeps them), and with `unit` its values times
  // the reciprocal of its length, the sum of squares added in row order.
  const int n_threads = std::max(1, std::min(INTEGER(threads)[0], n_col));
  std::atomic<bool> repeated{false};
  norvo::forEachColumn(n_col, n_threads, [&](int j, int) {
    const int b = pp[j], size = pp[j + 1] - pp[j];
    const int* t = t_from[j];
    const double* w = w_from[j];
    bool sorted = true;
    for (int k = 1; k < size && sorted; ++k) sorted = t[k - 1] <= t[k];
    if (sorted) {
      for (int k = 0; k < size; ++k) {
        ii[b + k] = t[k] - 1;
        xx[b + k] = w[k];
      }
    } else {
      int* o = ord + b;
      for (int k = 0; k < size; ++k) o[k] = k;
      std::stable_sort(o, o + size, [t](int a, int c) { return t[a] < t[c]; });
      for (int k = 0; k < size; ++k) {
        ii[b + k] = t[o[k]] - 1;
        xx[b + k] = w[o[k]];
      }
    }
    for (int k = 1; k < size; ++k)
      if (ii[b + k] == ii[b + k - 1]) repeated = true;
    if (!scale) return;
    double ss = 0.0;
    for (int k = 0; k < size; ++k) ss += xx[b + k] * xx[b + k];
    double norm = std::sqrt(ss);
    if (norm == 0) norm = 1;
    const double inv = 1 / norm;
    for (int k = 0; k < size; ++k) xx[b + k] = xx[b + k] * inv;
  });
  if (repeated) {
    UNPROTECT(5);
    return R_NilValue;
  }
  const SEXP nr = PROTECT(Rf_ScalarInteger(rows));
  const SEXP out = PROTECT(Rf_allocVector(VECSXP, 4));
  const SEXP names = PROTECT(Rf_allocVector(STRSXP, 4));
  SET_VECTOR_ELT(out, 0, p);
  SET_VECTOR_ELT(out, 1, i);
  SET_VECTOR_ELT(out, 2, x);
  SET_VECTOR_ELT(out, 3, nr);
  SET_STRING_ELT(names, 0, Rf_mkChar("p"));
  SET_STRING_ELT(names, 1, Rf_mkChar("i"));
  SET_STRING_ELT(names, 2, Rf_mkChar("x"));
  SET_STRING_ELT(names, 3, Rf_mkChar("n_row"));
  Rf_setAttrib(out, R_NamesSymbol, names);
  UNPROTECT(8);
  return out;
}

extern "C" SEXP scaledLists(SEXP x, SEXP f) {
  if (TYPEOF(x) != VECSXP || TYPEOF(f) != REALSXP || ATTRIB(f) != R_NilValue ||
      XLENGTH(f) != XLENGTH(x))
    return R_NilValue;
  const R_xlen_t n = XLENGTH(x);
  for (R_xlen_t k = 0; k < n; ++k) {
    const SEXP v = VECTOR_ELT(x, k);
    if (TYPEOF(v) != REALSXP || ATTRIB(v) != R_NilValue) return R_NilValue;
  }
  const SEXP out = PROTECT(Rf_allocVector(VECSXP, n));
  const double* s = REAL(f);
  for (R_xlen_t k = 0; k < n; ++k) {
    const SEXP v = VECTOR_ELT(x, k);
    const R_xlen_t len = XLENGTH(v);
    const SEXP w = Rf_allocVector(REALSXP, len);
    SET_VECTOR_ELT(out, k, w);
    const double* a = REAL(v);
    double* b = REAL(w);
    for (R_xlen_t i = 0; i < len; ++i) b[i] = a[i] * s[k];
  }
  UNPROTECT(1);
  return out;
}

extern "C" SEXP columnSums(SEXP x, SEXP digits) {
  if (TYPEOF(x) != VECSXP || TYPEOF(digits) != INTSXP || XLENGTH(digits) != 1 ||
      INTEGER(digits)[0] != std::numeric_limits<long double>::digits)
    return R_NilValue;
  const R_xlen_t n = XLENGTH(x);
  for (R_xlen_t k = 0; k < n; ++k) {
    const SEXP v = VECTOR_ELT(x, k);
    if (TYPEOF(v) != REALSXP || ALTREP(v)) return R_NilValue;
    const double* a = REAL(v);
    for (R_xlen_t i = 0, len = XLENGTH(v); i < len; ++i)
      if (!std::isfinite(a[i])) return R_NilValue;
  }
  // sum() as R forms it: a long double sum in order, out of range at the
  // largest double.
  auto asSum = [](long double s) {
    if (s > DBL_MAX) return R_PosInf;
    if (s < -DBL_MAX) return R_NegInf;
    return static_cast<double>(s);
  };
  const SEXP ss = PROTECT(Rf_allocVector(REALSXP, n));
  const SEXP sums = PROTECT(Rf_allocVector(REALSXP, n));
  for (R_xlen_t k = 0; k < n; ++k) {
    const SEXP v = VECTOR_ELT(x, k);
    const double* a = REAL(v);
    long double sq = 0.0, s = 0.0;
    for (R_xlen_t i = 0, len = XLENGTH(v); i < len; ++i) {
      const double square = a[i] * a[i];
      sq += square;
      s += a[i];
    }
    REAL(ss)[k] = asSum(sq);
    REAL(sums)[k] = asSum(s);
  }
  const SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
  SET_STRING_ELT(names, 0, Rf_mkChar("ss"));
  SET_STRING_ELT(names, 1, Rf_mkChar("sum"));
  const SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(out, 0, ss);
  SET_VECTOR_ELT(out, 1, sums);
  Rf_setAttrib(out, R_NamesSymbol, names);
  UNPROTECT(4);
  return out;
}
