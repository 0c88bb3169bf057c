// The flip scores of every regulator at once, from W = R^-T [1'X; X_A'X]
// and R^-1, for the Rao-Blackwellised activity probabilities of posterior
// mode. W is kept transposed (K x p, one contiguous K-vector per row of W),
// so that appending a row and rotating two rows run over contiguous memory.
// The kernels below work element by element over the K rows, on vector
// registers (model/vector_kernels.h).
#include "model/vector_kernels.h"  // first: its setting covers the whole file

#include "likelihood/gram.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace norvo {

namespace {

// out[m] += sum_i c[i] * W[m + i ld], m < K, over the n columns of the
// column-major W (leading dimension ld), four columns per pass over out
// (the library BLAS may be the reference one, whose gemv makes one pass
// per column).
NORVO_KERNEL void addColumns(const double* W, std::size_t ld, std::size_t K, int n,
                             const double* c, double* __restrict out) {
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    const double* __restrict a0 = W + i * ld;
    const double* __restrict a1 = a0 + ld;
    const double* __restrict a2 = a1 + ld;
    const double* __restrict a3 = a2 + ld;
    const double c0 = c[i], c1 = c[i + 1], c2 = c[i + 2], c3 = c[i + 3];
    for (std::size_t m = 0; m < K; ++m)
      out[m] += (c0 * a0[m] + c1 * a1[m]) + (c2 * a2[m] + c3 * a3[m]);
  }
  for (; i < n; ++i) {
    const double* __restrict a = W + i * ld;
    const double ci = c[i];
    for (std::size_t m = 0; m < K; ++m) out[m] += ci * a[m];
  }
}
void addColumns(const double* W, std::size_t K, int n, const double* c, double* __restrict out) {
  addColumns(W, K, K, n, c, out);
}

// out[m] = sum_i W[m + i ld]^2, m < K: the squared norms of W's rows.
NORVO_KERNEL void rowNorms(const double* W, std::size_t ld, std::size_t K, int n,
                           double* __restrict out) {
  std::fill(out, out + K, 0.0);
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    const double* __restrict a0 = W + i * ld;
    const double* __restrict a1 = a0 + ld;
    const double* __restrict a2 = a1 + ld;
    const double* __restrict a3 = a2 + ld;
    for (std::size_t m = 0; m < K; ++m)
      out[m] += (a0[m] * a0[m] + a1[m] * a1[m]) + (a2[m] * a2[m] + a3[m] * a3[m]);
  }
  for (; i < n; ++i) {
    const double* __restrict a = W + i * ld;
    for (std::size_t m = 0; m < K; ++m) out[m] += a[m] * a[m];
  }
}

// The Givens rotations (cs[i], sn[i]) of columns k + i and k + i + 1 of the
// K-row column-major W, i = 0 .. n-1, in order, in one pass over W: each
// block of rows carries the rotated column along. What ends in column
// k + n is left unwritten: that row of W is dropped. A block is 64 rows,
// eight cache lines of each column: the n + 1 columns are then read as
// runs the prefetcher follows, where blocks of one line each leave every
// line a cache miss of its own when W is not in the core's cache (twice
// as fast measured in the cache, three times out of it). Every entry gets
// the same operations in the same order whatever the block.
NORVO_KERNEL void rotateColumns(double* W, std::size_t K, int k, int n, const double* cs, const double* sn) {
  const std::size_t B = 64;
  double a[B];
  for (std::size_t m0 = 0; m0 < K; m0 += B) {
    const std::size_t len = std::min(B, K - m0);
    const double* first = W + k * K + m0;
    for (std::size_t t = 0; t < len; ++t) a[t] = first[t];
    for (int i = 0; i < n; ++i) {
      double* __restrict lo = W + (k + i) * K + m0;
      const double* __restrict hi = W + (k + i + 1) * K + m0;
      const double c = cs[i], s = sn[i];
      if (len == B) {
        for (std::size_t t = 0; t < B; ++t) {
          const double b = hi[t];
          lo[t] = c * a[t] + s * b;
          a[t] = -s * a[t] + c * b;
        }
      } else {
        for (std::size_t t = 0; t < len; ++t) {
          const double b = hi[t];
          lo[t] = c * a[t] + s * b;
          a[t] = -s * a[t] + c * b;
        }
      }
    }
  }
}

// X = R^-1 of the p x p upper triangular R (leading dimension ld) into the
// zeroed p x p X, and h[i] = the squared norm of row i of X. Column j of X
// from the columns before it (R X = I): X[j, j] = 1 / R[j, j] and
//   X[0 .. j-1, j] = -X[0 .. j-1, 0 .. j-1] R[0 .. j-1, j] / R[j, j],
// the product summed over four columns of X per pass (their rows below the
// diagonal are the zeros of X), one division per column.
NORVO_KERNEL void upperInverse(const double* R, std::size_t ld, int p, double* __restrict X,
                               double* __restrict h) {
  std::fill(h, h + p, 0.0);
  for (int j = 0; j < p; ++j) {
    double* __restrict x = X + static_cast<std::size_t>(j) * p;
    const double* __restrict Rj = R + static_cast<std::size_t>(j) * ld;
    int m = 0;
    for (; m + 4 <= j; m += 4) {
      const double* __restrict a0 = X + static_cast<std::size_t>(m) * p;
      const double* __restrict a1 = a0 + p;
      const double* __restrict a2 = a1 + p;
      const double* __restrict a3 = a2 + p;
      const double c0 = Rj[m], c1 = Rj[m + 1], c2 = Rj[m + 2], c3 = Rj[m + 3];
      const int len = m + 4;
      for (int i = 0; i < len; ++i)
        x[i] += (c0 * a0[i] + c1 * a1[i]) + (c2 * a2[i] + c3 * a3[i]);
    }
    for (; m < j; ++m) {
      const double* __restrict a = X + static_cast<std::size_t>(m) * p;
      const double c = Rj[m];
      for (int i = 0; i <= m; ++i) x[i] += c * a[i];
    }
    const double d = 1.0 / Rj[j];
    for (int i = 0; i < j; ++i) x[i] *= -d;
    x[j] = d;
    for (int i = 0; i <= j; ++i) h[i] += x[i] * x[i];
  }
}

// out[i] = log(x[i]) for i < n, within an ulp of the library's log, in
// plain arithmetic that runs on vector registers (the library's log is one
// call per element). x = 2^k m with m in [sqrt(2)/2, sqrt(2)), f = m - 1,
// log(1 + f) = f - (f^2/2 - s (f^2/2 + R(s^2))) with s = f / (2 + f) and R
// the fdlibm polynomial. Returns whether some x[i] is zero, negative,
// subnormal, infinite or NaN; those are then left to the library.
NORVO_KERNEL bool logKernel(const double* __restrict x, double* __restrict out, std::size_t n) {
  const double ln2_hi = 6.93147180369123816490e-01, ln2_lo = 1.90821492927058770002e-10;
  const double Lg1 = 6.666666666666735130e-01, Lg2 = 3.999999999940941908e-01,
               Lg3 = 2.857142874366239149e-01, Lg4 = 2.222219843214978396e-01,
               Lg5 = 1.818357216161805012e-01, Lg6 = 1.531383769920937332e-01,
               Lg7 = 1.479819860511658591e-01;
  const std::uint64_t mant = 0x000fffffffffffffULL, one = 0x3ff0000000000000ULL;
  std::uint64_t special = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double v = x[i];
    std::uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    // Special unless the biased exponent is 1 .. 2046 with the sign clear
    // (the sign is bit 11 of `be`); branch-free, so the loop vectorises.
    const std::uint64_t be = u >> 52;   // includes the sign bit at 2^11
    special |= (be - 1) >> 63 | ((2045 - (be - 1)) >> 63);
    // m in [1, 2); above sqrt(2) (in its bits) it is halved exactly and
    // the exponent gains 1.
    const std::uint64_t um = (u & mant) | one;
    const std::uint64_t mask = 0 - static_cast<std::uint64_t>(um > 0x3FF6A09E667F3BCDULL);
    const std::uint64_t hb = mask & one;
    double high;
    std::memcpy(&high, &hb, sizeof high);
    double m0;
    std::memcpy(&m0, &um, sizeof m0);
    // The biased exponent as a double without an integer conversion (none
    // on AVX2): 2^52 + be from its bits, less 2^52.
    const std::uint64_t ue = be | 0x4330000000000000ULL;
    double eb;
    std::memcpy(&eb, &ue, sizeof eb);
    const double e = (eb - 4503599627370496.0) - 1023.0;
    const double k = e + high;
    const double f = m0 * (1.0 - 0.5 * high) - 1.0;
    const double hfsq = 0.5 * f * f;
    const double sv = f / (2.0 + f);
    const double z = sv * sv, w = z * z;
    const double t1 = w * (Lg2 + w * (Lg4 + w * Lg6));
    const double t2 = z * (Lg1 + w * (Lg3 + w * (Lg5 + w * Lg7)));
    const double R = t2 + t1;
    out[i] = k * ln2_hi - ((hfsq - (sv * (hfsq + R) + k * ln2_lo)) - f);
  }
  return special != 0;
}

void logs(const double* x, double* out, std::size_t n) {
  if (!logKernel(x, out, n)) return;
  for (std::size_t i = 0; i < n; ++i)
    if (!(x[i] >= DBL_MIN && x[i] <= DBL_MAX)) out[i] = std::log(x[i]);
}

// The arguments of the logarithms of the appends' scores, in place over
// the K x (1 + reps) work: column 0 turns from |W[:, j]|^2 into
// s^2 = x'x + lambda - |W[:, j]|^2, column 1 + r from W[:, j]'u_r into
// beta + (y_r'y_r - u_r'u_r - (x'y_r - W[:, j]'u_r)^2 / s^2) / 2, with the
// operations of the scalar score in the same order. On the way, coef[j]
// becomes the coefficient of x_j appended, averaged over the replicates,
//   mean over r of (x'y_r - W[:, j]'u_r) / (x'x + lambda - |W[:, j]|^2),
// its denominator kept in den[j].
NORVO_KERNEL void appendArguments(double* __restrict work, std::size_t K, int reps,
                                  const double* __restrict xx, double lambda,
                                  const double* const* products, const double* uu,
                                  const double* yy, double beta, double* __restrict coef,
                                  double* __restrict den) {
  for (std::size_t j = 0; j < K; ++j) {
    const double n2 = work[j];
    den[j] = xx[j] + lambda - n2;
    work[j] = xx[j] - n2 + lambda;
    coef[j] = 0.0;
  }
  const double* __restrict s2 = work;
  const double inv_reps = 1.0 / reps;
  for (int r = 0; r < reps; ++r) {
    double* __restrict a = work + K * (1 + r);
    const double* __restrict xy = products[r];
    const double uur = uu[r], yyr = yy[r];
    for (std::size_t j = 0; j < K; ++j) {
      const double v = xy[j] - a[j];
      coef[j] += v / den[j] * inv_reps;
      const double u2 = uur + v * v / s2[j];
      a[j] = beta + 0.5 * (yyr - u2);
    }
  }
}

}  // namespace

void GramEvidence::keepConditionals(bool on) {
  w_on_ = on;
  dropW();
}

void GramEvidence::dropW() {
  ++version_;
  w_valid_ = false;
  undo_count_ = 0;
  ++w_gen_;
}

// The new row of W for the column appended with R^-T X'x = w (pw_ values)
// and diagonal element s: (x'X - w'W) / s, from R_new' W_new = B_new.
void GramEvidence::appendW(const GramColumns& data, const Column& col, const double* w,
                           double s) {
  const arma::uword K = static_cast<arma::uword>(data.count());
  if (static_cast<arma::uword>(pw_) >= Wt_.n_cols) {
    arma::mat grown(K, std::max<arma::uword>(8, 2 * Wt_.n_cols));
    if (pw_ > 0) grown.cols(0, pw_ - 1) = Wt_.cols(0, pw_ - 1);
    Wt_.swap(grown);
  }
  double* out = Wt_.colptr(pw_);
  data.gramColumn(col, out);
  gcol_.resize(pw_);
  for (int i = 0; i < pw_; ++i) gcol_[i] = -w[i];
  addColumns(Wt_.memptr(), K, pw_, gcol_.data(), out);
  for (arma::uword m = 0; m < K; ++m) out[m] /= s;
  ++pw_;
}

// Forms W from R when it is missing: the first row is 1'X / R_00, then
// every column of the factor is appended in turn.
void GramEvidence::ensureW(const GramColumns& data) {
  if (w_valid_) return;
  const arma::uword K = static_cast<arma::uword>(data.count());
  Wt_.set_size(K, std::max(8, p_));
  pw_ = 0;
  if (p_ > 0) {
    const std::vector<double>& sums = data.sums();
    double* W0 = Wt_.colptr(0);
    for (arma::uword m = 0; m < K; ++m) W0[m] = sums[m] / R_(0, 0);
    pw_ = 1;
    for (int i = 1; i < p_; ++i) appendW(data, cols_[i - 1], R_.colptr(i), R_(i, i));
  }
  w_serial_ = 0;
  undo_count_ = 0;
  mirrorW(0, pw_);
  w_valid_ = true;
}

// Undoes the last n updates of W, in reverse order; false (and nothing
// undone) when the journal does not reach that far.
// Copies rows i0 .. i1-1 of W (columns of Wt_) into Wr_, where each
// regulator's column of W is contiguous for the proposals; a change of
// shape copies all of W. Only with many regulators: below, W stays in the
// cache and the p strided loads of a proposal cost less than the copy
// (measured: a move 20% slower with the mirror at 10,000 regulators, 25%
// faster at 100,000).
void GramEvidence::mirrorW(int i0, int i1) {
  const arma::uword K = Wt_.n_rows, cap = Wt_.n_cols;
  if (K < kMirrorFrom) return;
  if (Wr_.n_rows != cap || Wr_.n_cols != K) {
    Wr_.set_size(cap, K);
    i0 = 0;
    i1 = pw_;
  }
  if (i1 <= i0) return;
  const int n = i1 - i0;
  for (arma::uword m = 0; m < K; ++m) {
    double* __restrict dst = Wr_.colptr(m) + i0;
    const double* src = Wt_.memptr() + m + static_cast<std::size_t>(i0) * K;
    for (int i = 0; i < n; ++i) dst[i] = src[i * K];
  }
}

bool GramEvidence::undoW(long n) {
  if (!(w_on_ && w_valid_) || n < 0 || n > undo_count_) return false;
  for (long t = 0; t < n; ++t) {
    --w_serial_;
    --undo_count_;
    const Undo& u = undo_[w_serial_ % kUndoDepth];
    if (u.append) {
      --pw_;
    } else {
      std::copy(u.rows.begin(), u.rows.end(), Wt_.colptr(u.k));
      ++pw_;
      mirrorW(u.k, u.k + u.n + 1);
    }
  }
  return true;
}

// Applies the pending flip that commit() is applying to W, before R
// changes, and journals it. A removal applies the Givens rotations of the
// downdate to W's rows k .. p-1 and drops the last row: with
// R_del = Q'[R'; 0], R_del' W = B_del gives R'' (Q W)[0 .. p-2] = B_del.
// Its journal keeps the rows k .. p-1 as they were.
void GramEvidence::updateW(const GramColumns& data, bool append) {
  if (!(w_on_ && w_valid_)) return;
  if (pw_ != p_)
    throw std::logic_error("GramEvidence: the projections W do not match the factor");
  const arma::uword K = static_cast<arma::uword>(data.count());
  // Only the updates that a restore() can reach are journaled: those of
  // the last kUndoDepth since the last save(). A removal's journal copies
  // p - k rows of W, as much as its rotations read.
  const bool journal = saved_gen_ == w_gen_ && w_serial_ >= saved_serial_ &&
                       w_serial_ - saved_serial_ < kUndoDepth;
  Undo& u = undo_[w_serial_ % kUndoDepth];
  u.append = append;
  if (append) {
    appendW(data, pcol_, pg_.data(), ps_);
    mirrorW(pw_ - 1, pw_);
  } else {
    const int n = static_cast<int>(pcs_.size());
    u.k = pk_;
    u.n = n;
    if (journal) {
      const std::size_t len = static_cast<std::size_t>(K) * (n + 1);
      u.rows.resize(len);
      const double* from = Wt_.colptr(pk_);
      std::copy(from, from + len, u.rows.begin());
    }
    if (n > 0) rotateColumns(Wt_.memptr(), K, pk_, n, pcs_.data(), psn_.data());
    --pw_;
    mirrorW(pk_, pk_ + n);
  }
  ++w_serial_;
  undo_count_ = journal ? std::min(undo_count_ + 1, static_cast<int>(kUndoDepth)) : 0;
}

void GramEvidence::flipScores(const GramColumns& data, std::vector<double>& logdet,
                              std::vector<double>& resid) {
  if (!w_on_) throw std::logic_error("GramEvidence::flipScores: conditionals are not kept");
  ensureW(data);
  const int K = data.count(), p = p_;
  coef_version_ = version_;
  if (K == 0 || p == 0) {
    logdet.assign(K, 0.0);
    resid.assign(K, 0.0);
    flip_coef_.assign(K, 0.0);
    return;
  }
  // Every entry is written below.
  logdet.resize(K);
  resid.resize(K);
  flip_coef_.resize(K);
  work_.resize(static_cast<std::size_t>(K) * (1 + reps_));
  std::fill(work_.begin() + K, work_.end(), 0.0);  // the sums over W's rows
  double* norm2 = work_.data();
  // The norms and the projections on the u_r, a block of W's rows at a
  // time, so that each block is read from memory once for all of them.
  const std::size_t block = 512;
  for (std::size_t m0 = 0; m0 < static_cast<std::size_t>(K); m0 += block) {
    const std::size_t len = std::min(block, static_cast<std::size_t>(K) - m0);
    const double* Wb = Wt_.memptr() + m0;
    rowNorms(Wb, K, len, p, norm2 + m0);
    for (int r = 0; r < reps_; ++r)
      addColumns(Wb, K, len, p, U_.colptr(r), norm2 + static_cast<std::size_t>(K) * (1 + r) + m0);
  }

  // Appends: s^2 = x'x + lambda - |W[:, j]|^2, the log-determinant gains
  // log s^2 and u_r'u_r gains (x'y_r - W[:, j]'u_r)^2 / s^2.
  // All their logarithms come from one pass of the vector kernel.
  const std::size_t KK = static_cast<std::size_t>(K);
  xy_ptr_.resize(reps_);
  for (int r = 0; r < reps_; ++r) xy_ptr_[r] = data.products(c_, r);
  den_.resize(KK);
  appendArguments(norm2, KK, reps_, data.squares(), lambda_, xy_ptr_.data(), uu_.data(),
                  yy_.data(), beta_, flip_coef_.data(), den_.data());
  logs_.resize(KK * (1 + reps_));
  logs(norm2, logs_.data(), logs_.size());
  const double scale = 0.5 * n_ + alpha_;
  for (std::size_t j = 0; j < KK; ++j) logdet[j] = logdet_ + logs_[j];
  for (std::size_t j = 0; j < KK; ++j) {
    double sum = 0.0;
    for (int r = 0; r < reps_; ++r) sum += logs_[KK * (1 + r) + j];
    resid[j] = sum * scale;
  }
  std::vector<double>& uu = uu_work_;
  uu.resize(reps_);
  if (p < 2) return;

  // Removals: (H^-1)_kk is the squared norm of row k of X = R^-1, formed a
  // column at a time by back substitution (R X = I), and b = X u_r.
  rinv_.zeros(p, p);
  std::vector<double>& h = hkk_;
  h.resize(p);
  upperInverse(R_.memptr(), R_.n_rows, p, rinv_.memptr(), h.data());
  coef_.assign(static_cast<std::size_t>(p) * reps_, 0.0);
  for (int r = 0; r < reps_; ++r)
    addColumns(rinv_.memptr(), p, p, U_.colptr(r), coef_.data() + static_cast<std::size_t>(p) * r);
  for (int k = 1; k < p; ++k) {
    const int j = data.index(cols_[k - 1]);
    logdet[j] = logdet_ + std::log(h[k]);
    for (int r = 0; r < reps_; ++r) {
      const double b = coef_[static_cast<std::size_t>(p) * r + k];
      uu[r] = uu_[r] - b * b / h[k];
    }
    resid[j] = residFrom(uu);
  }
}

}  // namespace norvo
