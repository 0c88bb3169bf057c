// The Gram-space evidence engine.
//
// The marginal likelihood of a condition needs only log det(X'X + lambda I)
// and, per gene replicate r, S_r = y_r'y_r - u_r'u_r with u_r = R^-T X'y_r,
// where R is the upper Cholesky factor of the loaded Gram matrix. None of
// this needs the n x p design matrix: a regulator's column is sparse (its
// targets), so its inner products with y, with the intercept and with the
// other columns come from its target list. A flip then costs O(p^2) plus one
// pass over the targets of the active columns, whatever the number of genes.
//
// GramColumns holds what is computed once per run: every regulator's sparse
// column with x'x, 1'x and x'y_r for every condition and replicate, and
// 1'y_r and y_r'y_r. GramEvidence is one condition's engine: it scores the
// flip of one column without changing anything, commits the scored flip,
// and gives the posterior-mean coefficients. The dense engine (design.cpp,
// evidence.cpp, incremental.cpp) computes the same quantities from X and is
// kept as the reference that the C++ tests compare with.
#ifndef NORVO_LIKELIHOOD_GRAM_H
#define NORVO_LIKELIHOOD_GRAM_H

#include <RcppArmadillo.h>

#include <vector>

#include "types.h"

namespace norvo {

// Cholesky factorisation of the Gram matrix G with diagonal loading: attempt
// k factorises G + k * lambda * I, at most 10 attempts, each failure printing
// the library's warning. On success R holds the upper factor (zeros below the
// diagonal). After the 10th failure the loaded matrix is printed under
// "Xcov possibly not PD!" and a runtime_error naming condition c is thrown.
// Both engines use it for their full factorisation.
void loadedCholesky(arma::mat G, double lambda, int c, arma::mat& R);

// One regulator's column of the design matrix in sparse form.
struct SparseColumn {
  std::vector<int> genes;      // ascending, each once
  std::vector<double> w;       // the weight of each gene (a gene listed twice keeps its later weight)
  double xx = 0.0;             // x'x
  double sum = 0.0;            // 1'x, its inner product with the intercept
  std::vector<double> xy;      // x'y_r at [offset[c] + r]
};

// Per-run data of the engine, shared by the conditions.
class GramColumns {
 public:
  // Builds the sparse columns of the three kinds (null lists: none of that
  // kind) and the response sums from the gene expression O_expr[c][g][r].
  void build(int n_genes, const IntGrid& nrep, const Expr3& O_expr,
             const IntListArray* T2O, const DoubleGrid* T_weight,
             const IntListArray* S2O, const DoubleGrid* S_weight,
             const IntListArray* Q2O, const DoubleGrid* Q_weight);

  const SparseColumn& column(const Column& col) const { return kinds_[col.second][col.first]; }
  int offset(int c) const { return offset_[c]; }
  double ySum(int c, int r) const { return ysum_[offset_[c] + r]; }
  double yy(int c, int r) const { return yy_[offset_[c] + r]; }
  int nGenes() const { return n_; }
  bool empty() const { return n_ < 0; }

  // Inner products of the sparse column x with the sparse columns `cols`,
  // written to out[0 .. cols.size()-1]: x is scattered into the work vector
  // once and every column is gathered against it.
  void innerProducts(const SparseColumn& x, const std::vector<Column>& cols,
                     double* out) const;

 private:
  int n_ = -1;
  std::vector<SparseColumn> kinds_[3];  // by type code
  std::vector<int> offset_;
  std::vector<double> ysum_, yy_;
  mutable std::vector<double> work_;    // all zero between calls
};

// One condition's evidence in Gram space. Column 0 is the intercept; columns
// 1 .. p-1 are the active regulators in the order of `columns()`, which the
// model mirrors in its column list.
class GramEvidence {
 public:
  void init(int c, int reps, double lambda, double alpha, double beta, int n_genes,
            const GramColumns& data);

  // Full factorisation of the intercept and `cols`, with diagonal loading.
  void rebuild(const GramColumns& data, const ColumnList& cols);

  // Scores the flip of regulator `col`: its column is removed when `active`
  // and appended otherwise. Nothing changes; the scored log-determinant and
  // residual term are returned and the flip is kept pending for commit().
  // A condition without active regulators gains its first one by a full
  // factorisation, as the dense engine does. Removing a column that is not
  // in the list throws.
  void score(const GramColumns& data, const Column& col, bool active,
             double* logdet, double* resid_term);
  // Applies the pending flip. Returns the removed column's position in the
  // regulator list (1 for the first), or -1 after an append.
  int commit(const GramColumns& data);

  // Posterior mean R^-1 u_r of replicate r, one entry per column.
  void coefficients(int r, double* out) const;

  int size() const { return p_; }
  double logdet() const { return logdet_; }
  double residTerm() const { return resid_; }
  const std::vector<Column>& columns() const { return cols_; }
  // The factor R (p x p, upper triangular) and the vectors u_r (p x reps).
  arma::mat factor() const { return R_.submat(0, 0, p_ - 1, p_ - 1); }
  arma::mat projections() const { return U_.rows(0, p_ - 1); }

  // Rollback of committed flips (a swap commits its first flip before it
  // scores the second): copies of the p x p factor and of the p-vectors u_r.
  struct Saved {
    arma::mat R, U;
    std::vector<Column> cols;
    std::vector<double> uu;
    double logdet, resid;
  };
  void save(Saved& s) const;
  void restore(const Saved& s);

 private:
  enum Pending { NONE, APPEND, REMOVE, FULL };

  void reserve(int p);
  double residFrom(const std::vector<double>& uu) const;
  // Writes a full factorisation of cols_full into (R, U) at p columns.
  void factoriseFull(const GramColumns& data, const std::vector<Column>& cols,
                     arma::mat& R, arma::mat& U) const;
  // Givens downdate of the trailing block after deleting column k; fills
  // tailR (p-k x p-1-k) and tailU (p-k-1 x reps) and returns false when a
  // new diagonal element is not positive and finite.
  bool downdate(int k, arma::mat& tailR, arma::mat& tailU) const;

  int c_ = 0, reps_ = 0, n_ = 0;
  double lambda_ = 1.0, alpha_ = 0.0, beta_ = 1.0;
  int p_ = 0;                        // columns, the intercept included
  arma::mat R_;                      // cap x cap; the leading p x p block is the factor
  arma::mat U_;                      // cap x reps; the leading p rows are the u_r
  std::vector<Column> cols_;
  std::vector<double> yy_;           // y_r'y_r per replicate
  std::vector<double> uu_;           // u_r'u_r per replicate
  double logdet_ = 0.0, resid_ = 0.0;

  // The pending flip.
  Pending pending_ = NONE;
  Column pcol_;
  int pk_ = 0;                       // REMOVE: position in R of the column
  std::vector<double> pg_;           // APPEND: R^-T X'x (length p)
  double ps_ = 0.0;                  // APPEND: new diagonal element
  std::vector<double> pu_;           // APPEND: new entries of the u_r
  arma::mat ptailR_, ptailU_;        // REMOVE: the rotated trailing block
  bool premove_ok_ = true;
  arma::mat pfullR_, pfullU_;        // FULL: the new factor
  std::vector<Column> pcols_;        // FULL: its columns
  std::vector<double> puu_;
  double plogdet_ = 0.0, presid_ = 0.0;
};

}  // namespace norvo

#endif
