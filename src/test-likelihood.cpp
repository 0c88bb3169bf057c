// Likelihood engine: design matrices, the full and incremental evidence
// updates, the marginal log-likelihood and the score change of one flip.
#include <testthat.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>

#include "test-fixture.h"

using namespace norvo_test;

namespace {

// Three miRNAs, two TFs and three others over eight genes, one condition.
Fixture designFixture() {
  // The arguments are conditions, genes, miRNAs, TFs, others and gene replicates, in that order.
  // The next line sets targets for index 4 of kind 1, so the third argument has to be at least 5.
  Fixture f(1, 8, 5, 2, 3, 1);
  f.setTargets(1, 4, {1, 5}, {0.25, -2.0});
  f.setTargets(0, 0, {0, 7, 2}, {1.5, -1.0, 0.5});
  f.setTargets(2, 2, {6}, {3.0});
  return f;
}

// A random model with every kind present, for the evidence updates.
Fixture randomFixture(unsigned seed, int C, int O, int reps) {
  // The generator is seeded from the argument, so a given seed, size and replicate count describe
  // the same model on each run. The tests rely on this when they name a fixed seed.
  std::mt19937 rng(seed);
  Fixture f(C, O, 3, 3, 2, reps);
  f.randomise(rng, O / 3, 1.0);
  return f;
}

// Flips regulator (j, kind) of condition c in the model the way a move does:
// the evidence update first, then the state.
void flip(BayesNetwork& m, int c, int j, int kind, bool full = false) {
  // The update reads the current state to choose between appending (state 0) and removing (state
  // 1) the column, so changing the state first would turn an append into a removal.
  m.updateEvidence(c, j, kind, full);
  int& s = m.kindStates(kind)[c][j];
  s = 1 - s;
}

}  // namespace

// A list entry is an (index, kind) pair with kind 0 for TFs, 1 for miRNAs and 2 for others. Column
// 0 of X is the column of ones, so the entry at position i of the list owns column i + 1. Most
// checks below guard that pairing between list and matrix.
context("design matrices") {
  test_that("an empty column list gives a column of ones") {
    Fixture f = designFixture();
    BayesNetwork m = f.build();
    m.DesignMatrix(0);
    expect_true((m.X[0].n_rows == 8 && m.X[0].n_cols == 1));
    expect_true(arma::all(m.X[0].col(0) == 1.0));
  }

  test_that("a target listed twice keeps its later weight") {
    Fixture f(1, 5, 0, 1, 0, 1);
    // Gene 3 gets weight 0.5 and then 2.0. The weights are assigned, not added, so row 3 must end
    // at 2.0 and not 2.5.
    f.setTargets(0, 0, {3, 0, 3}, {0.5, 1.0, 2.0});
    BayesNetwork m = f.build();
    m.columns[0].push_back(Column(0, 0));
    m.DesignMatrix(0);
    arma::vec want(5, arma::fill::zeros);
    want[0] = 1.0;
    want[3] = 2.0;
    expect_true(m.X[0].n_cols == 2);
    expect_true(sameMat(m.X[0].col(1), want));
  }

  test_that("the columns follow the list in order, whatever the kind") {
    Fixture f = designFixture();
    f.setTargets(1, 4, {1, 5}, {0.25, -2.0});
    f.setTargets(0, 0, {0, 7, 2}, {1.5, -1.0, 0.5});
    f.setTargets(2, 2, {6, 1}, {3.0, 4.0});
    BayesNetwork m = f.build();
    m.columns[0] = ColumnList{Column(4, 1), Column(0, 0), Column(2, 2)};
    m.DesignMatrix(0);
    expect_true(m.X[0].n_cols == 4);
    expect_true(sameMat(m.X[0], f.design(m.columns[0])));
    // Column 1 belongs to miRNA 4 (gene 5, weight -2.0), column 2 to TF 0 (gene 7, weight -1.0)
    // and column 3 to other 2 (gene 1, weight 4.0).
    expect_true((m.X[0](5, 1) == -2.0 && m.X[0](7, 2) == -1.0 && m.X[0](1, 3) == 4.0));

    const arma::mat before = m.X[0];
    // The return value is the matrix column that was removed: TF 0 sits at list position 1, so its
    // column is 2. The columns to its right move one place left, which is why the old column 3 is
    // compared with the new column 2.
    expect_true(m.shrinkDesignMatrix(0, 0, 0) == 2);
    expect_true(m.columns[0] == (ColumnList{Column(4, 1), Column(2, 2)}));
    expect_true(m.X[0].n_cols == 3);
    expect_true((sameMat(m.X[0].col(1), before.col(1)) && sameMat(m.X[0].col(2), before.col(3))));
  }

  test_that("the same index under two kinds is two entries") {
    Fixture f(1, 4, 4, 4, 0, 1);
    f.setTargets(0, 3, {0}, {1.0});
    f.setTargets(1, 3, {1}, {2.0});
    BayesNetwork m = f.build();
    m.columns[0] = ColumnList{Column(3, 0), Column(3, 1)};
    m.DesignMatrix(0);
    // Both entries have index 3, so a search by index alone would hit the TF first and return 1.
    // The kind must match too, which gives column 2 and leaves the TF's weight for gene 0 in
    // place.
    expect_true(m.shrinkDesignMatrix(0, 3, 1) == 2);
    expect_true(m.columns[0] == (ColumnList{Column(3, 0)}));
    expect_true((m.X[0].n_cols == 2 && m.X[0](0, 1) == 1.0 && m.X[0](1, 1) == 0.0));
  }

  test_that("a regulator without targets gets a zero column and a list entry") {
    Fixture f(1, 4, 1, 0, 0, 1);
    BayesNetwork m = f.build();
    m.DesignMatrix(0);
    // An append returns -1, since no column was removed. The zero column is still added, because
    // dropping it would break the match between list positions and matrix columns.
    expect_true(m.updateDesignMatrix(0, 0, 1) == -1);
    expect_true(m.columns[0] == (ColumnList{Column(0, 1)}));
    expect_true((m.X[0].n_cols == 2 && arma::all(m.X[0].col(1) == 0.0)));
  }

  test_that("updateDesignMatrix appends for state 0 and removes for state 1") {
    Fixture f = designFixture();
    f.setTargets(0, 1, {4, 3}, {-0.5, 0.75});
    BayesNetwork m = f.build();
    m.columns[0] = ColumnList{Column(4, 1), Column(2, 2)};
    m.DesignMatrix(0);
    expect_true(m.updateDesignMatrix(0, 1, 0) == -1);
    expect_true((m.columns[0].back() == Column(1, 0) && m.columns[0].size() == 3));
    expect_true((m.X[0].n_cols == 4 && m.X[0](4, 3) == -0.5 && m.X[0](3, 3) == 0.75));
    // The state is changed by hand because updateDesignMatrix only reads it. With state 1 the
    // later call for TF 1 becomes a removal.
    m.T_state[0][1] = 1;
    // Removing the middle entry first, then the TF from the end.
    m.Q_state[0][2] = 1;
    // The list is now (4,1), (2,2), (1,0) with columns 1, 2 and 3. Removing (2,2) returns 2 and
    // moves TF 1 from column 3 to column 2, so the second removal returns 2 as well.
    expect_true(m.updateDesignMatrix(0, 2, 2) == 2);
    expect_true(m.updateDesignMatrix(0, 1, 0) == 2);
    expect_true(m.columns[0] == (ColumnList{Column(4, 1)}));
    expect_true(sameMat(m.X[0], f.design(m.columns[0])));
    // Only the value 1 counts as active: state 2 appends again.
    m.T_state[0][1] = 2;
    expect_true(m.updateDesignMatrix(0, 1, 0) == -1);
    expect_true(m.columns[0].size() == 2);
  }

  test_that("an unknown type code is reported and skipped") {
    Fixture f = designFixture();
    BayesNetwork m = f.build();
    m.columns[0] = ColumnList{Column(0, 0), Column(1, 7), Column(2, 2)};
    const std::string text = captureConsole([&] { m.DesignMatrix(0); });
    expect_true(text == "Error: p.second = 7\n");
    // Three columns are the column of ones plus the two known kinds. The skipped entry gets no
    // column, not even a zero one, so other 2 lands in column 2 although it is third in the list.
    expect_true(m.X[0].n_cols == 3);
    expect_true(sameMat(m.X[0], f.design(ColumnList{Column(0, 0), Column(2, 2)})));
  }

  test_that("a target outside the genes raises a bounds error") {
    // With eight genes the valid rows are 0 to 7, so the values cover one past the end, far
    // outside and negative.
    for (int bad : {8, 100, -1}) {
      Fixture f(1, 8, 0, 1, 0, 1);
      f.setTargets(0, 0, {2, bad, 5}, {1.0, 2.0, 3.0});
      BayesNetwork m = f.build();
      m.DesignMatrix(0);
      expect_error(m.expandDesignMatrix(0, 0, 0, m.T2O, m.T_weight, 1));
      expect_true(m.columns[0].empty());
      // The column is added and filled in target order before the error: gene 2 is already
      // written, gene 5 comes after the bad target and stays 0. The list has no entry yet, so
      // after a failure the matrix has one column more than the list accounts for.
      expect_true((m.X[0].n_cols == 2 && m.X[0](2, 1) == 1.0 && m.X[0](5, 1) == 0.0));
      // The failed call left a half-filled column behind, so the matrix is set back to the column
      // of ones before the second entry point is tried.
      m.X[0].ones(8, 1);
      expect_error(m.updateDesignMatrix(0, 0, 0));
      expect_true(m.columns[0].empty());
    }
  }

  test_that("removing a pair that is not there raises a bounds error") {
    Fixture f = designFixture();
    BayesNetwork m = f.build();
    m.columns[0] = ColumnList{Column(4, 1), Column(0, 0)};
    m.DesignMatrix(0);
    // Index 0 is in the list, but as a TF and not as a miRNA. The next call asks for a pair whose
    // index is absent too. Both must fail before either the list or the matrix changes.
    expect_error(m.shrinkDesignMatrix(0, 0, 1));
    expect_error(m.shrinkDesignMatrix(0, 2, 2));
    expect_true((m.columns[0].size() == 2 && m.X[0].n_cols == 3));
    // A pair without its column: the pair is gone, the matrix is untouched.
    m.X[0].shed_col(2);
    expect_error(m.shrinkDesignMatrix(0, 0, 0));
    expect_true((m.columns[0] == (ColumnList{Column(4, 1)}) && m.X[0].n_cols == 2));
  }
}

context("full evidence update") {
  test_that("the quantities match a direct computation") {
    for (int reps : {1, 3}) {
      Fixture f = randomFixture(21 + reps, 2, 12, reps);
      // Condition 1 starts with TFs 0 and 2, miRNA 1 and other 0 active, while the states of
      // condition 0 are left as they are.
      f.T_init[1] = std::vector<int>{1, 0, 1};
      f.S_init[1] = std::vector<int>{0, 1, 0};
      f.Q_init[1] = std::vector<int>{1, 0};
      f.plant(0, 0, 1, 2.0);
      BayesNetwork m = f.build();
      initEvidence(f, m);
      const int c = 1;
      // The starting list holds the active miRNAs first, then TFs, then others, each by ascending
      // index. Column order fixes the layout of the factor, so the reference design must use the
      // same order.
      const ColumnList want_cols{Column(1, 1), Column(0, 0), Column(2, 0), Column(0, 2)};
      expect_true(m.columns[c] == want_cols);
      const arma::mat Xr = f.design(want_cols);
      const arma::uword p = Xr.n_cols;
      const arma::mat G = Xr.t() * Xr + arma::eye(p, p);
      // R is the upper triangular factor with R'R = X'X + I. The model keeps R in Xcov, its
      // inverse in Xcov_inv and the product of X with that inverse in X_Xcov_inv.
      const arma::mat R = arma::chol(G);
      // The design is filled from the same weights without arithmetic, so it must agree exactly.
      // The factorised quantities below get a tolerance for rounding.
      expect_true(relDiff(m.X[c], Xr) == 0.0);
      expect_true(relDiff(m.Xcov[c], R) < 1e-12);
      expect_true((upperTriangular(m.Xcov[c]) && upperTriangular(m.Xcov_inv[c])));
      expect_true(relDiff(m.Xcov_inv[c], arma::inv(R)) < 1e-12);
      expect_true(relDiff(m.X_Xcov_inv[c], Xr * arma::inv(R)) < 1e-12);
      double ld, rt;
      f.evidence(c, want_cols, 1.0, &ld, &rt);
      expect_true(relDiff(m.logdet[c], ld) < 1e-12);
      expect_true(relDiff(m.resid_term[c], rt) < 1e-12);
      // Condition 0 has no active regulator.
      expect_true(m.X[0].n_cols == 1);
    }
  }

  test_that("the start-of-run call rebuilds from the unchanged list") {
    Fixture f = randomFixture(5, 1, 10, 2);
    BayesNetwork m = f.build();
    initEvidence(f, m);
    m.columns[0] = ColumnList{Column(2, 0), Column(0, 1)};
    // Emptying X shows that the call rebuilds the design from the list instead of reusing the
    // matrix. Index and kind -1 mean that no regulator is being flipped.
    m.X[0].reset();
    m.updateEvidence(0, -1, -1, true);
    expect_true(m.columns[0] == (ColumnList{Column(2, 0), Column(0, 1)}));
    const Evidence once(m, 0);
    // A second call on unchanged input must reproduce the stored evidence, so nothing may
    // accumulate from one full update to the next.
    m.updateEvidence(0, -1, -1, true);
    expect_true(once.same(m, 0));
    double ld, rt;
    f.evidence(0, m.columns[0], 1.0, &ld, &rt);
    expect_true((relDiff(m.logdet[0], ld) < 1e-12 && relDiff(m.resid_term[0], rt) < 1e-12));
  }

  test_that("a design that cannot be factorised is retried ten times, then refused") {
    for (bool gram : {false, true}) {
      Fixture f(1, 6, 0, 1, 0, 1);
      // The NaN weight enters X'X through gene 1 and makes the factorisation fail at every
      // attempt, whichever engine runs.
      f.setTargets(0, 0, {1, 2}, {std::numeric_limits<double>::quiet_NaN(), 1.0});
      f.T_init[0][0] = 1;
      f.gram = gram;
      BayesNetwork m = f.build();
      bool threw = false;
      // The exception is caught inside the captured function, so the text printed before the throw
      // is still returned and can be counted.
      const std::string text = captureConsole([&] {
        try {
          std::vector<double> trace(1);
          m.MCMC(0, 0, 1, trace.data());
        } catch (const std::exception&) {
          threw = true;
        }
      }, true);
      expect_true(threw);
      expect_true(countOf(text, "chol(): decomposition failed") == 10);
      expect_true(countOf(text, "Xcov possibly not PD!") == 1);
      // The refusal must come after the last failed attempt, which the positions in the text show.
      expect_true(text.find("Xcov possibly not PD!") > text.rfind("chol(): decomposition failed"));
    }
  }
}

context("evidence of both engines against a direct computation") {
  // Each case starts a run from its initial states, flips what it lists
  // (score, then commit, as a move does) and compares every condition with
  // the fixture's own computation from the design: the column list, the
  // log-determinant, the residual term, the factor R of X'X + I and the
  // posterior-mean coefficients of every replicate. Each case runs on the
  // dense engine, the Gram engine, and the Gram engine of posterior runs
  // (W kept, appends proposed from W) with and without the dense X'X.
  test_that("starts, appends, removals and refills give the directly computed evidence") {
    // A flip names a condition, a regulator index and a kind, so {0, 2, 1} flips miRNA 2 of
    // condition 0.
    struct Flip { int c, j, kind; };
    struct Case {
      const char* name;
      unsigned seed;
      int C, O, reps;
      std::function<void(Fixture&)> init;
      // The flips are applied in order, and a repeated entry undoes the earlier one. In the refill
      // case miRNA 2 leaves, which empties the list. Then other 0 and TF 1 enter, other 0 leaves
      // again and TF 2 enters, so the end is TF 1, TF 2.
      std::vector<Flip> flips;
      std::vector<ColumnList> want;   // the columns of each condition at the end
    };
    const Case cases[] = {
      {"start, 3 replicates", 24, 2, 12, 3,
       [](Fixture& f) {
         f.T_init[1] = std::vector<int>{1, 0, 1};
         f.S_init[1] = std::vector<int>{0, 1, 0};
         f.Q_init[1] = std::vector<int>{1, 0};
         f.plant(0, 0, 1, 2.0);
       },
       {}, {{}, {Column(1, 1), Column(0, 0), Column(2, 0), Column(0, 2)}}},
      {"start, 1 replicate", 22, 2, 12, 1,
       [](Fixture& f) {
         f.T_init[1] = std::vector<int>{1, 0, 1};
         f.Q_init[0] = std::vector<int>{0, 1};
       },
       {}, {{Column(1, 2)}, {Column(0, 0), Column(2, 0)}}},
      {"intercept only", 3, 1, 9, 2, [](Fixture&) {}, {}, {{}}},
      {"activation in an empty condition", 4, 1, 9, 1, [](Fixture&) {},
       {{0, 1, 2}}, {{Column(1, 2)}}},
      {"removal before the last column", 42, 1, 12, 2,
       [](Fixture& f) {
         // The start list is miRNA 0, miRNA 2, TF 1. Flipping miRNA 0 removes the first entry with
         // two columns behind it, so the rest of the factor has to be brought up to date, not just
         // cut at the end.
         f.S_init[0] = std::vector<int>{1, 0, 1};
         f.T_init[0] = std::vector<int>{0, 1, 0};
       },
       {{0, 0, 1}}, {{Column(2, 1), Column(1, 0)}}},
      {"removing the only regulator", 43, 1, 11, 2, [](Fixture& f) { f.Q_init[0][1] = 1; },
       {{0, 1, 2}}, {{}}},
      {"activating and deactivating again", 41, 1, 12, 2,
       [](Fixture& f) { f.T_init[0] = std::vector<int>{1, 1, 0}; },
       {{0, 1, 2}, {0, 1, 2}}, {{Column(0, 0), Column(1, 0)}}},
      {"emptied and refilled", 45, 1, 12, 2, [](Fixture& f) { f.S_init[0][2] = 1; },
       {{0, 2, 1}, {0, 0, 2}, {0, 1, 0}, {0, 0, 2}, {0, 2, 0}},
       {{Column(1, 0), Column(2, 0)}}},
      {"no gene replicates", 6, 1, 10, 0, [](Fixture& f) { f.T_init[0][0] = 1; },
       {{0, 2, 1}}, {{Column(0, 0), Column(2, 1)}}},
    };
    // The budget decides whether the Gram engine may hold the dense X'X: 1e9 bytes leaves room for
    // these small designs, 0 rules it out. All rows must give the same evidence.
    struct Engine { const char* name; bool gram, posterior; double budget; };
    const Engine engines[] = {
      {"dense", false, false, 0.0},
      {"Gram", true, false, 0.0},
      {"Gram, W kept, dense X'X", true, true, 1e9},
      {"Gram, W kept, no dense X'X", true, true, 0.0},
    };
    for (const Case& k : cases) {
      for (const Engine& e : engines) {
        Fixture f = randomFixture(k.seed, k.C, k.O, k.reps);
        // The case edits the fixture's initial states, so it has to run before build() makes the
        // model from them.
        k.init(f);
        f.gram = e.gram;
        BayesNetwork m = f.build();
        m.posterior_mode = e.posterior;
        m.gram_budget_bytes = e.budget;
        std::vector<double> trace(1);
        // This call sets up the evidence from the initial states, in place of the initEvidence
        // used elsewhere, so the mode and the budget must be set before it. Its console output is
        // discarded.
        captureConsole([&] { m.MCMC(0, 0, 1, trace.data()); });
        for (const Flip& fl : k.flips) {
          // The score itself is ignored and each flip is committed, so the sequence does not
          // depend on acceptance. The state changes last, as in flip().
          m.scoreFlip(fl.c, fl.j, fl.kind);
          m.commitFlip(fl.c);
          int& st = m.kindStates(fl.kind)[fl.c][fl.j];
          st = 1 - st;
        }
        // gap collects the largest relative difference over all conditions and quantities, while
        // shape collects the checks that must hold exactly, so each case and engine ends in two
        // expectations.
        double gap = 0.0;
        bool shape = true;
        for (int c = 0; c < k.C; ++c) {
          const ColumnList& cols = k.want[c];
          shape = shape && m.columns[c] == cols;
          const arma::mat Xr = f.design(cols);
          const arma::mat G = Xr.t() * Xr + arma::eye(Xr.n_cols, Xr.n_cols);
          // The dense engine stores R in the model's Xcov, while the Gram engine keeps its own
          // evidence per condition, so the factor is read from a different place for each.
          const arma::mat R = e.gram ? gramEngine(m).evidence(c).factor() : m.Xcov[c];
          shape = shape && upperTriangular(R);
          gap = std::max(gap, relDiff(R, arma::chol(G)));
          double ld, rt;
          f.evidence(c, cols, 1.0, &ld, &rt);
          gap = std::max(gap, std::max(relDiff(m.logdet[c], ld), relDiff(m.resid_term[c], rt)));
          // With no replicates the residual term is a sum over nothing and must be exactly 0.
          if (k.reps == 0) shape = shape && m.resid_term[c] == 0.0;
          for (int r = 0; r < k.reps; ++r) {
            arma::vec b;
            m.coefficients(c, r, b);
            // The coefficients solve (X'X + I) b = X'y. The reference solves this from G directly,
            // without the factor that is under test.
            gap = std::max(gap, relDiff(b, arma::solve(G, Xr.t() * f.response(c, r))));
          }
        }
        // The expectations sit in a loop and would not say which combination failed, so the case
        // and engine are printed first.
        if (!(shape && gap < 1e-10))
          Rcpp::Rcout << "case '" << k.name << "', engine " << e.name << ": shape " << shape
                      << ", gap " << gap << "\n";
        expect_true(shape);
        expect_true(gap < 1e-10);
      }
    }
  }
}

context("incremental evidence update") {
  test_that("one-column updates agree with full updates along a random walk") {
    for (unsigned seed : {31u, 32u, 33u}) {
      Fixture f = randomFixture(seed, 2, 14, 2);
      BayesNetwork m = f.build();
      initEvidence(f, m);
      std::mt19937 rng(seed);
      std::uniform_int_distribution<int> cond(0, 1), kind(0, 2), reg(0, 2);
      double worst = 0.0;
      bool order_ok = true;
      for (int step = 0; step < 60; ++step) {
        const int c = cond(rng), k = kind(rng);
        // There are three TFs and three miRNAs but only two others, so for kind 2 a drawn 2 wraps
        // to index 0.
        const int j = reg(rng) % f.count(k);
        const int s = m.kindStates(k)[c][j];
        // The list is copied before the flip because the flip edits it. Removal keeps the order of
        // the remaining entries and an append goes to the end, which is the order the model must
        // show.
        ColumnList want = m.columns[c];
        if (s == 1) want.remove(Column(j, k));
        else want.push_back(Column(j, k));
        flip(m, c, j, k);
        order_ok = order_ok && m.columns[c] == want && sameMat(m.X[c], f.design(want));
        // The full update runs on a copy, so the walk in m goes on from its own incremental
        // results and rounding errors can build up over the 60 steps. A full update on m itself
        // would wipe them out at each step.
        BayesNetwork full = m;
        full.updateEvidence(c, -1, -1, true);
        worst = std::max(worst, Evidence(full, c).maxRelDiff(m, c));
        double ld, rt;
        f.evidence(c, want, 1.0, &ld, &rt);
        worst = std::max(worst, std::max(relDiff(m.logdet[c], ld), relDiff(m.resid_term[c], rt)));
        order_ok = order_ok && upperTriangular(m.Xcov[c]) && upperTriangular(m.Xcov_inv[c]);
      }
      expect_true(order_ok);
      expect_true(worst < 1e-9);
    }
  }

  test_that("mode 0 rewrites only the residual term") {
    Fixture f = randomFixture(44, 1, 10, 2);
    f.T_init[0][2] = 1;
    BayesNetwork m = f.build();
    initEvidence(f, m);
    const Evidence before(m, 0);
    m.O_rep[0][1] *= 2.0;
    // The squared norm of the response is stored separately, so doubling the response means
    // multiplying it by 4 by hand. Otherwise y'y and the projection would belong to different
    // data.
    m.O_rep_sq[0][1] *= 4.0;
    m.updateEvidence2(0, 0, 0, arma::vec());
    expect_true((sameMat(m.Xcov[0], before.Xcov) && sameMat(m.Xcov_inv[0], before.Xcov_inv)));
    expect_true((sameMat(m.X_Xcov_inv[0], before.X_Xcov_inv) && sameMat(m.X[0], before.X)));
    expect_true((m.logdet[0] == before.logdet && m.columns[0] == before.columns));
    double sum = 0.0;
    for (int r = 0; r < 2; ++r) {
      const arma::vec y = m.O_rep[0][r];
      // With u = (X R^-1)'y, u'u equals y'X (X'X + I)^-1 X'y, so y'y - u'u is the residual sum of
      // squares under the unit prior, found without solving a system.
      const arma::vec u = before.X_Xcov_inv.t() * y;
      sum += std::log(f.beta + 0.5 * (arma::dot(y, y) - arma::dot(u, u)));
    }
    // The factor is half the number of genes plus alpha; ten genes give 5.0.
    expect_true(relDiff(m.resid_term[0], sum * (5.0 + f.alpha)) < 1e-13);
    // This makes sure that the term really moved; without it, an update that did nothing would
    // pass the checks on the untouched quantities.
    expect_true(m.resid_term[0] != before.resid_term);
  }
}

context("marginal log-likelihood") {
  test_that("without conditions the likelihood is 0 and silent") {
    Fixture f(0, 4, 1, 1, 1, 0);
    f.setMirnaData(1);
    BayesNetwork m = f.build();
    // The start value 1.0 differs from the expected 0, so the check cannot pass on a value that
    // was never assigned.
    double ll = 1.0;
    const std::string text = captureConsole([&] { ll = m.likelihood(); });
    expect_true(ll == 0.0);
    expect_true(text.empty());
  }

  test_that("gene terms match a direct computation") {
    Fixture f = randomFixture(51, 2, 10, 3);
    f.alpha = 1.5;
    f.beta = 2.5;
    f.T_init[0] = std::vector<int>{0, 1, 1};
    f.Q_init[1] = std::vector<int>{1, 0};
    BayesNetwork m = f.build();
    initEvidence(f, m);
    // The conditions contribute independently, so the total is the sum of their gene terms, each
    // computed from that condition's starting columns.
    const double want = f.geneTerm(0, f.startColumns(0, m)) + f.geneTerm(1, f.startColumns(1, m));
    expect_true(relDiff(m.likelihood(), want) < 1e-12);
  }

  test_that("regulator data terms use the hand values") {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case { int state; double want; };
    // Each value x costs 1.5 log(1 + (x - mean)^2), and the NaN is skipped. In state 1 the mean is
    // delta = 2, so 2 and 4 give log 1 + log 5. In state 0 the mean is 0, giving log 5 + log 17.
    // The mu0 of 50 must have no effect with a single condition.
    const Case cases[] = {{1, -1.5 * std::log(5.0)}, {0, -1.5 * (std::log(5.0) + std::log(17.0))}};
    for (const Case& k : cases) {
      for (int kind = 0; kind < 3; ++kind) {
        Fixture f(1, 4, 1, 1, 1, 0);  // no gene replicate: no gene term
        if (kind == 1) { f.setMirnaData(3); f.S_delta[0] = 2.0; f.S_mu0[0] = 50.0; f.S_expr[0][0] = {2.0, nan, 4.0}; f.S_init[0][0] = k.state; }
        if (kind == 0) { f.setTFData(1, 3); f.T_delta[0] = 2.0; f.T_mu0[0] = 50.0; f.T_expr[0][0] = {2.0, nan, 4.0}; f.T_init[0][0] = k.state; }
        if (kind == 2) { f.setOtherData(3); f.Q_delta[0] = 2.0; f.Q_mu0[0] = 50.0; f.Q_expr[0][0] = {2.0, nan, 4.0}; f.Q_init[0][0] = k.state; }
        BayesNetwork m = f.build();
        initEvidence(f, m);
        expect_true(std::fabs(m.likelihood() - k.want) < 1e-13);
      }
    }
  }

  test_that("two conditions measure condition 1 against the shifted baseline") {
    // miRNA data 1.5 in condition 0 and 4.0 in condition 1, mu0 1, delta 3.
    for (int s0 = 0; s0 < 2; ++s0)
      for (int s1 = 0; s1 < 2; ++s1) {
        Fixture f(2, 4, 1, 0, 0, 0);
        f.setMirnaData(1);
        f.S_mu0[0] = 1.0;
        f.S_delta[0] = 3.0;
        f.S_expr[0][0][0] = 1.5;
        f.S_expr[1][0][0] = 4.0;
        f.S_init[0][0] = s0;
        f.S_init[1][0] = s1;
        BayesNetwork m = f.build();
        initEvidence(f, m);
        // Condition 0 is measured against mu0 whatever its state: (1.5 - 1)^2 = 0.25. In condition
        // 1 equal states give mean 1 and a term log 10, while different states give mean 4 and log
        // 1 = 0.
        const double m1 = 1.0 + 3.0 * std::abs(s1 - s0);
        const double want = -1.5 * std::log(1.0 + 0.25) -
                            1.5 * std::log(1.0 + (4.0 - m1) * (4.0 - m1));
        expect_true(std::fabs(m.likelihood() - want) < 1e-13);
      }
  }

  test_that("TFs beyond T_expr_cnt have no data term") {
    Fixture f(1, 4, 0, 3, 0, 0);
    // Only TF 0 gets a data row, with one replicate, so TFs 1 and 2 lie beyond the count and their
    // states must not be looked up in the data.
    f.setTFData(1, 1);
    f.T_delta[0] = 2.0;
    f.T_expr[0][0][0] = 2.0;
    BayesNetwork m = f.build();
    initEvidence(f, m);
    const double base = m.likelihood();
    m.T_state[0][1] = 1;
    m.T_state[0][2] = 1;
    expect_true(m.likelihood() == base);
    m.T_state[0][0] = 1;
    // Activating TF 0 moves its mean from 0 to 2, right onto the value 2.0. Its cost falls from
    // 1.5 log 5 to 0, so the likelihood rises by that amount.
    expect_true(std::fabs(m.likelihood() - base - 1.5 * std::log(5.0)) < 1e-13);
  }

  test_that("a NaN total is reported and scored 0; infinity is kept") {
    Fixture f = randomFixture(52, 1, 6, 1);
    f.O_expr[0][2][0] = std::numeric_limits<double>::quiet_NaN();
    BayesNetwork m = f.build();
    initEvidence(f, m);
    double ll = 1.0;
    const std::string text = captureConsole([&] { ll = m.likelihood(); });
    expect_true(ll == 0.0);
    expect_true(text == "Error: log_lik is NA!\n");
    // The likelihood subtracts the stored residual term, so minus infinity gives plus infinity.
    // Writing the term also replaces the NaN, since it is not recomputed from the data here.
    m.resid_term[0] = -std::numeric_limits<double>::infinity();
    expect_true(m.likelihood() == std::numeric_limits<double>::infinity());
  }
}

context("score change of one flip") {
  test_that("doSwitch follows the hand values") {
    Fixture f(1, 4, 1, 2, 1, 2);
    f.setMirnaData(1);
    f.S_delta[0] = 2.0;
    f.S_expr[0][0][0] = 2.0;
    f.setTFData(1, 1);
    f.T_delta[0] = 2.0;
    f.T_expr[0][0][0] = 2.0;
    BayesNetwork m = f.build();
    // The model holds the evidence after the flip, and the first two arguments of doSwitch are the
    // values before it. The rest are the switch for the gene part, the old state, the index, the
    // condition and the kind.
    m.logdet[0] = 2.0;
    m.resid_term[0] = 9.5;
    // Gene part only, with a type code that has no data.
    expect_true(std::fabs(m.doSwitch(3.0, 10.0, 1, 0, 0, 0, 5) - 1.5) < 1e-15);
    // Regulator data only.
    const double l5 = 1.5 * std::log(5.0);
    expect_true(std::fabs(m.doSwitch(3.0, 10.0, 0, 0, 0, 0, 1) - 2.4141568686511503) < 1e-14);
    // Leaving state 1 moves the mean from 2 back to 0 for a value of 2.0, so the gain of the
    // previous check returns with the opposite sign.
    expect_true(std::fabs(m.doSwitch(3.0, 10.0, 0, 1, 0, 0, 1) + l5) < 1e-14);
    expect_true(std::fabs(m.doSwitch(3.0, 10.0, 1, 0, 0, 0, 1) - (1.5 + l5)) < 1e-14);
    expect_true(std::fabs(m.doSwitch(3.0, 10.0, 0, 0, 0, 0, 0) - l5) < 1e-14);
    // TF 1 has no data row; the other regulators have no data at all.
    expect_true(m.doSwitch(3.0, 10.0, 0, 0, 1, 0, 0) == 0.0);
    expect_true(m.doSwitch(3.0, 10.0, 0, 0, 0, 0, 2) == 0.0);
    // doSwitch changes nothing.
    expect_true((m.logdet[0] == 2.0 && m.resid_term[0] == 9.5 && m.S_state[0][0] == 0));
  }

  test_that("a change in condition 0 of two has no data part") {
    Fixture f(2, 4, 1, 0, 0, 1);
    f.setMirnaData(2);
    f.S_mu0[0] = 0.5;
    f.S_delta[0] = 4.0;
    f.S_expr[0][0] = {7.0, -3.0};
    f.S_expr[1][0] = {2.0, 1.0};
    BayesNetwork m = f.build();
    expect_true(m.doSwitch(0.0, 0.0, 0, 0, 0, 0, 1) == 0.0);
    expect_true(m.doSwitch(0.0, 0.0, 0, 1, 0, 0, 1) == 0.0);
    // In condition 1 the shift applies when the state leaves condition 0's.
    const double want = 1.5 * (std::log(1.0 + 2.25) + std::log(1.0 + 0.25) -
                               std::log(1.0 + 6.25) - std::log(1.0 + 12.25));
    expect_true(std::fabs(m.doSwitch(0.0, 0.0, 0, 0, 0, 1, 1) - want) < 1e-14);
  }

  test_that("all replicates of the regulator's own kind are used") {
    Fixture f(1, 4, 1, 0, 1, 1);
    f.setMirnaData(1);
    f.setOtherData(3);
    f.Q_delta[0] = 2.0;
    f.Q_expr[0][0] = {2.0, 2.0, 2.0};
    BayesNetwork m = f.build();
    // The miRNA has one replicate and the other regulator three. Each of the three values gains
    // 1.5 log 5, so taking the count from the wrong kind would give a third of the result.
    expect_true(std::fabs(m.doSwitch(0.0, 0.0, 0, 0, 0, 0, 2) - 3.0 * 1.5 * std::log(5.0)) < 1e-13);
  }

  test_that("a NaN change is reported and scored 0") {
    Fixture f(1, 4, 0, 1, 0, 1);
    BayesNetwork m = f.build();
    double d = 1.0;
    const std::string text = captureConsole([&] {
      d = m.doSwitch(std::numeric_limits<double>::quiet_NaN(), 0.0, 1, 0, 0, 0, 0);
    });
    expect_true(d == 0.0);
    expect_true(text == "Warning: lok_lik_diff (doSwitch) is NA!\n");
  }

  test_that("doSwitch after an update equals the change of the full likelihood") {
    // One condition with data of every kind, so every term is in play.
    std::mt19937 rng(61);
    Fixture f = randomFixture(61, 1, 12, 2);
    f.setMirnaData(2);
    // Two of the three TFs have data, so a flip of TF 2 changes the gene part alone.
    f.setTFData(2, 1);
    f.setOtherData(3);
    std::normal_distribution<double> z(0.0, 1.5);
    // Values inside braces are evaluated from left to right, so the draws, and with them the data,
    // have a fixed order.
    for (int j = 0; j < 3; ++j) { f.S_delta[j] = z(rng); f.S_expr[0][j] = {z(rng), z(rng)}; }
    for (int j = 0; j < 2; ++j) { f.T_delta[j] = z(rng); f.T_expr[0][j] = {z(rng)}; }
    for (int j = 0; j < 2; ++j) { f.Q_delta[j] = z(rng); f.Q_expr[0][j] = {z(rng), z(rng), z(rng)}; }
    f.T_init[0][1] = 1;
    BayesNetwork m = f.build();
    initEvidence(f, m);
    double worst = 0.0;
    std::uniform_int_distribution<int> kind(0, 2), reg(0, 2);
    for (int step = 0; step < 30; ++step) {
      const int k = kind(rng), j = reg(rng) % f.count(k);
      const double before = m.likelihood();
      // The old evidence must be saved here because updateEvidence overwrites it. doSwitch then
      // gets the old state, and the state changes only afterwards, so that the second likelihood
      // describes the model after the flip.
      const double ld = m.logdet[0], rt = m.resid_term[0];
      const int s = m.kindStates(k)[0][j];
      m.updateEvidence(0, j, k, false);
      const double d = m.doSwitch(ld, rt, 1, s, j, 0, k);
      m.kindStates(k)[0][j] = 1 - s;
      worst = std::max(worst, std::fabs(d - (m.likelihood() - before)));
    }
    expect_true(worst < 1e-9);
  }
}
