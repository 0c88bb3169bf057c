// R's side of the front end's per-column steps (likelihood/responses.h).
// The arguments are checked and the results allocated on R's thread; the
// threads read and write only the memory handed to them.
#include <RcppArmadillo.h>

#include <algorithm>
#include <functional>
#include <climits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/column_threads.h"
#include "host/named_list.h"
#include "host/responses.h"
#include "likelihood/responses.h"

namespace {

void fail(const std::string& what) { throw Rcpp::exception(what.c_str(), false); }

// The threads asked for: one whole number, at least 1.
int readThreads(SEXP threads, const char* routine) {
  if (TYPEOF(threads) != INTSXP || XLENGTH(threads) != 1 || INTEGER(threads)[0] == NA_INTEGER ||
      INTEGER(threads)[0] < 1)
    fail(std::string(routine) + ": 'threads' must be one whole number >= 1");
  return INTEGER(threads)[0];
}

// The rows and columns of the double matrix x.
void readMatrix(SEXP x, const char* routine, R_xlen_t* rows, R_xlen_t* cols) {
  const SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  if (TYPEOF(x) != REALSXP || TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2)
    fail(std::string(routine) + ": the values must be a double matrix");
  *rows = INTEGER(dim)[0];
  *cols = INTEGER(dim)[1];
}

double readNumber(SEXP x, const char* routine, const char* name) {
  if (TYPEOF(x) != REALSXP || XLENGTH(x) != 1 || ISNAN(REAL(x)[0]))
    fail(std::string(routine) + ": '" + name + "' must be one number");
  return REAL(x)[0];
}

// The per-thread scratch slots of forColumns(m, threads).
int columnSlots(int m, int threads) { return std::max(1, std::min(threads, m)); }

// Runs column(c, slot, each) for the m columns on up to `threads` threads.
// With fewer columns than threads the columns go one at a time in slot 0,
// each with its inner loops (`each`) shared out among the threads;
// otherwise every column runs whole on one thread, `slot` that thread's
// index below columnSlots(). Every column gets the same numbers either way.
void forColumns(int m, int threads,
                const std::function<void(int, int, const norvo::ForEachIndex&)>& column) {
  if (m < threads) {
    const norvo::ForEachIndex inner = [threads](int count, const std::function<void(int)>& body) {
      norvo::forEachColumn(count, threads, [&body](int i, int) { body(i); });
    };
    for (int c = 0; c < m; ++c) column(c, 0, inner);
  } else {
    norvo::forEachColumn(m, columnSlots(m, threads),
                         [&column](int c, int slot) { column(c, slot, norvo::ForEachIndex()); });
  }
}

// The rate posterior of every column of the n x m matrix l (column-major)
// on a grid of `grid` rates, into g and w (grid x m each), on up to
// `threads` threads.
void ratePosteriors(const double* l, std::size_t n, int m, double prior, double weight, int grid,
                    int threads, double* g, double* w) {
  // Per slot: the Bayes factors less 1 and the coarse densities.
  const std::size_t per = n + norvo::kCoarseRates;
  std::vector<double> scratch(per * static_cast<std::size_t>(columnSlots(m, threads)));
  forColumns(m, threads, [&](int c, int slot, const norvo::ForEachIndex& each) {
    double* s = scratch.data() + per * static_cast<std::size_t>(slot);
    const std::size_t gat = static_cast<std::size_t>(c) * static_cast<std::size_t>(grid);
    norvo::ratePosteriorColumn(l + static_cast<std::size_t>(c) * n, n, prior, weight, grid, s,
                               s + n, g + gat, w + gat, each);
  });
}

// The probabilities p (n x m) at the rates r, averaged over each column's
// rate posterior (g, w: grid x m), into out, on up to `threads` threads.
void mixProbabilities(const double* p, std::size_t n, int m, const double* r, const double* g,
                      const double* w, int grid, int threads, double* out) {
  // Per slot: the shifts of the log odds.
  const std::size_t per = static_cast<std::size_t>(grid);
  std::vector<double> scratch(per * static_cast<std::size_t>(columnSlots(m, threads)));
  forColumns(m, threads, [&](int c, int slot, const norvo::ForEachIndex& each) {
    const std::size_t at = static_cast<std::size_t>(c) * n;
    const std::size_t gat = static_cast<std::size_t>(c) * per;
    norvo::mixProbabilitiesColumn(p + at, n, r[c], g + gat, w + gat, grid,
                                  scratch.data() + per * static_cast<std::size_t>(slot), out + at,
                                  each);
  });
}

// The prior of the rate posterior (p0, weight) and its grid, checked for
// `routine` with the rows n of its log Bayes factors.
struct RatePrior {
  double p0 = 0.0, weight = 0.0;
  int grid = 0;
};
RatePrior readRatePrior(SEXP p0, SEXP weight, SEXP n_grid, R_xlen_t n, const char* routine) {
  RatePrior r;
  r.p0 = readNumber(p0, routine, "p0");
  r.weight = readNumber(weight, routine, "weight");
  if (!(r.p0 > 0.0 && r.p0 < 1.0) || !(r.weight > 0.0) || n < 1)
    fail(std::string(routine) +
         ": 'p0' must lie in (0, 1), 'weight' be positive and 'log_bf' have rows");
  if (TYPEOF(n_grid) != INTSXP || XLENGTH(n_grid) != 1 || INTEGER(n_grid)[0] == NA_INTEGER ||
      INTEGER(n_grid)[0] < 2)
    fail(std::string(routine) + ": 'n_grid' must be one whole number >= 2");
  r.grid = INTEGER(n_grid)[0];
  return r;
}

// A rate posterior of ratePosteriorStart(): the thread that forms it (none
// when it was formed at once) and the rates and weights. The thread reads
// the log Bayes factors only, an R matrix that the external pointer
// holding the run keeps alive, and touches nothing of R; destroying the
// run waits for it.
struct RatePosteriorRun {
  std::thread worker;
  std::vector<double> g, w;
  int grid = 0, m = 0;
  bool failed = false;
  ~RatePosteriorRun() {
    if (worker.joinable()) worker.join();
  }
};

// The finalizer of a run's external pointer (and the release of a
// collected one).
void freeRatePosterior(SEXP handle) {
  const std::unique_ptr<RatePosteriorRun> owned(
      static_cast<RatePosteriorRun*>(R_ExternalPtrAddr(handle)));
  R_ClearExternalPtr(handle);
}

}  // namespace

extern "C" SEXP rankNormalColumns(SEXP y, SEXP q, SEXP threads) {
  BEGIN_RCPP
  R_xlen_t n = 0, m = 0;
  readMatrix(y, "rankNormalColumns", &n, &m);
  if (n < 1 || n > R_xlen_t(INT_MAX / 2))
    fail("rankNormalColumns: the columns must hold between 1 and 2^30 values");
  if (TYPEOF(q) != REALSXP || XLENGTH(q) != 2 * n - 1)
    fail("rankNormalColumns: 'q' must hold one quantile per rank sum 2 .. 2 nrow(y)");
  const int n_threads = readThreads(threads, "rankNormalColumns");
  const Rcpp::Shield<SEXP> values(Rf_allocMatrix(REALSXP, static_cast<int>(n), static_cast<int>(m)));
  const Rcpp::Shield<SEXP> spread(Rf_allocVector(INTSXP, m));
  const double* yy = REAL(y);
  const double* qq = REAL(q);
  double* out = REAL(values);
  int* code = INTEGER(spread);
  {
    const int slots = std::max(1, std::min(n_threads, static_cast<int>(m)));
    std::vector<norvo::RankScratch> scratch;
    scratch.reserve(slots);
    for (int s = 0; s < slots; ++s) scratch.emplace_back(static_cast<std::size_t>(n));
    norvo::forEachColumn(static_cast<int>(m), slots, [&](int c, int slot) {
      const std::size_t at = static_cast<std::size_t>(c) * static_cast<std::size_t>(n);
      code[c] = norvo::rankNormalColumn(yy + at, static_cast<std::size_t>(n), qq, out + at,
                                        scratch[slot]);
    });
  }
  for (R_xlen_t c = 0; c < m; ++c)
    if (code[c] == norvo::kNonFinite) std::fill(out + c * n, out + (c + 1) * n, 0.0);
  return norvo::namedList({{"values", values}, {"spread", spread}});
  END_RCPP
}

extern "C" SEXP activityRates(SEXP log_bf, SEXP p0, SEXP weight, SEXP tol, SEXP max_iter,
                              SEXP threads) {
  BEGIN_RCPP
  R_xlen_t n = 0, m = 0;
  readMatrix(log_bf, "activityRates", &n, &m);
  const double prior = readNumber(p0, "activityRates", "p0");
  const double w = readNumber(weight, "activityRates", "weight");
  const double eps = readNumber(tol, "activityRates", "tol");
  if (TYPEOF(max_iter) != INTSXP || XLENGTH(max_iter) != 1 || INTEGER(max_iter)[0] == NA_INTEGER)
    fail("activityRates: 'max_iter' must be one whole number");
  const int iterations = INTEGER(max_iter)[0];
  const int n_threads = readThreads(threads, "activityRates");
  const Rcpp::Shield<SEXP> rates(Rf_allocVector(REALSXP, m));
  const double* l = REAL(log_bf);
  double* out = REAL(rates);
  norvo::forEachColumn(static_cast<int>(m), n_threads, [&](int c, int) {
    out[c] = norvo::activityRateFixedPoint(l + static_cast<std::size_t>(c) * n,
                                           static_cast<std::size_t>(n), prior, w, eps, iterations);
  });
  return rates;
  END_RCPP
}

extern "C" SEXP ratePosteriorMix(SEXP log_bf, SEXP prob, SEXP rate, SEXP p0, SEXP weight,
                                 SEXP n_grid, SEXP threads) {
  BEGIN_RCPP
  R_xlen_t n = 0, m = 0, pn = 0, pm = 0;
  readMatrix(log_bf, "ratePosteriorMix", &n, &m);
  readMatrix(prob, "ratePosteriorMix", &pn, &pm);
  if (pn != n || pm != m) fail("ratePosteriorMix: 'prob' must have the shape of 'log_bf'");
  if (TYPEOF(rate) != REALSXP || XLENGTH(rate) != m)
    fail("ratePosteriorMix: 'rate' must hold one number per column");
  const RatePrior prior = readRatePrior(p0, weight, n_grid, n, "ratePosteriorMix");
  const int grid = prior.grid;
  const int n_threads = readThreads(threads, "ratePosteriorMix");
  const Rcpp::Shield<SEXP> mixed(Rf_allocMatrix(REALSXP, static_cast<int>(n), static_cast<int>(m)));
  const Rcpp::Shield<SEXP> rates(Rf_allocMatrix(REALSXP, grid, static_cast<int>(m)));
  const Rcpp::Shield<SEXP> weights(Rf_allocMatrix(REALSXP, grid, static_cast<int>(m)));
  const std::size_t rows = static_cast<std::size_t>(n);
  ratePosteriors(REAL(log_bf), rows, static_cast<int>(m), prior.p0, prior.weight, grid, n_threads,
                 REAL(rates), REAL(weights));
  mixProbabilities(REAL(prob), rows, static_cast<int>(m), REAL(rate), REAL(rates), REAL(weights),
                   grid, n_threads, REAL(mixed));
  return norvo::namedList({{"prob", mixed}, {"g", rates}, {"w", weights}});
  END_RCPP
}

extern "C" SEXP ratePosteriorStart(SEXP log_bf, SEXP p0, SEXP weight, SEXP n_grid, SEXP threads) {
  BEGIN_RCPP
  R_xlen_t n = 0, m = 0;
  readMatrix(log_bf, "ratePosteriorStart", &n, &m);
  const RatePrior rp = readRatePrior(p0, weight, n_grid, n, "ratePosteriorStart");
  const double prior = rp.p0, w = rp.weight;
  const int grid = rp.grid;
  const int n_threads = readThreads(threads, "ratePosteriorStart");
  // Every R object first: once the run owns memory, nothing can raise an
  // R error before the pointer holds it.
  const Rcpp::Shield<SEXP> handle(R_MakeExternalPtr(nullptr, R_NilValue, log_bf));
  R_RegisterCFinalizerEx(handle, freeRatePosterior, TRUE);
  std::unique_ptr<RatePosteriorRun> run = std::make_unique<RatePosteriorRun>();
  const std::size_t cells = static_cast<std::size_t>(grid) * static_cast<std::size_t>(m);
  run->g.resize(cells);
  run->w.resize(cells);
  run->grid = grid;
  run->m = static_cast<int>(m);
  RatePosteriorRun* job = run.get();
  const double* l = REAL(log_bf);
  const std::size_t rows = static_cast<std::size_t>(n);
  const int cols = static_cast<int>(m);
  bool started = false;
  if (n_threads > 1) {
    // The calling thread goes back to R: the run takes the others.
    try {
      job->worker = std::thread([job, l, rows, cols, prior, w, grid, n_threads]() {
        try {
          ratePosteriors(l, rows, cols, prior, w, grid, n_threads - 1, job->g.data(), job->w.data());
        } catch (...) {
          job->failed = true;
        }
      });
      started = true;
    } catch (...) {
    }
  }
  if (!started) ratePosteriors(l, rows, cols, prior, w, grid, n_threads, job->g.data(), job->w.data());
  R_SetExternalPtrAddr(handle, run.release());
  return handle;
  END_RCPP
}

extern "C" SEXP ratePosteriorCollect(SEXP run) {
  BEGIN_RCPP
  if (TYPEOF(run) != EXTPTRSXP || R_ExternalPtrAddr(run) == nullptr)
    fail("ratePosteriorCollect: 'run' must be a run of ratePosteriorStart() not collected yet");
  RatePosteriorRun* job = static_cast<RatePosteriorRun*>(R_ExternalPtrAddr(run));
  if (job->worker.joinable()) job->worker.join();
  if (job->failed) {
    freeRatePosterior(run);
    throw std::bad_alloc();
  }
  // The pointer owns the run until the result stands.
  const Rcpp::Shield<SEXP> g(Rf_allocMatrix(REALSXP, job->grid, job->m));
  const Rcpp::Shield<SEXP> w(Rf_allocMatrix(REALSXP, job->grid, job->m));
  std::copy(job->g.begin(), job->g.end(), REAL(g));
  std::copy(job->w.begin(), job->w.end(), REAL(w));
  freeRatePosterior(run);
  return norvo::namedList({{"g", g}, {"w", w}});
  END_RCPP
}

extern "C" SEXP mixRateProbabilities(SEXP prob, SEXP rate, SEXP g, SEXP w, SEXP threads) {
  BEGIN_RCPP
  R_xlen_t n = 0, m = 0, gn = 0, gm = 0, wn = 0, wm = 0;
  readMatrix(prob, "mixRateProbabilities", &n, &m);
  readMatrix(g, "mixRateProbabilities", &gn, &gm);
  readMatrix(w, "mixRateProbabilities", &wn, &wm);
  if (gm != m || wm != m || wn != gn || gn < 2 || gn > INT_MAX)
    fail("mixRateProbabilities: 'g' and 'w' must hold a grid of rates per column of 'prob'");
  if (TYPEOF(rate) != REALSXP || XLENGTH(rate) != m)
    fail("mixRateProbabilities: 'rate' must hold one number per column");
  const int grid = static_cast<int>(gn);
  const int n_threads = readThreads(threads, "mixRateProbabilities");
  const Rcpp::Shield<SEXP> mixed(Rf_allocMatrix(REALSXP, static_cast<int>(n), static_cast<int>(m)));
  mixProbabilities(REAL(prob), static_cast<std::size_t>(n), static_cast<int>(m), REAL(rate),
                   REAL(g), REAL(w), grid, n_threads, REAL(mixed));
  return mixed;
  END_RCPP
}
