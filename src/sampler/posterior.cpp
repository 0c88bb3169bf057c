// Rao-Blackwellised activity probabilities, log odds and signed activities of
// posterior mode (getPosterior), and the tempered target of its moves.
// Its exp kernel runs on vector registers (model/vector_kernels.h).
#include "model/vector_kernels.h"  // first: its setting covers the whole file

#include <cmath>
#include <cstdint>
#include <cstring>

#include "model/BayesNetwork.h"
#include "sampler/snapshot.h"

namespace norvo {

namespace {

// out[i] = exp(x[i]) for i < n, within an ulp of the library's exp, in plain
// arithmetic that runs on vector registers (the library's exp is one call
// per element): x = k ln 2 + r with k the integer nearest x / ln 2, r split
// into hi - lo, exp(r) = 1 + r + r c / (2 - c) with c = r - r^2 P(r^2) the
// fdlibm polynomial, and 2^k from its bits. Returns whether some |x[i]| is
// above 708 or NaN; those are then left to the library.
NORVO_KERNEL bool expKernel(const double* __restrict x, double* __restrict out, std::size_t n) {
  const double ln2_hi = 6.93147180369123816490e-01, ln2_lo = 1.90821492927058770002e-10,
               inv_ln2 = 1.44269504088896338700e+00, shift = 6755399441055744.0;  // 1.5 * 2^52
  const double P1 = 1.66666666666666019037e-01, P2 = -2.77777777770155933842e-03,
               P3 = 6.61375632143793436117e-05, P4 = -1.65339022054652515390e-06,
               P5 = 4.13813679705723846039e-08;
  const std::uint64_t abs_mask = 0x7fffffffffffffffULL, limit = 0x4086200000000000ULL;  // 708.0
  std::uint64_t special = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double v = x[i];
    std::uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    special |= (limit - (u & abs_mask)) >> 63;  // |v| > 708 or NaN
    // k rounded to the nearest integer in the low bits of kb.
    const double kb = v * inv_ln2 + shift;
    std::uint64_t ku;
    std::memcpy(&ku, &kb, sizeof ku);
    const double k = kb - shift;
    const double hi = v - k * ln2_hi, lo = k * ln2_lo;
    const double r = hi - lo;
    const double t = r * r;
    const double c = r - t * (P1 + t * (P2 + t * (P3 + t * (P4 + t * P5))));
    const double y = 1.0 - ((lo - (r * c) / (2.0 - c)) - hi);
    // 2^k: the biased exponent k + 1023 (in 1 .. 2046 here) in its field.
    const std::uint64_t sb = (ku + 1023) << 52;
    double scale;
    std::memcpy(&scale, &sb, sizeof scale);
    out[i] = y * scale;
  }
  return special != 0;
}

// x and out must not overlap.
void exps(const double* x, double* out, std::size_t n) {
  if (!expKernel(x, out, n)) return;
  for (std::size_t i = 0; i < n; ++i)
    if (!(std::fabs(x[i]) <= 708.0)) out[i] = std::exp(x[i]);
}

}  // namespace

// For every condition c and regulator j, the conditional log posterior odds
// of j being active given all other states,
//   L = log target(j active) - log target(j inactive),
// the tempered gene evidence, the own-data term difference and the log prior
// odds, from the engine's scoring of every flip (nothing is committed).
// prob gains 1 / (1 + exp(-L)), score gains L, and activity gains
// 1 / (1 + exp(-L)) times the posterior mean of j's coefficient given j
// active and the rest (EvidenceEngine::flipCoefficients). A prior of 0 or 1
// gives L = -infinity or +infinity whatever the likelihood, so prob gains
// exactly 0 or 1.
//
// A regulator without own data in a condition whose regulators share one
// rate has the gene term alone, read from the engine's arrays in one pass
// with the operations of doSwitch and tempered; the others (own data, rates
// per regulator, a NaN score to report) go through conditionalChange. The
// odds of all regulators are then turned into probabilities in a second
// pass.
void BayesNetwork::accumulateConditionals() {
  const int kinds[3] = {TYPE_TF, TYPE_MIRNA, TYPE_OTHER};
  const std::size_t K = post.n_rows;
  rb_odds_.resize(K);
  rb_exp_.resize(2 * K);
  for (int c = 0; c < C_cnt; ++c) {
    engine->flipScores(*this, c);
    engine->flipCoefficients(*this, c, rb_beta_);
    const bool rates = !learning_rate.empty() && std::isnan(uniform_rate[c]);
    const RateSum active = rates ? activeRates(c) : RateSum();
    const double eta_old = active.mean();
    const double* flip_ld = engine->flipLogdets();
    const double* flip_rt = engine->flipResids();
    const double old_ld = logdet[c], old_rt = resid_term[c];
    const int reps = (*nrep)[1][c];
    double* odds = rb_odds_.data();
    for (int kind : kinds) {
      const int n = kindCount(kind);
      const std::vector<int>& states = kindStates(kind)[c];
      const int base = n > 0 ? result_row(0, kind) : 0;
      const int own = ownDataCount(kind);
      for (int j = 0; j < n; ++j) {
        const int s = states[j];
        const int row = base + j;
        double d;
        if (rates || j < own) {
          // The rate of the set after the flip: without j summed afresh (no
          // cancellation), with j added to the sums.
          const double eta_new = !rates ? 1.0
                                 : (s == 1 ? activeRates(c, row).mean() : rateWith(active, c, row));
          d = conditionalChange(c, j, kind, s, eta_old, eta_new);
        } else {
          d = 0.5 * reps * (old_ld - flip_ld[row]) + (old_rt - flip_rt[row]);
          if (std::isnan(d))
            d = conditionalChange(c, j, kind, s, eta_old, 1.0);  // reported as before
          else if (!learning_rate.empty())
            d = tempered(d, old_ld, old_rt, flip_ld[row], flip_rt[row], c, eta_old, 1.0);
        }
        const double lo = prior_log_odds[row];
        const double lik = s == 1 ? -d : d;  // active minus inactive
        odds[row] = std::isinf(lo) ? lo : lik + lo;
      }
    }
    double* __restrict prob_c = prob.colptr(c);
    double* __restrict score_c = score.colptr(c);
    double* __restrict activity_c = activity.colptr(c);
    const double* __restrict beta = rb_beta_.data();
    double* __restrict minus = rb_exp_.data();
    double* __restrict e = rb_exp_.data() + K;
    for (std::size_t row = 0; row < K; ++row) minus[row] = -odds[row];
    exps(minus, e, K);
    for (std::size_t row = 0; row < K; ++row) {
      const double L = odds[row];
      const double p = 1.0 / (1.0 + e[row]);
      prob_c[row] += p;
      score_c[row] += L;
      activity_c[row] += p > 0.0 ? p * beta[row] : 0.0;
    }
  }
}

// The tempered score change of flipping regulator j of `kind` in condition
// c from state s, nothing committed, read from the batch scores the caller
// has filled for condition c since its last change. doSwitch and the
// learning rates see the scored evidence in logdet[c] and resid_term[c], as
// scoreFlip would leave them.
double BayesNetwork::conditionalChange(int c, int j, int kind, int s, double eta_old,
                                       double eta_new) {
  const double old_logdet = logdet[c], old_resid = resid_term[c];
  engine->flipScore(result_row(j, kind), &logdet[c], &resid_term[c]);
  const double d = tempered(doSwitch(old_logdet, old_resid, 1, s, j, c, kind), old_logdet,
                            old_resid, c, eta_old, eta_new);
  logdet[c] = old_logdet;
  resid_term[c] = old_resid;
  return d;
}

BayesNetwork::RateSum BayesNetwork::activeRates(int c, int skip) const {
  RateSum a;
  for (const Column& col : columns[c]) {
    const int row = result_row(col.first, col.second);
    if (row == skip) continue;
    a.rw += rateWeight(c, row) * rateOf(c, row);
    a.w += rateWeight(c, row);
    ++a.n;
  }
  return a;
}

double BayesNetwork::tempered(double d, double old_logdet, double old_resid_term, int c,
                              double eta_old, double eta_new) const {
  return tempered(d, old_logdet, old_resid_term, logdet[c], resid_term[c], c, eta_old, eta_new);
}

double BayesNetwork::tempered(double d, double old_logdet, double old_resid_term,
                              double new_logdet, double new_resid_term, int c, double eta_old,
                              double eta_new) const {
  if (learning_rate.empty()) return d;
  const double half = 0.5 * (*nrep)[1][c];
  const double eta = uniform_rate[c];
  if (!std::isnan(eta)) {
    if (eta == 1.0) return d;
    // One rate for all: the gene evidence part of d weighed by it.
    double gene = old_resid_term - new_resid_term;
    if (!temper_fit_only) gene += half * (old_logdet - new_logdet);
    return d - (1.0 - eta) * gene;
  }
  // The tempered part of the gene evidence (the fit term, and unless only
  // the fit is tempered the log-determinant term) and its gain over the
  // empty design, weighed by the rate eta(A) of the active set.
  auto part = [&](double ld, double rt) { return temper_fit_only ? -rt : -rt - half * ld; };
  const double before = part(old_logdet, old_resid_term);
  const double after = part(new_logdet, new_resid_term);
  const double empty = part(empty_logdet[c], empty_resid[c]);
  return d - (after - before) + eta_new * (after - empty) - eta_old * (before - empty);
}

}  // namespace norvo
