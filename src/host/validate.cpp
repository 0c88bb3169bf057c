// Boundary checks of the getStates arguments. Each check mirrors one read of
// the decoding, so an argument the decoding skips is not checked either.
#include "host/validate.h"

#include <climits>
#include <cmath>
#include <sstream>
#include <string>

#include "host/arguments.h"
#include "host/r_read.h"

namespace norvo {

namespace {

// Raises the R error for argument `pos` (0-based), without an R call in the
// message.
[[noreturn]] void fail(int pos, const std::string& what) {
  std::ostringstream msg;
  msg << "getStates: argument " << pos + 1 << " '" << argName(pos) << "': " << what;
  throw Rcpp::exception(msg.str().c_str(), false);
}

std::string str(long long v) { return std::to_string(v); }

std::string intText(int v) { return v == NA_INTEGER ? "NA" : std::to_string(v); }

// A double written the way R prints it, special values included.
std::string num(double v) {
  if (R_IsNA(v)) return "NA";
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Inf" : "-Inf";
  std::ostringstream s;
  s << v;
  return s.str();
}

// "name = value", used to state an expected size.
std::string sized(int pos, long long value) {
  return std::string(argName(pos)) + " = " + str(value);
}

std::string entry(long long row, long long col) {
  return "entry (" + str(row + 1) + ", " + str(col + 1) + ")";
}

// Storage type, without any coercion: the decoding reads the raw storage.
void requireType(SEXP x, int pos, SEXPTYPE want, const std::string& where = "") {
  if (static_cast<SEXPTYPE>(TYPEOF(x)) == want) return;
  std::string expected;
  if (want == INTSXP) expected = "integer storage (values are not coerced; use as.integer())";
  else if (want == REALSXP) expected = "double storage (values are not coerced; use as.double())";
  else expected = "a list";
  fail(pos, where + "has storage type " + Rf_type2char(TYPEOF(x)) + ", expected " + expected);
}

int intScalar(const SEXP* a, int pos) {
  const SEXP x = a[pos];
  requireType(x, pos, INTSXP);
  if (XLENGTH(x) != 1) fail(pos, "has length " + str(XLENGTH(x)) + ", expected a single value");
  const int v = INTEGER_ELT(x, 0);
  if (v == NA_INTEGER) fail(pos, "is NA, expected a value");
  return v;
}

double realScalar(const SEXP* a, int pos) {
  const SEXP x = a[pos];
  requireType(x, pos, REALSXP);
  if (XLENGTH(x) != 1) fail(pos, "has length " + str(XLENGTH(x)) + ", expected a single value");
  const double v = REAL_ELT(x, 0);
  if (std::isnan(v)) fail(pos, "is " + num(v) + ", expected a value");
  return v;
}

int lowerBounded(const SEXP* a, int pos, int lo, const char* what) {
  const int v = intScalar(a, pos);
  if (v < lo) fail(pos, "is " + str(v) + ", expected " + what + " >= " + str(lo));
  return v;
}

void positiveFinite(const SEXP* a, int pos, const char* why) {
  const double v = realScalar(a, pos);
  if (!(std::isfinite(v) && v > 0))
    fail(pos, "is " + num(v) + ", expected a finite number > 0" + why);
}

// Vector of at least n elements; nothing is read when n is 0.
void requireVector(const SEXP* a, int pos, SEXPTYPE type, long long n,
                   const std::string& size) {
  if (n <= 0) return;
  requireType(a[pos], pos, type);
  if (XLENGTH(a[pos]) < n)
    fail(pos, "has length " + str(XLENGTH(a[pos])) + ", expected at least " + size + " values");
}

// Range checks of the first n doubles of a vector already sized.
void requireProbabilities(const SEXP* a, int pos, long long n) {
  forEachReal(a[pos], 0, n, [&](R_xlen_t i, double v) {
    if (!(v >= 0.0 && v <= 1.0))  // NaN fails too
      fail(pos, "element " + str(i + 1) + " is " + num(v) + ", expected a probability in [0, 1]");
  });
}

void requireFinite(const SEXP* a, int pos, long long n) {
  forEachReal(a[pos], 0, n, [&](R_xlen_t i, double v) {
    if (!std::isfinite(v))
      fail(pos, "element " + str(i + 1) + " is " + num(v) + ", expected a finite number");
  });
}

// Matrix read as rows x cols, column-major. With a dim attribute the row
// count must match, since it fixes where each column starts; without one the
// vector must hold rows * cols values. Nothing is read from an empty block.
void requireMatrix(const SEXP* a, int pos, SEXPTYPE type, long long rows, long long cols,
                   const std::string& row_size, const std::string& col_size) {
  if (rows <= 0 || cols <= 0) return;
  const SEXP x = a[pos];
  requireType(x, pos, type);
  const SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  if (dim != R_NilValue) {
    if (XLENGTH(dim) != 2)
      fail(pos, "has " + str(XLENGTH(dim)) + " dimensions, expected a matrix");
    const int nr = INTEGER_ELT(dim, 0);
    const int nc = INTEGER_ELT(dim, 1);
    if (nr != rows) fail(pos, "has " + str(nr) + " rows, expected " + row_size);
    if (nc < cols) fail(pos, "has " + str(nc) + " columns, expected at least " + col_size);
  } else if (XLENGTH(x) / rows < cols) {
    fail(pos, "has length " + str(XLENGTH(x)) + " and no dim attribute, expected at least " +
                  str(rows) + " x " + str(cols) + " values (" + row_size + " rows, " +
                  col_size + " columns)");
  }
}

// Integer entries of the rows x cols block; `ok` tells the allowed values.
template <class Ok>
void requireIntEntries(const SEXP* a, int pos, long long rows, long long cols, Ok ok,
                       const std::string& expected) {
  forEachInt(a[pos], 0, rows * cols, [&](R_xlen_t k, int v) {
    if (!ok(v)) fail(pos, entry(k % rows, k / rows) + " is " + intText(v) + ", expected " + expected);
  });
}

// List of exactly n vectors of the given storage type (one per regulator).
void requireList(const SEXP* a, int pos, int n, SEXPTYPE elem, const std::string& size) {
  if (n <= 0) return;
  const SEXP x = a[pos];
  requireType(x, pos, VECSXP);
  if (XLENGTH(x) != n)
    fail(pos, "has " + str(XLENGTH(x)) + " elements, expected " + size + ", one per regulator");
  for (int j = 0; j < n; ++j)
    requireType(VECTOR_ELT(x, j), pos, elem, "element " + str(j + 1) + " ");
}

// 1-based indices in lo..hi in every vector of a list checked by requireList.
void requireIndices(const SEXP* a, int pos, int n, int lo, int hi, const char* what) {
  for (int j = 0; j < n; ++j) {
    const SEXP v = VECTOR_ELT(a[pos], j);
    forEachInt(v, 0, XLENGTH(v), [&](R_xlen_t, int x) {
      if (x == NA_INTEGER)
        fail(pos, "element " + str(j + 1) + " holds NA, expected " + what + "s in " + str(lo) +
                      ".." + str(hi));
      if (x < lo || x > hi)
        fail(pos, "element " + str(j + 1) + " holds " + what + " " + str(x) + ", outside " +
                      str(lo) + ".." + str(hi));
    });
  }
}

// Weights of a kind: one finite weight per entry of the regulator's target
// vector (extra weights are copied but unused).
void requireWeights(const SEXP* a, int pos, int count_pos, int n, int target_pos) {
  requireList(a, pos, n, REALSXP, sized(count_pos, n));
  for (int j = 0; j < n; ++j) {
    const SEXP w = VECTOR_ELT(a[pos], j);
    const R_xlen_t targets = XLENGTH(VECTOR_ELT(a[target_pos], j));
    if (XLENGTH(w) < targets)
      fail(pos, "element " + str(j + 1) + " holds " + str(XLENGTH(w)) + " weights for " +
                    str(targets) + " targets in argument " + str(target_pos + 1) + " '" +
                    argName(target_pos) + "', expected one weight per target");
    forEachReal(w, 0, XLENGTH(w), [&](R_xlen_t k, double v) {
      if (!std::isfinite(v))
        fail(pos, "element " + str(j + 1) + ", weight " + str(k + 1) + " is " + num(v) +
                      ", expected a finite number");
    });
  }
}

// Replicates of kind column k of nrep, summed over the conditions.
long long replicateSum(const SEXP* a, int C_cnt, int k) {
  long long sum = 0;
  for (int c = 0; c < C_cnt; ++c)
    sum += INTEGER_ELT(a[A_nrep], c + static_cast<R_xlen_t>(k) * C_cnt);
  return sum;
}

// The columns an expression matrix contributes: condition c takes the
// nrep[k][c] columns after those of the earlier conditions. Gene expression
// must be finite; a regulator's own expression may be NA or NaN (a missing
// observation the likelihood skips) but not infinite. The sampler squares
// every gene replicate (its sum of squares over genes enters each score), so
// that sum must be finite too: values near 1e155 are finite but overflow
// when squared and would turn every score into NaN.
void requireExpression(const SEXP* a, int pos, int rows, int C_cnt, int k, bool genes) {
  long long col = 0;
  for (int c = 0; c < C_cnt; ++c) {
    const int reps = INTEGER_ELT(a[A_nrep], c + static_cast<R_xlen_t>(k) * C_cnt);
    for (int r = 0; r < reps; ++r, ++col) {
      double sum_sq = 0.0;
      const R_xlen_t base = col * rows;
      forEachReal(a[pos], base, rows, [&](R_xlen_t at, double v) {
        const long long g = at - base;
        const bool bad = genes ? !std::isfinite(v) : std::isinf(v);
        if (bad) {
          // The message is built only for the value at fault.
          const std::string where = "row " + str(g + 1) + ", column " + str(col + 1) +
                                    " (condition " + str(c + 1) + ", replicate " +
                                    str(r + 1) + ") is " + num(v);
          if (genes)
            fail(pos, "gene " + where +
                          "; gene expression must be finite: drop or impute the genes with"
                          " missing or infinite values before the call");
          fail(pos, where + "; regulator expression may be NA (a missing observation) but"
                            " not infinite");
        }
        sum_sq += v * v;
      });
      if (genes && !std::isfinite(sum_sq))
        fail(pos, "column " + str(col + 1) + " (condition " + str(c + 1) + ", replicate " +
                      str(r + 1) + ") has a sum of squares over genes of " + num(sum_sq) +
                      "; the values are out of range: rescale them");
    }
  }
}

}  // namespace

void validateArguments(const SEXP* a) {
  // Counts and the other integer scalars.
  const int C = lowerBounded(a, A_C_cnt, 0, "a count");
  const int O = lowerBounded(a, A_O_cnt, 0, "a count");
  const int S = lowerBounded(a, A_S_cnt, 0, "a count");
  const int T = lowerBounded(a, A_T_cnt, 0, "a count");
  const int Q = lowerBounded(a, A_Q_cnt, 0, "a count");
  // The sampler counts regulator states per condition in an int.
  const double states = (static_cast<double>(S) + T + Q + 1) * (C > 0 ? C : 1);
  if (states > INT_MAX)
    fail(A_C_cnt, "is " + str(C) + " with S_cnt + T_cnt + Q_cnt = " +
                      str(static_cast<long long>(S) + T + Q) + ", expected at most " +
                      str(INT_MAX) + " regulator states over all conditions");
  const int T_expr_cnt = lowerBounded(a, A_T_expr_cnt, 0, "a count");
  if (T_expr_cnt > T)
    fail(A_T_expr_cnt, "is " + str(T_expr_cnt) + ", expected at most " + sized(A_T_cnt, T));
  for (int pos = A_iparam_a; pos <= A_iparam_d; ++pos) intScalar(a, pos);
  const int S_has_expr = intScalar(a, A_S_has_expr);
  const int Q_has_expr = intScalar(a, A_Q_has_expr);
  intScalar(a, A_iparam_e);
  const int iterations = lowerBounded(a, A_iterations, 0, "a number of iterations");
  const int burnin = lowerBounded(a, A_burnin, 0, "a number of iterations");
  // The trace of iterations + burnin + 1 values becomes one R matrix column.
  if (static_cast<long long>(iterations) + burnin >= INT_MAX)
    fail(A_burnin, "is " + str(burnin) + " with iterations = " + str(iterations) +
                       ", expected iterations + burnin < " + str(INT_MAX));
  lowerBounded(a, A_thin, 1, "a thinning interval");
  const int no_swaps = intScalar(a, A_no_swaps);
  const int K = intScalar(a, A_K_cnt);
  // A negative K_cnt would leave the other regulators without any prior.
  if (K < 0 && Q > 0)
    fail(A_K_cnt, "is " + str(K) + " while " + sized(A_Q_cnt, Q) +
                      ", expected 0 (one prior per regulator in Q_prior) or the size of"
                      " K_prior");

  // Which regulator data the decoding reads.
  const bool S_used = S_has_expr != 0 && S > 0;
  const bool T_used = T_expr_cnt > 0;
  const bool Q_used = Q_has_expr != 0 && Q > 0;

  // Hyperparameters: the gene noise prior always, a kind's noise prior when
  // its expression data are used.
  positiveFinite(a, A_alpha, "");
  positiveFinite(a, A_beta, "");
  realScalar(a, A_dparam_c);
  const struct { int alpha, beta; bool used; const char* why; } noise[] = {
      {A_alpha_S, A_beta_S, S_used, " (miRNA expression data are used)"},
      {A_alpha_T, A_beta_T, T_used, " (TF expression data are used)"},
      {A_alpha_Q, A_beta_Q, Q_used, " (expression data of the other regulators are used)"}};
  for (const auto& n : noise) {
    if (n.used) {
      positiveFinite(a, n.alpha, n.why);
      positiveFinite(a, n.beta, n.why);
    } else {
      realScalar(a, n.alpha);
      realScalar(a, n.beta);
    }
  }

  // Replicate counts.
  requireMatrix(a, A_nrep, INTSXP, C, 4, sized(A_C_cnt, C), "4");
  requireIntEntries(a, A_nrep, C, 4, [](int v) { return v >= 0; }, "a replicate count >= 0");

  // Expression matrices: rows of the kind, columns of all its replicates.
  const struct { int pos, rows_pos, rows, k; bool read; } expr[] = {
      {A_O_expr, A_O_cnt, O, 1, true},
      {A_S_expr, A_S_cnt, S, 0, S_has_expr != 0},
      {A_T_expr, A_T_expr_cnt, T_expr_cnt, 2, T_used},
      {A_Q_expr, A_Q_cnt, Q, 3, Q_has_expr != 0}};
  for (const auto& e : expr) {
    if (!e.read) continue;
    const long long cols = replicateSum(a, C, e.k);
    requireMatrix(a, e.pos, REALSXP, e.rows, cols, sized(e.rows_pos, e.rows),
                  "the sum of nrep[, " + str(e.k + 1) + "] = " + str(cols));
    requireExpression(a, e.pos, e.rows, C, e.k, e.pos == A_O_expr);
  }
  // Variances are passed on unread by the model: only their storage matters.
  requireVector(a, A_O_var, REALSXP, O, sized(A_O_cnt, O));
  if (S_has_expr != 0) requireVector(a, A_S_var, REALSXP, S, sized(A_S_cnt, S));
  if (T_used) requireVector(a, A_T_var, REALSXP, T_expr_cnt, sized(A_T_expr_cnt, T_expr_cnt));
  if (Q_has_expr != 0) requireVector(a, A_Q_var, REALSXP, Q, sized(A_Q_cnt, Q));

  // Target lists.
  const struct { int pos, count_pos, n; } targets[] = {
      {A_S2O, A_S_cnt, S}, {A_T2O, A_T_cnt, T}, {A_Q2O, A_Q_cnt, Q}};
  for (const auto& t : targets) {
    requireList(a, t.pos, t.n, INTSXP, sized(t.count_pos, t.n));
    requireIndices(a, t.pos, t.n, 1, O, "target");
  }

  // Means and shifts of the regulators' own expression.
  const struct { int mu0, delta, n_pos, n; bool used; } means[] = {
      {A_S_mu0, A_S_delta, A_S_cnt, S, S_has_expr != 0},
      {A_T_mu0, A_T_delta, A_T_expr_cnt, T_expr_cnt, T_used},
      {A_Q_mu0, A_Q_delta, A_Q_cnt, Q, Q_has_expr != 0}};
  for (const auto& m : means) {
    if (!m.used) continue;
    for (int pos : {m.mu0, m.delta}) {
      requireVector(a, pos, REALSXP, m.n, sized(m.n_pos, m.n));
      requireFinite(a, pos, m.n);
    }
  }

  // Candidate swap partners: other regulators of the same kind.
  if (no_swaps == 0) {
    const struct { int pos, count_pos, n; } cands[] = {{A_T_potential_swaps, A_T_cnt, T},
                                                       {A_S_potential_swaps, A_S_cnt, S},
                                                       {A_Q_potential_swaps, A_Q_cnt, Q}};
    for (const auto& p : cands) {
      requireList(a, p.pos, p.n, INTSXP, sized(p.count_pos, p.n));
      requireIndices(a, p.pos, p.n, 1, p.n, "partner");
    }
  }

  // State priors.
  requireVector(a, A_T_prior, REALSXP, T, sized(A_T_cnt, T));
  requireProbabilities(a, A_T_prior, T);
  requireVector(a, A_S_prior, REALSXP, S, sized(A_S_cnt, S));
  requireProbabilities(a, A_S_prior, S);
  if (K == 0 && Q > 0) {
    requireVector(a, A_Q_prior, REALSXP, Q, sized(A_Q_cnt, Q));
    requireProbabilities(a, A_Q_prior, Q);
  }
  if (K > 0 && Q > 0) {
    requireMatrix(a, A_K_prior, REALSXP, K, K, sized(A_K_cnt, K), sized(A_K_cnt, K));
    for (long long j = 0; j < K; ++j)
      for (long long i = 0; i < K; ++i) {
        const double v = REAL_ELT(a[A_K_prior], i + j * K);
        if (!(v >= 0.0 && v <= 1.0))
          fail(A_K_prior, entry(i, j) + " is " + num(v) + ", expected a probability in [0, 1]");
      }
    requireMatrix(a, A_Q_pair, INTSXP, Q, 2, sized(A_Q_cnt, Q), "2");
    requireIntEntries(a, A_Q_pair, Q, 2, [K](int v) { return v >= 0 && v < K; },
                      "a 0-based row or column of K_prior in 0.." + str(K - 1));
  }

  // Initial states.
  const struct { int pos, count_pos, n; } state_args[] = {
      {A_S_state, A_S_cnt, S}, {A_T_state, A_T_cnt, T}, {A_Q_state, A_Q_cnt, Q}};
  for (const auto& s : state_args) {
    requireMatrix(a, s.pos, INTSXP, C, s.n, sized(A_C_cnt, C), sized(s.count_pos, s.n));
    requireIntEntries(a, s.pos, C, s.n, [](int v) { return v == 0 || v == 1; }, "0 or 1");
  }

  // Weights, one per target.
  requireWeights(a, A_T_weight, A_T_cnt, T, A_T2O);
  requireWeights(a, A_S_weight, A_S_cnt, S, A_S2O);
  requireWeights(a, A_Q_weight, A_Q_cnt, Q, A_Q2O);
}

}  // namespace norvo
