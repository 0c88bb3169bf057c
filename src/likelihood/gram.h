// The Gram-space evidence engine.
//
// The marginal likelihood of a condition needs only log det(X'X + lambda I)
// and, per gene replicate r, S_r = y_r'y_r - u_r'u_r with u_r = R^-T X'y_r,
// where R is the upper Cholesky factor of the loaded Gram matrix. None of
// this needs the n x p design matrix: a regulator's column is sparse (its
// targets), so its inner products with y, with the intercept and with the
// other columns come from its target list. A flip then costs O(p^2) plus one
// pass over the targets of the active columns, whatever the number of genes;
// where the projections W of every regulator are kept (posterior runs), a
// proposed append costs O(p) and a committed flip O(K p).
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

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "model/types.h"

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

// One state per column of a matrix filled on demand by threads that share
// it: 0 missing, 1 being formed, 2 ready. Copies take the states as they are.
class ColumnStates {
 public:
  ColumnStates() = default;
  explicit ColumnStates(std::size_t n, unsigned char state = 0) { reset(n, state); }
  ColumnStates(const ColumnStates& o) { *this = o; }
  ColumnStates& operator=(const ColumnStates& o) {
    if (this == &o) return *this;
    reset(o.n_, 0);
    for (std::size_t j = 0; j < n_; ++j) s_[j].store(o.s_[j].load());
    return *this;
  }
  void reset(std::size_t n, unsigned char state) {
    n_ = n;
    s_ = n > 0 ? std::make_unique<std::atomic<unsigned char>[]>(n) : nullptr;
    for (std::size_t j = 0; j < n_; ++j) s_[j].store(state, std::memory_order_relaxed);
  }
  bool ready(std::size_t j) const { return s_[j].load(std::memory_order_acquire) == 2; }
  // Claims column j for forming; false when it is ready or claimed.
  bool claim(std::size_t j) const {
    unsigned char missing = 0;
    return s_[j].compare_exchange_strong(missing, 1, std::memory_order_acquire);
  }
  void publish(std::size_t j) const { s_[j].store(2, std::memory_order_release); }

 private:
  std::size_t n_ = 0;
  std::unique_ptr<std::atomic<unsigned char>[]> s_;
};

// Per-run data of the engine, shared by the conditions.
class GramColumns {
 public:
  // Builds the sparse columns of the three kinds and the response sums from
  // the gene expression O_expr[c][g][r]. The target lists of a kind come
  // from its IntListArray or, where that is null, from flat[type code]
  // (when `flat` is given); neither: none of that kind.
  void build(int n_genes, const IntGrid& nrep, const Expr3& O_expr,
             const IntListArray* T2O, const DoubleGrid* T_weight,
             const IntListArray* S2O, const DoubleGrid* S_weight,
             const IntListArray* Q2O, const DoubleGrid* Q_weight,
             const FlatLists* const* flat = NULL);

  const SparseColumn& column(const Column& col) const { return kinds_[col.second][col.first]; }
  // Every regulator of the three kinds under one index, in the order of the
  // result rows: TFs, then miRNAs, then others.
  int count() const { return count_; }
  int index(const Column& col) const { return base_[col.second] + col.first; }
  const SparseColumn& columnAt(int j) const {
    const int kind = j >= base_[2] ? 2 : (j >= base_[1] ? 1 : 0);
    return kinds_[kind][j - base_[kind]];
  }

  // The dense K x K Gram matrix X'X of all regulators (the same for every
  // condition), built from the gene-major transpose of the columns in
  // O(sum over genes of the squared number of regulators naming the gene).
  // It is built only when its K^2 doubles fit `budget_bytes`; returns
  // whether it is held. When it is not, the transpose is kept instead
  // (12 bytes per target), for gramColumn().
  bool buildGram(double budget_bytes);
  // The same matrix filled a column at a time, the first time gramColumn()
  // asks for the column (a chain appends only some of the regulators, so
  // most columns are never formed, and the set-up before the chains start
  // is the transpose alone). The transpose is kept. Chains on several
  // threads may share it: each column is formed by one of them, the others
  // read it once it is complete (or form their own copy meanwhile), and
  // every column has the same numbers as buildGram() gives. Returns whether
  // the storage is held.
  bool reserveGram(double budget_bytes);
  bool hasGram() const { return gram_.n_rows > 0; }
  // Entry (i, j) of X'X; its column is formed first where it is missing.
  double gram(int i, int j) const;
  // x_a'x_j for every regulator j, written to out[0 .. count()-1]: a column
  // of the Gram matrix where it is held, else from the gene-major transpose
  // that buildGram() keeps, x_a'X = sum over the targets g of a of w_ag
  // times row g of X, in O(sum over a's targets of the number of regulators
  // naming the gene), else one sparse product per regulator. All three give
  // the same numbers: the dense matrix is filled from the transpose.
  void gramColumn(const Column& a, double* out) const;
  // 1'x_j, x_j'x_j and x_j'y_r of every regulator j (count() values each).
  const std::vector<double>& sums() const { return sums_; }
  const double* squares() const { return squares_.data(); }
  const double* products(int c, int r) const {
    return products_.data() + static_cast<std::size_t>(offset_[c] + r) * count_;
  }
  int offset(int c) const { return offset_[c]; }
  double ySum(int c, int r) const { return ysum_[offset_[c] + r]; }
  double yy(int c, int r) const { return yy_[offset_[c] + r]; }
  int nGenes() const { return n_; }
  bool empty() const { return n_ < 0; }

  // Inner products of the sparse column x with the sparse columns `cols`,
  // written to out[0 .. cols.size()-1]: x is scattered into a work vector
  // of nGenes() zeros once and every column is gathered against it. The
  // work vector is the calling thread's own, so that chains on several
  // threads can share one GramColumns.
  void innerProducts(const SparseColumn& x, const std::vector<Column>& cols,
                     double* out) const;

 private:
  friend class GramBuild;
  // The parts of build() that GramBuild hands out: the sizes; the sums of
  // the responses y of replicate t; the sparse columns of the indices [j0, j1) with their sums and
  // squares; their products with the responses y of replicate t; and the
  // gene-major transpose in steps (its zero counts, the counts of the
  // genes [g0, g1), the offsets, the entries of the genes [g0, g1)). Each gives the numbers
  // of build() and buildTranspose().
  void buildSizes(int n_genes, const IntGrid& nrep, const IntListArray* const* lists,
                  const FlatLists* const* flat);
  void responseSums(int t, const double* y);
  void buildColumns(int j0, int j1, const IntListArray* const* lists,
                    const DoubleGrid* const* weights, const FlatLists* const* flat,
                    double* work);
  void buildProducts(int t, const double* y, int j0, int j1);
  void transposeStart();
  void transposeCounts(int g0, int g1);
  void transposeOffsets();
  void transposeEntries(int g0, int g1);
  void buildTranspose();
  // x'X from the transpose, into out[0 .. count()-1].
  void transposeColumn(const SparseColumn& x, double* out) const;

  int n_ = -1;
  std::vector<SparseColumn> kinds_[3];  // by type code
  int base_[3] = {0, 0, 0};             // first index of each kind
  int count_ = 0;
  std::vector<double> sums_;            // 1'x_j by index
  std::vector<double> squares_;         // x_j'x_j by index
  std::vector<double> products_;        // x_j'y_r at [(offset[c] + r) * count + j]
  // X'X by index; empty when not held. Column j holds its numbers once
  // ready_ says so (formed on demand after reserveGram()).
  mutable arma::mat gram_;
  ColumnStates ready_;
  // Column j of X'X, formed from the transpose if need be; null while
  // another thread forms it.
  const double* readyColumn(int j) const;
  // Gene-major transpose: the regulators naming gene g (increasing index)
  // are treg_[tptr_[g] .. tptr_[g + 1]), with the weights tval_.
  std::vector<std::size_t> tptr_;
  std::vector<int> treg_;
  std::vector<double> tval_;
  std::vector<int> offset_;
  std::vector<double> ysum_, yy_;
  // A work vector of n zeros per thread, all zero between calls, so chains
  // on threads share one GramColumns read-only.
  static double* scratch(int n);
};

// The build of one GramColumns from flat target lists (build(), and in
// posterior mode reserveGram()) in parts, for the threads that are to share
// it: each of them calls take(), which works on the parts still free, step
// by step (the sparse columns, then their products and the counts of the
// transpose, its offsets, its entries, and with form_all every column of
// the Gram matrix), and returns once all are done, or for the columns of
// the Gram matrix once none is left to take (one that another thread is
// still forming is formed again, or read once ready, where it is asked
// for). The threads that start together so build it side by side, and one
// that comes later finds it built. Every number is the one build() gives, whatever the
// number of threads and whichever thread takes a part. A part that fails
// makes every take() throw its exception.
class GramBuild {
 public:
  // `responses` holds the gene expression replicate after replicate,
  // responses[t * n_genes + g], t = offset(c) + r. The data are read during
  // take(): they must outlive it.
  GramBuild(int n_genes, const IntGrid& nrep, const double* responses,
            const DoubleGrid* const weights[3], const FlatLists* const flat[3],
            bool reserve_gram, double budget_bytes, bool form_all = false);
  const std::shared_ptr<const GramColumns>& take();
  // Drops this hold on the data (the engines that use them keep theirs).
  void release() {
    result_.reset();
    data_.reset();
  }

 private:
  struct Step {
    std::atomic<int> next{0}, done{0};
    int parts = 0;
  };
  void start();
  void runStep(int s, bool wait);
  void runPart(int s, int i);

  int n_;
  const IntGrid& nrep_;
  const double* y_;
  const DoubleGrid* weights_[3];
  const FlatLists* flat_[3];
  bool reserve_, form_all_;
  double budget_;
  std::shared_ptr<GramColumns> data_;
  std::shared_ptr<const GramColumns> result_;
  std::once_flag started_;
  static const int kSteps = 5;
  Step steps_[kSteps];
  int total_ = 0, chunks_ = 0, ranges_ = 0;
  std::atomic<bool> failed_{false};
  std::mutex error_mutex_;
  std::exception_ptr error_;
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
  // and appended otherwise. Nothing changes but W, which is formed here when
  // it is kept and missing; the scored log-determinant and residual term
  // are returned and the flip is kept pending for commit().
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

  // Conditionals of every flip at once (posterior mode). When kept, the
  // engine also holds W = R^-T [1'X; X_A'X] (p x K, stored transposed),
  // the projections of every regulator's column on the active design, and
  // keeps it current on every committed flip: an append gains the row
  // (x'X - w'W) / s, a removal applies the Givens rotations of its downdate
  // to W's rows and drops the last. score() then proposes an append in O(p)
  // from W[:, j] (it is R^-T X'x_j) instead of gathering X_A'x_j and solving
  // with R. The last few updates of W can be undone exactly, so a swap that
  // commits and then rolls back leaves W as it was; a full factorisation
  // makes W be formed again when next needed.
  void keepConditionals(bool on);
  // The log-determinant and the residual term that score() gives for the
  // flip of each regulator j (at data.index(col)): for an inactive j from
  // W[:, j], x_j'x_j and x_j'y_r in O(p); for the active column at position
  // k from R^-1: det H without k is det H * (H^-1)_kk and u'u loses
  // b_k^2 / (H^-1)_kk, b = R^-1 u the coefficients. O(K p reps + p^3) in all.
  void flipScores(const GramColumns& data, std::vector<double>& logdet,
                  std::vector<double>& resid);

  // For every regulator j (at data.index(col)), the posterior mean of its
  // coefficient with j active and the other columns as they are, averaged
  // over the replicates: an active j's current mean; for an inactive j, from
  // W[:, j] in O(p) (the Schur complement of the design with j appended),
  //   (x_j'y_r - W[:, j]'u_r) / (x_j'x_j + lambda - |W[:, j]|^2).
  // Needs keepConditionals (likelihood/activity.cpp).
  void flipCoefficients(const GramColumns& data, std::vector<double>& out);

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
    bool w_valid = false;   // W at the time, to be brought back to by undoing
    long w_gen = 0, w_steps = 0, w_last = -1;  // its updates since
  };
  void save(Saved& s) const;
  void restore(const Saved& s);

 private:
  enum Pending { NONE, APPEND, REMOVE, FULL };

  void reserve(int p);
  void scoreAppendFromW(const GramColumns& data, const Column& col, double* logdet,
                        double* resid_term);
  double residFrom(const std::vector<double>& uu) const;
  // Writes a full factorisation of cols_full into (R, U) at p columns.
  void factoriseFull(const GramColumns& data, const std::vector<Column>& cols,
                     arma::mat& R, arma::mat& U) const;
  // Givens downdate of the trailing block after deleting column k; fills
  // tailR (p-k x p-1-k) and tailU (p-k-1 x reps) and returns false when a
  // new diagonal element is not positive and finite.
  // The rotation i acts on rows k + i and k + i + 1 with (cs[i], sn[i]).
  bool downdate(int k, arma::mat& tailR, arma::mat& tailU, std::vector<double>& cs,
                std::vector<double>& sn) const;

  // W: formed from R when missing, kept current by the commits, and the
  // journal of its last updates for restore().
  struct Undo {
    bool append = false;
    int k = 0, n = 0;                // removal: position and number of rotations
    std::vector<double> rows;        // removal: W's rows k .. k+n before (K x (n+1))
  };
  static const int kUndoDepth = 4;
  void dropW();                      // W must be formed again
  void ensureW(const GramColumns& data);
  void updateW(const GramColumns& data, bool append);
  bool undoW(long n);
  void mirrorW(int i0, int i1);
  void appendW(const GramColumns& data, const Column& col, const double* w, double s);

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
  std::vector<double> pcs_, psn_;    // REMOVE: the rotations
  arma::mat pfullR_, pfullU_;        // FULL: the new factor
  std::vector<Column> pcols_;        // FULL: its columns
  std::vector<double> puu_;
  double plogdet_ = 0.0, presid_ = 0.0;

  // W, transposed: Wt_ is K x capacity and its first pw_ columns are the
  // rows of W for the current factor.
  bool w_on_ = false, w_valid_ = false;
  arma::mat Wt_;
  arma::mat Wr_;                     // W itself (capacity x K): a copy of Wt_'s entries,
  static const arma::uword kMirrorFrom = 20000;  // kept from this many regulators on
  int pw_ = 0;
  long w_gen_ = 0;                   // counts the times W was dropped
  long w_serial_ = 0;                // updates of W since it was formed
  Undo undo_[kUndoDepth];            // update number u is at undo_[u % kUndoDepth]
  int undo_count_ = 0;               // the last updates that can be undone
  // W's state at the last save(): only updates within kUndoDepth of it are
  // journaled (this engine's own bookkeeping, so save() stays const).
  mutable long saved_gen_ = -1, saved_serial_ = 0;
  std::vector<double> gcol_;         // work: an append's -R^-T X'x
  std::vector<double> work_, hkk_, coef_, logs_, den_, uu_work_;  // work of flipScores
  // Counts the changes of the state (factor, columns, W); flipScores leaves
  // the coefficients of the appends in flip_coef_ for the state it scored.
  long version_ = 0, coef_version_ = -1;
  std::vector<double> flip_coef_;
  std::vector<double> coef_work_, mean_work_;  // work of flipCoefficients
  std::vector<const double*> xy_ptr_;     // x_j'y_r of every j, per replicate
  arma::mat rinv_;
};

}  // namespace norvo

#endif
