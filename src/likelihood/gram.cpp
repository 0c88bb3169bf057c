// The Gram-space evidence engine: sparse columns, full factorisation of the
// loaded Gram matrix, bordered appends and Givens downdates of the factor.
#include "likelihood/gram.h"
#include "model/console.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace norvo {

namespace {

// Drops the last row of m. A matrix without columns (a condition without
// replicates) only changes its size: Armadillo's shed_row would copy from
// its empty storage.
void dropLastRow(arma::mat& m) {
  if (m.n_cols == 0) m.set_size(m.n_rows - 1, 0);
  else m.shed_row(m.n_rows - 1);
}
const int kMaxFactorisationAttempts = 10;
}

void loadedCholesky(arma::mat G, double lambda, int c, arma::mat& R) {
  bool ok = false;
  for (int attempt = 1; attempt <= kMaxFactorisationAttempts && !ok; ++attempt) {
    G.diag() += lambda;  // loading accumulates: G + attempt * lambda * I
    ok = arma::chol(R, G, "upper");
    if (!ok) {
      R.reset();
      say("Warning: chol(): decomposition failed\n");
    }
  }
  if (!ok) {
    std::ostringstream shown;  // through the library's console, on any thread
    G.print(shown, "Xcov possibly not PD!");
    say("%s", shown.str().c_str());
    std::ostringstream msg;
    msg << "the regression of condition " << c + 1
        << " could not be factorised, even with " << kMaxFactorisationAttempts
        << " times the prior precision added to its diagonal; its design matrix is"
           " probably collinear or holds non-finite values (check the target"
           " weights of the active regulators and the gene expression)";
    throw std::runtime_error(msg.str());
  }
  R = arma::trimatu(R);
}

// ---------------------------------------------------------------- columns

namespace {

// The sparse column of the target genes [g, g_end) with the weights w, in
// order: a gene listed twice keeps its later weight. `work` is all zero
// before and after.
template <class It>
void sparseColumn(It g, It g_end, const std::vector<double>& w, int n_genes, double* work,
                  SparseColumn& col) {
  std::size_t k = 0;
  for (It it = g; it != g_end; ++it, ++k) {
    if (*it < 0 || *it >= n_genes) throw std::out_of_range("Mat::operator(): index out of bounds");
    work[*it] = w[k];
  }
  col.genes.assign(g, g_end);
  if (!std::is_sorted(col.genes.begin(), col.genes.end()))
    std::sort(col.genes.begin(), col.genes.end());
  col.genes.erase(std::unique(col.genes.begin(), col.genes.end()), col.genes.end());
  col.w.resize(col.genes.size());
  col.xx = col.sum = 0.0;
  for (std::size_t i = 0; i < col.genes.size(); ++i) {
    const double v = work[col.genes[i]];
    work[col.genes[i]] = 0.0;
    col.w[i] = v;
    col.xx += v * v;
    col.sum += v;
  }
}

}  // namespace

void GramColumns::build(int n_genes, const IntGrid& nrep, const Expr3& O_expr,
                        const IntListArray* T2O, const DoubleGrid* T_weight,
                        const IntListArray* S2O, const DoubleGrid* S_weight,
                        const IntListArray* Q2O, const DoubleGrid* Q_weight,
                        const FlatLists* const* flat) {
  const IntListArray* const lists[3] = {T2O, S2O, Q2O};
  const DoubleGrid* const weights[3] = {T_weight, S_weight, Q_weight};
  buildSizes(n_genes, nrep, lists, flat);
  std::vector<double> work(n_ > 0 ? n_ : 0, 0.0);
  buildColumns(0, count_, lists, weights, flat, work.data());
  // The sums and x_j'y_r, one replicate at a time: its responses are copied
  // into one contiguous vector first, which every column then gathers from.
  std::vector<double>& y = work;
  const int C = static_cast<int>(offset_.size()) - 1;
  for (int c = 0; c < C; ++c)
    for (int r = 0; r < nrep[1][c]; ++r) {
      for (int g = 0; g < n_; ++g) y[g] = O_expr[c][g][r];
      responseSums(offset_[c] + r, y.data());
      buildProducts(offset_[c] + r, y.data(), 0, count_);
    }
}

void GramColumns::buildSizes(int n_genes, const IntGrid& nrep, const IntListArray* const* lists,
                             const FlatLists* const* flat) {
  n_ = n_genes;
  const int C = static_cast<int>(nrep.empty() ? 0 : nrep[1].size());
  offset_.assign(C + 1, 0);
  for (int c = 0; c < C; ++c) offset_[c + 1] = offset_[c] + nrep[1][c];
  const int total = offset_[C];
  ysum_.assign(total, 0.0);
  yy_.assign(total, 0.0);
  for (int kind = 0; kind < 3; ++kind) {
    kinds_[kind].clear();
    const FlatLists* F = flat != NULL ? flat[kind] : NULL;
    if (lists[kind] == NULL && F == NULL) continue;
    kinds_[kind].resize(lists[kind] != NULL ? lists[kind]->size() : F->size());
  }
  base_[0] = 0;
  base_[1] = static_cast<int>(kinds_[0].size());
  base_[2] = base_[1] + static_cast<int>(kinds_[1].size());
  count_ = base_[2] + static_cast<int>(kinds_[2].size());
  sums_.resize(count_);
  squares_.resize(count_);
  products_.resize(static_cast<std::size_t>(total) * count_);
  gram_.reset();
  ready_.reset(0, 0);
  tptr_.clear();
  treg_.clear();
  tval_.clear();
}

void GramColumns::responseSums(int t, const double* y) {
  double s = 0.0, q = 0.0;
  for (int g = 0; g < n_; ++g) {
    s += y[g];
    q += y[g] * y[g];
  }
  ysum_[t] = s;
  yy_[t] = q;
}

void GramColumns::buildColumns(int j0, int j1, const IntListArray* const* lists,
                               const DoubleGrid* const* weights, const FlatLists* const* flat,
                               double* work) {
  const int total = offset_.back();
  for (int j = j0; j < j1; ++j) {
    const int kind = j >= base_[2] ? 2 : (j >= base_[1] ? 1 : 0);
    const std::size_t k = static_cast<std::size_t>(j - base_[kind]);
    SparseColumn& col = kinds_[kind][k];
    const std::vector<double>& w = (*weights[kind])[k];
    if (lists[kind] != NULL) {
      const IntList& L = (*lists[kind])[k];
      sparseColumn(L.begin(), L.end(), w, n_, work, col);
    } else {
      const IndexSpan L = (*flat[kind])[k];
      sparseColumn(L.begin(), L.end(), w, n_, work, col);
    }
    col.xy.assign(total, 0.0);
    sums_[j] = col.sum;
    squares_[j] = col.xx;
  }
}

void GramColumns::buildProducts(int t, const double* y, int j0, int j1) {
  // Each product summed over the targets in order.
  double* out = products_.data() + static_cast<std::size_t>(t) * count_;
  for (int j = j0; j < j1; ++j) {
    const int kind = j >= base_[2] ? 2 : (j >= base_[1] ? 1 : 0);
    SparseColumn& x = kinds_[kind][j - base_[kind]];
    double sum = 0.0;
    for (std::size_t i = 0; i < x.genes.size(); ++i) sum += x.w[i] * y[x.genes[i]];
    x.xy[t] = sum;
    out[j] = sum;
  }
}

void GramColumns::buildTranspose() {
  transposeStart();
  transposeCounts(0, n_);
  transposeOffsets();
  transposeEntries(0, n_);
}

// Gene-major transpose: per gene, the regulators naming it in increasing
// index and their weights. The genes of a column are ascending, so the part
// of a column within [g0, g1) is found by bisection.
void GramColumns::transposeStart() {
  tptr_.assign(static_cast<std::size_t>(n_ > 0 ? n_ : 0) + 1, 0);
}

void GramColumns::transposeCounts(int g0, int g1) {
  for (int j = 0; j < count_; ++j) {
    const std::vector<int>& genes = columnAt(j).genes;
    for (auto it = std::lower_bound(genes.begin(), genes.end(), g0);
         it != genes.end() && *it < g1; ++it)
      ++tptr_[*it + 1];
  }
}

void GramColumns::transposeOffsets() {
  const std::size_t n_rows = n_ > 0 ? static_cast<std::size_t>(n_) : 0;
  for (std::size_t g = 0; g < n_rows; ++g) tptr_[g + 1] += tptr_[g];
  treg_.resize(tptr_[n_rows]);
  tval_.resize(tptr_[n_rows]);
}

void GramColumns::transposeEntries(int g0, int g1) {
  if (g1 <= g0) return;
  std::vector<std::size_t> fill(tptr_.begin() + g0, tptr_.begin() + g1);
  for (int j = 0; j < count_; ++j) {
    const SparseColumn& x = columnAt(j);
    auto it = std::lower_bound(x.genes.begin(), x.genes.end(), g0);
    for (std::size_t i = static_cast<std::size_t>(it - x.genes.begin());
         i < x.genes.size() && x.genes[i] < g1; ++i) {
      const std::size_t at = fill[x.genes[i] - g0]++;
      treg_[at] = j;
      tval_[at] = x.w[i];
    }
  }
}

bool GramColumns::buildGram(double budget_bytes) {
  if (!reserveGram(budget_bytes)) return false;
  // Column a of X'X is X'x_a = sum over the targets g of a of w_ag times
  // row g of X, so every column is filled while it sits in the cache. Entry
  // (a, b) and entry (b, a) get the same products over the genes both
  // target, in increasing gene order, so the matrix is exactly symmetric.
  for (int a = 0; a < count_; ++a) transposeColumn(columnAt(a), gram_.colptr(a));
  ready_.reset(static_cast<std::size_t>(count_), 2);
  // The matrix holds every column: the transpose is no longer needed.
  std::vector<std::size_t>().swap(tptr_);
  std::vector<int>().swap(treg_);
  std::vector<double>().swap(tval_);
  return true;
}

bool GramColumns::reserveGram(double budget_bytes) {
  gram_.reset();
  ready_.reset(0, 0);
  if (tptr_.empty()) buildTranspose();
  const double K = static_cast<double>(count_);
  if (count_ == 0 || K * K * sizeof(double) > budget_bytes) return false;
  // Uninitialised: the memory of a column is touched when it is formed.
  gram_.set_size(count_, count_);
  ready_.reset(static_cast<std::size_t>(count_), 0);
  return true;
}

const double* GramColumns::readyColumn(int j) const {
  if (ready_.ready(j)) return gram_.colptr(j);
  if (!ready_.claim(j)) return nullptr;
  transposeColumn(columnAt(j), gram_.colptr(j));
  ready_.publish(j);
  return gram_.colptr(j);
}

double GramColumns::gram(int i, int j) const {
  const double* G = readyColumn(j);
  if (G != nullptr) return G[i];
  std::vector<double> col(count_);
  transposeColumn(columnAt(j), col.data());
  return col[i];
}

double* GramColumns::scratch(int n) {
  thread_local std::vector<double> work;
  if (work.size() < static_cast<std::size_t>(n > 0 ? n : 0)) work.assign(n, 0.0);
  return work.data();
}

void GramColumns::transposeColumn(const SparseColumn& x, double* out) const {
  std::fill(out, out + count_, 0.0);
  const std::size_t* ptr = tptr_.data();
  const int* reg = treg_.data();
  const double* val = tval_.data();
  for (std::size_t i = 0; i < x.genes.size(); ++i) {
    const int g = x.genes[i];
    const double wa = x.w[i];
    for (std::size_t b = ptr[g]; b < ptr[g + 1]; ++b) out[reg[b]] += wa * val[b];
  }
}

void GramColumns::gramColumn(const Column& a, double* out) const {
  if (hasGram()) {
    const double* G = readyColumn(index(a));
    if (G != nullptr) {
      std::copy(G, G + count_, out);
      return;
    }
  }
  if (!tptr_.empty()) {
    transposeColumn(column(a), out);
    return;
  }
  // Neither: one sparse product per regulator against the scattered x_a.
  const SparseColumn& x = column(a);
  double* work = scratch(n_);
  for (std::size_t i = 0; i < x.genes.size(); ++i) work[x.genes[i]] = x.w[i];
  for (int j = 0; j < count_; ++j) {
    const SparseColumn& y = columnAt(j);
    double s = 0.0;
    for (std::size_t i = 0; i < y.genes.size(); ++i) s += y.w[i] * work[y.genes[i]];
    out[j] = s;
  }
  for (std::size_t i = 0; i < x.genes.size(); ++i) work[x.genes[i]] = 0.0;
}

void GramColumns::innerProducts(const SparseColumn& x, const std::vector<Column>& cols,
                                double* out) const {
  double* work = scratch(n_);  // the calling thread's, all zero between calls
  const std::size_t nx = x.genes.size();
  for (std::size_t i = 0; i < nx; ++i) work[x.genes[i]] = x.w[i];
  for (std::size_t a = 0; a < cols.size(); ++a) {
    const SparseColumn& y = column(cols[a]);
    const int* g = y.genes.data();
    const double* w = y.w.data();
    const std::size_t ny = y.genes.size();
    // Four partial sums, so that the additions do not wait on each other.
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    std::size_t i = 0;
    for (; i + 4 <= ny; i += 4) {
      s0 += w[i] * work[g[i]];
      s1 += w[i + 1] * work[g[i + 1]];
      s2 += w[i + 2] * work[g[i + 2]];
      s3 += w[i + 3] * work[g[i + 3]];
    }
    for (; i < ny; ++i) s0 += w[i] * work[g[i]];
    out[a] = (s0 + s1) + (s2 + s3);
  }
  for (std::size_t i = 0; i < nx; ++i) work[x.genes[i]] = 0.0;
}

// ---------------------------------------------------------------- shared build

namespace {
const int kColumnsPerPart = 32;
const int kGeneRanges = 8;
}  // namespace

GramBuild::GramBuild(int n_genes, const IntGrid& nrep, const double* responses,
                     const DoubleGrid* const weights[3], const FlatLists* const flat[3],
                     bool reserve_gram, double budget_bytes, bool form_all)
    : n_(n_genes), nrep_(nrep), y_(responses), reserve_(reserve_gram), form_all_(form_all),
      budget_(budget_bytes),
      data_(std::make_shared<GramColumns>()), result_(data_) {
  for (int k = 0; k < 3; ++k) {
    weights_[k] = weights[k];
    flat_[k] = flat[k];
  }
}

void GramBuild::start() {
  const IntListArray* const none[3] = {nullptr, nullptr, nullptr};
  GramColumns& d = *data_;
  d.buildSizes(n_, nrep_, none, flat_);
  d.transposeStart();
  total_ = d.offset_.back();
  chunks_ = (d.count_ + kColumnsPerPart - 1) / kColumnsPerPart;
  ranges_ = n_ > 0 ? std::min(kGeneRanges, n_) : 0;
  steps_[0].parts = total_ + chunks_;            // response sums, sparse columns
  steps_[1].parts = total_ * chunks_ + ranges_;  // products, counts of the transpose
  steps_[2].parts = 1;                           // offsets of the transpose, the Gram storage
  steps_[3].parts = ranges_;                     // entries of the transpose
  steps_[4].parts = reserve_ && form_all_ ? chunks_ : 0;  // columns of the Gram matrix
}

void GramBuild::runPart(int s, int i) {
  GramColumns& d = *data_;
  const std::size_t n = n_ > 0 ? static_cast<std::size_t>(n_) : 0;
  auto columns = [&d](int chunk, int* j0, int* j1) {
    *j0 = chunk * kColumnsPerPart;
    *j1 = std::min(d.count_, *j0 + kColumnsPerPart);
  };
  auto genes = [this](int range, int* g0, int* g1) {
    *g0 = static_cast<int>(static_cast<long long>(n_) * range / ranges_);
    *g1 = static_cast<int>(static_cast<long long>(n_) * (range + 1) / ranges_);
  };
  int a = 0, b = 0;
  switch (s) {
    case 0:
      if (i < total_) {
        d.responseSums(i, y_ + static_cast<std::size_t>(i) * n);
      } else {
        const IntListArray* const none[3] = {nullptr, nullptr, nullptr};
        columns(i - total_, &a, &b);
        d.buildColumns(a, b, none, weights_, flat_, GramColumns::scratch(n_));
      }
      break;
    case 1:
      if (i < total_ * chunks_) {
        const int t = i / chunks_;
        columns(i % chunks_, &a, &b);
        d.buildProducts(t, y_ + static_cast<std::size_t>(t) * n, a, b);
      } else {
        genes(i - total_ * chunks_, &a, &b);
        d.transposeCounts(a, b);
      }
      break;
    case 2:
      d.transposeOffsets();
      if (reserve_) d.reserveGram(budget_);
      break;
    case 3:
      genes(i, &a, &b);
      d.transposeEntries(a, b);
      break;
    default:
      if (!d.hasGram()) break;  // beyond the budget
      columns(i, &a, &b);
      for (int j = a; j < b; ++j) d.readyColumn(j);
      break;
  }
}

void GramBuild::runStep(int s, bool wait) {
  Step& st = steps_[s];
  for (;;) {
    const int i = st.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= st.parts) break;
    if (!failed_.load(std::memory_order_relaxed)) {
      try {
        runPart(s, i);
      } catch (...) {
        std::lock_guard<std::mutex> lock(error_mutex_);
        if (!error_) error_ = std::current_exception();
        failed_ = true;
      }
    }
    st.done.fetch_add(1, std::memory_order_release);
  }
  // The parts taken by other threads are short: wait for them to finish.
  while (wait && st.done.load(std::memory_order_acquire) < st.parts) std::this_thread::yield();
}

const std::shared_ptr<const GramColumns>& GramBuild::take() {
  std::call_once(started_, [this]() { start(); });
  // The columns of the Gram matrix are formed last, and no thread waits
  // for the others' columns: a column not yet formed is formed, or copied,
  // where a chain asks for it (readyColumn()).
  for (int s = 0; s < kSteps; ++s) {
    runStep(s, s + 1 < kSteps);
    if (failed_.load(std::memory_order_acquire)) {
      std::lock_guard<std::mutex> lock(error_mutex_);
      std::rethrow_exception(error_);
    }
  }
  return result_;
}

// ---------------------------------------------------------------- evidence

void GramEvidence::init(int c, int reps, double lambda, double alpha, double beta,
                        int n_genes, const GramColumns& data) {
  c_ = c;
  reps_ = reps;
  lambda_ = lambda;
  alpha_ = alpha;
  beta_ = beta;
  n_ = n_genes;
  yy_.resize(reps);
  for (int r = 0; r < reps; ++r) yy_[r] = data.yy(c, r);
  p_ = 0;
  cols_.clear();
  uu_.assign(reps, 0.0);
  pending_ = NONE;
  ++version_;
}

void GramEvidence::reserve(int p) {
  const int cap = static_cast<int>(R_.n_rows);
  if (p <= cap) return;
  const int cap_new = std::max(p, std::max(2 * cap, 8));
  arma::mat R(cap_new, cap_new, arma::fill::zeros);
  arma::mat U(cap_new, reps_, arma::fill::zeros);
  if (p_ > 0) {
    R.submat(0, 0, p_ - 1, p_ - 1) = R_.submat(0, 0, p_ - 1, p_ - 1);
    if (reps_ > 0) U.rows(0, p_ - 1) = U_.rows(0, p_ - 1);
  }
  R_.swap(R);
  U_.swap(U);
}

// (n/2 + alpha) * sum_r log(beta + (y'y - u'u) / 2), summed in replicate order.
double GramEvidence::residFrom(const std::vector<double>& uu) const {
  double sum = 0.0;
  for (int r = 0; r < reps_; ++r) sum += std::log(beta_ + 0.5 * (yy_[r] - uu[r]));
  return sum * (0.5 * n_ + alpha_);
}

void GramEvidence::factoriseFull(const GramColumns& data, const std::vector<Column>& cols,
                                 arma::mat& R, arma::mat& U) const {
  const int p = 1 + static_cast<int>(cols.size());
  arma::mat G(p, p);
  G(0, 0) = static_cast<double>(n_);
  std::vector<double> ip(cols.size());
  for (int a = 1; a < p; ++a) {
    const SparseColumn& x = data.column(cols[a - 1]);
    G(0, a) = G(a, 0) = x.sum;
    data.innerProducts(x, cols, ip.data());
    for (int b = 1; b < p; ++b) G(a, b) = ip[b - 1];
    G(a, a) = x.xx;
  }
  loadedCholesky(G, lambda_, c_, R);
  // u_r = R^-T X'y_r by forward substitution.
  U.set_size(p, reps_);
  const int off = data.offset(c_);
  for (int r = 0; r < reps_; ++r) {
    for (int i = 0; i < p; ++i) {
      double v = i == 0 ? data.ySum(c_, r) : data.column(cols[i - 1]).xy[off + r];
      for (int m = 0; m < i; ++m) v -= R(m, i) * U(m, r);
      U(i, r) = v / R(i, i);
    }
  }
}

void GramEvidence::rebuild(const GramColumns& data, const ColumnList& cols) {
  cols_.assign(cols.begin(), cols.end());
  arma::mat R, U;
  factoriseFull(data, cols_, R, U);
  const int p = static_cast<int>(R.n_rows);
  reserve(p);
  p_ = p;
  R_.zeros();
  R_.submat(0, 0, p - 1, p - 1) = R;
  if (reps_ > 0) U_.rows(0, p - 1) = U;
  logdet_ = 0.0;
  for (int i = 0; i < p; ++i) logdet_ += std::log(R(i, i));
  logdet_ *= 2.0;
  for (int r = 0; r < reps_; ++r) uu_[r] = arma::dot(U.col(r), U.col(r));
  resid_ = residFrom(uu_);
  pending_ = NONE;
  dropW();
}

bool GramEvidence::downdate(int k, arma::mat& tailR, arma::mat& tailU,
                            std::vector<double>& rot_cs, std::vector<double>& rot_sn) const {
  const int m = p_ - k;      // rows k .. p-1
  const int ncol = m - 1;    // old columns k+1 .. p-1
  tailR = R_.submat(k, k + 1, p_ - 1, p_ - 1);
  tailU.set_size(m, reps_);
  if (reps_ > 0) tailU = U_.submat(k, 0, p_ - 1, reps_ - 1);
  bool ok = true;
  rot_cs.resize(ncol);
  rot_sn.resize(ncol);
  for (int i = 0; i < ncol; ++i) {
    const double a = tailR(i, i), b = tailR(i + 1, i);
    const double h = std::hypot(a, b);
    double cs = 1.0, sn = 0.0;
    if (h != 0.0) {
      cs = a / h;
      sn = b / h;
    }
    rot_cs[i] = cs;
    rot_sn[i] = sn;
    tailR(i, i) = h;
    tailR(i + 1, i) = 0.0;
    for (int j = i + 1; j < ncol; ++j) {
      const double t1 = tailR(i, j), t2 = tailR(i + 1, j);
      tailR(i, j) = cs * t1 + sn * t2;
      tailR(i + 1, j) = -sn * t1 + cs * t2;
    }
    for (int r = 0; r < reps_; ++r) {
      const double t1 = tailU(i, r), t2 = tailU(i + 1, r);
      tailU(i, r) = cs * t1 + sn * t2;
      tailU(i + 1, r) = -sn * t1 + cs * t2;
    }
    if (!(h > 0.0) || !std::isfinite(h)) ok = false;
  }
  dropLastRow(tailR);  // all zero after the rotations
  dropLastRow(tailU);  // its square leaves u'u
  return ok;
}

void GramEvidence::score(const GramColumns& data, const Column& col, bool active,
                         double* logdet, double* resid_term) {
  pending_ = NONE;
  pcol_ = col;
  if (cols_.empty()) {
    // First active regulator: full factorisation of the intercept and it.
    pcols_.assign(1, col);
    factoriseFull(data, pcols_, pfullR_, pfullU_);
    pk_ = -1;
    pending_ = FULL;
  } else if (active) {
    int pos = 1;
    std::vector<Column>::const_iterator it = cols_.begin();
    for (; it != cols_.end(); ++it, ++pos)
      if (*it == col) break;
    if (it == cols_.end()) throw std::logic_error("Mat::shed_col(): index out of bounds");
    pk_ = pos;
    pcs_.clear();
    psn_.clear();
    premove_ok_ = pos == p_ - 1 || downdate(pos, ptailR_, ptailU_, pcs_, psn_);
    if (premove_ok_) {
      pending_ = REMOVE;
      double ld = 0.0;
      for (int i = 0; i < pos; ++i) ld += std::log(std::fabs(R_(i, i)));
      const int ncol = p_ - 1 - pos;
      for (int i = 0; i < ncol; ++i) ld += std::log(std::fabs(ptailR_(i, i)));
      plogdet_ = 2.0 * ld;
      puu_.assign(reps_, 0.0);
      for (int r = 0; r < reps_; ++r) {
        double s = 0.0;
        for (int i = 0; i < pos; ++i) s += U_(i, r) * U_(i, r);
        for (int i = 0; i < ncol; ++i) s += ptailU_(i, r) * ptailU_(i, r);
        puu_[r] = s;
      }
    } else {
      // Rounding or non-finite data broke the downdate: factorise again.
      say("Warning: chol(): decomposition failed\n");
      pcols_ = cols_;
      pcols_.erase(pcols_.begin() + (pos - 1));
      factoriseFull(data, pcols_, pfullR_, pfullU_);
      pending_ = FULL;
    }
  } else {
    // Bordered append: g = X'x, r = R^-T g, s = sqrt(x'x + lambda - r'r).
    // Where W is kept, r is W[:, j]; else g is gathered and solved with R.
    const SparseColumn& x = data.column(col);
    const int p = p_;
    pg_.resize(p);
    if (w_on_) {
      scoreAppendFromW(data, col, logdet, resid_term);
      return;
    }
    pg_[0] = x.sum;
    data.innerProducts(x, cols_, pg_.data() + 1);
    double rr = 0.0;
    for (int i = 0; i < p; ++i) {
      const double* Ri = R_.colptr(i);
      double v = pg_[i];
      for (int m = 0; m < i; ++m) v -= Ri[m] * pg_[m];
      v /= Ri[i];
      pg_[i] = v;
      rr += v * v;
    }
    ps_ = std::sqrt(x.xx - rr + lambda_);
    plogdet_ = logdet_ + 2.0 * std::log(std::fabs(ps_));
    pu_.resize(reps_);
    puu_.resize(reps_);
    const int off = data.offset(c_);
    for (int r = 0; r < reps_; ++r) {
      const double* u = U_.colptr(r);
      double v = x.xy[off + r];
      for (int i = 0; i < p; ++i) v -= pg_[i] * u[i];
      v /= ps_;
      pu_[r] = v;
      puu_[r] = uu_[r] + v * v;
    }
    pending_ = APPEND;
  }
  if (pending_ == FULL) {
    const int p = static_cast<int>(pfullR_.n_rows);
    double ld = 0.0;
    for (int i = 0; i < p; ++i) ld += std::log(pfullR_(i, i));
    plogdet_ = 2.0 * ld;
    puu_.assign(reps_, 0.0);
    for (int r = 0; r < reps_; ++r) puu_[r] = arma::dot(pfullU_.col(r), pfullU_.col(r));
  }
  presid_ = residFrom(puu_);
  *logdet = plogdet_;
  *resid_term = presid_;
}

// The append of x proposed from W: r = W[:, j], p entries a stride of K
// apart in Wt_, or contiguous in the mirror Wr_ where one is kept. The
// inner products run on independent partial sums, so that the additions
// do not wait on each other. (A handful of logarithms is faster through
// the library than through the vector kernel of flipScores.)
void GramEvidence::scoreAppendFromW(const GramColumns& data, const Column& col,
                                    double* logdet, double* resid_term) {
  ensureW(data);
  const int p = p_;
  // Only arrays indexed by j are read, so that the loads of j's data (cold
  // in the cache when there are many regulators) wait on nothing.
  const int jx = data.index(col);
  const bool mirrored = Wt_.n_rows >= kMirrorFrom;
  const std::size_t stride = mirrored ? 1 : Wt_.n_rows;
  const double* wj = mirrored ? Wr_.colptr(jx) : Wt_.memptr() + jx;
  double r0 = 0.0, r1 = 0.0;
  int i = 0;
  for (; i + 2 <= p; i += 2) {
    const double v0 = wj[i * stride], v1 = wj[(i + 1) * stride];
    pg_[i] = v0;
    pg_[i + 1] = v1;
    r0 += v0 * v0;
    r1 += v1 * v1;
  }
  for (; i < p; ++i) {
    const double v = wj[i * stride];
    pg_[i] = v;
    r0 += v * v;
  }
  const double s2 = data.squares()[jx] - (r0 + r1) + lambda_;
  ps_ = std::sqrt(s2);
  pu_.resize(reps_);
  puu_.resize(reps_);
  for (int r = 0; r < reps_; ++r) {
    const double* u = U_.colptr(r);
    double d0 = 0.0, d1 = 0.0, d2 = 0.0, d3 = 0.0;
    int m = 0;
    for (; m + 4 <= p; m += 4) {
      d0 += pg_[m] * u[m];
      d1 += pg_[m + 1] * u[m + 1];
      d2 += pg_[m + 2] * u[m + 2];
      d3 += pg_[m + 3] * u[m + 3];
    }
    for (; m < p; ++m) d0 += pg_[m] * u[m];
    const double v = (data.products(c_, r)[jx] - ((d0 + d1) + (d2 + d3))) / ps_;
    pu_[r] = v;
    puu_[r] = uu_[r] + v * v;
  }
  plogdet_ = logdet_ + std::log(s2);
  presid_ = residFrom(puu_);
  pending_ = APPEND;
  *logdet = plogdet_;
  *resid_term = presid_;
}

int GramEvidence::commit(const GramColumns& data) {
  int result = -1;
  ++version_;
  switch (pending_) {
    case APPEND: {
      updateW(data, true);
      const int p = p_;
      reserve(p + 1);
      for (int i = 0; i < p; ++i) {
        R_(i, p) = pg_[i];
        R_(p, i) = 0.0;
      }
      R_(p, p) = ps_;
      for (int r = 0; r < reps_; ++r) U_(p, r) = pu_[r];
      cols_.push_back(pcol_);
      p_ = p + 1;
      break;
    }
    case REMOVE: {
      updateW(data, false);
      const int k = pk_, p = p_;
      const int ncol = p - 1 - k;
      for (int i = 0; i < ncol; ++i) {
        // New column k + i: old column k + 1 + i above row k, the rotated
        // block from row k on.
        for (int m = 0; m < k; ++m) R_(m, k + i) = R_(m, k + 1 + i);
        for (int m = 0; m <= i; ++m) R_(k + m, k + i) = ptailR_(m, i);
        for (int m = k + i + 1; m < p; ++m) R_(m, k + i) = 0.0;
      }
      for (int r = 0; r < reps_; ++r)
        for (int i = 0; i < ncol; ++i) U_(k + i, r) = ptailU_(i, r);
      for (int m = 0; m < p; ++m) R_(m, p - 1) = R_(p - 1, m) = 0.0;
      for (int r = 0; r < reps_; ++r) U_(p - 1, r) = 0.0;
      cols_.erase(cols_.begin() + (k - 1));
      p_ = p - 1;
      result = k;
      break;
    }
    case FULL: {
      const int p = static_cast<int>(pfullR_.n_rows);
      reserve(p);
      R_.zeros();
      R_.submat(0, 0, p - 1, p - 1) = pfullR_;
      if (reps_ > 0) U_.rows(0, p - 1) = pfullU_;
      cols_ = pcols_;
      p_ = p;
      result = pk_;
      dropW();
      break;
    }
    case NONE:
      throw std::logic_error("GramEvidence::commit: no flip was scored");
  }
  uu_ = puu_;
  logdet_ = plogdet_;
  resid_ = presid_;
  pending_ = NONE;
  return result;
}

void GramEvidence::coefficients(int r, double* out) const {
  for (int i = p_ - 1; i >= 0; --i) {
    double v = U_(i, r);
    for (int m = i + 1; m < p_; ++m) v -= R_(i, m) * out[m];
    out[i] = v / R_(i, i);
  }
}

void GramEvidence::save(Saved& s) const {
  s.R = R_.submat(0, 0, p_ - 1, p_ - 1);
  s.U = reps_ > 0 ? arma::mat(U_.rows(0, p_ - 1)) : arma::mat(p_, 0);
  s.cols = cols_;
  s.uu = uu_;
  s.logdet = logdet_;
  s.resid = resid_;
  s.w_valid = w_valid_;
  s.w_gen = w_gen_;
  s.w_steps = w_serial_;
  s.w_last = -1;
  saved_gen_ = w_gen_;
  saved_serial_ = w_serial_;
}

void GramEvidence::restore(const Saved& s) {
  ++version_;
  const int p = static_cast<int>(s.R.n_rows);
  reserve(p);
  R_.zeros();
  R_.submat(0, 0, p - 1, p - 1) = s.R;
  if (reps_ > 0) U_.rows(0, p - 1) = s.U;
  p_ = p;
  cols_ = s.cols;
  uu_ = s.uu;
  logdet_ = s.logdet;
  resid_ = s.resid;
  pending_ = NONE;
  // W goes back by undoing its updates since the copy; it is formed again
  // when that cannot be done exactly.
  const bool back = w_valid_ && s.w_valid && s.w_gen == w_gen_ &&
                    undoW(w_serial_ - s.w_steps);
  if (!back) dropW();
}

}  // namespace norvo
