// The Gram-space engine against the dense reference: the same evidence
// along long random sequences of flips, and the same chain, draw for draw,
// in whole runs.
#include <testthat.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <algorithm>

#include "sampler/snapshot.h"
#include "test-fixture.h"

using namespace norvo_test;

namespace {

// Agreement of two numbers or matrices: relative, or absolute below 1.
bool close(double a, double b, double tol) { return relDiff(a, b) <= tol; }

// Both engines of one fixture, started like a run (columns and evidence
// from the initial states, no swap bookkeeping).
struct Pair {
  BayesNetwork dense, gram;
  explicit Pair(Fixture& f) : dense(f.buildModel()), gram(f.buildModel()) {
    dense.engine_kind = EngineKind::dense;
    gram.engine_kind = EngineKind::gram;
    std::vector<double> trace(1);
    captureConsole([&] {
      dense.MCMC(0, 0, 1, trace.data());
      gram.MCMC(0, 0, 1, trace.data());
    });
  }
};

// Largest disagreement of the evidence of condition c between the engines:
// log-determinant, residual term, factor, column list and coefficients.
double evidenceGap(BayesNetwork& d, BayesNetwork& g, int c) {
  if (d.columns[c] != g.columns[c]) return HUGE_VAL;
  double gap = std::max(relDiff(d.logdet[c], g.logdet[c]),
                        relDiff(d.resid_term[c], g.resid_term[c]));
  gap = std::max(gap, relDiff(d.Xcov[c], gramEngine(g).evidence(c).factor()));
  for (int r = 0; r < (*d.nrep)[1][c]; ++r) {
    arma::vec bd, bg;
    d.coefficients(c, r, bd);
    g.coefficients(c, r, bg);
    gap = std::max(gap, relDiff(bd, bg));
  }
  return gap;
}

// A fixture with the awkward cases: a gene listed twice in a target list, a
// regulator without targets, a condition without gene replicates and few
// regulators, so that conditions empty and refill along a sequence.
Fixture awkwardFixture(unsigned seed) {
  std::mt19937 rng(seed);
  Fixture f(3, 14, 2, 3, 2, 2);
  f.randomise(rng, 5, 1.0);
  f.setTargets(0, 1, {3, 0, 3, 7}, {0.5, 1.0, 2.0, -1.0});  // gene 3 keeps 2.0
  f.setTargets(1, 0, {}, {});                               // a zero column
  f.setTargets(2, 1, {9, 9}, {1.5, -0.5});
  f.nrep[1][2] = 0;                                         // no gene replicates
  for (int g = 0; g < f.O; ++g) f.O_expr[2][g].clear();
  f.plant(0, 0, 0, 2.0);
  f.T_init[0][2] = 1;
  f.S_init[1][1] = 1;
  return f;
}

// Outcome of one whole run.
struct Run {
  arma::mat post, map, prob, score, activity, coef_sum;
  std::vector<double> trace;
  std::vector<std::vector<arma::mat> > coef;
  int eff;
  long nan_scores;
  Rcpp::IntegerVector rng;
};

Run runChain(Fixture& f, bool gram, bool posterior, long iterations, long burnin, int thin,
             int seed) {
  BayesNetwork m = f.buildModel();
  m.engine_kind = (!gram) ? EngineKind::dense : EngineKind::gram;
  m.posterior_mode = posterior;
  Run out;
  out.trace.assign(iterations + burnin + 1, 0.0);
  seedR(seed);
  captureConsole([&] { m.MCMC(iterations, burnin, thin, out.trace.data()); });
  out.rng = rngState();
  out.post = *m.getPost();
  out.map = *m.getMAP();
  out.prob = m.prob;
  out.score = m.score;
  out.coef = m.getCoef();
  out.eff = m.getEffSampleSize();
  out.nan_scores = m.nan_scores;
  return out;
}

}  // namespace

context("Gram engine: evidence along random flips") {
  test_that("every flip gives the dense engine's evidence, factor and coefficients") {
    double worst = 0.0;
    bool columns_same = true, unchanged_by_score = true;
    int emptied = 0, refilled = 0;
    for (unsigned seed : {1u, 2u, 3u}) {
      Fixture f = awkwardFixture(seed);
      Pair p(f);
      std::mt19937 rng(100 + seed);
      std::uniform_int_distribution<int> pickC(0, f.C - 1), pickKind(0, 2);
      for (int step = 0; step < 600; ++step) {
        const int c = pickC(rng), kind = pickKind(rng);
        const int j = std::uniform_int_distribution<int>(0, f.count(kind) - 1)(rng);
        // Scoring alone changes nothing: score, drop, compare.
        const double ld = gramEngine(p.gram).evidence(c).logdet(), rt = gramEngine(p.gram).evidence(c).residTerm();
        double sld, srt;
        const int s = p.gram.kindStates(kind)[c][j];
        gramEngine(p.gram).evidence(c).score(gramEngine(p.gram).data(), Column(j, kind), s == 1, &sld, &srt);
        unchanged_by_score = unchanged_by_score && ld == gramEngine(p.gram).evidence(c).logdet() &&
                             rt == gramEngine(p.gram).evidence(c).residTerm();
        const bool was_empty = p.gram.columns[c].empty();
        // The flip in both engines, the way a move applies it.
        p.dense.scoreFlip(c, j, kind);
        p.dense.commitFlip(c);
        p.gram.scoreFlip(c, j, kind);
        p.gram.commitFlip(c);
        for (BayesNetwork* m : {&p.dense, &p.gram}) {
          int& st = m->kindStates(kind)[c][j];
          st = 1 - st;
        }
        emptied += !was_empty && p.gram.columns[c].empty();
        refilled += was_empty && !p.gram.columns[c].empty();
        columns_same = columns_same && p.dense.columns[c] == p.gram.columns[c];
        worst = std::max(worst, evidenceGap(p.dense, p.gram, c));
      }
      // And both agree with an independent computation at the end.
      for (int c = 0; c < f.C; ++c) {
        double ld, rt;
        f.evidence(c, p.gram.columns[c], 1.0, &ld, &rt);
        worst = std::max(worst, relDiff(ld, p.gram.logdet[c]));
        worst = std::max(worst, relDiff(rt, p.gram.resid_term[c]));
      }
    }
    expect_true(columns_same);
    expect_true(unchanged_by_score);
    expect_true(worst < 1e-9);
    expect_true((emptied > 5 && refilled > 5));  // the sequences did empty and refill
  }

  test_that("removing a column restores the triangle with a positive diagonal") {
    // Remove the first, a middle and the last regulator column of five.
    for (int k : {1, 3, 5}) {
      std::mt19937 rng(7);
      Fixture f(1, 20, 0, 5, 0, 3);
      f.randomise(rng, 8, 1.0);
      f.T_init[0] = std::vector<int>{1, 1, 1, 1, 1};
      f.gram = true;
      BayesNetwork m = f.build();
      std::vector<double> trace(1);
      captureConsole([&] { m.MCMC(0, 0, 1, trace.data()); });
      const int j = k - 1;  // TF j owns column k
      m.scoreFlip(0, j, 0);
      m.commitFlip(0);
      m.T_state[0][j] = 0;
      const arma::mat R = gramEngine(m).evidence(0).factor();
      ColumnList cols = f.startColumns(0, m);
      const arma::mat Xr = f.design(cols);
      const arma::mat want = arma::chol(Xr.t() * Xr + arma::eye(5, 5));
      expect_true(upperTriangular(R));
      expect_true(arma::all(R.diag() > 0.0));
      expect_true(relDiff(R, want) < 1e-12);
    }
  }
}

context("Gram engine: the same chain as the dense engine") {
  test_that("whole runs make the same decisions and draws") {
    struct Case {
      const char* name;
      std::function<void(Fixture&)> setup;
      bool posterior;
    };
    auto swaps = [](Fixture& f) {
      f.no_swaps = 0;
      for (int kind = 0; kind < 3; ++kind) {
        IntListArray& cand = kind == 0 ? f.T_cand : (kind == 1 ? f.S_cand : f.Q_cand);
        const int n = f.count(kind);
        for (int j = 0; j < n; ++j) cand[j] = IntList{(j + 1) % n, (j + n - 1) % n};
      }
    };
    auto data = [](Fixture& f) {
      std::mt19937 rng(5);
      std::normal_distribution<double> z(0.0, 1.0);
      f.setMirnaData(2);
      f.setTFData(2, 3);
      f.setOtherData(1);
      for (int c = 0; c < f.C; ++c) {
        for (auto& row : f.S_expr[c]) for (double& x : row) x = z(rng);
        for (auto& row : f.T_expr[c]) for (double& x : row) x = 1.0 + z(rng);
        for (auto& row : f.Q_expr[c]) for (double& x : row) x = z(rng);
      }
      f.S_expr[1][0][1] = NAN;  // a missing value
      f.S_delta.assign(f.S, 1.0);
      f.T_delta = DoubleVec{1.5, -1.0};
      f.T_mu0 = DoubleVec{0.5, 0.0};
      f.Q_delta.assign(f.Q, 0.8);
    };
    auto informative = [](Fixture& f) {
      f.informative = true;
      f.K_prior = DoubleGrid{{0.2, 0.6}, {0.4, 0.1}};
      f.Q_pair = IntGrid{{0, 1}, {1, 0}};
    };
    auto sparse = [](Fixture& f) {  // low priors: conditions empty and refill
      f.T_prior.assign(f.T, 0.2);
      f.S_prior.assign(f.S, 0.2);
      f.Q_prior.assign(f.Q, 0.2);
    };
    const Case cases[] = {
      {"every kind, switches only", [](Fixture&) {}, false},
      {"every kind with swaps", swaps, false},
      {"regulator data with swaps", [&](Fixture& f) { data(f); swaps(f); }, false},
      {"informative prior", [&](Fixture& f) { informative(f); swaps(f); }, false},
      {"conditions that empty and refill", sparse, false},
      {"posterior mode with swaps and data", [&](Fixture& f) { data(f); swaps(f); }, true},
      {"posterior mode, priors 0 and 1",
       [&](Fixture& f) { sparse(f); f.T_prior[0] = 0.0; f.T_prior[1] = 1.0; swaps(f); }, true},
    };
    for (const Case& k : cases) {
      std::mt19937 rng(17);
      Fixture f(2, 24, 3, 4, 2, 2);
      f.randomise(rng, 6, 1.0);
      f.setTargets(0, 3, {2, 5, 2}, {1.0, -1.0, 0.5});  // a duplicate
      f.setTargets(1, 2, {}, {});                        // no targets
      f.plant(0, 0, 0, 2.0);
      f.plant(1, 1, 1, 1.5);
      f.T_init[0][0] = f.S_init[1][2] = f.Q_init[0][1] = 1;
      k.setup(f);
      const Run d = runChain(f, false, k.posterior, 3000, 200, 3, 11);
      const Run g = runChain(f, true, k.posterior, 3000, 200, 3, 11);
      const bool same_draws = Rcpp::is_true(Rcpp::all(d.rng == g.rng));
      // map is the state of the recorded sample with the highest running
      // log-likelihood. Two different states can tie up to rounding (a
      // regulator without targets changes the dense engine's score by
      // rounding noise and the Gram engine's by exactly 0); only such a near
      // tie may let the two engines pick different samples.
      double best = -HUGE_VAL;
      for (long it = 200; it < 3200; it += 3) best = std::max(best, g.trace[it + 1]);
      bool near_tie = false;
      for (long it = 200; it < 3200; it += 3)
        near_tie = near_tie || (g.trace[it + 1] != best && close(g.trace[it + 1], best, 1e-9));
      const bool same_states = sameMat(d.post, g.post) &&
                               (sameMat(d.map, g.map) || near_tie) && d.eff == g.eff &&
                               d.nan_scores == g.nan_scores;
      double gap = 0.0;
      int moves = 0;
      for (std::size_t i = 0; i < d.trace.size(); ++i) {
        gap = std::max(gap, relDiff(d.trace[i], g.trace[i]));
        if (i > 0) moves += d.trace[i] != d.trace[i - 1];
      }
      for (int c = 0; c < f.C; ++c)
        for (std::size_t r = 0; r < d.coef[c].size(); ++r)
          gap = std::max(gap, relDiff(d.coef[c][r], g.coef[c][r]));
      if (k.posterior) {
        gap = std::max(gap, relDiff(d.prob, g.prob));
        arma::mat ds = d.score, gs = g.score;
        ds.elem(arma::find_nonfinite(ds)).zeros();
        gs.elem(arma::find_nonfinite(gs)).zeros();
        gap = std::max(gap, relDiff(ds, gs));
      }
      if (!(same_draws && same_states && gap < 1e-8 && moves > 20))
        Rcpp::Rcout << "case '" << k.name << "': draws " << same_draws << ", states "
                    << same_states << " (post " << sameMat(d.post, g.post) << ", map "
                    << sameMat(d.map, g.map) << ", nan " << d.nan_scores << " " << g.nan_scores << ")" << ", gap " << gap << ", accepted " << moves << "\n";
      expect_true(same_draws);
      expect_true(same_states);
      expect_true(gap < 1e-8);
      expect_true(moves > 20);  // the chain moved
    }
  }
}

context("Gram engine: the scores of all flips at once") {
  // The engine that posterior runs use (W kept, appends proposed from W)
  // against the dense engine as the oracle, on a table of fixtures: along
  // random flips, some rolled back the way a rejected swap rolls back,
  // every proposal's score, every commit's evidence (factor, coefficients)
  // and flipScores of every regulator must match the dense engine's, with
  // the dense X'X held and without it (Gram columns from the transpose).
  // A rollback must leave the batch scores exactly as they were (W undone
  // bit for bit), and without the dense X'X the Gram columns must equal
  // its columns exactly.
  test_that("proposals, commits and flipScores of the kept projections match the dense engine") {
    struct Case {
      const char* name;
      int fixture;     // 0: the awkward fixture; 1: many regulators, large designs
      unsigned seed;
      double budget;
      int steps;
    };
    const Case cases[] = {
      {"awkward, dense X'X", 0, 1u, 1e9, 300},
      {"awkward, no dense X'X", 0, 2u, 0.0, 300},
      {"awkward, dense X'X, other seed", 0, 3u, 1e9, 300},
      {"many regulators, dense X'X", 1, 4u, 1e9, 1500},
      {"many regulators, no dense X'X", 1, 5u, 0.0, 1500},
    };
    for (const Case& k : cases) {
      std::mt19937 rng(k.seed);
      Fixture f = k.fixture == 0 ? awkwardFixture(k.seed) : Fixture(2, 80, 6, 16, 4, 3);
      if (k.fixture == 1) {
        f.randomise(rng, 12, 1.0);
        for (int j = 0; j < 8; ++j) f.plant(0, j, j % 2, 0.7);
      }
      BayesNetwork d = f.buildModel(), g = f.buildModel();
      d.engine_kind = EngineKind::dense;
      g.engine_kind = EngineKind::gram;
      g.posterior_mode = true;
      g.gram_budget_bytes = k.budget;
      std::vector<double> trace(1);
      captureConsole([&] {
        d.MCMC(0, 0, 1, trace.data());
        g.MCMC(0, 0, 1, trace.data());
      });
      const bool held = gramEngine(g).data().hasGram();
      // The dense engine's score of a flip, nothing kept. Its state is the
      // model's own matrices, copied here so that the engine's one saved
      // slot stays with the rollback around it.
      auto denseScore = [&](int c, int j, int kind, double* ld, double* rt) {
        Evidence saved(d, c);
        d.scoreFlip(c, j, kind);
        *ld = d.logdet[c];
        *rt = d.resid_term[c];
        d.X[c] = saved.X;
        d.Xcov[c] = saved.Xcov;
        d.Xcov_inv[c] = saved.Xcov_inv;
        d.X_Xcov_inv[c] = saved.X_Xcov_inv;
        d.columns[c] = saved.columns;
        d.logdet[c] = saved.logdet;
        d.resid_term[c] = saved.resid_term;
      };
      double score_gap = 0.0, commit_gap = 0.0, batch_gap = 0.0;
      bool undone_exactly = true;
      int rollbacks = 0, emptied = 0, batches = 0, max_p = 0;
      std::uniform_int_distribution<int> pickC(0, f.C - 1), pickKind(0, 2), coin(0, 3);
      auto pick = [&](int* kind, int* j) {
        *kind = pickKind(rng);
        *j = std::uniform_int_distribution<int>(0, f.count(*kind) - 1)(rng);
      };
      // One proposal scored by both engines, then committed in both.
      auto flip = [&](int c) {
        int kind, j;
        pick(&kind, &j);
        const bool was_empty = g.columns[c].empty();
        double dld, drt;
        denseScore(c, j, kind, &dld, &drt);
        g.scoreFlip(c, j, kind);
        score_gap = std::max(score_gap, std::max(relDiff(dld, g.logdet[c]),
                                                 relDiff(drt, g.resid_term[c])));
        g.commitFlip(c);
        d.scoreFlip(c, j, kind);
        d.commitFlip(c);
        for (BayesNetwork* m : {&d, &g}) {
          int& st = m->kindStates(kind)[c][j];
          st = 1 - st;
        }
        commit_gap = std::max(commit_gap, evidenceGap(d, g, c));
        emptied += !was_empty && g.columns[c].empty();
        max_p = std::max(max_p, gramEngine(g).evidence(c).size());
      };
      auto batch = [&](int c, std::vector<double>& ld, std::vector<double>& rt) {
        gramEngine(g).evidence(c).flipScores(gramEngine(g).data(), ld, rt);
      };
      for (int step = 0; step < k.steps; ++step) {
        const int c = pickC(rng);
        if (coin(rng) == 0) {
          // One or two flips committed in both engines, then rolled back.
          std::vector<double> ld0, rt0, ld1, rt1;
          batch(c, ld0, rt0);
          const IntGrid T0 = g.T_state, S0 = g.S_state, Q0 = g.Q_state;
          EvidenceSnapshot sd(d, c, true), sg(g, c, true);
          flip(c);
          if (coin(rng) < 2) flip(c);
          sd.restore(d, c);
          sg.restore(g, c);
          for (BayesNetwork* m : {&d, &g}) {
            m->T_state = T0;
            m->S_state = S0;
            m->Q_state = Q0;
          }
          batch(c, ld1, rt1);
          undone_exactly = undone_exactly && ld0 == ld1 && rt0 == rt1;
          ++rollbacks;
        } else {
          flip(c);
        }
        if (step % 5 != 0) continue;
        for (int cc = 0; cc < f.C; ++cc) {
          std::vector<double> ld, rt;
          batch(cc, ld, rt);
          for (int kind = 0; kind < 3; ++kind)
            for (int j = 0; j < f.count(kind); ++j) {
              double dld, drt;
              denseScore(cc, j, kind, &dld, &drt);
              const int at = gramEngine(g).data().index(Column(j, kind));
              batch_gap = std::max(batch_gap, std::max(relDiff(dld, ld[at]), relDiff(drt, rt[at])));
            }
          ++batches;
        }
      }
      // The Gram columns from the transpose, and from sparse products where
      // neither is built, are the dense matrix's columns.
      bool columns_exact = true;
      if (!held) {
        const int K = gramEngine(g).data().count();
        std::vector<double> viaT(K), viaP(K);
        GramColumns dense_copy = gramEngine(g).data(), plain;
        dense_copy.buildGram(1e9);
        plain.build(f.O, f.nrep, f.O_expr, &f.T2O, &f.T_weight, &f.S2O, &f.S_weight, &f.Q2O,
                    &f.Q_weight);
        for (int kind = 0; kind < 3; ++kind)
          for (int j = 0; j < f.count(kind); ++j) {
            const Column col(j, kind);
            gramEngine(g).data().gramColumn(col, viaT.data());
            plain.gramColumn(col, viaP.data());
            for (int b = 0; b < K; ++b) {
              const double want = dense_copy.gram(b, gramEngine(g).data().index(col));
              columns_exact = columns_exact && viaT[b] == want && viaP[b] == want;
            }
          }
      }
      const bool ok = held == (k.budget > 0.0) && score_gap < 1e-9 && commit_gap < 1e-9 &&
                      batch_gap < 1e-9 && undone_exactly && columns_exact && rollbacks > 50 &&
                      batches > 50 && (k.fixture == 1 ? max_p >= 8 : emptied >= 1);
      if (!ok)
        Rcpp::Rcout << "case '" << k.name << "': held " << held << ", gaps " << score_gap << " "
                    << commit_gap << " " << batch_gap << ", undone " << undone_exactly
                    << ", columns " << columns_exact << ", rollbacks " << rollbacks
                    << ", batches " << batches << ", emptied " << emptied << ", max p " << max_p
                    << "\n";
      expect_true(ok);
    }
  }

  // With many regulators the proposals read W from its regulator-major
  // mirror and the Gram columns come from the transpose: the scores of
  // proposals, commits and batch scores must match the engine that gathers
  // and solves (no W) along random flips and rollbacks.
  test_that("with 20,000 regulators the mirrored W gives the scores of the plain Gram engine") {
    std::mt19937 rng(8);
    const int K = 20001;
    Fixture f(1, 60, 0, K, 0, 2);
    f.randomise(rng, 3, 1.0);
    for (int j = 0; j < 12; ++j) f.plant(0, j, 0, 0.6);
    f.gram = true;
    BayesNetwork w = f.build(), plain = f.build();
    w.posterior_mode = true;
    std::vector<double> trace(1);
    captureConsole([&] {
      w.MCMC(0, 0, 1, trace.data());
      plain.MCMC(0, 0, 1, trace.data());
    });
    const bool no_dense = !gramEngine(w).data().hasGram();
    double gap = 0.0, batch_gap = 0.0;
    int rollbacks = 0, max_p = 0;
    // Flips among the first 40 regulators fill the design; proposals of any
    // regulator read W's scattered columns.
    std::uniform_int_distribution<int> few(0, 39), any(0, K - 1), coin(0, 3);
    auto propose = [&](int j, bool keep) {
      double ld_w, rt_w;
      w.scoreFlip(0, j, 0);
      ld_w = w.logdet[0];
      rt_w = w.resid_term[0];
      plain.scoreFlip(0, j, 0);
      gap = std::max(gap, std::max(relDiff(ld_w, plain.logdet[0]),
                                   relDiff(rt_w, plain.resid_term[0])));
      if (!keep) return;
      w.commitFlip(0);
      plain.commitFlip(0);
      for (BayesNetwork* m : {&w, &plain}) {
        int& st = m->T_state[0][j];
        st = 1 - st;
      }
      gap = std::max(gap, std::max(relDiff(w.logdet[0], plain.logdet[0]),
                                   relDiff(w.resid_term[0], plain.resid_term[0])));
      max_p = std::max(max_p, gramEngine(w).evidence(0).size());
    };
    for (int step = 0; step < 300; ++step) {
      for (int t = 0; t < 5; ++t) propose(any(rng), false);
      if (coin(rng) == 0) {
        const IntGrid T0 = w.T_state;
        EvidenceSnapshot sw(w, 0, true), sp(plain, 0, true);
        propose(few(rng), true);
        propose(few(rng), true);
        sw.restore(w, 0);
        sp.restore(plain, 0);
        w.T_state = T0;
        plain.T_state = T0;
        ++rollbacks;
      } else {
        propose(few(rng), true);
      }
      if (step % 50 == 0) {
        std::vector<double> ld, rt;
        gramEngine(w).evidence(0).flipScores(gramEngine(w).data(), ld, rt);
        for (int t = 0; t < 200; ++t) {
          const int j = t < 40 ? t : any(rng);
          double sld, srt;
          gramEngine(plain).evidence(0).score(gramEngine(plain).data(), Column(j, 0), plain.T_state[0][j] == 1, &sld, &srt);
          batch_gap = std::max(batch_gap, std::max(relDiff(sld, ld[j]), relDiff(srt, rt[j])));
        }
      }
    }
    if (!(no_dense && gap < 1e-9 && batch_gap < 1e-9 && rollbacks > 30 && max_p >= 10))
      Rcpp::Rcout << "no dense " << no_dense << ", gaps " << gap << " " << batch_gap
                  << ", rollbacks " << rollbacks << ", max p " << max_p << "\n";
    expect_true(no_dense);
    expect_true(gap < 1e-9);
    expect_true(batch_gap < 1e-9);
    expect_true(rollbacks > 30);
    expect_true(max_p >= 10);
  }

  test_that("the dense X'X is the Gram matrix of the design, exactly symmetric, within its budget") {
    Fixture f = awkwardFixture(4);
    f.gram = true;
    BayesNetwork m = f.build();
    m.posterior_mode = true;
    std::vector<double> trace(1);
    captureConsole([&] { m.MCMC(0, 0, 1, trace.data()); });
    // Every regulator's column in index order: TFs, miRNAs, others.
    ColumnList all;
    for (int kind : {0, 1, 2})
      for (int j = 0; j < f.count(kind); ++j) all.push_back(Column(j, kind));
    const arma::mat X = f.design(all).cols(1, all.size());
    const int K = gramEngine(m).data().count();
    arma::mat G(K, K);
    for (int a = 0; a < K; ++a)
      for (int b = 0; b < K; ++b) G(a, b) = gramEngine(m).data().gram(a, b);
    expect_true(K == static_cast<int>(all.size()));
    expect_true(relDiff(G, X.t() * X) < 1e-12);
    expect_true(sameMat(G, G.t()));
    const double bytes = 8.0 * K * K;
    GramColumns data = gramEngine(m).data();  // a copy: the engine's is shared read-only
    expect_true(data.buildGram(bytes));
    expect_false(data.buildGram(bytes - 1.0));
    expect_false(data.hasGram());
  }

  // Posterior runs form the columns of X'X when a chain first asks for one,
  // and chains on threads share the matrix: whatever the order and however
  // many threads ask at once, every column must be the full matrix's,
  // exactly, and be formed once.
  test_that("columns of X'X formed on demand by threads at once are the full matrix's") {
    for (unsigned seed : {4u, 9u}) {
      Fixture f = awkwardFixture(seed);
      f.gram = true;
      BayesNetwork m = f.build();
      m.posterior_mode = true;
      std::vector<double> trace(1);
      captureConsole([&] { m.MCMC(0, 0, 1, trace.data()); });
      GramColumns lazy = gramEngine(m).data(), full = gramEngine(m).data();
      expect_true(lazy.reserveGram(1e9));
      expect_true(full.buildGram(1e9));
      ColumnList all;
      for (int kind : {0, 1, 2})
        for (int j = 0; j < f.count(kind); ++j) all.push_back(Column(j, kind));
      const int K = lazy.count();
      std::vector<Column> cols(all.begin(), all.end());
      const int n_threads = 4;
      std::vector<int> wrong(n_threads, 0);
      std::vector<std::thread> threads;
      for (int t = 0; t < n_threads; ++t)
        threads.emplace_back([&, t] {
          std::vector<double> out(K);
          // Each thread asks for every column twice, from its own start.
          for (int pass = 0; pass < 2 * K; ++pass) {
            const Column& col = cols[(pass + t * K / n_threads) % K];
            lazy.gramColumn(col, out.data());
            for (int b = 0; b < K; ++b)
              if (out[b] != full.gram(b, lazy.index(col))) ++wrong[t];
          }
        });
      for (std::thread& th : threads) th.join();
      bool all_formed = true;
      for (int j = 0; j < K; ++j)
        for (int b = 0; b < K; ++b) all_formed = all_formed && lazy.gram(b, j) == full.gram(b, j);
      const bool sized = K == static_cast<int>(cols.size()) && K > 0;
      const bool none_wrong = std::count(wrong.begin(), wrong.end(), 0) == n_threads;
      expect_true(sized);
      expect_true(none_wrong);
      expect_true(all_formed);
    }
  }

  // The chains of a contrast build their shared engine data side by side
  // (GramBuild), in parts taken by whichever thread comes first: whatever
  // the number of threads, the data must be build()'s, exactly, with every
  // Gram column formed where asked for; a part that fails must make every
  // thread's take() fail, none waiting for ever. The fixtures: the awkward
  // one (a gene listed twice, a zero column, a condition without
  // replicates) and one of more regulators than a part holds.
  test_that("engine data built by threads side by side are build()'s, exactly") {
    auto flatten = [](const IntListArray& lists) {
      FlatLists F;
      for (const IntList& L : lists) {
        F.idx.insert(F.idx.end(), L.begin(), L.end());
        F.ptr.push_back(F.idx.size());
      }
      return F;
    };
    std::mt19937 rng(31);
    Fixture wide(2, 90, 4, 70, 3, 2);
    wide.randomise(rng, 9, 1.0);
    Fixture fixtures[] = {awkwardFixture(4), wide};
    for (Fixture& f : fixtures) {
      const FlatLists flat_lists[3] = {flatten(f.T2O), flatten(f.S2O), flatten(f.Q2O)};
      const FlatLists* const flat[3] = {&flat_lists[0], &flat_lists[1], &flat_lists[2]};
      const DoubleGrid* const weights[3] = {&f.T_weight, &f.S_weight, &f.Q_weight};
      std::vector<double> y;  // the gene expression replicate after replicate
      for (int c = 0; c < f.C; ++c)
        for (int r = 0; r < f.nrep[1][c]; ++r)
          for (int g = 0; g < f.O; ++g) y.push_back(f.O_expr[c][g][r]);
      GramColumns want;
      want.build(f.O, f.nrep, f.O_expr, &f.T2O, &f.T_weight, &f.S2O, &f.S_weight, &f.Q2O,
                 &f.Q_weight);
      expect_true(want.buildGram(1e9));
      const int K = want.count();
      for (int n_threads : {1, 3, 8})
        for (bool form_all : {false, true}) {
          GramBuild build(f.O, f.nrep, y.data(), weights, flat, true, 1e9, form_all);
          std::vector<std::shared_ptr<const GramColumns>> got(n_threads);
          std::vector<std::thread> threads;
          for (int t = 0; t < n_threads; ++t)
            threads.emplace_back([&, t] { got[t] = build.take(); });
          for (std::thread& th : threads) th.join();
          const GramColumns& d = *got[0];
          bool same = d.count() == K && d.hasGram();
          for (int t = 1; t < n_threads; ++t) same = same && got[t] == got[0];
          for (int j = 0; same && j < K; ++j) {
            const SparseColumn &a = d.columnAt(j), &b = want.columnAt(j);
            same = a.genes == b.genes && a.w == b.w && a.xx == b.xx && a.sum == b.sum &&
                   a.xy == b.xy && d.sums()[j] == want.sums()[j] &&
                   d.squares()[j] == want.squares()[j];
            for (int c = 0; c < f.C; ++c)
              for (int r = 0; r < f.nrep[1][c]; ++r)
                same = same && d.products(c, r)[j] == want.products(c, r)[j] &&
                       d.ySum(c, r) == want.ySum(c, r) && d.yy(c, r) == want.yy(c, r);
            for (int i = 0; i < K; ++i) same = same && d.gram(i, j) == want.gram(i, j);
          }
          if (!same)
            Rcpp::Rcout << "fixture of " << f.O << " genes, " << n_threads << " threads, form_all "
                        << form_all << ": the data differ\n";
          expect_true(same);
        }
      // A target outside the genes: every thread gets the failure.
      FlatLists bad = flat_lists[0];
      bad.idx.back() = f.O;
      const FlatLists* const bad_flat[3] = {&bad, flat[1], flat[2]};
      GramBuild failing(f.O, f.nrep, y.data(), weights, bad_flat, true, 1e9, true);
      std::atomic<int> failures{0};
      std::vector<std::thread> threads;
      for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
          try {
            failing.take();
          } catch (const std::out_of_range&) {
            ++failures;
          }
        });
      for (std::thread& th : threads) th.join();
      expect_true(failures.load() == 4);
    }
  }

  // Whole posterior runs: the conditionals from flipScores (prob, score)
  // and the coefficients given activity from W (activity) against the ones
  // the dense engine gets from one scored flip per regulator, with own-data
  // regulators of every kind (a missing value among them), learning rates
  // other than 1, one per regulator, and the sparse fallback.
  test_that("prob, score and activity of posterior runs match the dense engine's") {
    struct Case {
      const char* name;
      std::vector<double> eta;
      double budget;
      bool per_regulator;
    };
    const Case cases[] = {
      {"learning rate 1", {}, 1e9, false},
      {"learning rates 0.4 and 1.7", {0.4, 1.7}, 1e9, false},
      {"learning rate 0.6, no dense X'X", {0.6, 0.6}, 0.0, false},
      {"rates per regulator, whole evidence", {0.4, 0.9}, 1e9, true},
    };
    for (const Case& k : cases) {
      std::mt19937 rng(23);
      std::normal_distribution<double> z(0.0, 1.0);
      Fixture f(2, 30, 3, 4, 2, 3);
      f.randomise(rng, 7, 1.0);
      f.setTargets(0, 1, {4, 8, 4}, {1.0, -0.5, 2.0});  // a duplicate
      f.setTargets(2, 0, {}, {});                        // no targets
      f.plant(0, 0, 1, 2.0);
      f.setMirnaData(2);
      f.setTFData(3, 2);
      f.setOtherData(2);
      for (int c = 0; c < f.C; ++c) {
        for (auto& row : f.S_expr[c]) for (double& x : row) x = z(rng);
        for (auto& row : f.T_expr[c]) for (double& x : row) x = 0.5 + z(rng);
        for (auto& row : f.Q_expr[c]) for (double& x : row) x = z(rng);
      }
      f.S_expr[0][1][0] = NAN;
      f.S_delta.assign(f.S, 1.0);
      f.T_delta = DoubleVec{1.5, -1.0, 0.7};
      f.Q_delta.assign(f.Q, 0.8);
      Run runs[2];
      for (int e = 0; e < 2; ++e) {
        BayesNetwork m = f.buildModel();
        m.engine_kind = (e == 0) ? EngineKind::dense : EngineKind::gram;
        m.posterior_mode = true;
        if (!k.eta.empty()) {  // one rate per condition, shared by its regulators
          const std::size_t K = m.post.n_rows;
          m.learning_rate.assign(K * f.C, 1.0);
          for (int c = 0; c < f.C; ++c)
            for (std::size_t j = 0; j < K; ++j)
              m.learning_rate[c * K + j] = k.eta[c] * (k.per_regulator ? 0.4 + 0.3 * (j % 3) : 1.0);
          m.temper_fit_only = !k.per_regulator;
        }
        m.gram_budget_bytes = k.budget;
        runs[e].trace.assign(2001, 0.0);
        seedR(5);
        captureConsole([&] { m.MCMC(1500, 500, 5, runs[e].trace.data()); });
        runs[e].post = *m.getPost();
        runs[e].prob = m.prob;
        runs[e].score = m.score;
        runs[e].activity = m.activity;
        runs[e].coef_sum = m.coef_sum;
        runs[e].rng = rngState();
      }
      const bool same_chain = Rcpp::is_true(Rcpp::all(runs[0].rng == runs[1].rng)) &&
                              sameMat(runs[0].post, runs[1].post);
      const double gap = std::max(
          std::max(relDiff(runs[0].prob, runs[1].prob), relDiff(runs[0].score, runs[1].score)),
          std::max(relDiff(runs[0].activity, runs[1].activity),
                   relDiff(runs[0].coef_sum, runs[1].coef_sum)));
      const bool varied = runs[1].prob.max() - runs[1].prob.min() > 0.5;
      if (!(same_chain && gap < 1e-8 && varied))
        Rcpp::Rcout << "case '" << k.name << "': chain " << same_chain << ", gap " << gap
                    << ", prob range " << runs[1].prob.min() << " .. " << runs[1].prob.max() << "\n";
      expect_true(same_chain);
      expect_true(gap < 1e-8);
      expect_true(varied);
    }
  }
}
