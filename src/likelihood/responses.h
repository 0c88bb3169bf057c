// The per-column steps of the front end on genes x columns matrices, one
// column at a time so that a column's result never depends on how the
// columns are shared among threads: the rank-based inverse-normal
// transform of a response, the one-regulator z of every regulator, and the
// fixed point of a contrast's activity rate. Each repeats the R code it
// stands for operation by operation (same order of sums, same precision),
// so that it gives the same numbers. The per-column functions allocate
// nothing: the callers hand in their scratch.
#ifndef NORVO_LIKELIHOOD_RESPONSES_H
#define NORVO_LIKELIHOOD_RESPONSES_H

#include <cstddef>
#include <functional>
#include <cstdint>
#include <vector>

#include "likelihood/products.h"

namespace norvo {

// What rankNormalColumn() found in a column.
enum ColumnSpread : int {
  kSpread = 0,     // finite values that differ beyond rounding
  kFlat = 1,       // finite values within 1e-12 of their largest magnitude
  kNonFinite = 2   // a value that is NA, NaN or infinite: nothing written
};

// A value's sort key and its position in the column.
struct KeyedPosition {
  std::uint64_t key;
  int index;
};

// The sort buffers of one thread, for columns of up to `n` values
// (n < 2^31).
struct RankScratch {
  explicit RankScratch(std::size_t n);
  std::vector<KeyedPosition> sorted, spare;
  std::vector<std::uint32_t> count;
};

// The normal quantiles of the ranks of x[0 .. n - 1] written to out, ties
// sharing the quantile of their mean rank: q[s - 2] is the quantile for a
// run of tied values whose first and last (1-based) positions in sorted
// order add up to s (s = 2k for a value of rank k without ties), for
// s = 2 .. 2n. Returns the column's ColumnSpread; out is written unless a
// value is not finite.
int rankNormalColumn(const double* x, std::size_t n, const double* q, double* out,
                     RankScratch& scratch);

// The one-regulator z of every column of X with response y (n_row values):
// y centred by `mean`, its sum of squares accumulated in long double (as
// R's colSums()) over n_row - 1, each product summed over the column's
// rows in order on the centred values, over sqrt(v[j] * ss). 0 where
// zero[j] is set or the ratio is not finite. `centred` holds n_row values
// of scratch; out gets one value per column of X. `each`, when given,
// shares the columns of X out (every z formed whole in one call of body).
void regulatorZColumn(const SparseColumns& X, const double* y, double mean, const double* v,
                      const int* zero, double* centred, double* out,
                      const ForEachIndex& each = ForEachIndex());

// The fixed point of the activity rate for the n log Bayes factors
// `log_bf`, prior mean p0 and prior weight `weight`: from p0, rate <-
// (sum_j plogis(qlogis(rate) + log_bf[j]) + weight p0) / (n + weight),
// the sum in long double (as R's sum()), until two rates differ by less
// than `tol` or after `max_iter` updates.
double activityRateFixedPoint(const double* log_bf, std::size_t n, double p0, double weight,
                              double tol, int max_iter);

// The number of rates of the coarse grid ratePosteriorColumn() first
// evaluates.
constexpr int kCoarseRates = 128;

// The posterior of a contrast's activity rate g, on n_grid (>= 2) rates
// log-spaced over where it lies: the beta prior of mean p0 worth `weight`
// regulators times prod_j (1 - g + g BF_j) for the n one-regulator log
// Bayes factors `log_bf` (capped at 700), between the learned rate's
// floor, weight p0 / (n + weight), and 0.999. A coarse grid of
// kCoarseRates rates over that range finds the rates within e^-40 of the
// largest density; the fine grid covers them and one coarse step beyond.
// The weights are trapezoid weights of the density of log g, summing to 1.
// `bf1` holds n values of scratch, `coarse` kCoarseRates; g and w get
// n_grid values. `each`, when given, runs body(i) for i in [0, count) in
// any order (on threads, say): every density is formed whole by one call,
// so the result is the same.
void ratePosteriorColumn(const double* log_bf, std::size_t n, double p0, double weight,
                         int n_grid, double* bf1, double* coarse, double* g, double* w,
                         const ForEachIndex& each = ForEachIndex());

// Probabilities prob[0 .. n - 1] found at the rate `rate`, averaged over
// the rate's posterior (g, w of n_grid rates): at rate g every posterior
// log odds moves by qlogis(g) - qlogis(rate). 0 and 1 stay. `shift` holds
// n_grid values of scratch; `each` as for ratePosteriorColumn(), over the
// probabilities.
void mixProbabilitiesColumn(const double* prob, std::size_t n, double rate, const double* g,
                            const double* w, int n_grid, double* shift, double* out,
                            const ForEachIndex& each = ForEachIndex());

}  // namespace norvo

#endif
