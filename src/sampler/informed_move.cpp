// Informed move of the posterior sampler: a locally balanced proposal over
// single flips (Zanella 2020, balancing function sqrt).
//
// At the current states x every flip k (a regulator in a condition) has the
// posterior ratio pi(x^k) / pi(x) = exp(d_k), from the same scored flips as
// the conditionals behind prob. The move proposes flip k with probability
// exp(d_k / 2) / Z(x), Z(x) = sum_k exp(d_k / 2), and accepts y = x^k with
// probability min(1, Z(x) / Z(y)): the reverse flip has weight exp(-d_k / 2)
// at y, so pi(x) q(x, y) = pi(y) q(y, x) Z(x) / Z(y) and the ratio reduces
// to that. Flips forbidden by a prior of 0 or 1 (d_k = -infinity) have
// weight 0. Each move scores every flip twice (at x and at y), so it pays
// where single random flips are mostly rejected.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "BayesNetwork.h"
#include "snapshot.h"

namespace norvo {

namespace {

const int move_kinds[3] = {TYPE_TF, TYPE_MIRNA, TYPE_OTHER};

// log sum exp(v / 2) over the finite and -infinite entries.
double logHalfSum(const std::vector<double>& v) {
  double top = -std::numeric_limits<double>::infinity();
  for (double x : v) top = std::max(top, 0.5 * x);
  if (!std::isfinite(top)) return top;
  double sum = 0.0;
  for (double x : v) sum += std::exp(0.5 * x - top);
  return top + std::log(sum);
}

}  // namespace

// d_k for every condition, kind and regulator in that order: the tempered
// evidence change plus the prior ratio of the flip (the prior alone when it
// is infinite). Nothing is committed.
void BayesNetwork::flipLogRatios(std::vector<double>& d) {
  d.clear();
  for (int c = 0; c < C_cnt; ++c) {
    if (!dense_engine) gram[c].flipScores(gram_data, flip_logdet, flip_resid);
    for (int kind : move_kinds) {
      const int n = kindCount(kind);
      const IntGrid& states = kindStates(kind);
      for (int j = 0; j < n; ++j) {
        const int s = states[c][j];
        const double dpost = conditionalChange(c, j, kind, s);
        const double dprior = flipPrior(s, kind, j);
        d.push_back(std::isinf(dprior) ? dprior : dprior + dpost);
      }
    }
  }
}

// One informed move; returns the change of the (untempered) marginal
// log-likelihood when accepted, 0 otherwise.
double BayesNetwork::informed_move() {
  std::vector<double> d;
  flipLogRatios(d);
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<std::size_t> forced;  // flips out of a state a prior forbids
  for (std::size_t i = 0; i < d.size(); ++i) {
    if (std::isnan(d[i])) return 0.0;  // a NaN score: no move
    if (d[i] == inf) forced.push_back(i);
  }
  const double log_zx = forced.empty() ? logHalfSum(d) : inf;
  if (forced.empty() && !std::isfinite(log_zx)) return 0.0;  // every flip forbidden

  std::size_t k = d.size() - 1;
  const double u = unif_rand();
  if (!forced.empty()) {
    // A state of posterior probability 0 (a start against a prior of 0 or
    // 1): one of the flips that leave it, uniformly, always accepted. No
    // move enters such a state (Z = infinity there), so this does not
    // change the chain's target.
    k = forced[std::min(forced.size() - 1, static_cast<std::size_t>(u * forced.size()))];
  } else {
    // Flip k with probability exp(d_k / 2 - log Z(x)), from one uniform draw.
    double acc = 0.0;
    for (std::size_t i = 0; i < d.size(); ++i) {
      acc += std::exp(0.5 * d[i] - log_zx);
      if (u < acc) {
        k = i;
        break;
      }
    }
    while (!std::isfinite(d[k]) && k > 0) --k;  // rounding at the end: a flip of weight > 0
  }

  // Locate condition, kind and regulator of flip k.
  int c = 0, kind = TYPE_TF, r = static_cast<int>(k);
  const int per_cond = S_cnt + T_cnt + Q_cnt;
  c = r / per_cond;
  r -= c * per_cond;
  for (int kd : move_kinds) {
    if (r < kindCount(kd)) {
      kind = kd;
      break;
    }
    r -= kindCount(kd);
  }

  IntGrid& states = kindStates(kind);
  const int s = states[c][r];
  EvidenceSnapshot saved(*this, c, true);
  scoreFlip(c, r, kind);
  const double dlik = doSwitch(saved.logdet, saved.resid_term, 1, s, r, c, kind);
  commitFlip(c);
  states[c][r] = 1 - s;
  active_cnt[c][kind] += (1 - s == 1) ? 1 : -1;
  if (no_swaps == 0)
    update_swaps(kindCandidates(kind), kindSwaps(kind), kindSwappable(kind), states, r, s, c);

  if (!forced.empty()) return dlik;

  std::vector<double> d_after;
  flipLogRatios(d_after);
  bool forbidden = false;
  for (double x : d_after)
    if (std::isnan(x) || x == inf) forbidden = true;
  const double log_zy = forbidden ? inf : logHalfSum(d_after);

  const double log_u = logUniform();
  if (log_zx - log_zy >= log_u) return dlik;  // NaN compares false: rejected

  saved.restore(*this, c);
  states[c][r] = s;
  active_cnt[c][kind] += (s == 1) ? 1 : -1;
  if (no_swaps == 0)
    update_swaps(kindCandidates(kind), kindSwaps(kind), kindSwappable(kind), states, r, 1 - s, c);
  return 0.0;
}

}  // namespace norvo
