// Decoding of the 59 arguments of getStates into native containers.
//
// Vectors are read in blocks through INTEGER_GET_REGION / REAL_GET_REGION
// (host/r_read.h), which never materialise an ALTREP vector (such as 1:n),
// so reading allocates nothing on the R side.
#include "model/console.h"
#include "host/decode.h"

#include <utility>

#include "host/arguments.h"
#include "host/r_read.h"

namespace norvo {

namespace {

int intScalar(SEXP x) { return INTEGER_ELT(x, 0); }
double realScalar(SEXP x) { return REAL_ELT(x, 0); }

// Copy of the first n doubles of x; absent when n is 0.
void copyDoubles(SEXP x, int n, Optional<DoubleVec>& out) {
  if (n <= 0) return;
  DoubleVec& v = out.make();
  v.resize(n);
  readReals(x, 0, n, v.data());
}

// Expression of `rows` genes or regulators per condition, [c][row][r]. The
// columns of condition c follow those of all earlier conditions, so a
// condition without replicates moves no later start column. Absent without
// conditions.
void decodeExpr(SEXP x, int rows, const std::vector<int>& reps, int C_cnt,
                Optional<Expr3>& out) {
  if (C_cnt <= 0) return;
  Expr3& e = out.make();
  e.resize(C_cnt);
  R_xlen_t start = 0;
  for (int c = 0; c < C_cnt; ++c) {
    e[c].assign(rows, std::vector<double>(reps[c]));
    for (int r = 0; r < reps[c]; ++r)
      forEachReal(x, (start + r) * static_cast<R_xlen_t>(rows), rows,
                  [&, r, base = (start + r) * static_cast<R_xlen_t>(rows)](R_xlen_t i, double v) {
                    e[c][i - base][r] = v;
                  });
    start += reps[c];
  }
}

// Initial states [c][j] = entry (c, j) of the C_cnt x n matrix; absent when
// the kind or the conditions are empty.
void decodeStates(SEXP x, int C_cnt, int n, Optional<IntGrid>& out) {
  if (n <= 0 || C_cnt <= 0) return;
  IntGrid& s = out.make();
  s.assign(C_cnt, std::vector<int>(n));
  forEachInt(x, 0, static_cast<R_xlen_t>(n) * C_cnt,
             [&](R_xlen_t i, int v) { s[i % C_cnt][i / C_cnt] = v; });
}

// Target lists, shifted to 0-based, and per gene the regulators naming it,
// in increasing regulator index (a counting sort of the entries). Duplicates
// are kept on both sides. A gene outside 1 .. O_cnt (which validation
// refuses) is kept in the target list and left out of the reverse lists.
void decodeTargets(SEXP list, int n, int O_cnt, Optional<FlatLists>& fwd,
                   Optional<FlatLists>& rev) {
  if (n <= 0) return;
  FlatLists& to_gene = fwd.make();
  FlatLists& to_reg = rev.make();
  std::size_t total = 0;
  for (int j = 0; j < n; ++j) total += static_cast<std::size_t>(XLENGTH(VECTOR_ELT(list, j)));
  to_gene.ptr.assign(static_cast<std::size_t>(n) + 1, 0);
  to_gene.idx.resize(total);
  std::vector<std::size_t>& count = to_reg.ptr;
  count.assign(static_cast<std::size_t>(O_cnt > 0 ? O_cnt : 0) + 1, 0);
  std::size_t at = 0;
  for (int j = 0; j < n; ++j) {
    const SEXP v = VECTOR_ELT(list, j);
    const R_xlen_t len = XLENGTH(v);
    int* idx = to_gene.idx.data() + at;
    readInts(v, 0, len, idx);
    for (R_xlen_t i = 0; i < len; ++i) {
      const int g = idx[i] - 1;
      idx[i] = g;
      if (g >= 0 && g < O_cnt) ++count[g + 1];
    }
    at += static_cast<std::size_t>(len);
    to_gene.ptr[j + 1] = at;
  }
  for (int g = 0; g < O_cnt; ++g) count[g + 1] += count[g];
  to_reg.idx.resize(count[O_cnt > 0 ? O_cnt : 0]);
  std::vector<std::size_t> next(count.begin(), count.end() - 1);
  for (int j = 0; j < n; ++j)
    for (int g : to_gene[j])
      if (g >= 0 && g < O_cnt) to_reg.idx[next[g]++] = j;
}

// Candidate swap partners, shifted to 0-based. A regulator naming itself is
// left out: the swap bookkeeping takes partners to be other regulators of the
// kind, and a self-entry would make the regulator its own partner, so the
// sampler would spend swap moves on pairs that can never change a state.
// Duplicates are kept.
void decodeCandidates(SEXP list, int n, Optional<IntListArray>& out) {
  if (n <= 0) return;
  IntListArray& cand = out.make();
  cand.resize(n);
  for (int j = 0; j < n; ++j) {
    const SEXP v = VECTOR_ELT(list, j);
    forEachInt(v, 0, XLENGTH(v), [&](R_xlen_t, int x) {
      const int p = x - 1;
      if (p != j) cand[j].push_back(p);
    });
  }
}

// Weights [j][k], each regulator's vector copied whole.
void decodeWeights(SEXP list, int n, Optional<DoubleGrid>& out) {
  if (n <= 0) return;
  DoubleGrid& w = out.make();
  w.resize(n);
  for (int j = 0; j < n; ++j) {
    const SEXP v = VECTOR_ELT(list, j);
    const R_xlen_t len = XLENGTH(v);
    w[j].resize(len);
    readReals(v, 0, len, w[j].data());
  }
}

}  // namespace

void decodeArguments(const SEXP* a, Decoded& d, bool flat_genes, bool sizes_only) {
  // 1. Scalars.
  d.C_cnt = intScalar(a[A_C_cnt]);
  d.O_cnt = intScalar(a[A_O_cnt]);
  d.S_cnt = intScalar(a[A_S_cnt]);
  d.T_cnt = intScalar(a[A_T_cnt]);
  d.Q_cnt = intScalar(a[A_Q_cnt]);
  d.S_has_expr = intScalar(a[A_S_has_expr]);
  d.Q_has_expr = intScalar(a[A_Q_has_expr]);
  d.iparam_a = intScalar(a[A_iparam_a]);
  d.iparam_b = intScalar(a[A_iparam_b]);
  d.iparam_c = intScalar(a[A_iparam_c]);
  d.iparam_d = intScalar(a[A_iparam_d]);
  d.thin = intScalar(a[A_thin]);
  d.iparam_e = intScalar(a[A_iparam_e]);
  d.alpha = realScalar(a[A_alpha]);
  d.beta = realScalar(a[A_beta]);
  d.dparam_c = realScalar(a[A_dparam_c]);
  d.alpha_S = realScalar(a[A_alpha_S]);
  d.beta_S = realScalar(a[A_beta_S]);
  d.alpha_T = realScalar(a[A_alpha_T]);
  d.beta_T = realScalar(a[A_beta_T]);
  d.alpha_Q = realScalar(a[A_alpha_Q]);
  d.beta_Q = realScalar(a[A_beta_Q]);

  // 2. Priors of TFs and miRNAs.
  copyDoubles(a[A_T_prior], d.T_cnt, d.T_prior);
  copyDoubles(a[A_S_prior], d.S_cnt, d.S_prior);

  // 3. Prior of the other regulators: a K_cnt x K_cnt table addressed per
  // regulator through Q_pair, or one probability per regulator.
  d.K_cnt = intScalar(a[A_K_cnt]);
  if (d.K_cnt > 0 && d.Q_cnt > 0) {
    say("Using informative prior for regulator states\n");
    say("K_cnt = %i\n", d.K_cnt);
    const int K = d.K_cnt;
    DoubleGrid& kp = d.K_prior.make();
    kp.assign(K, std::vector<double>(K));
    for (int i = 0; i < K; ++i)
      for (int j = 0; j < K; ++j)
        kp[i][j] = REAL_ELT(a[A_K_prior], i + static_cast<R_xlen_t>(j) * K);
    IntGrid& qp = d.Q_pair.make();
    qp.assign(d.Q_cnt, std::vector<int>(2));
    for (int q = 0; q < d.Q_cnt; ++q) {
      qp[q][0] = INTEGER_ELT(a[A_Q_pair], q);  // already 0-based
      qp[q][1] = INTEGER_ELT(a[A_Q_pair], q + static_cast<R_xlen_t>(d.Q_cnt));
    }
  } else if (d.K_cnt == 0 && d.Q_cnt > 0) {
    copyDoubles(a[A_Q_prior], d.Q_cnt, d.Q_prior);
  }

  // The number of target entries, of the kinds that have regulators.
  d.n_edges = 0;
  for (const auto& kind : {std::make_pair(a[A_S2O], d.S_cnt), std::make_pair(a[A_T2O], d.T_cnt),
                           std::make_pair(a[A_Q2O], d.Q_cnt)})
    for (int j = 0; j < kind.second; ++j)
      d.n_edges += static_cast<double>(XLENGTH(VECTOR_ELT(kind.first, j)));

  // 4. Candidate swap partners, only when swaps are on.
  d.no_swaps = intScalar(a[A_no_swaps]);
  if (sizes_only) {
    IntGrid& nrep = d.nrep.make();
    nrep.assign(4, std::vector<int>(d.C_cnt > 0 ? d.C_cnt : 0));
    for (int k = 0; k < 4; ++k)
      for (int c = 0; c < d.C_cnt; ++c)
        nrep[k][c] = INTEGER_ELT(a[A_nrep], c + static_cast<R_xlen_t>(k) * d.C_cnt);
    d.T_expr_cnt = intScalar(a[A_T_expr_cnt]);
    d.iterations = intScalar(a[A_iterations]);
    d.burnin = intScalar(a[A_burnin]);
    return;
  }
  if (d.no_swaps == 0) {
    decodeCandidates(a[A_S_potential_swaps], d.S_cnt, d.S_potential_swaps);
    decodeCandidates(a[A_T_potential_swaps], d.T_cnt, d.T_potential_swaps);
    decodeCandidates(a[A_Q_potential_swaps], d.Q_cnt, d.Q_potential_swaps);
  }

  // 5.
  say("Q_cnt = %i\n", d.Q_cnt);

  // 6. Weights.
  decodeWeights(a[A_T_weight], d.T_cnt, d.T_weight);
  decodeWeights(a[A_S_weight], d.S_cnt, d.S_weight);
  decodeWeights(a[A_Q_weight], d.Q_cnt, d.Q_weight);

  // 7. Initial states.
  decodeStates(a[A_S_state], d.C_cnt, d.S_cnt, d.S_state);
  decodeStates(a[A_T_state], d.C_cnt, d.T_cnt, d.T_state);
  decodeStates(a[A_Q_state], d.C_cnt, d.Q_cnt, d.Q_state);

  // 8. Replicate counts: nrep[k][c] = entry (c, k); four empty rows when
  // there are no conditions.
  IntGrid& nrep = d.nrep.make();
  nrep.assign(4, std::vector<int>(d.C_cnt > 0 ? d.C_cnt : 0));
  for (int k = 0; k < 4; ++k)
    for (int c = 0; c < d.C_cnt; ++c)
      nrep[k][c] = INTEGER_ELT(a[A_nrep], c + static_cast<R_xlen_t>(k) * d.C_cnt);

  // 9. miRNA expression.
  if (d.S_has_expr != 0) {
    decodeExpr(a[A_S_expr], d.S_cnt, nrep[0], d.C_cnt, d.S_expr);
    copyDoubles(a[A_S_var], d.S_cnt, d.S_var);
    copyDoubles(a[A_S_mu0], d.S_cnt, d.S_mu0);
    copyDoubles(a[A_S_delta], d.S_cnt, d.S_delta);
  }

  // 10.-11. Gene expression, always.
  if (!flat_genes) {
    decodeExpr(a[A_O_expr], d.O_cnt, nrep[1], d.C_cnt, d.O_expr);
  } else if (d.C_cnt > 0) {
    R_xlen_t total = 0;
    for (int c = 0; c < d.C_cnt; ++c) total += nrep[1][c];
    DoubleVec& y = d.O_flat.make();
    y.resize(static_cast<std::size_t>(total * static_cast<R_xlen_t>(d.O_cnt)));
    readReals(a[A_O_expr], 0, static_cast<R_xlen_t>(y.size()), y.data());
  }
  copyDoubles(a[A_O_var], d.O_cnt, d.O_var);

  // 12. Expression of the other regulators.
  if (d.Q_has_expr != 0) {
    decodeExpr(a[A_Q_expr], d.Q_cnt, nrep[3], d.C_cnt, d.Q_expr);
    copyDoubles(a[A_Q_var], d.Q_cnt, d.Q_var);
    copyDoubles(a[A_Q_mu0], d.Q_cnt, d.Q_mu0);
    copyDoubles(a[A_Q_delta], d.Q_cnt, d.Q_delta);
  }

  // 13. TF expression for the first T_expr_cnt TFs.
  d.T_expr_cnt = intScalar(a[A_T_expr_cnt]);
  if (d.T_expr_cnt > 0) {
    decodeExpr(a[A_T_expr], d.T_expr_cnt, nrep[2], d.C_cnt, d.T_expr);
    copyDoubles(a[A_T_var], d.T_expr_cnt, d.T_var);
    copyDoubles(a[A_T_mu0], d.T_expr_cnt, d.T_mu0);
    copyDoubles(a[A_T_delta], d.T_expr_cnt, d.T_delta);
  }

  // 14. Target lists and their reverse lists.
  decodeTargets(a[A_S2O], d.S_cnt, d.O_cnt, d.S2O, d.O2S);
  decodeTargets(a[A_T2O], d.T_cnt, d.O_cnt, d.T2O, d.O2T);
  decodeTargets(a[A_Q2O], d.Q_cnt, d.O_cnt, d.Q2O, d.O2Q);

  // 15. Schedule.
  d.iterations = intScalar(a[A_iterations]);
  d.burnin = intScalar(a[A_burnin]);
}

}  // namespace norvo
