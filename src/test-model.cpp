// Model state: construction, the expected regulator expression, the prior
// term of a state and the swap bookkeeping.
#include <testthat.h>

#include <cmath>
#include <limits>
#include <random>

#include "test-fixture.h"

using namespace norvo_test;

namespace {

// Checks a BayesNetwork piece by piece, without running sampler iterations. Apart from the light
// constructors, a model comes from a Fixture: a test fills the fixture, calls build and compares
// members or return values with figures worked out by hand or by the fixture. The model copies the
// initial states but points at the fixture's data, so states must be set before build and the
// fixture must outlive the model. The swap tests then write states straight into the model and
// call update_swaps themselves, since changing a state does not refresh the partner sets.
const char* kIgnoredWarning =
    "Warning: MiRNA, TF and other data ignored. MiRNA, TF and other data can only be "
    "integrated with C_cnt = 2 conditions or relative expression changes!\n";

// Two active miRNAs and one active TF in condition 0; one other regulator
// active in condition 1.
Fixture startFixture() {
  // The sizes are conditions, genes, miRNAs, TFs, other regulators and replicates. They all matter
  // below: post and map, for instance, need 3 + 2 + 1 = 6 rows and 2 columns.
  Fixture f(2, 5, 3, 2, 1, 2);
  f.S_init[0][0] = 1;
  f.S_init[0][2] = 1;
  f.T_init[0][1] = 1;
  f.Q_init[1][0] = 1;
  return f;
}

}  // namespace

context("model construction") {
  test_that("a new model holds the initial values and shapes") {
    Fixture f = startFixture();
    BayesNetwork m = f.build();
    expect_true(m.noise_model == 2);
    expect_true((m.C_cnt == 2 && m.O_cnt == 5 && m.S_cnt == 3 && m.T_cnt == 2 && m.Q_cnt == 1));
    expect_true((m.post.n_rows == 6 && m.post.n_cols == 2 && arma::all(arma::vectorise(m.post) == 0.0)));
    expect_true((m.map.n_rows == 6 && m.map.n_cols == 2 && arma::all(arma::vectorise(m.map) == 0.0)));
    for (int c = 0; c < 2; ++c) {
      expect_true(m.lambda[c] == 1.0);
      expect_true(m.logdet[c] == 0.0);
      expect_true(m.resid_term[c] == 0.0);
      expect_true(m.columns[c].empty());
      expect_true((m.X[c].n_elem == 0 && m.Xcov[c].n_elem == 0));
      expect_true((m.Xcov_inv[c].n_elem == 0 && m.X_Xcov_inv[c].n_elem == 0));
      // Replicate containers have one entry per replicate within a condition, here 2, whereas the
      // swap sets have one entry per regulator of their kind, even while those sets are empty.
      expect_true((m.O_rep[c].size() == 2 && m.O_rep_sq[c].size() == 2 && m.coef[c].size() == 2));
      expect_true((m.T_swappable[c].empty() && m.S_swappable[c].empty() && m.Q_swappable[c].empty()));
      expect_true((m.S_swaps[c].size() == 3 && m.T_swaps[c].size() == 2 && m.Q_swaps[c].size() == 1));
    }
    expect_true(m.lambda.size() == 2);
  }

  test_that("active_cnt counts the initial states per kind as TF, miRNA, other") {
    Fixture f = startFixture();
    BayesNetwork m = f.build();
    expect_true((m.active_cnt[0][0] == 1 && m.active_cnt[0][1] == 2 && m.active_cnt[0][2] == 0));
    expect_true((m.active_cnt[1][0] == 0 && m.active_cnt[1][1] == 0 && m.active_cnt[1][2] == 1));
    expect_true((m.S_state[0][0] == 1 && m.S_state[0][1] == 0 && m.S_state[0][2] == 1));
    expect_true((m.T_state[0][1] == 1 && m.Q_state[1][0] == 1));
  }

  test_that("the states are copied while the data are referenced") {
    Fixture f = startFixture();
    f.O_expr[0][3][1] = 2.5;
    BayesNetwork m = f.build();
    // These writes come after build, so a model that shared the state grids would show them:
    // S_state[0][0] would turn 0 and S_state[1][1] would turn 1.
    f.S_init[0][0] = 0;
    f.S_init[1][1] = 1;
    f.T_init[0][1] = 0;
    expect_true((m.S_state[0][0] == 1 && m.S_state[1][1] == 0 && m.T_state[0][1] == 1));
    expect_true(m.active_cnt[0][1] == 2);
    // The same element held 2.5 at build time. Reading -7.0 through the model proves that O_expr
    // is a pointer to the fixture's grid and not a snapshot.
    f.O_expr[0][3][1] = -7.0;
    expect_true((*m.O_expr)[0][3][1] == -7.0);
  }

  test_that("more than two conditions drop the regulator data with one warning") {
    // The table separates the two conditions for the warning: three conditions without regulator
    // data stay silent, and so do one or two conditions with all of it. Four conditions with all
    // three kinds still give one warning, not three.
    struct Case { int C; bool S, T, Q; bool warn; };
    const Case cases[] = {
      {3, true, false, false, true},  {3, false, true, false, true},
      {3, false, false, true, true},  {4, true, true, true, true},
      {3, false, false, false, false}, {2, true, true, true, false},
      {1, true, true, true, false},
    };
    for (const Case& k : cases) {
      Fixture f(k.C, 4, 1, 2, 1, 1);
      if (k.S) f.setMirnaData(1);
      if (k.T) f.setTFData(1, 1);
      if (k.Q) f.setOtherData(1);
      BayesNetwork* out = nullptr;
      // The model is built inside the lambda so that its console output can be captured. The
      // vector keeps it alive afterwards, and the pointer into it is taken only once the push_back
      // is done.
      std::vector<BayesNetwork> holder;
      const std::string text = captureConsole([&] { holder.push_back(f.build()); });
      out = &holder[0];
      expect_true(countOf(text, kIgnoredWarning) == (k.warn ? 1 : 0));
      // Counting the bare word as well catches a second warning with different wording, which the
      // exact match above would miss.
      expect_true(countOf(text, "Warning") == (k.warn ? 1 : 0));
      if (k.warn) {
        expect_true((out->S_expr == nullptr && out->T_expr == nullptr && out->Q_expr == nullptr));
        // The replicate count of the TF data survives the drop, so a non-zero T_expr_cnt does not
        // mean that T_expr can be dereferenced. The pointer itself has to be tested.
        expect_true(out->T_expr_cnt == (k.T ? 1 : 0));
      } else {
        expect_true(out->S_expr == (k.S ? &f.S_expr : nullptr));
        expect_true(out->T_expr == (k.T ? &f.T_expr : nullptr));
        expect_true(out->Q_expr == (k.Q ? &f.Q_expr : nullptr));
      }
    }
  }

  test_that("with the data dropped the likelihood has gene terms only") {
    std::mt19937 rng(11);
    Fixture f(3, 6, 1, 1, 0, 2);
    f.randomise(rng, 3, 1.0);
    f.setMirnaData(2);
    f.S_delta[0] = 3.0;
    // With values of 10 to 12, a delta of 3 and the miRNA active in condition 1, regulator terms
    // would shift the likelihood clearly if the data were still used.
    for (int c = 0; c < 3; ++c) f.S_expr[c][0][0] = 10.0 + c;
    f.S_init[1][0] = 1;
    std::vector<BayesNetwork> holder;
    captureConsole([&] { holder.push_back(f.build()); });
    BayesNetwork& m = holder[0];
    initEvidence(f, m);
    double expected = 0.0;
    // The reference is the sum of the fixture's own gene terms over the three conditions, with
    // nothing added for miRNA expression.
    for (int c = 0; c < 3; ++c) expected += f.geneTerm(c, f.startColumns(c, m));
    expect_true(relDiff(m.likelihood(), expected) < 1e-10);
  }

  test_that("a kind without regulators gets empty rows") {
    Fixture f(2, 4, 0, 2, 1, 1);
    BayesNetwork m = f.build();
    // The outer dimension still follows the conditions when a kind has no regulators, so code may
    // index by condition first and then loop over an empty row.
    expect_true((m.S_state.size() == 2 && m.S_state[0].empty() && m.S_state[1].empty()));
    expect_true((m.S_swaps.size() == 2 && m.S_swaps[0].empty()));
    expect_true((m.post.n_rows == 3 && m.post.n_cols == 2));
    expect_true((m.map.n_rows == 3 && m.map.n_cols == 2));
    expect_true(m.S2O == nullptr);
    expect_true((m.active_cnt[0][1] == 0 && m.active_cnt[1][1] == 0));
  }

  test_that("the light constructors carry only what they are given") {
    BayesNetwork empty;
    expect_true((empty.getPost()->n_elem == 0 && empty.getMAP()->n_elem == 0));
    std::vector<std::vector<arma::mat> > coef(1, std::vector<arma::mat>(2, arma::mat(3, 4, arma::fill::ones)));
    IntGrid nrep(4, std::vector<int>(1, 2));
    BayesNetwork carrier(coef, &nrep);
    expect_true((carrier.getCoef().size() == 1 && carrier.getCoef()[0].size() == 2));
    expect_true((carrier.getCoef()[0][1].n_rows == 3 && carrier.getCoef()[0][1].n_cols == 4));
    // The replicate table is held by address, so the caller has to keep it alive as long as the
    // carrier uses it.
    expect_true(carrier.nrep == &nrep);
    expect_true(carrier.getPost()->n_elem == 0);
  }
}

context("expected regulator expression") {
  test_that("get_mu0 follows the number of conditions") {
    // With one condition the result is delta for an active regulator and 0 otherwise, and mu0 is
    // ignored. With two, condition 0 gives mu0, and condition 1 adds delta only if the states
    // differ: 1 + 2 = 3 for states 1 and 0, but 1 for equal states. Three conditions behave like
    // one.
    struct Case { int C; double mu0, delta; int cond, state, state0; double want; };
    const Case cases[] = {
      {1, 9.0, 2.5, 0, 1, 0, 2.5}, {1, 9.0, 2.5, 0, 0, 1, 0.0}, {1, -4.0, 2.5, 0, 1, 1, 2.5},
      {2, 1.0, 2.0, 0, 1, 0, 1.0}, {2, 1.0, 2.0, 0, 0, 1, 1.0}, {2, 1.0, 2.0, 0, 1, 1, 1.0},
      {2, 1.0, 2.0, 1, 1, 0, 3.0}, {2, 1.0, 2.0, 1, 0, 1, 3.0},
      {2, 1.0, 2.0, 1, 1, 1, 1.0}, {2, 1.0, 2.0, 1, 0, 0, 1.0},
      {3, 1.0, 2.0, 1, 1, 0, 2.0}, {3, 1.0, 2.0, 2, 0, 1, 0.0}, {3, 1.0, 2.0, 0, 1, 1, 2.0},
    };
    for (const Case& k : cases) {
      Fixture f(k.C, 2, 0, 1, 0, 1);
      BayesNetwork m = f.build();
      expect_true(m.get_mu0(k.mu0, k.delta, k.cond, k.state, k.state0) == k.want);
    }
  }
}

context("state prior") {
  test_that("deltaStatePrior is the log prior of the state after the move") {
    // The state is the one before the move, so state 0 is scored as switching on. With p = 0.2
    // that gives log(0.2), about -1.609, while state 1 gives log(0.8), about -0.223.
    struct Case { int kind; double p; int state; double want; };
    // This is log(1e-10). The small offset inside the logarithm keeps an impossible state finite,
    // at a penalty of about 23.
    const double floor_log = -23.025850929940457;
    const Case cases[] = {
      {0, 0.2, 0, -1.6094379119341002}, {0, 0.2, 1, -0.2231435511892097},
      {1, 0.2, 0, -1.6094379119341002}, {2, 0.2, 1, -0.2231435511892097},
      {0, 1.0, 1, floor_log}, {1, 0.0, 0, floor_log}, {2, 0.0, 0, floor_log},
      {0, 1.0, 0, std::log(1.0 + 1e-10)}, {1, 0.0, 1, std::log(1.0 + 1e-10)},
    };
    for (const Case& k : cases) {
      Fixture f(1, 2, 2, 2, 2, 1);
      f.T_prior[1] = f.S_prior[1] = f.Q_prior[1] = k.p;
      BayesNetwork m = f.build();
      const double got = m.deltaStatePrior(k.state, k.kind, 1);
      // The tolerance is absolute for values up to 1 in size and relative above that, so the floor
      // near -23 is allowed a proportionally larger rounding error.
      expect_true(std::fabs(got - k.want) <= 1e-14 * std::max(1.0, std::fabs(k.want)));
      expect_true(std::isfinite(got));
    }
  }

  test_that("each kind reads its own prior array") {
    Fixture f(1, 2, 1, 1, 1, 1);
    f.T_prior[0] = 0.1;
    f.S_prior[0] = 0.3;
    f.Q_prior[0] = 0.7;
    BayesNetwork m = f.build();
    expect_true(std::fabs(m.deltaStatePrior(0, 0, 0) - std::log(0.1 + 1e-10)) < 1e-15);
    expect_true(std::fabs(m.deltaStatePrior(0, 1, 0) - std::log(0.3 + 1e-10)) < 1e-15);
    expect_true(std::fabs(m.deltaStatePrior(0, 2, 0) - std::log(0.7 + 1e-10)) < 1e-15);
    // Any type code other than 0 and 1 means "other".
    expect_true(std::fabs(m.deltaStatePrior(1, 5, 0) - std::log(0.3 + 1e-10)) < 1e-15);
  }

  test_that("the informative prior is read through Q_pair only without Q_prior") {
    Fixture f(1, 2, 0, 0, 2, 1);
    f.informative = true;
    f.K_prior = DoubleGrid{{0.11, 0.12, 0.13}, {0.21, 0.22, 0.23}, {0.31, 0.32, 0.33}};
    // Each row holds the row and column to read in K_prior: {0, 2} selects 0.13 and {2, 1} selects
    // 0.32. The table is not symmetric, so exchanged indices would read 0.31 or 0.23 and fail.
    f.Q_pair = IntGrid{{0, 2}, {2, 1}};
    BayesNetwork m = f.build();
    expect_true(m.Q_prior == nullptr);
    expect_true(std::fabs(m.deltaStatePrior(0, 2, 0) - std::log(0.13 + 1e-10)) < 1e-15);
    expect_true(std::fabs(m.deltaStatePrior(1, 2, 1) - std::log(1.0 - 0.32 + 1e-10)) < 1e-15);

    // With Q_prior given the table is not consulted.
    Fixture g(1, 2, 0, 0, 2, 1);
    g.Q_prior = DoubleVec{0.6, 0.4};
    BayesNetwork m2 = g.build();
    // The table is attached after build so that both sources are present at once. Reading it by
    // mistake would give 0.13 for regulator 0 instead of 0.6.
    m2.K_prior = &f.K_prior;
    m2.Q_pair = &f.Q_pair;
    expect_true(std::fabs(m2.deltaStatePrior(0, 2, 0) - std::log(0.6 + 1e-10)) < 1e-15);
    expect_true(std::fabs(m2.deltaStatePrior(0, 2, 1) - std::log(0.4 + 1e-10)) < 1e-15);
  }

  test_that("a prior probability above one gives NaN for either state") {
    Fixture f(1, 2, 0, 1, 0, 1);
    f.T_prior[0] = 1.5;
    BayesNetwork m = f.build();
    // The logarithm alone would not do this, since log(1.5) is finite; only the other state takes
    // the log of a negative number, about -0.5. The sampler tests rely on NaN for both directions
    // to force a rejection.
    expect_true(std::isnan(m.deltaStatePrior(0, 0, 0)));
    expect_true(std::isnan(m.deltaStatePrior(1, 0, 0)));
  }
}

context("swap bookkeeping") {
  // TFs r = 0, a = 1, b = 2, d = 3 in two conditions.
  test_that("partners are the candidates in the required state") {
    Fixture f(2, 3, 0, 4, 0, 1);
    f.no_swaps = 0;
    f.T_cand[0] = IntList{1, 2, 3};
    BayesNetwork m = f.build();
    m.T_state[0] = std::vector<int>{1, 0, 1, 0};
    // Condition 1 gets the same states, so it would gain the same partners if the update were not
    // confined to the condition passed in.
    m.T_state[1] = std::vector<int>{1, 0, 1, 0};
    // The last three arguments are the regulator, the state its partners must have, and the
    // condition. TFs 1 and 3 are inactive candidates of TF 0, so they qualify and TF 2 does not.
    m.update_swaps(m.T_potential_swaps, m.T_swaps, m.T_swappable, m.T_state, 0, 0, 0);
    expect_true(m.T_swaps[0][0] == (IntSet{1, 3}));
    // The relation is entered on both sides, although TFs 1 and 3 have no candidate lists of their
    // own.
    expect_true((m.T_swaps[0][1] == (IntSet{0}) && m.T_swaps[0][3] == (IntSet{0})));
    expect_true(m.T_swaps[0][2].empty());
    expect_true(m.T_swappable[0] == (IntSet{0, 1, 3}));
    // Nothing happens in the other condition or to the other kinds.
    expect_true((m.T_swappable[1].empty() && m.T_swaps[1][0].empty()));
    expect_true((m.S_swappable[0].empty() && m.Q_swappable[0].empty()));

    // Required state 1 instead: only b qualifies, and a and d lose r.
    m.update_swaps(m.T_potential_swaps, m.T_swaps, m.T_swappable, m.T_state, 0, 1, 0);
    expect_true((m.T_swaps[0][0] == (IntSet{2}) && m.T_swaps[0][2] == (IntSet{0})));
    expect_true((m.T_swaps[0][1].empty() && m.T_swaps[0][3].empty()));
    expect_true(m.T_swappable[0] == (IntSet{0, 2}));
  }

  test_that("a partner left without partners leaves the swappable set") {
    Fixture f(1, 3, 0, 4, 0, 1);
    f.no_swaps = 0;
    f.T_cand[0] = IntList{1};
    f.T_cand[2] = IntList{1};
    BayesNetwork m = f.build();
    m.T_state[0] = std::vector<int>{1, 0, 1, 0};
    m.update_swaps(m.T_potential_swaps, m.T_swaps, m.T_swappable, m.T_state, 0, 0, 0);
    m.update_swaps(m.T_potential_swaps, m.T_swaps, m.T_swappable, m.T_state, 2, 0, 0);
    // The second call adds to the partners of TF 1 instead of replacing them, because a rebuild
    // only renews the relations of the regulator it is called for.
    expect_true(m.T_swaps[0][1] == (IntSet{0, 2}));
    expect_true(m.T_swappable[0] == (IntSet{0, 1, 2}));
    // r = 0 now wants partners in state 1: 1 keeps partner 2 and stays.
    m.update_swaps(m.T_potential_swaps, m.T_swaps, m.T_swappable, m.T_state, 0, 1, 0);
    expect_true((m.T_swaps[0][0].empty() && m.T_swaps[0][1] == (IntSet{2})));
    expect_true(m.T_swappable[0] == (IntSet{1, 2}));
    // Rebuilding 2 the same way removes 1, whose last partner it was.
    m.update_swaps(m.T_potential_swaps, m.T_swaps, m.T_swappable, m.T_state, 2, 1, 0);
    expect_true((m.T_swaps[0][1].empty() && m.T_swaps[0][2].empty()));
    expect_true(m.T_swappable[0].empty());
  }

  test_that("an empty candidate list drops relations made from the other side") {
    Fixture f(1, 3, 2, 0, 0, 1);
    f.no_swaps = 0;
    f.S_cand[1] = IntList{0};   // miRNA 0 has no candidates itself
    BayesNetwork m = f.build();
    m.S_state[0] = std::vector<int>{0, 1};
    m.update_swaps(m.S_potential_swaps, m.S_swaps, m.S_swappable, m.S_state, 1, 0, 0);
    expect_true((m.S_swaps[0][0] == (IntSet{1}) && m.S_swappable[0] == (IntSet{0, 1})));
    m.update_swaps(m.S_potential_swaps, m.S_swaps, m.S_swappable, m.S_state, 0, 1, 0);
    expect_true((m.S_swaps[0][0].empty() && m.S_swaps[0][1].empty()));
    expect_true(m.S_swappable[0].empty());
  }

  test_that("random rebuilds keep the partner sets symmetric and the swappable sets exact") {
    std::mt19937 rng(5);
    const int n = 7;
    Fixture f(2, 3, 0, 0, n, 1);
    f.no_swaps = 0;
    std::uniform_int_distribution<int> coin(0, 1), reg(0, n - 1);
    // Each ordered pair is listed with probability 1/4, independently of its reverse, so many
    // relations are known from one side only.
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i)
        if (i != j && coin(rng) && coin(rng)) f.Q_cand[j].push_back(i);
    BayesNetwork m = f.build();
    bool ok = true;
    for (int step = 0; step < 400; ++step) {
      const int c = coin(rng);
      const int r = reg(rng);
      // The flip is not followed by a rebuild for the flipped regulator, so other partner sets may
      // lag behind the states. That is why only the set of r is compared with the states below.
      if (coin(rng)) m.Q_state[c][reg(rng)] ^= 1;
      const int v = coin(rng);
      m.update_swaps(m.Q_potential_swaps, m.Q_swaps, m.Q_swappable, m.Q_state, r, v, c);
      // r's partners: exactly its candidates in state v.
      IntSet want;
      for (int j : f.Q_cand[r]) if (m.Q_state[c][j] == v) want.insert(j);
      ok = ok && m.Q_swaps[c][r] == want;
      // Symmetry and the swappable sets must hold for all regulators in both conditions after each
      // call, even where partner sets are out of date with the states.
      for (int cc = 0; cc < 2; ++cc)
        for (int j = 0; j < n; ++j) {
          for (int i : m.Q_swaps[cc][j]) ok = ok && m.Q_swaps[cc][i].count(j) == 1;
          // A regulator is in the swappable set exactly when it has at least one partner.
          ok = ok && (m.Q_swappable[cc].count(j) == 1) == !m.Q_swaps[cc][j].empty();
        }
    }
    expect_true(ok);
  }
}
