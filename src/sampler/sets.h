// Credible sets of one contrast grown from the recorded activity states of
// its chains (R/model-sets.R holds the same steps in R).
#ifndef NORVO_SAMPLER_SETS_H
#define NORVO_SAMPLER_SETS_H

#include <vector>

namespace norvo {

struct CredibleSet {
  std::vector<int> members;  // 0-based candidate columns, in the order they joined
  double prob = 0.0;         // fraction of samples with at least one member active
};

// The sets of the candidates (columns) of `z`, an n x m 0/1 matrix stored
// by column (one row per recorded sample of all chains, one column per
// candidate, the candidates in decreasing order of their probability),
// `freq` the columns' means. Every free candidate in turn seeds a set that
// grows greedily: each step adds the free candidate that most raises the
// fraction of samples with a member active, among those active together
// with the set at most `max_lift` times as often as if independent; it
// stops once the fraction reaches `level`. A set of two or more members
// that reaches it is kept and its members are no longer free. The loop
// stops when the frequencies of the free candidates cannot sum to the
// level.
//
// Every number is formed as R forms it in sets_from_states(): sums and
// means of whole numbers and frequencies in long double, co-activation
// fractions count / n (colMeans() in long double from 2049 rows on).
std::vector<CredibleSet> growCredibleSets(const int* z, int n, int m, const double* freq,
                                          double level, double max_lift);

}  // namespace norvo

#endif
