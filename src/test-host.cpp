// Unit tests of the argument decoding of getStates: index shifts, reverse
// lists, start columns, null rules and the shapes of the decoded arrays.
#include <testthat.h>

#include <vector>

#include "host/arguments.h"
#include "host/decode.h"
#include "host/validate.h"

namespace {

using norvo::Decoded;
using norvo::IntList;

// The 59 arguments of a tiny valid model: 2 conditions, 4 genes, 2 miRNAs,
// 2 TFs, 1 other regulator, one gene replicate per condition. Tests replace
// single arguments before decoding.
struct Args {
  // Slots are addressed through the norvo::A_ position constants, so a test overwrites one
  // argument without knowing its place in the call.
  Rcpp::List list;

  // The list starts as R NULLs. The sizes below depend on the five counts, so a test that changes
  // a count must also replace the arguments shaped by it, unless it means to leave them stale.
  Args() : list(norvo::ARG_COUNT) {
    set(norvo::A_C_cnt, 2);
    set(norvo::A_O_cnt, 4);
    set(norvo::A_S_cnt, 2);
    set(norvo::A_T_cnt, 2);
    set(norvo::A_Q_cnt, 1);
    // One gene replicate in each of the two conditions gives the two columns of O_expr below; the
    // other kinds have no replicates and hence no columns.
    setNrep({0, 0}, {1, 1}, {0, 0}, {0, 0});
    list[norvo::A_O_expr] = Rcpp::NumericMatrix(4, 2);
    list[norvo::A_S_expr] = Rcpp::NumericMatrix(2, 0);
    list[norvo::A_T_expr] = Rcpp::NumericMatrix(0, 0);
    list[norvo::A_Q_expr] = Rcpp::NumericMatrix(1, 0);
    set(norvo::A_T_expr_cnt, 0);
    list[norvo::A_O_var] = Rcpp::NumericVector(4, 1.0);
    for (int pos : {norvo::A_S_var, norvo::A_T_var, norvo::A_Q_var, norvo::A_S_mu0,
                    norvo::A_S_delta, norvo::A_T_mu0, norvo::A_T_delta, norvo::A_Q_mu0,
                    norvo::A_Q_delta})
      list[pos] = Rcpp::NumericVector(0);
    // Relies on these positions being consecutive. The range ends with the expression flags, which
    // start at 0 so that regulator data count as absent.
    for (int pos = norvo::A_iparam_a; pos <= norvo::A_Q_has_expr; ++pos) set(pos, 0);
    // Gene numbers are 1-based here, as R passes them. Each inner vector belongs to one regulator
    // and must match the length of its weight vector further down.
    list[norvo::A_S2O] = ints({{1, 2}, {3}});
    list[norvo::A_T2O] = ints({{2}, {4}});
    list[norvo::A_Q2O] = ints({{1}});
    // Another run of consecutive positions, this time the hyperparameters, each a double vector of
    // length one.
    for (int pos = norvo::A_alpha; pos <= norvo::A_beta_Q; ++pos)
      list[pos] = Rcpp::NumericVector::create(1.0);
    set(norvo::A_iparam_e, 0);
    set(norvo::A_iterations, 10);
    set(norvo::A_burnin, 5);
    set(norvo::A_thin, 1);
    set(norvo::A_no_swaps, 0);
    // Partners are 1-based regulator numbers of the same kind: TF 1 may swap with TF 2 and the
    // reverse. The single other regulator has no partner, so its list is empty.
    list[norvo::A_T_potential_swaps] = ints({{2}, {1}});
    list[norvo::A_S_potential_swaps] = ints({{2}, {1}});
    list[norvo::A_Q_potential_swaps] = ints({{}});
    list[norvo::A_T_prior] = Rcpp::NumericVector::create(0.5, 0.5);
    list[norvo::A_S_prior] = Rcpp::NumericVector::create(0.5, 0.5);
    list[norvo::A_Q_prior] = Rcpp::NumericVector::create(0.5);
    list[norvo::A_K_prior] = Rcpp::NumericMatrix(0, 0);
    set(norvo::A_K_cnt, 0);
    list[norvo::A_Q_pair] = Rcpp::IntegerMatrix(0, 2);
    // Rows are conditions and columns are regulators. Rcpp fills a new matrix with zeros, so every
    // regulator starts inactive.
    list[norvo::A_S_state] = Rcpp::IntegerMatrix(2, 2);
    list[norvo::A_T_state] = Rcpp::IntegerMatrix(2, 2);
    list[norvo::A_Q_state] = Rcpp::IntegerMatrix(2, 1);
    // Weights pair with targets by position, so miRNA 1 with targets (1, 2) needs two values and
    // miRNA 2 with target (3) needs one.
    list[norvo::A_T_weight] = doubles({{1.0}, {1.0}});
    list[norvo::A_S_weight] = doubles({{1.0, 1.0}, {1.0}});
    list[norvo::A_Q_weight] = doubles({{1.0}});
  }

  // Puts a fresh length-one integer vector in the slot instead of writing into the old one.
  void set(int pos, int value) { list[pos] = Rcpp::IntegerVector::create(value); }

  // nrep as the C_cnt x 4 matrix, one column per kind (miRNA, gene, TF, other).
  void setNrep(const std::vector<int>& s, const std::vector<int>& o,
               const std::vector<int>& t, const std::vector<int>& q) {
    const std::vector<std::vector<int> > cols = {s, o, t, q};
    // The gene vector sets the number of conditions. The other three vectors must be at least as
    // long, because the loop reads them up to that row without a check.
    Rcpp::IntegerMatrix m(static_cast<int>(o.size()), 4);
    for (int k = 0; k < 4; ++k)
      for (int c = 0; c < m.nrow(); ++c) m(c, k) = cols[k][c];
    list[norvo::A_nrep] = m;
  }

  // An empty inner vector becomes integer(0), not NULL, so a regulator without targets still has
  // its own list entry.
  static Rcpp::List ints(const std::vector<std::vector<int> >& v) {
    Rcpp::List l(v.size());
    for (std::size_t j = 0; j < v.size(); ++j) l[j] = Rcpp::IntegerVector(v[j].begin(), v[j].end());
    return l;
  }

  static Rcpp::List doubles(const std::vector<std::vector<double> >& v) {
    Rcpp::List l(v.size());
    for (std::size_t j = 0; j < v.size(); ++j) l[j] = Rcpp::NumericVector(v[j].begin(), v[j].end());
    return l;
  }

  // Column-major R matrix with entry (i, j) = 10 * (i + 1) + (j + 1), so any
  // transposition or column shift shows in the decoded values.
  static Rcpp::NumericMatrix coded(int rows, int cols) {
    // The values are distinct up to 10 columns. With an eleventh, entry (0, 10) would be 21, the
    // same as entry (1, 0).
    Rcpp::NumericMatrix m(rows, cols);
    for (int i = 0; i < rows; ++i)
      for (int j = 0; j < cols; ++j) m(i, j) = 10.0 * (i + 1) + (j + 1);
    return m;
  }

  // Validates first, so a fixture the decoding would misread fails loudly.
  void decode(Decoded& d, bool flat_genes = false) const {
    // The array holds bare pointers; the objects stay protected from R's garbage collector because
    // the list still refers to them during both calls.
    std::vector<SEXP> a(norvo::ARG_COUNT);
    for (int i = 0; i < norvo::ARG_COUNT; ++i) a[i] = list[i];
    norvo::validateArguments(a.data());
    // With flat_genes set, the gene expression is expected in O_flat and O_expr stays null;
    // otherwise O_expr is filled.
    norvo::decodeArguments(a.data(), d, flat_genes);
  }
};

// Copying into a vector lets one helper serve different list types. Order and duplicates both
// count in the comparison.
template <class List>
bool listIs(const List& l, const std::vector<int>& expected) {
  return std::vector<int>(l.begin(), l.end()) == expected;
}

}  // namespace

// Catch runs the context body again for each test_that block, so every block starts from a newly
// built Args and changes made in one do not reach the next.
context("host decoding: index lists") {
  Args args;

  test_that("target lists are shifted to 0-based and reverse lists keep duplicates") {
    // miRNA 0 targets genes (3, 1) and miRNA 1 targets gene 1 twice.
    args.list[norvo::A_S2O] = Args::ints({{3, 1}, {1, 1}});
    // The second miRNA now has two targets instead of one, so its weights must grow with it.
    args.list[norvo::A_S_weight] = Args::doubles({{1.0, 2.0}, {3.0, 4.0}});
    Decoded d;
    args.decode(d);
    expect_true(listIs(d.S2O.value[0], {2, 0}));
    expect_true(listIs(d.S2O.value[1], {0, 0}));
    expect_true(d.O2S.value.size() == 4u);
    // Gene 0 is the second target of miRNA 0 and both targets of miRNA 1, which gives one 0 and
    // two 1s.
    expect_true(listIs(d.O2S.value[0], {0, 1, 1}));  // increasing miRNA index
    expect_true(listIs(d.O2S.value[2], {0}));
    // Genes that no miRNA targets keep an empty entry, so the reverse list can be indexed by any
    // gene.
    expect_true((d.O2S.value[1].empty() && d.O2S.value[3].empty()));
  }

  test_that("an empty target vector gives an empty list and an empty weight array") {
    args.list[norvo::A_T2O] = Args::ints({{}, {4, 2}});
    args.list[norvo::A_T_weight] = Args::doubles({{}, {0.25, 0.75}});
    Decoded d;
    args.decode(d);
    expect_true(d.T2O.value[0].empty());
    expect_true(d.T_weight.value[0].empty());
    // The given order (4, 2) survives as (3, 1) without sorting, which keeps weight 0.25 with gene
    // 3 and 0.75 with gene 1.
    expect_true(listIs(d.T2O.value[1], {3, 1}));
    expect_true(d.T_weight.value[1] == std::vector<double>({0.25, 0.75}));  // [j][k]
    expect_true((listIs(d.O2T.value[3], {1}) && listIs(d.O2T.value[1], {1})));
  }

  test_that("candidate partners are shifted, self-entries dropped, duplicates kept") {
    args.list[norvo::A_T_potential_swaps] = Args::ints({{2, 1, 2}, {1, 2}});
    Decoded d;
    args.decode(d);
    // TF 0 lists (2, 1, 2): the 1 is TF 0 itself and is dropped, and both 2s become index 1. TF 1
    // lists (1, 2), where the 2 is itself, leaving index 0.
    expect_true(listIs(d.T_potential_swaps.value[0], {1, 1}));
    expect_true(listIs(d.T_potential_swaps.value[1], {0}));
    expect_true(listIs(d.S_potential_swaps.value[0], {1}));
  }

  test_that("no_swaps = 1 leaves every candidate-partner array null") {
    // The candidate lists from the constructor are still in place, so the nulls below come from
    // the flag and not from missing input.
    args.set(norvo::A_no_swaps, 1);
    Decoded d;
    args.decode(d);
    // get() tells an absent array from an empty one, which a look at value alone could not do.
    expect_true(d.S_potential_swaps.get() == nullptr);
    expect_true(d.T_potential_swaps.get() == nullptr);
    expect_true(d.Q_potential_swaps.get() == nullptr);
    expect_true(d.no_swaps == 1);
  }

  test_that("with no TFs only the TF candidate and target arrays are null") {
    // Apart from the state matrix, the TF arguments keep their two-TF contents, so the nulls must
    // follow from the count.
    args.set(norvo::A_T_cnt, 0);
    args.list[norvo::A_T_state] = Rcpp::IntegerMatrix(2, 0);
    Decoded d;
    args.decode(d);
    expect_true(d.T_potential_swaps.get() == nullptr);
    expect_true((d.T2O.get() == nullptr && d.O2T.get() == nullptr));
    expect_true((d.T_weight.get() == nullptr && d.T_state.get() == nullptr));
    expect_true(d.T_prior.get() == nullptr);
    expect_true((d.S_potential_swaps.get() != nullptr && d.Q_potential_swaps.get() != nullptr));
  }
}

context("host decoding: priors of the other regulators") {
  Args args;
  // A second other regulator needs its own targets, weights, candidates, state column and prior,
  // so these are replaced together.
  args.set(norvo::A_Q_cnt, 2);
  args.list[norvo::A_Q2O] = Args::ints({{1}, {2}});
  args.list[norvo::A_Q_weight] = Args::doubles({{1.0}, {1.0}});
  args.list[norvo::A_Q_potential_swaps] = Args::ints({{2}, {1}});
  args.list[norvo::A_Q_state] = Rcpp::IntegerMatrix(2, 2);
  args.list[norvo::A_Q_prior] = Rcpp::NumericVector::create(0.2, 0.7);

  test_that("K_cnt > 0 builds K_prior [row][col] and Q_pair unshifted, no Q_prior") {
    args.set(norvo::A_K_cnt, 3);
    Rcpp::NumericMatrix k = Args::coded(3, 3);
    for (double& v : k) v /= 100.0;  // probabilities
    args.list[norvo::A_K_prior] = k;
    Rcpp::IntegerMatrix pair(2, 2);
    pair(0, 0) = 0; pair(0, 1) = 2;  // regulator 0 -> entry (0, 2)
    pair(1, 0) = 2; pair(1, 1) = 1;  // regulator 1 -> entry (2, 1)
    args.list[norvo::A_Q_pair] = pair;
    Decoded d;
    args.decode(d);
    // The Q_prior vector is still among the arguments; a positive K_cnt makes the decoder pass
    // over it.
    expect_true(d.Q_prior.get() == nullptr);
    const norvo::DoubleGrid& kp = d.K_prior.value;
    expect_true((kp.size() == 3u && kp[0].size() == 3u));
    // Exact comparison works because 13.0 / 100.0 rounds to the same double as the literal 0.13,
    // and likewise for 0.31.
    expect_true((kp[0][2] == 0.13 && kp[2][0] == 0.31));
    const norvo::IntGrid& qp = d.Q_pair.value;
    // The pairs are 0-based on the R side already, unlike target and candidate lists; shifting
    // them would turn (0, 2) into (-1, 1).
    expect_true((qp.size() == 2u && qp[0] == std::vector<int>({0, 2}) &&
                qp[1] == std::vector<int>({2, 1})));
    // Follows the lookup for regulator 0: its pair (0, 2) selects row 0, column 2, which holds
    // 0.13.
    expect_true(kp[qp[0][0]][qp[0][1]] == k(0, 2));
  }

  test_that("K_cnt = 0 keeps the per-regulator priors only") {
    Decoded d;
    args.decode(d);
    expect_true((d.Q_prior.get() != nullptr && d.Q_prior.value == std::vector<double>({0.2, 0.7})));
    expect_true((d.K_prior.get() == nullptr && d.Q_pair.get() == nullptr));
  }

  test_that("K_cnt > 0 without other regulators leaves all three null") {
    args.set(norvo::A_Q_cnt, 0);
    // K_prior is still 0 x 0 here, so the test also expects validation to accept that mismatch
    // when there are no other regulators.
    args.set(norvo::A_K_cnt, 3);
    args.list[norvo::A_Q_state] = Rcpp::IntegerMatrix(2, 0);
    Decoded d;
    args.decode(d);
    expect_true((d.Q_prior.get() == nullptr && d.K_prior.get() == nullptr &&
                d.Q_pair.get() == nullptr));
    expect_true((d.Q2O.get() == nullptr && d.Q_weight.get() == nullptr));
  }
}

context("host decoding: replicate counts, expression and states") {
  Args args;

  test_that("nrep[k][c] is entry (c, k) and gene columns follow the conditions") {
    // Two plus three gene replicates make the five columns below: columns 0 and 1 belong to
    // condition 0, columns 2 to 4 to condition 1.
    args.setNrep({1, 0}, {2, 3}, {0, 1}, {0, 0});
    args.list[norvo::A_O_expr] = Args::coded(4, 5);
    Decoded d;
    args.decode(d);
    const norvo::IntGrid& nrep = d.nrep.value;
    expect_true(nrep.size() == 4u);
    expect_true((nrep[0] == std::vector<int>({1, 0}) && nrep[1] == std::vector<int>({2, 3}) &&
                nrep[2] == std::vector<int>({0, 1})));
    const norvo::Expr3& o = d.O_expr.value;
    expect_true((o.size() == 2u && o[0].size() == 4u));
    expect_true((o[0][0].size() == 2u && o[1][3].size() == 3u));
    // Condition 1 starts at column 2, so its first replicate of gene 0 is 10 * 1 + 3.
    expect_true(o[1][0][0] == 13.0);  // gene 0, column 2
    expect_true(o[1][3][2] == 45.0);  // gene 3, column 4
    expect_true(o[0][2][1] == 32.0);
    // Flat, every replicate's genes in a row, the replicates in order.
    Decoded f;
    args.decode(f, true);
    // The size check, 4 genes times 5 replicates, comes before the loops, which are skipped if it
    // fails and so never index a short array.
    bool same = f.O_expr.get() == nullptr && f.O_flat.get() != nullptr &&
                f.O_flat.value.size() == 20u;
    // t counts replicates across conditions and is not reset. Condition 1, replicate 0, gene 3 has
    // t = 2 and index 2 * 4 + 3 = 11, value 43.
    for (int c = 0, t = 0; same && c < 2; ++c)
      for (int r = 0; r < nrep[1][c]; ++r, ++t)
        for (int g = 0; g < 4; ++g) same = same && f.O_flat.value[t * 4 + g] == o[c][g][r];
    expect_true(same);
  }

  test_that("a condition without replicates is empty and moves no start column") {
    args.set(norvo::A_C_cnt, 3);
    args.setNrep({0, 0, 0}, {2, 0, 1}, {0, 0, 0}, {0, 0, 0});
    args.list[norvo::A_O_expr] = Args::coded(4, 3);
    for (int pos : {norvo::A_S_state, norvo::A_T_state})
      args.list[pos] = Rcpp::IntegerMatrix(3, 2);
    args.list[norvo::A_Q_state] = Rcpp::IntegerMatrix(3, 1);
    Decoded d;
    args.decode(d);
    const norvo::Expr3& o = d.O_expr.value;
    expect_true(o.size() == 3u);
    // The empty condition still has one entry per gene, each without replicates, so indexing by
    // gene stays valid.
    expect_true((o[1].size() == 4u && o[1][0].empty() && o[1][3].empty()));
    // Condition 0 takes columns 0 and 1 and condition 1 takes none, so condition 2 reads column 2:
    // 13 for gene 0 and 43 for gene 3.
    expect_true((o[2][0].size() == 1u && o[2][0][0] == 13.0 && o[2][3][0] == 43.0));
  }

  test_that("initial states [c][j] are entry (c, j)") {
    Rcpp::IntegerMatrix s(2, 2);
    s(0, 1) = 1;  // condition 0, miRNA 1
    Rcpp::IntegerMatrix t(2, 2);
    t(1, 0) = 1;  // condition 1, TF 0
    args.list[norvo::A_S_state] = s;
    args.list[norvo::A_T_state] = t;
    Decoded d;
    args.decode(d);
    // The single 1 sits off the diagonal, so a transposed decode would yield the grid expected for
    // the TFs instead.
    expect_true(d.S_state.value == norvo::IntGrid({{0, 1}, {0, 0}}));
    expect_true(d.T_state.value == norvo::IntGrid({{0, 0}, {1, 0}}));
    expect_true(d.Q_state.value == norvo::IntGrid({{0}, {0}}));
  }

  test_that("regulator data are null without their flags, even when passed") {
    args.setNrep({1, 1}, {1, 1}, {1, 1}, {1, 1});
    args.list[norvo::A_O_expr] = Args::coded(4, 2);
    args.list[norvo::A_S_expr] = Args::coded(2, 2);
    args.list[norvo::A_Q_expr] = Args::coded(1, 2);
    for (int pos : {norvo::A_S_var, norvo::A_S_mu0, norvo::A_S_delta})
      args.list[pos] = Rcpp::NumericVector::create(1.0, 2.0);
    Decoded d;
    args.decode(d);
    expect_true((d.S_expr.get() == nullptr && d.S_var.get() == nullptr &&
                d.S_mu0.get() == nullptr && d.S_delta.get() == nullptr));
    expect_true((d.Q_expr.get() == nullptr && d.Q_var.get() == nullptr));
    expect_true((d.T_expr.get() == nullptr && d.T_mu0.get() == nullptr));
    expect_true((d.O_expr.get() != nullptr && d.O_var.get() != nullptr));

    // Only the flag changes between the two decodes, so the arrays that appear now depend on it
    // alone.
    args.set(norvo::A_S_has_expr, 1);
    Decoded with;
    args.decode(with);
    // Condition 1 starts at column 1, so miRNA 1 reads 10 * 2 + 2 = 22.
    expect_true((with.S_expr.get() != nullptr && with.S_expr.value[1][1][0] == 22.0));
    expect_true(with.S_mu0.value == std::vector<double>({1.0, 2.0}));
  }

  test_that("T_expr_cnt < T_cnt decodes the first T_expr_cnt TFs only") {
    args.set(norvo::A_T_cnt, 5);
    args.set(norvo::A_T_expr_cnt, 2);
    args.setNrep({0, 0}, {1, 1}, {1, 2}, {0, 0});
    // The matrix has one row per TF with expression, two here, not one per TF; the columns are one
    // replicate of condition 0 and two of condition 1.
    args.list[norvo::A_T_expr] = Args::coded(2, 3);
    for (int pos : {norvo::A_T_var, norvo::A_T_mu0, norvo::A_T_delta})
      args.list[pos] = Rcpp::NumericVector::create(0.5, 1.5, 99.0);
    args.list[norvo::A_T2O] = Args::ints({{1}, {2}, {3}, {4}, {1}});
    args.list[norvo::A_T_weight] = Args::doubles({{1.0}, {1.0}, {1.0}, {1.0}, {1.0}});
    args.list[norvo::A_T_potential_swaps] = Args::ints({{}, {}, {}, {}, {}});
    args.list[norvo::A_T_prior] = Rcpp::NumericVector(5, 0.5);
    args.list[norvo::A_T_state] = Rcpp::IntegerMatrix(2, 5);
    Decoded d;
    args.decode(d);
    const norvo::Expr3& t = d.T_expr.value;
    expect_true((t.size() == 2u && t[0].size() == 2u && t[1].size() == 2u));
    expect_true((t[0][1].size() == 1u && t[0][1][0] == 21.0));
    // Condition 1 starts at column 1: TF 0 reads 12 there, and the second replicate of TF 1, in
    // column 2, is 23.
    expect_true((t[1][0].size() == 2u && t[1][0][0] == 12.0 && t[1][1][1] == 23.0));
    expect_true((d.T_var.value.size() == 2u && d.T_mu0.value.size() == 2u &&
                d.T_delta.value == std::vector<double>({0.5, 1.5})));
    // States cover all five TFs, since a TF without expression data can still be active.
    expect_true(d.T_state.value[0].size() == 5u);
  }

  test_that("C_cnt = 0 leaves four empty nrep rows and no per-condition arrays") {
    args.set(norvo::A_C_cnt, 0);
    args.list[norvo::A_nrep] = Rcpp::IntegerMatrix(0, 4);
    Decoded d;
    args.decode(d);
    // The outer level is indexed by kind, so its four rows exist even when there is no condition
    // to fill them.
    expect_true((d.nrep.get() != nullptr && d.nrep.value.size() == 4u));
    expect_true((d.nrep.value[0].empty() && d.nrep.value[3].empty()));
    expect_true(d.O_expr.get() == nullptr);
    expect_true((d.S_state.get() == nullptr && d.T_state.get() == nullptr &&
                d.Q_state.get() == nullptr));
    // Arrays sized by regulators do not depend on the number of conditions and are still built.
    expect_true((d.S2O.get() != nullptr && d.T_prior.get() != nullptr));
  }
}
