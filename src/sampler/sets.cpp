// Greedy growth of credible sets from recorded activity states.
#include "sampler/sets.h"

#include <cfloat>
#include <cmath>
#include <cstddef>

namespace norvo {

namespace {

// The samples active for every candidate and the candidates active in
// every sample, and the tally of a growing set: for every candidate, the
// samples where it and some member are both active.
class SetGrowth {
 public:
  SetGrowth(const int* z, int n, int m) : n_(n), m_(m), rows_of_(m), cols_of_(n) {
    for (int j = 0; j < m; ++j)
      for (int i = 0; i < n; ++i)
        if (z[static_cast<std::size_t>(j) * n + i] != 0) {
          rows_of_[j].push_back(i);
          cols_of_[i].push_back(j);
        }
    on_.assign(n, 0);
    tally_.assign(m, 0);
  }

  void start() {
    on_.assign(n_, 0);
    tally_.assign(m_, 0);
    n_on_ = 0;
  }

  // Adds candidate j to the set: the samples it gains count for every
  // candidate active in them.
  void add(int j) {
    for (int i : rows_of_[j]) {
      if (on_[i]) continue;
      on_[i] = 1;
      ++n_on_;
      for (int k : cols_of_[i]) ++tally_[k];
    }
  }

  // mean() of the logical vector of samples with a member active.
  double share() const {
    const long double s = static_cast<long double>(n_on_);
    return static_cast<double>(s / n_);
  }

  // The fraction of samples where candidate j and some member are active.
  double both(int j) const {
    if (n_ <= 2048) return static_cast<double>(tally_[j]) / static_cast<double>(n_);
    const long double s = static_cast<long double>(tally_[j]);
    return static_cast<double>(s / n_);
  }

 private:
  int n_, m_;
  std::vector<std::vector<int>> rows_of_, cols_of_;
  std::vector<char> on_;
  std::vector<long long> tally_;
  long long n_on_ = 0;
};

}  // namespace

std::vector<CredibleSet> growCredibleSets(const int* z, int n, int m, const double* freq,
                                          double level, double max_lift) {
  std::vector<CredibleSet> found;
  if (n <= 0 || m <= 0) return found;
  SetGrowth g(z, n, m);
  std::vector<char> free(m, 1), member(m, 0);
  for (int s = 0; s < m; ++s) {
    if (!free[s]) continue;
    long double total = 0.0;
    for (int j = 0; j < m; ++j)
      if (free[j]) total += freq[j];
    const double sum = total > DBL_MAX ? HUGE_VAL : static_cast<double>(total);
    if (sum * (1 + 1e-12) < level) break;
    std::vector<int> members(1, s);
    member[s] = 1;
    g.start();
    g.add(s);
    for (;;) {
      const double p_set = g.share();
      if (p_set >= level) break;
      int best = -1;
      double best_gain = 0.0;
      bool open = false;
      for (int j = 0; j < m; ++j) {
        if (!free[j] || member[j]) continue;
        open = true;
        const double both = g.both(j);
        const double lift = both / (freq[j] * p_set);
        const double gain = freq[j] - both;
        if (!(std::isfinite(lift) && lift <= max_lift && gain > 0)) continue;
        if (best < 0 || gain > best_gain) {
          best = j;
          best_gain = gain;
        }
      }
      if (!open || best < 0) break;
      members.push_back(best);
      member[best] = 1;
      g.add(best);
    }
    const double p = g.share();
    for (int j : members) member[j] = 0;
    if (members.size() >= 2 && p >= level) {
      for (int j : members) free[j] = 0;
      CredibleSet set;
      set.members = members;
      set.prob = p;
      found.push_back(set);
    }
    free[s] = 0;
  }
  return found;
}

}  // namespace norvo
