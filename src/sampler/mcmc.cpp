// The MCMC driver: initialisation, burn-in, thinned sampling and the
// recording of posterior frequencies, the best sample and the coefficients.
#include <cmath>
#include <limits>
#include <new>
#include <sstream>
#include <stdexcept>

#include "likelihood/engine.h"
#include "model/BayesNetwork.h"

namespace norvo {

// Uniform integer in 0 .. n-1 from exactly one uniform draw; -1 for n = 0.
int BayesNetwork::getrand(int n) {
  const double u = random->uniform();
  const int j = static_cast<int>(std::floor(u * n));
  // The product reaches n only when u is 1 or rounds up to it, and the test folds that back to n -
  // 1. With n = 0 the floor is 0, which equals n, so the same test yields -1.
  return j == n ? n - 1 : j;
}

// Sets up every condition from the initial states, then makes one proposal per iteration, a flip
// or a swap, and adds the returned change to a running log-likelihood. Thinned states after
// burn-in are recorded: posterior mode keeps sums and averages them at the end, the other mode
// stores the coefficients of each sample. `thin` must be at least 1, and a non-null
// `log_lik_trace` needs iterations + burnin + 1 entries.
void BayesNetwork::MCMC(long iterations, long burnin, int thin, double* log_lik_trace) {
  const int nreg = S_cnt + T_cnt + Q_cnt;
  // An upper bound on the recorded samples, since thinning counts from iteration 0 and not from
  // the end of burn-in. With iterations = 10 and thin = 3 this is 4: burnin = 0 records k = 0, 3,
  // 6, 9, but burnin = 1 only k = 3, 6, 9, and the last column stays zero.
  const long n_cols = iterations > 0 ? (iterations + thin - 1) / thin : 0;  // ceil

  if (random == nullptr) throw std::logic_error("the run has no source of uniform numbers");
  if (!engine && C_cnt > 0) engine = makeEngine(*this);
  if (posterior_mode) {
    prior_log_odds.assign(post.n_rows, 0.0);
    for (int kind : {TYPE_TF, TYPE_MIRNA, TYPE_OTHER})
      for (int j = 0; j < kindCount(kind); ++j)
        prior_log_odds[result_row(j, kind)] = logPriorOdds(kind, j);
    prob.zeros(post.n_rows, post.n_cols);
    score.zeros(post.n_rows, post.n_cols);
    activity.zeros(post.n_rows, post.n_cols);
    // The extra row 0 takes the coefficient that belongs to no regulator, so result row r is
    // stored at r + 1.
    coef_sum.zeros(1 + post.n_rows, post.n_cols);
    // A condition whose regulators share one rate keeps the plain tempered
    // form; NaN marks one with rates that differ.
    uniform_rate.assign(C_cnt > 0 ? C_cnt : 0, 1.0);
    for (int c = 0; c < C_cnt && !learning_rate.empty(); ++c) {
      const double first = post.n_rows > 0 ? rateOf(c, 0) : 1.0;
      for (arma::uword j = 1; j < post.n_rows; ++j)
        if (rateOf(c, static_cast<int>(j)) != first) uniform_rate[c] = NAN;
      if (!std::isnan(uniform_rate[c])) uniform_rate[c] = first;
    }
  }
  recorded_log_lik.clear();
  active_coef.clear();
  rate_weight.clear();
  active_rows.clear();
  // The leading 0 is the start of the first sample; each later entry ends one sample and starts
  // the next.
  active_ptr.assign(1, 0);

  // Initialisation of every condition from the initial states.
  for (int c = 0; c < C_cnt; ++c) {
    for (int r = 0; r < S_cnt; ++r)
      if (S_state[c][r] >= 1) {
        // Columns enter in the order miRNA, TF, other. The 0 passed to update_swaps is the state
        // before the change, so each active regulator is registered as if just switched on.
        columns[c].push_back(Column(r, TYPE_MIRNA));
        if (no_swaps == 0)
          update_swaps(S_potential_swaps, S_swaps, S_swappable, S_state, r, 0, c);
      }
    for (int r = 0; r < T_cnt; ++r)
      if (T_state[c][r] >= 1) {
        columns[c].push_back(Column(r, TYPE_TF));
        if (no_swaps == 0)
          update_swaps(T_potential_swaps, T_swaps, T_swappable, T_state, r, 0, c);
      }
    for (int r = 0; r < Q_cnt; ++r)
      if (Q_state[c][r] >= 1) {
        columns[c].push_back(Column(r, TYPE_OTHER));
        if (no_swaps == 0)
          update_swaps(Q_potential_swaps, Q_swaps, Q_swappable, Q_state, r, 0, c);
      }

    const int reps = (*nrep)[1][c];
    for (int g = 0; g < reps; ++g) {
      if (engine_kind == EngineKind::dense) {  // the Gram engine never forms them
        O_rep[c][g].zeros(O_cnt);
        for (int j = 0; j < O_cnt; ++j) O_rep[c][g][j] = (*O_expr)[c][j][g];
      }
      if (posterior_mode) continue;  // coefficient means only, no record
      try {
        coef[c][g].zeros(1 + nreg, n_cols);
      } catch (const std::bad_alloc&) {
        std::ostringstream msg;
        msg << "cannot allocate the coefficient record of " << (1 + nreg) << " x "
            << n_cols << " doubles per gene replicate; raise 'thin' or lower"
               " 'iterations'";
        throw std::runtime_error(msg.str());
      }
    }
    for (int g = 0; g < reps; ++g)
      O_rep_sq[c][g] = engine->responseSquare(*this, c, g);

    if (posterior_mode && !learning_rate.empty()) {
      // The evidence of the empty design, the origin of the tempered gain.
      ColumnList active;
      // Swapping with an empty list sets the design aside without copying it. The real columns
      // must be back before the final startEvidence below.
      active.swap(columns[c]);
      startEvidence(c);
      empty_logdet.resize(C_cnt);
      empty_resid.resize(C_cnt);
      empty_logdet[c] = logdet[c];
      empty_resid[c] = resid_term[c];
      // The weight of every regulator's rate: its gain in fit alone.
      const std::size_t K = post.n_rows;
      // Only the first condition's call grows the vector; later calls keep the weights already
      // filled in.
      rate_weight.resize(K * C_cnt, 1.0);
      // The design is empty here, so every scored flip is the addition of one regulator.
      engine->flipScores(*this, c);
      for (std::size_t j = 0; j < K; ++j) {
        double ld, rt;
        engine->flipScore(static_cast<int>(j), &ld, &rt);
        const double gain = empty_resid[c] - rt;
        // A negative, infinite or NaN gain counts as 0, and the small constant keeps every weight
        // positive: a gain of -0.3 gives 1e-8.
        rate_weight[c * K + j] = (std::isfinite(gain) && gain > 0.0 ? gain : 0.0) + 1e-8;
      }
      columns[c].swap(active);
    }
    // Must run again after the block above, which left the evidence of the empty design in
    // logdet[c] and resid_term[c].
    startEvidence(c);
    say("initial X[%i]: %i x %i\n", c, O_cnt, designColumns(c));
  }

  double log_lik = likelihood();
  say("initial (marginal) log-likelihood = %g\n", log_lik);
  if (log_lik_trace != nullptr) log_lik_trace[0] = log_lik;

  const DrawScope draws(random);  // every draw of the run comes after this
  const int state_cnt = nreg * C_cnt;
  double best_log_lik = -std::numeric_limits<double>::infinity();
  int sample_cnt = 0;
  std::vector<arma::uword> coef_rows;
  std::vector<double> coef_mean;

  const long total = iterations + burnin;
  for (long k = 0; k < total; ++k) {
    if (interrupt != nullptr) interrupt->check();  // throws, so the run unwinds

    // Recounted in every iteration because an accepted move can change which regulators are
    // swappable.
    long Lt = 0, Ls = 0, Lq = 0;
    for (int c = 0; c < C_cnt; ++c) {
      Lt += static_cast<long>(T_swappable[c].size());
      Ls += static_cast<long>(S_swappable[c].size());
      Lq += static_cast<long>(Q_swappable[c].size());
    }
    const int swappable_cnt = static_cast<int>(Lt + Ls + Lq);

    int m = 0;
    // Chooses the move type in proportion to the number of candidates: 20 flips and 5 swappable
    // entries give a flip with probability 20/25. Without swaps m stays 0, no number is drawn, and
    // a flip follows.
    if (swappable_cnt >= 1 && no_swaps == 0) m = getrand(state_cnt + swappable_cnt);

    if (k > 0 && k % 100 == 0) {
      log_lik = likelihood();  // full recomputation corrects any drift
      say("(marginal) log-likelihood = %g, ", log_lik);
      for (int c = 0; c < C_cnt; ++c) {
        say("#TFs[%i] = %i, #miRNAs[%i] = %i, #others/interactions[%i] = %i ", c,
                active_cnt[c][0], c, active_cnt[c][1], c, active_cnt[c][2]);
        say("#regulators[%i] = %i ", c, static_cast<int>(columns[c].size()));
      }
      say("\n");
    }

    double change = 0.0;
    if (m < state_cnt) {
      const int r = getrand(state_cnt);
      int kind;
      int index;
      // r runs over all conditions of miRNAs, then TFs, then others, and `index` restarts at 0 for
      // each kind. With C_cnt = 2, S_cnt = 3 and T_cnt = 4, r = 9 is TF index 3.
      if (r < C_cnt * S_cnt) {
        kind = TYPE_MIRNA; index = r;
      } else if (r < C_cnt * (S_cnt + T_cnt)) {
        kind = TYPE_TF; index = r - C_cnt * S_cnt;
      } else {
        kind = TYPE_OTHER; index = r - C_cnt * (S_cnt + T_cnt);
      }
      if (kindCount(kind) <= 0) {
        say("Error: No switch operation possible!");
      } else {
        change = switch_states(kindStates(kind), index, kind, kindSwappable(kind),
                               kindCandidates(kind), kindSwaps(kind), log_lik);
      }
    } else {
      const int r = getrand(swappable_cnt);
      int kind;
      int index;
      // The order here is TF, miRNA, other, unlike the flips above. With Lt = 4 and Ls = 3, r = 5
      // is miRNA index 1.
      if (r < Lt) {
        kind = TYPE_TF; index = r;
      } else if (r < Lt + Ls) {
        kind = TYPE_MIRNA; index = static_cast<int>(r - Lt);
      } else {
        kind = TYPE_OTHER; index = static_cast<int>(r - Lt - Ls);
      }
      // swappable_cnt is 0 here only if state_cnt is 0 too; getrand then returned -1, which must
      // not be used as an index.
      if (swappable_cnt <= 0 || kindCount(kind) <= 0) {
        say("Error: No swap operation possible!");
      } else {
        change = swap_states(kindStates(kind), index, kind, kindSwappable(kind),
                             kindCandidates(kind), kindSwaps(kind), log_lik);
      }
    }

    log_lik += change;
    if (log_lik_trace != nullptr) log_lik_trace[k + 1] = log_lik;
    if (log_lik > 1e100) say("Warning: log-likelihood > 1e100!\n");
    if (std::isnan(log_lik)) say("Warning: log-likelihood is NA!\n");

    if (k >= burnin && k % thin == 0) {
      const bool best = log_lik > best_log_lik;  // strict: ties keep the earlier
      arma::vec b;
      for (int c = 0; c < C_cnt; ++c) {
        // `best` is fixed before the loop over conditions, so map is replaced as a whole by one
        // sample's states.
        if (best && map.n_rows > 0) map.col(c).zeros();  // no regulator: nothing to clear
        // Entry i names the coefficient row of b[i]; entry 0 stays 0, and the rest follow the
        // order of columns[c].
        coef_rows.assign(columns[c].size() + 1, 0);
        std::size_t j = 1;
        for (ColumnList::const_iterator it = columns[c].begin(); it != columns[c].end();
             ++it, ++j) {
          const int row = result_row(it->first, it->second);
          post(row, c) += 1.0;
          if (best) map(row, c) = 1.0;
          coef_rows[j] = static_cast<arma::uword>(row + 1);
          if (record_states) active_rows.push_back(row + 1);
        }
        // One offset per condition and sample, conditions varying fastest; a condition with no
        // active regulator repeats the previous offset.
        if (record_states) active_ptr.push_back(static_cast<int>(active_rows.size()));
        const int reps = (*nrep)[1][c];
        if (!posterior_mode) {
          for (int g = 0; g < reps; ++g) {
            coefficients(c, g, b);  // posterior mean (X'X + lambda I)^-1 X'y
            // Rows of inactive regulators keep the 0 they were allocated with.
            for (std::size_t i = 0; i < coef_rows.size(); ++i)
              coef[c][g](coef_rows[i], sample_cnt) = b[i];
          }
          continue;
        }
        // Posterior mode: the mean over the replicates, summed over samples.
        coef_mean.assign(coef_rows.size(), 0.0);
        for (int g = 0; g < reps; ++g) {
          coefficients(c, g, b);
          for (std::size_t i = 0; i < coef_rows.size(); ++i) coef_mean[i] += b[i] / reps;
        }
        // Inactive samples add nothing but still count in the final division: a coefficient of 0.6
        // in one of four samples averages 0.15.
        for (std::size_t i = 0; i < coef_rows.size(); ++i) coef_sum(coef_rows[i], c) += coef_mean[i];
        // Skipping the first entry keeps active_coef parallel to active_rows.
        if (record_states)
          active_coef.insert(active_coef.end(), coef_mean.begin() + 1, coef_mean.end());
      }
      if (posterior_mode) {
        accumulateConditionals();
        recorded_log_lik.push_back(log_lik);
      }
      if (best) best_log_lik = log_lik;
      ++sample_cnt;
    }
  }

  if (posterior_mode) {  // means over the recorded samples
    // With no recorded sample these three become NaN (0 / 0), while coef_sum stays 0.
    prob /= static_cast<double>(sample_cnt);
    score /= static_cast<double>(sample_cnt);
    activity /= static_cast<double>(sample_cnt);
    if (sample_cnt > 0) coef_sum /= static_cast<double>(sample_cnt);
  }
  // The plain count of recorded samples, with no allowance for autocorrelation.
  eff_sample_size = sample_cnt;
  say("Effective sample size = %i\n", eff_sample_size);
  post /= static_cast<double>(sample_cnt);
}  // draws: the source writes its state back

}  // namespace norvo
