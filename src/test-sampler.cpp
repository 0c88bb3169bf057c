// Sampler: getrand, the switch and swap moves and the MCMC driver.
#include <testthat.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>

#include "test-fixture.h"

using namespace norvo_test;

namespace {

// Initialises a model the way a run does (columns, swap sets, responses,
// evidence) by running the driver without iterations.
void startRun(BayesNetwork& m) {
  std::vector<double> trace(1);
  captureConsole([&] { m.MCMC(0, 0, 1, trace.data()); });
}

double callSwitch(BayesNetwork& m, int kind, int index) {
  GetRNGstate();
  const double d = m.switch_states(m.kindStates(kind), index, kind, m.kindSwappable(kind),
                                   m.kindCandidates(kind), m.kindSwaps(kind), 0.0);
  PutRNGstate();
  return d;
}

double callSwap(BayesNetwork& m, int kind, int index) {
  GetRNGstate();
  const double d = m.swap_states(m.kindStates(kind), index, kind, m.kindSwappable(kind),
                                 m.kindCandidates(kind), m.kindSwaps(kind), 0.0);
  PutRNGstate();
  return d;
}

// Everything the moves may touch besides the evidence.
struct Bookkeeping {
  IntGrid S, T, Q, active;
  IntSetGrid Ssw, Tsw, Qsw;
  IntSetArray Sab, Tab, Qab;
  explicit Bookkeeping(const BayesNetwork& m)
      : S(m.S_state), T(m.T_state), Q(m.Q_state), active(m.active_cnt),
        Ssw(m.S_swaps), Tsw(m.T_swaps), Qsw(m.Q_swaps),
        Sab(m.S_swappable), Tab(m.T_swappable), Qab(m.Q_swappable) {}
  bool same(const BayesNetwork& m) const {
    return S == m.S_state && T == m.T_state && Q == m.Q_state && active == m.active_cnt &&
           Ssw == m.S_swaps && Tsw == m.T_swaps && Qsw == m.Q_swaps &&
           Sab == m.S_swappable && Tab == m.T_swappable && Qab == m.Q_swappable;
  }
};

// True when exactly `n` uniforms were drawn since the generator was seeded
// with `seed`.
bool consumed(int seed, int n) {
  const Rcpp::IntegerVector now = rngState();
  seedR(seed);
  GetRNGstate();
  for (int i = 0; i < n; ++i) unif_rand();
  PutRNGstate();
  const Rcpp::IntegerVector want = rngState();
  return Rcpp::is_true(Rcpp::all(now == want));
}

// Two conditions, noise data, swaps on: TFs 0 and 1 are partners, so are
// miRNAs 0 and 1; TF 0 and miRNA 1 are active in condition 1.
Fixture moveFixture() {
  std::mt19937 rng(71);
  Fixture f(2, 10, 2, 2, 1, 2);
  f.randomise(rng, 4, 1.0);
  f.no_swaps = 0;
  f.T_cand[0] = IntList{1};
  f.T_cand[1] = IntList{0};
  f.S_cand[0] = IntList{1};
  f.S_cand[1] = IntList{0};
  f.T_init[1][0] = 1;
  f.S_init[1][1] = 1;
  f.Q_init[0][0] = 1;
  return f;
}

// TFs 0 and 1 may swap in condition 0, TFs 2 and 3 in condition 1; none
// has targets, so a swap does not change the gene evidence.
Fixture swapFixture() {
  Fixture f(2, 6, 0, 4, 0, 1);
  std::mt19937 rng(81);
  f.randomise(rng, 2, 1.0);
  for (int j = 0; j < 4; ++j) f.setTargets(0, j, {}, {});
  f.no_swaps = 0;
  f.T_cand[0] = IntList{1};
  f.T_cand[2] = IntList{3};
  f.T_cand[3] = IntList{2};
  f.T_init[0] = std::vector<int>{1, 0, 0, 0};
  f.T_init[1] = std::vector<int>{0, 0, 1, 0};
  f.T_prior = DoubleVec{0.0, 1.0, 0.0, 1.0};  // the swap leads to likely states
  return f;
}

// Two conditions (two and one gene replicates), one regulator of each kind
// but two TFs; TF 0 optionally planted in condition 0.
Fixture driverFixture(unsigned seed, bool planted = true) {
  std::mt19937 rng(seed);
  Fixture f(2, 8, 1, 2, 1, 2);
  f.randomise(rng, 3, 1.0);
  // Condition 1 has a single gene replicate.
  f.nrep[1][1] = 1;
  for (int g = 0; g < 8; ++g) f.O_expr[1][g].resize(1);
  if (planted) f.plant(0, 0, 0, 2.0);
  return f;
}

}  // namespace

context("uniform integers") {
  test_that("getrand maps one uniform onto 0 .. n-1") {
    Fixture f(1, 2, 0, 1, 0, 1);
    BayesNetwork m = f.build();
    seedR(42);
    const std::vector<double> u = peekUniforms(300);
    GetRNGstate();
    bool ok = true;
    for (int i = 0; i < 100; ++i) ok = ok && m.getrand(1) == 0;
    for (int i = 100; i < 300; ++i)
      ok = ok && m.getrand(7) == static_cast<int>(std::floor(u[i] * 7));
    PutRNGstate();
    expect_true(ok);
    expect_true(consumed(42, 300));
    GetRNGstate();
    const int none = m.getrand(0);
    PutRNGstate();
    expect_true(none == -1);
  }
}

context("switch move") {
  test_that("a rejected switch restores the condition exactly") {
    struct Case { int kind, index; int reg; double prior; };
    // Index = condition x (number of the kind) + regulator, all in condition 1.
    const Case cases[] = {
      {0, 3, 1, 0.0},   // inactive TF 1, prior 0: log prior about -23
      {0, 2, 0, 1.0},   // active TF 0, prior 1: log prior of 0 about -23
      {1, 3, 1, 1.5},   // active miRNA 1, prior above 1: NaN
      {1, 2, 0, 1.5},   // inactive miRNA 0: NaN
      {2, 1, 0, 0.0},   // inactive other 0 in condition 1
    };
    for (const Case& k : cases) {
      Fixture f = moveFixture();
      (k.kind == 0 ? f.T_prior : (k.kind == 1 ? f.S_prior : f.Q_prior))[k.reg] = k.prior;
      BayesNetwork m = f.build();
      startRun(m);
      const Evidence e0(m, 0), e1(m, 1);
      const Bookkeeping b(m);
      seedR(3);
      const double d = callSwitch(m, k.kind, k.index);
      expect_true(d == 0.0);
      expect_true(e1.same(m, 1));
      expect_true(e0.same(m, 0));
      expect_true(b.same(m));
      expect_true(consumed(3, 1));
    }
    // The swap sets that were restored are not trivial.
    Fixture f = moveFixture();
    BayesNetwork m = f.build();
    startRun(m);
    expect_true((m.T_swappable[1] == (IntSet{0, 1}) && m.S_swappable[1] == (IntSet{0, 1})));
  }

  test_that("an accepted switch changes one count by one and scores the change") {
    Fixture f = moveFixture();
    f.plant(0, 1, 1, 4.0);        // TF 1 explains condition 1
    f.setTargets(2, 0, {}, {});   // other 0 has no targets: a zero column
    f.Q_prior[0] = 0.0;           // so switching it off is free
    BayesNetwork m = f.build();
    startRun(m);
    const Evidence e0(m, 0);
    const IntGrid act = m.active_cnt;

    double before = m.likelihood();
    seedR(5);
    double d = callSwitch(m, 0, 3);
    expect_true(m.T_state[1][1] == 1);
    expect_true(m.active_cnt[1][0] == act[1][0] + 1);
    expect_true((m.active_cnt[1][1] == act[1][1] && m.active_cnt[1][2] == act[1][2]));
    expect_true(m.active_cnt[0] == act[0]);
    expect_true(e0.same(m, 0));
    expect_true(m.columns[1].back() == Column(1, 0));
    expect_true(std::fabs(d - (m.likelihood() - before)) < 1e-9);
    expect_true(d > 10.0);
    BayesNetwork full = m;
    full.updateEvidence(1, -1, -1, true);
    expect_true(Evidence(full, 1).maxRelDiff(m, 1) < 1e-10);
    // TF 1 is now active like TF 0: they are no partners any more.
    expect_true((m.T_swappable[1].empty() && m.T_swaps[1][0].empty()));

    before = m.likelihood();
    seedR(6);
    d = callSwitch(m, 2, 0);  // other 0, condition 0, active
    expect_true(m.Q_state[0][0] == 0);
    expect_true(m.active_cnt[0][2] == act[0][2] - 1);
    expect_true((m.active_cnt[0][0] == act[0][0] && m.active_cnt[0][1] == act[0][1]));
    expect_true(std::fabs(d - (m.likelihood() - before)) < 1e-9);
  }

  test_that("a count driven below zero is reported and the move still applies") {
    Fixture f = moveFixture();
    f.setTargets(2, 0, {}, {});
    f.Q_prior[0] = 0.0;
    BayesNetwork m = f.build();
    startRun(m);
    m.active_cnt[0][2] = 0;  // out of step with the states on purpose
    seedR(6);
    const std::string text = captureConsole([&] { callSwitch(m, 2, 0); });
    expect_true(text == "mir=2, condition = 0, state[0] = 0, #regulators = 0\n");
    expect_true((m.Q_state[0][0] == 0 && m.active_cnt[0][2] == -1));
  }

  test_that("the proposal correction is the ratio of the move totals") {
    // One condition: TFs r = 0, a = 1, b = 2 (r has no targets), a miRNA
    // and an other regulator, so state_cnt = 5. The uniform that decides
    // is known in advance; the prior is set just above or just below the
    // acceptance threshold that the correction implies.
    struct Case { bool swaps; bool cands; bool r_active; double ratio; };
    const Case cases[] = {
      {true, true, false, 8.0 / 5.0},    // r gains partners a and b: +3
      {true, true, true, 5.0 / 8.0},     // r active, switching it off: -3
      {true, false, false, 1.0},         // no candidates: no correction
      {false, true, false, 1.0},         // swaps off: no correction
    };
    int seed = 1;
    seedR(seed);
    while (peekUniforms(1)[0] > 0.5 || peekUniforms(1)[0] < 0.05) seedR(++seed);
    seedR(seed);
    const double u0 = peekUniforms(1)[0];
    for (const Case& k : cases) {
      for (int above = 0; above < 2; ++above) {
        Fixture f(1, 6, 1, 3, 1, 1);
        std::mt19937 rng(9);
        f.randomise(rng, 2, 1.0);
        f.setTargets(0, 0, {}, {});
        f.no_swaps = k.swaps ? 0 : 1;
        f.pass_candidates = true;
        if (k.cands) f.T_cand[0] = IntList{1, 2};
        f.T_init[0][0] = k.r_active ? 1 : 0;
        // Accept when log(prior of the new state) + log(ratio) >= log(u0).
        const double target = u0 / k.ratio * (above ? 1.0 + 1e-6 : 1.0 - 1e-6);
        f.T_prior[0] = k.r_active ? 1.0 - target : target;
        BayesNetwork m = f.build();
        startRun(m);
        seedR(seed);
        callSwitch(m, 0, 0);
        const bool accepted = m.T_state[0][0] != (k.r_active ? 1 : 0);
        expect_true(accepted == (above == 1));
        const bool open = !m.T_swappable[0].empty();
        if (k.swaps && k.cands) {
          // r is open to swaps exactly when it ends up active.
          expect_true(open == (m.T_state[0][0] == 1));
          if (open) expect_true(m.T_swappable[0] == (IntSet{0, 1, 2}));
        } else {
          expect_true(!open);
        }
      }
    }
  }
}

context("swap move") {
  test_that("the index runs through the swappable sets condition by condition") {
    Fixture f = swapFixture();
    BayesNetwork m = f.build();
    startRun(m);
    expect_true((m.T_swappable[0] == (IntSet{0, 1}) && m.T_swappable[1] == (IntSet{2, 3})));
    const IntGrid act = m.active_cnt;
    const std::size_t n_cols = m.columns[1].size();
    seedR(7);
    const double d = callSwap(m, 0, 2);  // size of swappable[0]: smallest of swappable[1]
    expect_true(m.T_state[1] == (std::vector<int>{0, 0, 0, 1}));
    expect_true(m.T_state[0] == (std::vector<int>{1, 0, 0, 0}));
    expect_true((m.active_cnt == act && m.columns[1].size() == n_cols));
    expect_true(m.columns[1] == (ColumnList{Column(3, 0)}));
    expect_true(std::fabs(d) < 1e-9);
    // 2 is in 3's candidate list, so they are partners again.
    expect_true((m.T_swaps[1][3] == (IntSet{2}) && m.T_swappable[1] == (IntSet{2, 3})));
    expect_true(consumed(7, 2));
  }

  test_that("the partner is drawn from the partner set in ascending order") {
    // TF 0 active in condition 0 with the inactive partners 1 and 3.
    for (int want : {1, 3}) {
      Fixture f = swapFixture();
      f.T_cand[0] = IntList{3, 1};
      f.T_prior = DoubleVec{0.0, 1.0, 0.0, 1.0};
      BayesNetwork m = f.build();
      startRun(m);
      expect_true(m.T_swaps[0][0] == (IntSet{1, 3}));
      int seed = 30;
      seedR(seed);
      while ((peekUniforms(1)[0] < 0.5) != (want == 1)) seedR(++seed);
      callSwap(m, 0, 0);
      expect_true((m.T_state[0][0] == 0 && m.T_state[0][want] == 1));
      expect_true(m.T_state[0][4 - want] == 0);
    }
  }

  test_that("a rejected swap leaves states, evidence and swap sets as they were") {
    Fixture f = swapFixture();
    f.T_prior[2] = 1.5;  // NaN prior of the partner: rejected whatever the draw
    BayesNetwork m = f.build();
    startRun(m);
    const Evidence e1(m, 1);
    const Bookkeeping b(m);
    seedR(8);
    expect_true(callSwap(m, 0, 3) == 0.0);  // TF 3 with partner 2
    expect_true(e1.same(m, 1));
    expect_true(b.same(m));
    expect_true(consumed(8, 2));
  }

  test_that("a drawn pair in equal states ends the swap before any other draw") {
    Fixture f = swapFixture();
    BayesNetwork m = f.build();
    startRun(m);
    // Out of step on purpose: TFs 1 and 2 are both inactive in condition 0.
    m.T_swaps[0][1] = IntSet{2};
    m.T_swappable[0] = IntSet{1};
    const Evidence e0(m, 0);
    const Bookkeeping b(m);
    seedR(20);
    expect_true(callSwap(m, 0, 0) == 0.0);
    expect_true((e0.same(m, 0) && b.same(m)));
    expect_true(consumed(20, 1));
  }

  test_that("an accepted swap scores the change of both flips") {
    // Activity passes from TF 0 (noise) to TF 1 (planted) in condition 0,
    // with TF data and two other active TFs, so the column of TF 0 is not
    // the last one.
    std::mt19937 rng(91);
    Fixture f(1, 12, 0, 4, 0, 2);
    f.randomise(rng, 4, 0.5);
    f.plant(0, 1, 0, 3.0);
    f.setTFData(2, 2);
    f.T_delta = DoubleVec{1.0, 2.0};
    f.T_expr[0][0] = {0.1, -0.2};
    f.T_expr[0][1] = {1.8, 2.2};
    f.no_swaps = 0;
    f.T_cand[0] = IntList{1};
    f.T_cand[1] = IntList{0};
    f.T_init[0] = std::vector<int>{1, 0, 1, 1};
    BayesNetwork m = f.build();
    startRun(m);
    const IntGrid act = m.active_cnt;
    const double before = m.likelihood();
    seedR(10);
    const double d = callSwap(m, 0, 0);
    expect_true(m.T_state[0] == (std::vector<int>{0, 1, 1, 1}));
    expect_true((m.active_cnt == act && m.columns[0].size() == 3));
    expect_true(m.columns[0] == (ColumnList{Column(2, 0), Column(3, 0), Column(1, 0)}));
    expect_true(std::fabs(d - (m.likelihood() - before)) < 1e-9);
    BayesNetwork full = m;
    full.updateEvidence(0, -1, -1, true);
    expect_true(Evidence(full, 0).maxRelDiff(m, 0) < 1e-10);
    expect_true(m.T_swappable[0] == (IntSet{0, 1}));
  }
}

context("MCMC driver") {
  test_that("burn-in and thinning decide which iterations are recorded") {
    struct Case { long iterations, burnin; int thin; int samples, cols; };
    const Case cases[] = {
      {10, 1, 3, 3, 4}, {10, 0, 3, 4, 4}, {2, 1, 5, 0, 1}, {0, 0, 1, 0, 0},
      {1, 4, 1, 1, 1}, {7, 2, 2, 4, 4}, {3, 3, 2, 1, 2},
    };
    for (const Case& k : cases) {
      Fixture f = driverFixture(101);
      BayesNetwork m = f.build();
      const long total = k.iterations + k.burnin;
      std::vector<double> trace(total + 2, 12345.0);
      seedR(11);
      const std::string text = captureConsole([&] { m.MCMC(k.iterations, k.burnin, k.thin, trace.data()); });
      expect_true(m.getEffSampleSize() == k.samples);
      char line[64];
      std::snprintf(line, sizeof line, "Effective sample size = %i\n", k.samples);
      expect_true(countOf(text, line) == 1);
      expect_true(trace[total + 1] == 12345.0);
      for (long i = 0; i <= total; ++i) expect_true(trace[i] != 12345.0);
      bool shapes = true, filled = true;
      for (int c = 0; c < 2; ++c)
        for (int g = 0; g < f.nrep[1][c]; ++g) {
          const arma::mat& cf = m.getCoef()[c][g];
          shapes = shapes && cf.n_rows == 5 && cf.n_cols == static_cast<arma::uword>(k.cols);
          for (int s = 0; s < k.cols; ++s)
            filled = filled && (s < k.samples) == arma::any(cf.col(s) != 0.0);
        }
      expect_true(shapes);
      expect_true(filled);
      const arma::mat& post = *m.getPost();
      if (k.samples == 0) {
        expect_true((post.n_rows == 4 && post.has_nan() && !arma::any(arma::vectorise(post == post))));
      } else {
        const arma::mat counts = post * k.samples;
        expect_true(arma::abs(counts - arma::round(counts)).max() < 1e-9);
        expect_true((post.min() >= 0.0 && post.max() <= 1.0));
      }
    }
  }

  test_that("the trace starts with the initial likelihood and ends with the final one") {
    // One condition with miRNA data and swaps, so every move kind and every
    // score term enters the running value.
    std::mt19937 rng(111);
    Fixture f(1, 10, 2, 3, 1, 2);
    f.randomise(rng, 3, 1.0);
    f.plant(1, 0, 0, 1.0);
    f.setMirnaData(2);
    f.S_delta = DoubleVec{1.5, -1.0};
    f.S_expr[0][0] = {1.2, 1.7};
    f.S_expr[0][1] = {-0.8, std::numeric_limits<double>::quiet_NaN()};
    f.no_swaps = 0;
    f.T_cand = IntListArray{IntList{1, 2}, IntList{0}, IntList{0}};
    f.S_cand = IntListArray{IntList{1}, IntList{0}};
    f.T_init[0][0] = 1;
    BayesNetwork m = f.build();
    double want0 = f.geneTerm(0, ColumnList{Column(0, 0)});
    want0 += -1.5 * (std::log(1.0 + 1.44) + std::log(1.0 + 2.89) + std::log(1.0 + 0.64));
    std::vector<double> trace(251);
    seedR(12);
    captureConsole([&] { m.MCMC(200, 50, 1, trace.data()); });
    expect_true(std::fabs(trace[0] - want0) < 1e-9);
    expect_true(std::fabs(trace[250] - m.likelihood()) < 1e-8);
    int changes = 0;
    for (int i = 1; i <= 250; ++i) changes += trace[i] != trace[i - 1];
    expect_true(changes > 5);
  }

  test_that("the coefficients of the last sample are the posterior mean of the final state") {
    Fixture f = driverFixture(121);
    f.T_init[0][1] = 1;
    f.Q_init[1][0] = 1;
    BayesNetwork m = f.build();
    std::vector<double> trace(6);
    seedR(13);
    captureConsole([&] { m.MCMC(1, 4, 1, trace.data()); });
    expect_true(m.getEffSampleSize() == 1);
    double worst = 0.0;
    bool zeros = true;
    for (int c = 0; c < 2; ++c) {
      const ColumnList cols = f.startColumns(c, m);  // final states, any order
      const arma::mat Xr = f.design(cols);
      const arma::mat G = Xr.t() * Xr + arma::eye(Xr.n_cols, Xr.n_cols);
      arma::vec state_col(4, arma::fill::zeros);
      for (int g = 0; g < f.nrep[1][c]; ++g) {
        const arma::vec b = arma::solve(G, Xr.t() * f.response(c, g));
        const arma::mat& cf = m.getCoef()[c][g];
        arma::vec want(5, arma::fill::zeros);
        want[0] = b[0];
        arma::uword i = 1;
        for (const Column& col : cols) want[1 + m.result_row(col.first, col.second)] = b[i++];
        worst = std::max(worst, relDiff(cf.col(0), want));
        for (arma::uword r = 1; r < 5; ++r) zeros = zeros && ((want[r] == 0.0) == (cf(r, 0) == 0.0));
      }
      for (const Column& col : cols) state_col[m.result_row(col.first, col.second)] = 1.0;
      expect_true(sameMat(m.getPost()->col(c), state_col));
      expect_true(sameMat(m.getMAP()->col(c), state_col));
    }
    expect_true(worst < 1e-10);
    expect_true(zeros);
    // Rows of post: TFs, then miRNAs, then others.
    expect_true((m.result_row(1, 0) == 1 && m.result_row(0, 1) == 2 && m.result_row(0, 2) == 3));
  }

  test_that("a condition without active regulators records the intercept only") {
    Fixture f = driverFixture(131, false);
    f.S_prior[0] = f.T_prior[0] = f.T_prior[1] = f.Q_prior[0] = 0.0;
    BayesNetwork m = f.build();
    std::vector<double> trace(7);
    seedR(14);
    captureConsole([&] { m.MCMC(6, 0, 2, trace.data()); });
    expect_true(m.getEffSampleSize() == 3);
    bool ok = true;
    for (int c = 0; c < 2; ++c)
      for (int g = 0; g < f.nrep[1][c]; ++g) {
        const arma::mat& cf = m.getCoef()[c][g];
        const double mean = arma::accu(f.response(c, g)) / (8.0 + 1.0);
        for (int s = 0; s < 3; ++s) {
          ok = ok && std::fabs(cf(0, s) - mean) < 1e-12;
          ok = ok && arma::all(cf.col(s).subvec(1, 4) == 0.0);
        }
      }
    expect_true(ok);
    expect_true(arma::all(arma::vectorise(*m.getPost()) == 0.0));
    for (int i = 1; i <= 6; ++i) expect_true(trace[i] == trace[0]);
  }

  test_that("the start lists the active regulators by kind and builds the swap sets") {
    Fixture f(1, 6, 2, 2, 2, 1);
    f.no_swaps = 0;
    f.T_cand[1] = IntList{0};
    f.S_init[0] = std::vector<int>{1, 1};
    f.T_init[0] = std::vector<int>{0, 1};
    f.Q_init[0] = std::vector<int>{0, 1};
    BayesNetwork m = f.build();
    std::vector<double> trace(1);
    const std::string text = captureConsole([&] { m.MCMC(0, 0, 1, trace.data()); });
    expect_true(m.columns[0] == (ColumnList{Column(0, 1), Column(1, 1), Column(1, 0), Column(1, 2)}));
    expect_true((m.T_swappable[0] == (IntSet{0, 1}) && m.S_swappable[0].empty()));
    expect_true(countOf(text, "initial X[0]: 6 x 5\n") == 1);
    char line[96];
    std::snprintf(line, sizeof line, "initial (marginal) log-likelihood = %g\n", m.likelihood());
    expect_true(countOf(text, line) == 1);
  }

  test_that("a tie keeps the earlier sample in map") {
    // Without gene replicates or regulator data every configuration scores
    // exactly 0, so all samples tie while the states keep changing.
    auto run = [](long iterations, BayesNetwork& m) {
      std::vector<double> trace(iterations + 6);
      seedR(18);
      captureConsole([&] { m.MCMC(iterations, 5, 1, trace.data()); });
      return trace;
    };
    Fixture f(1, 4, 2, 3, 1, 0);
    BayesNetwork first = f.build();
    run(1, first);  // its only sample is iteration 5
    BayesNetwork longer = f.build();
    const std::vector<double> trace = run(40, longer);
    expect_true((trace[0] == 0.0 && trace[45] == 0.0));
    expect_true(sameMat(*longer.getMAP(), *first.getPost()));
    // The states did move on after the first sample.
    expect_true(arma::abs(*longer.getPost() - *first.getPost()).max() > 0.0);
  }

  test_that("an infinite log-likelihood warns in every iteration and is kept") {
    // alpha = -2.5 with three genes makes lgamma(n / 2 + alpha) infinite.
    Fixture f(1, 3, 0, 1, 0, 1);
    f.alpha = -2.5;
    f.O_expr[0][0][0] = 1.0;
    f.setTargets(0, 0, {1}, {1.0});
    BayesNetwork m = f.build();
    std::vector<double> trace(5);
    seedR(19);
    const std::string text = captureConsole([&] { m.MCMC(4, 0, 1, trace.data()); });
    expect_true(countOf(text, "Warning: log-likelihood > 1e100!\n") == 4);
    expect_true(countOf(text, "NA") == 0);
    expect_true(trace[4] == std::numeric_limits<double>::infinity());
  }

  test_that("the running log-likelihood is replaced by a full one at iteration 100") {
    // With two conditions a flip in condition 0 also moves the expected miRNA
    // value of condition 1, which the move's score leaves out; the running
    // value drifts until the recomputation.
    Fixture f(2, 6, 1, 1, 0, 1);
    std::mt19937 rng(161);
    f.randomise(rng, 2, 1.0);
    f.setMirnaData(1);
    f.S_delta[0] = 3.0;
    f.S_expr[1][0][0] = 3.0;
    BayesNetwork first = f.build();
    std::vector<double> trace(101);
    seedR(21);
    captureConsole([&] { first.MCMC(100, 0, 1, trace.data()); });
    const double exact = first.likelihood();
    expect_true(std::fabs(trace[100] - exact) > 0.1);  // the drift is there
    BayesNetwork longer = f.build();
    std::vector<double> trace2(102);
    seedR(21);
    const std::string text = captureConsole([&] { longer.MCMC(101, 0, 1, trace2.data()); });
    char line[96];
    std::snprintf(line, sizeof line, "\n(marginal) log-likelihood = %g, ", exact);
    expect_true(countOf(text, line) == 1);
    expect_true(trace2[100] == trace[100]);
  }

  test_that("a model without regulators cannot move") {
    Fixture f(1, 5, 0, 0, 0, 1);
    f.O_expr[0][1][0] = 2.0;
    BayesNetwork m = f.build();
    std::vector<double> trace(4);
    seedR(17);
    const std::string text = captureConsole([&] { m.MCMC(3, 0, 1, trace.data()); });
    expect_true(countOf(text, "Error: No swap operation possible!") == 3);
    expect_true((trace[1] == trace[0] && trace[3] == trace[0]));
    expect_true((m.getEffSampleSize() == 3 && m.getPost()->n_rows == 0));
    expect_true((m.getCoef()[0][0].n_rows == 1 && m.getCoef()[0][0](0, 2) != 0.0));
  }
}

context("Native random streams") {
  test_that("MRG32k3a draws what R's L'Ecuyer-CMRG generator draws from the same state") {
    const Rcpp::List old = Rcpp::Function("RNGkind")();
    Rcpp::Function("RNGkind")("L'Ecuyer-CMRG");
    seedR(20);
    const Rcpp::IntegerVector s = rngState();
    int seed[6];
    for (int i = 0; i < 6; ++i) seed[i] = s[i + 1];
    Mrg32k3a stream(seed);
    bool same = true;
    GetRNGstate();
    for (int i = 0; i < 5000; ++i) same = same && stream.uniform() == unif_rand();
    PutRNGstate();
    const Rcpp::IntegerVector after = rngState();
    int state[6];
    stream.state(state);
    for (int i = 0; i < 6; ++i) same = same && state[i] == after[i + 1];
    Rcpp::Function("RNGkind")(old[0], old[1], old[2]);
    expect_true(same);
  }
}
