// The front end's per-column steps (see responses.h).
#include "likelihood/responses.h"

#include <functional>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace norvo {

namespace {

// Digits of the least-significant-digit radix sort of 64-bit keys.
const int kDigitBits = 11;
const std::size_t kBuckets = std::size_t(1) << kDigitBits;
const int kPasses = (64 + kDigitBits - 1) / kDigitBits;

// A key whose unsigned order is the order of the (non-NaN) doubles: the
// sign bit set for positive values, every bit flipped for negative ones.
// -0 and +0 get neighbouring keys, so equal values stay next to each other.
std::uint64_t orderKey(double x) {
  std::uint64_t u;
  std::memcpy(&u, &x, sizeof u);
  return (u >> 63) ? ~u : (u | (std::uint64_t(1) << 63));
}

// R's plogis(x) and qlogis(p) at location 0 and scale 1, lower tail, not
// on the log scale, as R's mathematical library computes them.
double logisticCdf(double x) {
  if (std::isnan(x)) return x;
  if (!std::isfinite(x)) return x > 0 ? 1.0 : 0.0;
  return 1 / (1 + std::exp(-x));
}

double logisticQuantile(double p) {
  if (std::isnan(p)) return p;
  if (p < 0 || p > 1) return std::numeric_limits<double>::quiet_NaN();
  if (p == 0) return -std::numeric_limits<double>::infinity();
  if (p == 1) return std::numeric_limits<double>::infinity();
  return 0 + 1 * std::log(p / (1. - p));
}

}  // namespace

RankScratch::RankScratch(std::size_t n) : sorted(n), spare(n), count(kBuckets * kPasses) {}

int rankNormalColumn(const double* x, std::size_t n, const double* q, double* out,
                     RankScratch& s) {
  if (n == 0) return kNonFinite;
  double lo = x[0], hi = x[0];
  for (std::size_t i = 0; i < n; ++i) {
    const double v = x[i];
    if (!std::isfinite(v)) return kNonFinite;
    if (v < lo) lo = v;
    if (v > hi) hi = v;
  }
  const int spread = hi - lo <= 1e-12 * std::max(std::fabs(lo), std::fabs(hi)) ? kFlat : kSpread;

  // Sort (key, position) pairs by key, one digit at a time; a digit that
  // every key shares needs no pass.
  std::fill(s.count.begin(), s.count.end(), std::uint32_t(0));
  KeyedPosition* from = s.sorted.data();
  KeyedPosition* to = s.spare.data();
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t k = orderKey(x[i]);
    from[i].key = k;
    from[i].index = static_cast<int>(i);
    for (int p = 0; p < kPasses; ++p) ++s.count[p * kBuckets + ((k >> (p * kDigitBits)) & (kBuckets - 1))];
  }
  for (int p = 0; p < kPasses; ++p) {
    std::uint32_t* c = &s.count[p * kBuckets];
    const int shift = p * kDigitBits;
    if (c[(from[0].key >> shift) & (kBuckets - 1)] == n) continue;
    std::uint32_t at = 0;
    for (std::size_t b = 0; b < kBuckets; ++b) {
      const std::uint32_t len = c[b];
      c[b] = at;
      at += len;
    }
    for (std::size_t i = 0; i < n; ++i) to[c[(from[i].key >> shift) & (kBuckets - 1)]++] = from[i];
    std::swap(from, to);
  }

  // Runs of equal neighbours in sorted order share the quantile of their
  // mean rank: positions a .. b (0-based) add up to a + b + 2 in 1-based
  // positions, whose quantile is q[a + b]. Equal values have equal keys,
  // but for -0 and +0 (next to each other).
  const std::uint64_t negative_zero = orderKey(-0.0), positive_zero = orderKey(0.0);
  std::size_t a = 0;
  while (a < n) {
    std::size_t b = a;
    while (b + 1 < n && (from[b + 1].key == from[b].key ||
                         (from[b].key == negative_zero && from[b + 1].key == positive_zero)))
      ++b;
    const double value = q[a + b];
    for (std::size_t t = a; t <= b; ++t) out[from[t].index] = value;
    a = b + 1;
  }
  return spread;
}

void regulatorZColumn(const SparseColumns& X, const double* y, double mean, const double* v,
                      const int* zero, double* centred, double* out, const ForEachIndex& each) {
  const std::size_t n = static_cast<std::size_t>(X.n_row);
  long double acc = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = y[i] - mean;
    centred[i] = d;
    const double d2 = d * d;
    acc += d2;
  }
  const double ss = static_cast<double>(acc) / static_cast<double>(X.n_row - 1);
  // Column j's product summed over its rows in order, as columnCrossprod().
  auto one = [&](int j) {
    double s = 0.0;
    for (int k = X.p[j]; k < X.p[j + 1]; ++k) s += X.x[k] * centred[X.i[k]];
    const double z = s / std::sqrt(v[j] * ss);
    out[j] = (zero[j] || !std::isfinite(z)) ? 0.0 : z;
  };
  if (each) {
    each(X.n_col, one);
  } else {
    for (int j = 0; j < X.n_col; ++j) one(j);
  }
}

double activityRateFixedPoint(const double* log_bf, std::size_t n, double p0, double weight,
                              double tol, int max_iter) {
  double rate = p0;
  const double denominator = static_cast<double>(n) + weight;
  for (int it = 0; it < max_iter; ++it) {
    const double logit = logisticQuantile(rate);
    long double acc = 0.0;
    for (std::size_t j = 0; j < n; ++j) acc += logisticCdf(logit + log_bf[j]);
    double sum;
    if (acc > std::numeric_limits<double>::max()) sum = std::numeric_limits<double>::infinity();
    else if (acc < -std::numeric_limits<double>::max()) sum = -std::numeric_limits<double>::infinity();
    else sum = static_cast<double>(acc);
    const double next = (sum + weight * p0) / denominator;
    if (std::fabs(next - rate) < tol) return next;
    rate = next;
  }
  return rate;
}

namespace {

// The log density of log g of the rate's posterior, up to a constant.
double rateLogDensity(double g, const double* bf1, std::size_t n, double a, double b) {
  double acc = 0.0;
  for (std::size_t j = 0; j < n; ++j) acc += std::log1p(g * bf1[j]);
  return acc + a * std::log(g) + (b - 1.0) * std::log1p(-g);
}

}  // namespace

void ratePosteriorColumn(const double* log_bf, std::size_t n, double p0, double weight,
                         int n_grid, double* bf1, double* coarse, double* g, double* w,
                         const ForEachIndex& each) {
  auto over = [&each](int count, const std::function<void(int)>& body) {
    if (each) {
      each(count, body);
    } else {
      for (int i = 0; i < count; ++i) body(i);
    }
  };
  for (std::size_t j = 0; j < n; ++j) {
    const double l = log_bf[j];
    bf1[j] = std::isnan(l) ? 0.0 : std::expm1(std::min(l, 700.0));
  }
  const double a = weight * p0;
  const double b = weight * (1.0 - p0);
  const double lo = std::log(weight * p0 / (static_cast<double>(n) + weight));
  const double hi = std::log(0.999);
  const double step = (hi - lo) / (kCoarseRates - 1);
  over(kCoarseRates, [&](int i) { coarse[i] = rateLogDensity(std::exp(lo + step * i), bf1, n, a, b); });
  double top = -std::numeric_limits<double>::infinity();
  for (int i = 0; i < kCoarseRates; ++i)
    if (coarse[i] > top) top = coarse[i];
  int first = 0, last = kCoarseRates - 1;
  while (first < last && !(coarse[first] > top - 40.0)) ++first;
  while (last > first && !(coarse[last] > top - 40.0)) --last;
  const double from = std::max(lo, lo + step * (first - 1));
  const double to = std::min(hi, lo + step * (last + 1));
  const double fine = (to - from) / (n_grid - 1);
  over(n_grid, [&](int i) {
    g[i] = std::exp(from + fine * i);
    w[i] = rateLogDensity(g[i], bf1, n, a, b);
  });
  double best = -std::numeric_limits<double>::infinity();
  for (int i = 0; i < n_grid; ++i)
    if (w[i] > best) best = w[i];
  double total = 0.0;
  for (int i = 0; i < n_grid; ++i) {
    w[i] = std::exp(w[i] - best);
    if (i == 0 || i == n_grid - 1) w[i] /= 2.0;
    total += w[i];
  }
  for (int i = 0; i < n_grid; ++i) w[i] /= total;
}

void mixProbabilitiesColumn(const double* prob, std::size_t n, double rate, const double* g,
                            const double* w, int n_grid, double* shift, double* out,
                            const ForEachIndex& each) {
  const double base = logisticQuantile(rate);
  for (int i = 0; i < n_grid; ++i) shift[i] = logisticQuantile(g[i]) - base;
  auto one = [&](int j) {
    const double p = prob[j];
    if (!(p > 0.0)) {
      out[j] = p;
      return;
    }
    if (p >= 1.0) {
      out[j] = 1.0;
      return;
    }
    const double lp = logisticQuantile(std::max(p, 1e-300));
    double acc = 0.0;
    for (int i = 0; i < n_grid; ++i) acc += w[i] * logisticCdf(lp + shift[i]);
    out[j] = acc;
  };
  if (each) {
    each(static_cast<int>(n), one);
  } else {
    for (std::size_t j = 0; j < n; ++j) one(static_cast<int>(j));
  }
}

}  // namespace norvo
