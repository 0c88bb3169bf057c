// The ESS and split R-hat of activity indicators from the chains' sparse
// recorded states. Each split chain of an indicator is a bit set, so every
// sum the estimates need is a count of set bits: with x the 0/1 draws of a
// split chain of length h holding k ones, the centred lag-l autocovariance
// times h^3 is
//   h^2 sum_t x_t x_{t+l} - h k (sum_{t<h-l} x_t + sum_{t>=l} x_t) + (h-l) k^2,
// an integer computed exactly. The autocovariances are taken lag by lag
// only as far as Geyer's initial positive sequence runs.
#include "sampler/diagnostics.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace norvo {

namespace {

typedef std::uint64_t Word;
const std::size_t kBits = 64;

int popcount(Word x) { return __builtin_popcountll(x); }

std::size_t wordsFor(std::size_t bits) { return (bits + kBits - 1) / kBits; }

bool bit(const Word* x, std::size_t t) { return (x[t / kBits] >> (t % kBits)) & 1u; }

// Word w of x shifted down by `shift` bits (x has `words` words; bits past
// its end read as 0).
Word shiftedWord(const Word* x, std::size_t words, std::size_t w, std::size_t shift) {
  const std::size_t q = shift / kBits, r = shift % kBits;
  const Word lo = q + w < words ? x[q + w] : 0;
  if (!r) return lo;
  const Word hi = q + w + 1 < words ? x[q + w + 1] : 0;
  return (lo >> r) | (hi << (kBits - r));
}

// Bits from .. from + len - 1 of x (of `words` words) into dst (of
// wordsFor(len) words), the rest of dst's last word cleared.
void copyBits(const Word* x, std::size_t words, std::size_t from, std::size_t len, Word* dst) {
  const std::size_t out = wordsFor(len);
  for (std::size_t w = 0; w < out; ++w) dst[w] = shiftedWord(x, words, w, from);
  if (len % kBits) dst[out - 1] &= (Word(1) << (len % kBits)) - 1;
}

// The lag-by-lag autocovariances of the split chains of one indicator,
// summed over the chains: chain c's bits at bits + c * words, `ones` set.
// Each chain's sum is an integer, computed exactly for h up to 2^20 (its
// terms stay below 2^62) and summed over the chains in long double; longer
// chains go through long double throughout.
class LagSums {
 public:
  LagSums(const std::vector<Word>& bits, const std::vector<int>& ones, std::size_t h,
          std::size_t words)
      : bits_(bits), ones_(ones), h_(h), words_(words), head_(ones.begin(), ones.end()),
        tail_(ones.begin(), ones.end()) {}

  // The sum over the chains of h^3 times the lag-l autocovariance (biased,
  // divided by h), for l = 0, 1, 2, ... in turn, one per call.
  long double next() {
    const std::size_t l = lag_++;
    const long double h = static_cast<long double>(h_);
    long double total = 0;
    for (std::size_t c = 0; c < ones_.size(); ++c) {
      const Word* x = bits_.data() + c * words_;
      if (l > 0) {
        // head: ones at t < h - l; tail: ones at t >= l.
        head_[c] -= bit(x, h_ - l);
        tail_[c] -= bit(x, l - 1);
      }
      const std::int64_t k = ones_[c];
      if (k == 0 || k == static_cast<std::int64_t>(h_)) continue;
      std::int64_t both = 0;
      for (std::size_t w = 0; w < words_; ++w) both += popcount(x[w] & shiftedWord(x, words_, w, l));
      const std::int64_t ends = head_[c] + tail_[c];
      // A chain's sum is at most h^3 / 4 in size: exact in a long double.
      if (h_ <= (std::size_t(1) << 20)) {
        const std::int64_t hh = static_cast<std::int64_t>(h_);
        total += hh * hh * both - hh * k * ends + (hh - static_cast<std::int64_t>(l)) * k * k;
      } else {
        total += h * h * both - h * k * ends + (h - static_cast<long double>(l)) * k * k;
      }
    }
    return total;
  }

 private:
  const std::vector<Word>& bits_;
  const std::vector<int>& ones_;
  std::size_t h_, words_, lag_ = 0;
  std::vector<std::int64_t> head_, tail_;
};

// Autocorrelation time of one indicator by Geyer's initial monotone
// sequence, `r(l)` giving the autocorrelation at lag l for l = 1, 2, ... in
// turn (n: draws per split chain).
template <class R>
double geyerTau(R r, std::size_t n) {
  std::vector<double> rho(n, 0.0);
  const long stop = static_cast<long>(n) - 5;
  long t = 0;
  double even = 1, odd = r(1);
  rho[0] = even;
  rho[1] = odd;
  while (t < stop && !std::isnan(even + odd) && even + odd > 0) {
    t += 2;
    even = r(t);
    odd = r(t + 1);
    if (even + odd >= 0) {
      rho[t] = even;
      rho[t + 1] = odd;
    }
  }
  const long last = t;
  if (even > 0) rho[last] = even;
  for (t = 2; t <= last - 2; t += 2) {
    if (rho[t] + rho[t + 1] > rho[t - 2] + rho[t - 1]) {
      rho[t] = (rho[t - 2] + rho[t - 1]) / 2;
      rho[t + 1] = rho[t];
    }
  }
  // The sum over lags 0 .. last - 1 (lag 0 alone when last is 0).
  double sum = 0;
  for (long l = 0; l < std::max(last, 1L); ++l) sum += rho[l];
  return -1 + 2 * sum + rho[last];
}

// The ESS and R-hat of one indicator from its M split chains of h draws
// (bits, `ones` set in each), into out.ess[j], out.rhat[j].
void measure(const std::vector<Word>& bits, const std::vector<int>& ones, std::size_t h,
             std::size_t words, std::size_t j, IndicatorDiagnostics& out) {
  const std::size_t m = ones.size();
  std::int64_t total = 0, within = 0;
  for (int k : ones) {
    total += k;
    within += static_cast<std::int64_t>(k) * (static_cast<std::int64_t>(h) - k);
  }
  if (total == 0 || total == static_cast<std::int64_t>(h * m)) return;
  // M times a chain's count less the total: M h times its mean's distance
  // from the mean of the means.
  long double spread = 0;
  for (int k : ones) {
    const long double d = static_cast<long double>(m) * k - total;
    spread += d * d;
  }
  const double n = static_cast<double>(h), chains = static_cast<double>(m);
  // var_between / mean(chain_var) = spread (h - 1) / (M (M - 1) within).
  const double ratio = static_cast<double>(spread * (h - 1)) /
                       (chains * (chains - 1) * static_cast<double>(within));
  out.rhat[j] = std::sqrt((ratio + n - 1) / n);
  if (h < 3) return;
  LagSums sums(bits, ones, h, words);
  const long double scale = chains * n * n * n;
  const double acov0 = static_cast<double>(sums.next() / scale);
  const double mean_var = acov0 * n / (n - 1);
  const double var_means =
      static_cast<double>(spread / (static_cast<long double>(chains * n) * (chains * n) * (chains - 1)));
  const double var_plus = mean_var * (n - 1) / n + var_means;
  double tau = geyerTau(
      [&](long) {
        const double acov = static_cast<double>(sums.next() / scale);
        return 1 - (mean_var - acov) / var_plus;
      },
      h);
  const double bound = 1 / std::log10(chains * n);
  if (tau < bound) {
    ++out.capped;
    tau = bound;
  }
  out.ess[j] = chains * n / tau;
}

void checkStates(const RecordedStates& st, std::size_t n) {
  if (st.n_ptr < n + 1) throw std::invalid_argument("a chain records fewer samples than asked for");
  if (st.ptr[0] < 0) throw std::invalid_argument("the offsets of a chain's samples must start at 0 or above");
  for (std::size_t s = 0; s < n; ++s) {
    if (st.ptr[s + 1] < st.ptr[s]) {
      throw std::invalid_argument("the offsets of a chain's samples must not decrease");
    }
  }
  if (static_cast<std::size_t>(st.ptr[n]) > st.n_active) {
    throw std::invalid_argument("the offsets of a chain's samples run past its active entries");
  }
}

// The split chains of a draws x chains matrix (column-major, n draws per
// chain): each chain's first n / 2 draws, then its last n / 2, the middle
// draw of an odd n dropped; the first halves of all chains come first.
std::vector<double> splitChains(const double* x, std::size_t n, std::size_t chains) {
  const std::size_t h = n / 2;
  std::vector<double> out(2 * chains * h);
  for (std::size_t c = 0; c < chains; ++c) {
    std::copy(x + c * n, x + c * n + h, out.begin() + c * h);
    std::copy(x + c * n + (n - h), x + (c + 1) * n, out.begin() + (chains + c) * h);
  }
  return out;
}

// Draws that cannot be summarised: missing or infinite values, or all
// equal (to within the machine epsilon).
bool degenerate(const std::vector<double>& x) {
  double lo = x[0], hi = x[0];
  for (double v : x) {
    if (!std::isfinite(v)) return true;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  return std::fabs(hi - lo) < std::numeric_limits<double>::epsilon();
}

// The normal quantile of every draw's rank among all draws (average ranks
// for ties, offset 3/8), as R's rank() and qnorm() give them.
std::vector<double> rankNormal(const std::vector<double>& x, double (*quantile)(double)) {
  const std::size_t len = x.size();
  std::vector<std::size_t> order(len);
  for (std::size_t i = 0; i < len; ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return x[a] < x[b]; });
  std::vector<double> z(len);
  const double denom = static_cast<double>(len) - 2 * 3.0 / 8 + 1;
  for (std::size_t i = 0; i < len;) {
    std::size_t j = i;
    while (j + 1 < len && x[order[j + 1]] == x[order[i]]) ++j;
    const double rank = static_cast<double>(i + j + 2) / 2;
    const double q = quantile((rank - 3.0 / 8) / denom);
    for (std::size_t k = i; k <= j; ++k) z[order[k]] = q;
    i = j + 1;
  }
  return z;
}

// The mean of x[0 .. n-1] as R's mean() takes it: a long double sum,
// refined by the mean deviation from it.
long double meanOf(const double* x, std::size_t n) {
  long double s = 0;
  for (std::size_t i = 0; i < n; ++i) s += x[i];
  s /= n;
  long double t = 0;
  for (std::size_t i = 0; i < n; ++i) t += x[i] - s;
  return s + t / n;
}

// The sample variance of x[0 .. n-1] (stats::var()).
double varianceOf(const double* x, std::size_t n) {
  const long double mean = meanOf(x, n);
  long double ss = 0;
  for (std::size_t i = 0; i < n; ++i) ss += (x[i] - mean) * (x[i] - mean);
  return static_cast<double>(ss / (n - 1));
}

// The median of x (stats::median()): the middle draw, or R's mean of the
// two middle ones.
double medianOf(std::vector<double> x) {
  const std::size_t len = x.size(), half = (len + 1) / 2;
  std::nth_element(x.begin(), x.begin() + (half - 1), x.end());
  const double a = x[half - 1];
  if (len % 2) return a;
  const double b = *std::min_element(x.begin() + half, x.end());
  const double both[2] = {a, b};
  return static_cast<double>(meanOf(both, 2));
}

// The R-hat of m split chains of h draws each (column-major), NaN where
// they are degenerate.
double rhatOf(const std::vector<double>& s, std::size_t h, std::size_t m) {
  if (degenerate(s)) return std::numeric_limits<double>::quiet_NaN();
  std::vector<double> means(m);
  long double within = 0;
  for (std::size_t c = 0; c < m; ++c) {
    const double* x = s.data() + c * h;
    means[c] = static_cast<double>(meanOf(x, h));
    long double ss = 0;
    for (std::size_t t = 0; t < h; ++t) ss += (x[t] - means[c]) * (x[t] - means[c]);
    within += static_cast<double>(ss) / (h - 1);
  }
  const double n = static_cast<double>(h);
  const double var_between = n * varianceOf(means.data(), m);
  const double var_within = static_cast<double>(within / m);
  return std::sqrt((var_between / var_within + n - 1) / n);
}

}  // namespace

TraceDiagnostics traceDiagnostics(const double* x, std::size_t n, std::size_t chains,
                                  double (*quantile)(double)) {
  const double na = std::numeric_limits<double>::quiet_NaN();
  TraceDiagnostics out;
  out.rhat = out.ess_bulk = na;
  if (n < 2 || chains == 0) throw std::invalid_argument("fewer than 2 draws per chain");
  const std::size_t h = n / 2, m = 2 * chains;
  const std::vector<double> all(x, x + n * chains);
  const std::vector<double> bulk = rankNormal(splitChains(x, n, chains), quantile);
  // The R-hat: the larger of those of the rank-normalised draws and of
  // their distances from the median.
  std::vector<double> folded(all.size());
  const double median = medianOf(all);
  for (std::size_t i = 0; i < all.size(); ++i) folded[i] = std::fabs(all[i] - median);
  const double rhat_bulk = rhatOf(bulk, h, m);
  const double rhat_tail = rhatOf(rankNormal(splitChains(folded.data(), n, chains), quantile), h, m);
  if (!std::isnan(rhat_bulk) && !std::isnan(rhat_tail)) out.rhat = std::max(rhat_bulk, rhat_tail);
  if (degenerate(all) || h < 3 || degenerate(bulk)) return out;
  // The bulk ESS: Geyer's initial monotone sequence over the split chains'
  // mean autocorrelation, the autocovariances summed lag by lag.
  std::vector<double> centred(bulk.size()), means(m);
  for (std::size_t c = 0; c < m; ++c) {
    means[c] = static_cast<double>(meanOf(bulk.data() + c * h, h));
    for (std::size_t t = 0; t < h; ++t) centred[c * h + t] = bulk[c * h + t] - means[c];
  }
  const double dn = static_cast<double>(h), dm = static_cast<double>(m);
  auto acov = [&](std::size_t l) {
    long double sum = 0;
    for (std::size_t c = 0; c < m; ++c) {
      const double* y = centred.data() + c * h;
      long double s = 0;
      for (std::size_t t = 0; t + l < h; ++t) s += y[t] * y[t + l];
      sum += s / dn;
    }
    return static_cast<double>(sum / dm);
  };
  const double mean_var = acov(0) * dn / (dn - 1);
  const double var_plus = mean_var * (dn - 1) / dn + varianceOf(means.data(), m);
  double tau = geyerTau(
      [&](long l) { return 1 - (mean_var - acov(static_cast<std::size_t>(l))) / var_plus; }, h);
  const double bound = 1 / std::log10(dm * dn);
  if (tau < bound) {
    out.capped = true;
    tau = bound;
  }
  out.ess_bulk = dm * dn / tau;
  return out;
}

IndicatorDiagnostics indicatorDiagnostics(const std::vector<RecordedStates>& chains,
                                          const std::vector<int>& rows, std::size_t n) {
  const double na = std::numeric_limits<double>::quiet_NaN();
  const std::size_t q = rows.size(), m = chains.size();
  IndicatorDiagnostics out;
  out.ess.assign(q, na);
  out.rhat.assign(q, na);
  if (m == 0) throw std::invalid_argument("no chains");
  if (n < 4) throw std::invalid_argument("fewer than 4 samples per chain");
  for (const RecordedStates& st : chains) checkStates(st, n);
  if (!q) return out;
  // The slot of every measured row: a table by row, or a search among the
  // sorted rows when they reach far.
  std::vector<std::pair<int, int>> sorted(q);
  for (std::size_t j = 0; j < q; ++j) {
    if (rows[j] < 1) throw std::invalid_argument("the measured rows must be positive");
    sorted[j] = std::make_pair(rows[j], static_cast<int>(j));
  }
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t j = 1; j < q; ++j) {
    if (sorted[j].first == sorted[j - 1].first) throw std::invalid_argument("the measured rows must be distinct");
  }
  const int max_row = sorted.back().first;
  const bool by_table = max_row <= (1 << 22);
  std::vector<int> table(by_table ? max_row + 1 : 0, -1);
  for (const auto& p : sorted) {
    if (by_table) table[p.first] = p.second;
  }
  auto slotOf = [&](int row) -> int {
    if (row < 1 || row > max_row) return -1;
    if (by_table) return table[row];
    auto it = std::lower_bound(sorted.begin(), sorted.end(), std::make_pair(row, -1));
    return it != sorted.end() && it->first == row ? it->second : -1;
  };
  // The samples at which each slot is active in each chain, grouped by
  // (slot, chain): a counting sort of the active entries.
  std::vector<std::size_t> start(q * m + 1, 0);
  for (std::size_t c = 0; c < m; ++c) {
    const RecordedStates& st = chains[c];
    for (int e = st.ptr[0]; e < st.ptr[n]; ++e) {
      const int j = slotOf(st.active[e]);
      if (j >= 0) ++start[j * m + c + 1];
    }
  }
  for (std::size_t i = 0; i < q * m; ++i) start[i + 1] += start[i];
  std::vector<std::size_t> fill(start.begin(), start.end() - 1);
  std::vector<int> sample(start.back());
  for (std::size_t c = 0; c < m; ++c) {
    const RecordedStates& st = chains[c];
    for (std::size_t s = 0; s < n; ++s) {
      for (int e = st.ptr[s]; e < st.ptr[s + 1]; ++e) {
        const int j = slotOf(st.active[e]);
        if (j >= 0) sample[fill[j * m + c]++] = static_cast<int>(s);
      }
    }
  }
  // Per slot: the chains' draws as bit sets, then their split chains (the
  // first halves of the chains, then the second halves).
  const std::size_t h = n / 2, words = wordsFor(n), split_words = wordsFor(h);
  std::vector<Word> draws(words);
  std::vector<Word> split(2 * m * split_words);
  std::vector<int> ones(2 * m);
  for (std::size_t j = 0; j < q; ++j) {
    bool moving = false;
    for (std::size_t c = 0; c < m; ++c) {
      std::fill(draws.begin(), draws.end(), Word(0));
      for (std::size_t i = start[j * m + c]; i < start[j * m + c + 1]; ++i) {
        draws[sample[i] / kBits] |= Word(1) << (sample[i] % kBits);
      }
      int k = 0;
      for (Word w : draws) k += popcount(w);
      if (k > 0 && static_cast<std::size_t>(k) < n) moving = true;
      Word* first = split.data() + c * split_words;
      Word* second = split.data() + (m + c) * split_words;
      copyBits(draws.data(), words, 0, h, first);
      copyBits(draws.data(), words, n - h, h, second);
      ones[c] = ones[m + c] = 0;
      for (std::size_t w = 0; w < split_words; ++w) {
        ones[c] += popcount(first[w]);
        ones[m + c] += popcount(second[w]);
      }
    }
    if (moving) measure(split, ones, h, split_words, j, out);
  }
  return out;
}

}  // namespace norvo
