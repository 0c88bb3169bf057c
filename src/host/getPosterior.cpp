// getPosterior: the sampler run as a sampler of the posterior over activity
// states, with Rao-Blackwellised activity probabilities, log odds and signed
// activities, all chains of one call on threads.
//
// Why a second routine. getStates accepts a flip on the log prior of the
// state it leads to (deltaStatePrior), not on the prior ratio of the two
// states, so its chain does not have the posterior of the model as its
// stationary distribution. getPosterior runs the same sampler (same engine,
// same moves, same swap bookkeeping and proposal correction) but accepts on
// the prior ratio, so its chain samples the posterior. A prior of exactly 0
// or 1 is honoured exactly.
//
// The call takes one named list, decoded and validated once: the 59
// arguments of getStates by name, and
//   learning_rate  NULL (1), one number, one per regulator (one condition)
//                  or a regulators x C_cnt matrix, each in (0, 1]
//                  (result-row order: TFs, then miRNAs, then others);
//   temper_fit_only TRUE (default): the rates weigh the fit term only;
//   record_states, quiet  TRUE or FALSE;
//   chains, threads       whole numbers >= 1;
//   seeds          integer matrix 6 x chains: each column the L'Ecuyer-CMRG
//                  state (.Random.seed[2:7]) of that chain's stream.
//
// The call also takes an unnamed list of such requests (one per contrast):
// their chains then run in one pool of threads, so that a call runs the
// chains of several contrasts at once, and it returns one result per
// request. Each request is decoded and validated on the main thread.
//
// Set-up (decoded data, sparse columns, partner lists) is built once per
// request and shared read-only by its chains; the engine data are built by
// the threads of its chains as they start, side by side, the Gram matrix
// they share formed a column at a time, when a chain first needs the column,
// or whole in the set-up of a run long enough to need nearly all of it
// (likelihood/gram.h), and each chain builds its own model on its thread.
// Each chain draws from its own MRG32k3a stream, so the results do not depend on the number of
// threads. The chains never touch R: their console lines are kept per chain
// and returned as "messages" (every line, or with quiet only the problem
// lines). The main thread waits for them, checking R's interrupt every 50
// ms; an interrupt or an error there cancels the chains, which stop and are
// joined, and everything is freed before the R condition goes on.
#include <RcppArmadillo.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/arguments.h"
#include "host/decode.h"
#include "host/getStates.h"
#include "host/r_runtime.h"
#include "host/record_size.h"
#include "host/validate.h"
#include "likelihood/engine.h"
#include "model/BayesNetwork.h"
#include "model/console.h"

namespace norvo {
namespace {

[[noreturn]] void refuse(const std::string& msg) {
  throw Rcpp::exception(("getPosterior: " + msg).c_str(), false);
}

// The request's own settings beyond the 59 arguments.
struct Settings {
  SEXP learning_rate = R_NilValue;
  bool temper_fit_only = true;
  bool record_states = false;
  bool quiet = false;
  int chains = 1;
  int threads = 1;
  std::vector<int> seeds;  // 6 per chain
};

bool flag(SEXP v, const char* name) {
  if (!Rf_isLogical(v) || XLENGTH(v) != 1 || LOGICAL(v)[0] == NA_LOGICAL)
    refuse(std::string("request$") + name + " must be TRUE or FALSE");
  return LOGICAL(v)[0] == TRUE;
}

int count(SEXP v, const char* name) {
  const double x = (Rf_isReal(v) || Rf_isInteger(v)) && XLENGTH(v) == 1 ? Rf_asReal(v) : NAN;
  if (!(std::isfinite(x) && x >= 1 && x == std::floor(x) && x <= 1e6))
    refuse(std::string("request$") + name + " must be one whole number >= 1");
  return static_cast<int>(x);
}

// Splits the request into the 59 arguments (in call order) and the settings.
// A getStates refusal is reworded to name the request's field.
void readRequest(SEXP request, SEXP* args, Settings& s) {
  if (TYPEOF(request) != VECSXP) refuse("'request' must be a named list");
  const SEXP names = Rf_getAttrib(request, R_NamesSymbol);
  const R_xlen_t n = XLENGTH(request);
  if (n > 0 && Rf_isNull(names)) refuse("'request' must be a named list");
  std::vector<bool> seen(ARG_COUNT, false);
  SEXP seeds = R_NilValue;
  bool have_seeds = false;
  for (R_xlen_t i = 0; i < n; ++i) {
    const std::string nm = CHAR(STRING_ELT(names, i));
    const SEXP v = VECTOR_ELT(request, i);
    int pos = -1;
    for (int a = 0; a < ARG_COUNT; ++a)
      if (nm == argName(a)) pos = a;
    if (pos >= 0) {
      if (seen[pos]) refuse("request$" + nm + " is given twice");
      seen[pos] = true;
      args[pos] = v;
    } else if (nm == "learning_rate") {
      s.learning_rate = v;
    } else if (nm == "temper_fit_only") {
      s.temper_fit_only = flag(v, "temper_fit_only");
    } else if (nm == "record_states") {
      s.record_states = flag(v, "record_states");
    } else if (nm == "quiet") {
      s.quiet = flag(v, "quiet");
    } else if (nm == "chains") {
      s.chains = count(v, "chains");
    } else if (nm == "threads") {
      s.threads = count(v, "threads");
    } else if (nm == "seeds") {
      seeds = v;
      have_seeds = true;
    } else {
      refuse("unknown field request$" + nm);
    }
  }
  for (int a = 0; a < ARG_COUNT; ++a)
    if (!seen[a]) refuse(std::string("request lacks the field '") + argName(a) + "'");
  if (!have_seeds) refuse("request lacks the field 'seeds'");
  const SEXP dim = Rf_getAttrib(seeds, R_DimSymbol);
  if (!Rf_isInteger(seeds) || Rf_length(dim) != 2 || INTEGER(dim)[0] != 6 ||
      INTEGER(dim)[1] != s.chains)
    refuse("request$seeds must be an integer matrix of 6 rows and one column per chain");
  s.seeds.assign(INTEGER(seeds), INTEGER(seeds) + 6 * static_cast<R_xlen_t>(s.chains));
  for (int x : s.seeds)
    if (x == NA_INTEGER) refuse("request$seeds must not hold NA");
}

void validateRequest(const SEXP* args) {
  try {
    validateArguments(args);
  } catch (const Rcpp::exception& e) {
    // "getStates: argument 48 'T_prior' ..." becomes "getPosterior: request$T_prior ...".
    std::string msg = e.what();
    const std::string prefix = "getStates: argument ";
    if (msg.compare(0, prefix.size(), prefix) == 0) {
      const std::size_t q1 = msg.find('\'', prefix.size());
      const std::size_t q2 = q1 == std::string::npos ? q1 : msg.find('\'', q1 + 1);
      if (q2 != std::string::npos)
        throw Rcpp::exception(
            ("getPosterior: request$" + msg.substr(q1 + 1, q2 - q1 - 1) + msg.substr(q2 + 1)).c_str(),
            false);
    }
    if (msg.compare(0, 10, "getStates:") == 0) msg = "getPosterior:" + msg.substr(10);
    throw Rcpp::exception(msg.c_str(), false);
  }
}

// The learning rates at [c * regulators + row]; empty for NULL.
std::vector<double> readRates(SEXP v, int n_reg, int C) {
  std::vector<double> out;
  if (Rf_isNull(v)) return out;
  if (!Rf_isReal(v) && !Rf_isInteger(v)) refuse("request$learning_rate must be numeric");
  const R_xlen_t m = XLENGTH(v);
  const R_xlen_t full = static_cast<R_xlen_t>(n_reg) * C;
  if (m != 1 && m != full)
    refuse("request$learning_rate must be one number or one per regulator and condition "
           "(a regulators x C_cnt matrix)");
  out.assign(static_cast<std::size_t>(full), 1.0);
  for (R_xlen_t i = 0; i < full; ++i) {
    const R_xlen_t k = m == 1 ? 0 : i;
    const double x = Rf_isReal(v) ? REAL(v)[k]
                                  : (INTEGER(v)[k] == NA_INTEGER ? NAN : INTEGER(v)[k]);
    if (!(std::isfinite(x) && x > 0.0 && x <= 1.0))
      refuse("request$learning_rate must hold numbers in (0, 1]");
    out[i] = x;
  }
  return out;
}

// ---- memory ----

double expectedActive(const Decoded& d) {
  double s = 0.0;
  for (const DoubleVec* p : {d.T_prior.get(), d.S_prior.get(), d.Q_prior.get()})
    if (p != nullptr)
      for (double x : *p) s += std::isfinite(x) ? x : 0.0;
  if (d.Q_prior.get() == nullptr && d.Q_cnt > 0) s += 0.5 * d.Q_cnt;
  return std::max(1.0, s);
}

// Bytes one contrast of a call holds for the whole call: its decoded data,
// the engine's shared data and the results of all its chains.
double contrastBytes(const Decoded& d, const Settings& s) {
  const double B = 8.0;
  const double K = static_cast<double>(d.T_cnt) + d.S_cnt + d.Q_cnt;
  double reps = 0.0;
  for (int c = 0; c < d.C_cnt; ++c) reps += d.nrep.value[1][c];
  const double C = d.C_cnt;
  const double edges = d.n_edges;
  const double n = d.O_cnt;
  const double decoded = B * n * reps + 32.0 * n * C + 2.0 * (4.0 + B) * edges + 64.0 * K;
  const double gram_doubles = K * K;
  const bool dense_gram = B * gram_doubles <= 256.0 * 1024.0 * 1024.0;
  // The columns of X'X are formed from the gene-major transpose: a
  // regulator index and a weight per target, an offset per gene.
  const double transpose = (4.0 + B) * edges + 8.0 * (n + 1.0);
  const double shared = (4.0 + B) * edges + B * (2.0 * K * reps + 2.0 * K) +
                        (dense_gram ? B * gram_doubles : 0.0) + transpose + B * n;
  const double n_rec = d.iterations > 0 ? std::ceil(static_cast<double>(d.iterations) / d.thin) : 0.0;
  double per_chain = B * (6.0 * K * C + (K + 1.0) * C + n_rec) + 4.0 * K * C;
  if (s.record_states) per_chain += n_rec * C * (4.0 + expectedActive(d) * (4.0 + B));
  return decoded + shared + s.chains * per_chain;
}

// Bytes of the working state of one running chain of the contrast.
double runBytes(const Decoded& d) {
  const double B = 8.0;
  const double K = static_cast<double>(d.T_cnt) + d.S_cnt + d.Q_cnt;
  const double C = d.C_cnt;
  const double n = d.O_cnt;
  const double p = 8.0 + 2.0 * expectedActive(d);
  // Per condition: W (K x capacity, held twice where its regulator-major
  // mirror is kept), up to 4 x K x p saved entries of W for rolling it back,
  // the factor and its work.
  const double w_copies = K >= 20000.0 ? 2.0 : 1.0;
  return B * (C * (w_copies * K * p + 4.0 * K * p + 3.0 * p * p + 6.0 * K)) + 8.0 * K * C + B * n;
}

// Bytes a call holds at once: every contrast's data and results, and the
// working states of the chains alive at once (one per thread, at most one
// per chain of the call), each counted at the largest contrast's size.
double callBytes(const std::vector<double>& contrast, const std::vector<double>& run,
                 int threads, int chains) {
  double total = 0.0, largest = 0.0;
  for (double x : contrast) total += x;
  for (double x : run) largest = std::max(largest, x);
  return total + std::min(threads, chains) * largest;
}

// ---- the chains ----

struct Cancelled {};

class CancelCheck : public InterruptCheck {
 public:
  explicit CancelCheck(const std::atomic<bool>& flag) : flag_(flag) {}
  void check() override {
    if (flag_.load(std::memory_order_relaxed)) throw Cancelled();
  }

 private:
  const std::atomic<bool>& flag_;
};

struct Chain {
  std::unique_ptr<BayesNetwork> model;
  std::vector<std::string> messages;
  int rng_state[6] = {0, 0, 0, 0, 0, 0};
  std::string error;  // empty: the chain ran to its end
  bool done = false;
};

// What the threads share: the work list and the completion count. The
// threads are started before the requests are decoded, so that they are up
// when the work list is ready (a thread the system starts late would hold
// back its chain); until then they wait for `go`.
struct Pool {
  std::atomic<bool> cancel{false};
  std::atomic<int> next{0};
  std::mutex mutex;
  std::condition_variable finished, started;
  bool go = false;  // the work list is ready (under mutex)
  int limit = 0;    // the threads that take work: those with a lower number (under mutex)
  int running = 0;  // threads not yet finished (under mutex)
  std::vector<std::thread> threads;

  // Cancels whatever still runs and joins every thread, on every exit.
  ~Pool() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      cancel = true;
    }
    started.notify_all();
    for (std::thread& t : threads)
      if (t.joinable()) t.join();
  }
};

// The largest 'threads' and the number of chains of the request, or of its
// requests, as far as they can be read before it is checked: an unreadable
// field counts as 1 (the checks refuse it later).
int wholeField(SEXP request, const char* name) {
  if (TYPEOF(request) != VECSXP) return 1;
  const SEXP names = Rf_getAttrib(request, R_NamesSymbol);
  if (TYPEOF(names) != STRSXP) return 1;
  for (R_xlen_t i = 0; i < XLENGTH(request) && i < XLENGTH(names); ++i) {
    if (std::strcmp(CHAR(STRING_ELT(names, i)), name) != 0) continue;
    const SEXP v = VECTOR_ELT(request, i);
    if (!(Rf_isReal(v) || Rf_isInteger(v)) || XLENGTH(v) != 1) return 1;
    const double x = Rf_isReal(v) ? REAL(v)[0]
                     : INTEGER(v)[0] != NA_INTEGER ? INTEGER(v)[0] : NAN;
    return std::isfinite(x) && x >= 1 && x <= 1e6 ? static_cast<int>(x) : 1;
  }
  return 1;
}

int expectedThreads(SEXP request, bool batch) {
  if (!batch) return std::min(wholeField(request, "threads"), wholeField(request, "chains"));
  int threads = 1;
  long chains = 0;
  for (R_xlen_t b = 0; b < XLENGTH(request); ++b) {
    threads = std::max(threads, wholeField(VECTOR_ELT(request, b), "threads"));
    chains += wholeField(VECTOR_ELT(request, b), "chains");
  }
  return static_cast<int>(std::min<long>(threads, std::max(1L, chains)));
}

// The engine data a contrast's chains share: sparse columns and response
// sums, the Gram matrix formed a column at a time as the chains ask for it.
// Built by the threads of the contrast's chains as they start, side by side
// (GramBuild), so that the contrasts of a call also build theirs side by
// side; a chain that starts later finds them built.
//
// A chain proposes to append a regulator drawn at random at about every
// step, so in a run of at least 4 K steps in all (K regulators) nearly every
// column of the Gram matrix is asked for (all but about e^-4 of them). The
// set-up then forms every column, side by side, instead of the chains
// forming each when they first ask, in the middle of their work (the same
// numbers either way).
struct SharedGram {
  std::unique_ptr<GramBuild> build;  // null: the contrast has no conditions

  void prepare(const Decoded& d, int chains) {
    if (d.C_cnt == 0) return;
    const DoubleGrid* const weights[3] = {d.T_weight.get(), d.S_weight.get(), d.Q_weight.get()};
    const FlatLists* const flat[3] = {d.T2O.get(), d.S2O.get(), d.Q2O.get()};
    const double K = static_cast<double>(d.T_cnt) + d.S_cnt + d.Q_cnt;
    const double steps = static_cast<double>(chains) * (static_cast<double>(d.iterations) + d.burnin);
    const double budget = BayesNetwork::kGramBudgetBytes;  // a copy: the constant is not odr-used
    build = std::make_unique<GramBuild>(d.O_cnt, *d.nrep.get(), d.O_flat.value.data(), weights, flat,
                                        true, budget, steps >= 4.0 * K);
  }
  std::shared_ptr<const GramColumns> take() {
    return build ? build->take() : std::shared_ptr<const GramColumns>();
  }
};

// Builds chain k's model on the shared decoded data and engine data and runs
// it, on the calling thread.
void runChain(Chain& ch, const Decoded& d, const Settings& s, const std::vector<double>& rates,
              int k, const std::atomic<bool>& cancel, SharedGram& gram) {
  const QuietConsole console(20, !s.quiet);  // this thread's lines stay here
  try {
    const std::shared_ptr<const GramColumns> shared = gram.take();
    ch.model = std::make_unique<BayesNetwork>(makeModel(d));
    BayesNetwork& m = *ch.model;
    m.posterior_mode = true;
    m.record_states = s.record_states;
    m.temper_fit_only = s.temper_fit_only;
    m.learning_rate = rates;
    Mrg32k3a stream(&s.seeds[6 * static_cast<std::size_t>(k)]);
    CancelCheck check(cancel);
    m.random = &stream;
    m.interrupt = &check;
    m.engine = makeEngine(m, shared);
    say("sampling ...\n");
    m.MCMC(d.iterations, d.burnin, d.thin, nullptr);  // log-likelihood at the samples only
    say("finished.\n");
    m.engine.reset();  // the working state goes; the results stay
    m.random = nullptr;
    m.interrupt = nullptr;
    stream.state(ch.rng_state);
  } catch (const Cancelled&) {
    ch.error = "cancelled";
  } catch (const std::exception& e) {
    ch.error = e.what();
  } catch (...) {
    ch.error = "unknown C++ exception";
  }
  ch.messages = consoleProblems();
  ch.done = true;
}

// ---- the result ----

SEXP numericMatrix(const arma::mat& m) {
  const SEXP x = Rf_allocMatrix(REALSXP, static_cast<int>(m.n_rows), static_cast<int>(m.n_cols));
  std::copy(m.memptr(), m.memptr() + m.n_elem, REAL(x));
  return x;
}

SEXP integerVector(const std::vector<int>& v) {
  const SEXP x = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(v.size()));
  std::copy(v.begin(), v.end(), INTEGER(x));
  return x;
}

SEXP doubleVector(const std::vector<double>& v) {
  const SEXP x = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(v.size()));
  std::copy(v.begin(), v.end(), REAL(x));
  return x;
}

SEXP chainList(const Chain& ch, bool record_states) {
  const BayesNetwork& m = *ch.model;
  const int n = record_states ? 15 : 12;
  const Rcpp::Shield<SEXP> out(Rf_allocVector(VECSXP, n));
  const Rcpp::Shield<SEXP> names(Rf_allocVector(STRSXP, n));
  int i = 0;
  auto put = [&](const char* nm, SEXP v) {
    SET_VECTOR_ELT(out, i, v);
    SET_STRING_ELT(names, i, Rf_mkChar(nm));
    ++i;
  };
  put("prob", numericMatrix(m.prob));
  put("score", numericMatrix(m.score));
  put("activity", numericMatrix(m.activity));
  put("post", numericMatrix(m.post));
  put("map", numericMatrix(m.map));
  put("coef_mean", numericMatrix(m.coef_sum));
  put("log_lik", doubleVector(m.recorded_log_lik));
  put("n_recorded", Rf_ScalarInteger(m.eff_sample_size));
  put("nan_scores", Rf_ScalarReal(static_cast<double>(m.nan_scores)));
  {
    const Rcpp::Shield<SEXP> msgs(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(ch.messages.size())));
    for (std::size_t k = 0; k < ch.messages.size(); ++k)
      SET_STRING_ELT(msgs, static_cast<R_xlen_t>(k), Rf_mkChar(ch.messages[k].c_str()));
    put("messages", msgs);
  }
  {
    const int K = static_cast<int>(m.post.n_rows), C = m.C_cnt;
    const Rcpp::Shield<SEXP> st(Rf_allocMatrix(INTSXP, K, C));
    for (int kind : {TYPE_TF, TYPE_MIRNA, TYPE_OTHER}) {
      const IntGrid& s = const_cast<BayesNetwork&>(m).kindStates(kind);
      for (int c = 0; c < C; ++c)
        for (int j = 0; j < m.kindCount(kind); ++j)
          INTEGER(st)[m.result_row(j, kind) + static_cast<R_xlen_t>(c) * K] = s[c][j] == 1 ? 1 : 0;
    }
    put("final_state", st);
  }
  {
    const Rcpp::Shield<SEXP> rs(Rf_allocVector(INTSXP, 6));
    std::copy(ch.rng_state, ch.rng_state + 6, INTEGER(rs));
    put("rng_state", rs);
  }
  if (record_states) {
    put("active", integerVector(m.active_rows));
    put("active_ptr", integerVector(m.active_ptr));
    put("active_coef", doubleVector(m.active_coef));
  }
  Rf_setAttrib(out, R_NamesSymbol, names);
  return out;
}

// One request of a call: a contrast's decoded data, settings, learning
// rates and the engine data its chains share, and its chains.
struct Contrast {
  Settings s;
  Decoded decoded;
  std::vector<double> rates;
  SharedGram gram;
  std::vector<Chain> chains;
};

struct ResultData {
  const std::vector<std::unique_ptr<Contrast>>* contrasts;
  bool batch;
};

SEXP contrastResult(const Contrast& c) {
  const Rcpp::Shield<SEXP> list(Rf_allocVector(VECSXP, static_cast<R_xlen_t>(c.chains.size())));
  for (std::size_t k = 0; k < c.chains.size(); ++k)
    SET_VECTOR_ELT(list, static_cast<R_xlen_t>(k), chainList(c.chains[k], c.s.record_states));
  const Rcpp::Shield<SEXP> out(Rf_allocVector(VECSXP, 1));
  SET_VECTOR_ELT(out, 0, list);
  const Rcpp::Shield<SEXP> names(Rf_mkString("chains"));
  Rf_setAttrib(out, R_NamesSymbol, names);
  return out;
}

// Builds the result list under R's unwind protection (see getStates.cpp):
// an R error here first unwinds the C++ frames, which release everything.
// One request gives list(chains = ...); a list of requests one such list
// per request.
SEXP buildResult(void* data) {
  const ResultData& r = *static_cast<const ResultData*>(data);
  const std::vector<std::unique_ptr<Contrast>>& cs = *r.contrasts;
  if (!r.batch) return contrastResult(*cs[0]);
  const Rcpp::Shield<SEXP> out(Rf_allocVector(VECSXP, static_cast<R_xlen_t>(cs.size())));
  for (std::size_t b = 0; b < cs.size(); ++b)
    SET_VECTOR_ELT(out, static_cast<R_xlen_t>(b), contrastResult(*cs[b]));
  return out;
}

bool quietRequest(SEXP request) {
  if (TYPEOF(request) != VECSXP) return false;
  const SEXP q = Rf_getAttrib(request, R_NamesSymbol);
  for (R_xlen_t i = 0; !Rf_isNull(q) && i < XLENGTH(request); ++i)
    if (std::string(CHAR(STRING_ELT(q, i))) == "quiet" && Rf_isLogical(VECTOR_ELT(request, i)) &&
        XLENGTH(VECTOR_ELT(request, i)) == 1 && LOGICAL(VECTOR_ELT(request, i))[0] == TRUE)
      return true;
  return false;
}

void prepare(SEXP request, Decoded& decoded, Settings& s, bool sizes_only) {
  // The decoding's console lines go nowhere in a quiet run.
  std::unique_ptr<QuietConsole> console;
  if (quietRequest(request)) console = std::make_unique<QuietConsole>();
  std::vector<SEXP> args(ARG_COUNT, R_NilValue);
  readRequest(request, args.data(), s);
  validateRequest(args.data());
  // The gene expression flat: the chains read it only through the engine
  // data they share, and one array costs little to build and to free.
  decodeArguments(args.data(), decoded, true, sizes_only);
}

// A list of requests: an unnamed list whose elements are all lists.
bool isBatch(SEXP request) {
  if (TYPEOF(request) != VECSXP) return false;
  const SEXP names = Rf_getAttrib(request, R_NamesSymbol);
  if (!Rf_isNull(names)) {
    for (R_xlen_t i = 0; i < XLENGTH(names); ++i)
      if (CHAR(STRING_ELT(names, i))[0] != '\0') return false;
  }
  for (R_xlen_t i = 0; i < XLENGTH(request); ++i)
    if (TYPEOF(VECTOR_ELT(request, i)) != VECSXP) return false;
  return true;
}

// Decodes and validates request b of the call into c, on the main thread.
// A refusal of a request of a list names it.
void prepareOne(SEXP q, bool batch, R_xlen_t b, Contrast& c, bool with_data) {
  try {
    prepare(q, c.decoded, c.s, !with_data);
    if (with_data) {
      const int n_reg = c.decoded.T_cnt + c.decoded.S_cnt + c.decoded.Q_cnt;
      c.rates = readRates(c.s.learning_rate, n_reg, c.decoded.C_cnt);
      c.gram.prepare(c.decoded, c.s.chains);
    }
  } catch (const Rcpp::exception& e) {
    if (!batch) throw;
    std::string msg = e.what();
    const std::string head = "getPosterior: ";
    if (msg.compare(0, head.size(), head) == 0) msg = msg.substr(head.size());
    throw Rcpp::exception((head + "request " + std::to_string(b + 1) + ": " + msg).c_str(), false);
  }
}

// The requests of a call, one or a list of them.
std::vector<std::unique_ptr<Contrast>> prepareAll(SEXP request, bool batch, bool with_data) {
  std::vector<std::unique_ptr<Contrast>> out;
  if (batch && XLENGTH(request) == 0) refuse("the list of requests is empty");
  const R_xlen_t n = batch ? XLENGTH(request) : 1;
  for (R_xlen_t b = 0; b < n; ++b) {
    out.push_back(std::make_unique<Contrast>());
    prepareOne(batch ? VECTOR_ELT(request, b) : request, batch, b, *out.back(), with_data);
  }
  return out;
}

double requestBytes(const std::vector<std::unique_ptr<Contrast>>& cs) {
  std::vector<double> contrast, run;
  int threads = 1, chains = 0;
  for (const auto& c : cs) {
    contrast.push_back(contrastBytes(c->decoded, c->s));
    run.push_back(runBytes(c->decoded));
    threads = std::max(threads, c->s.threads);
    chains += c->s.chains;
  }
  return callBytes(contrast, run, threads, chains);
}

}  // namespace
}  // namespace norvo

// One request (a named list) runs that contrast's chains; a list of
// requests runs the chains of all of them in one pool of threads (the
// largest 'threads' of the requests, at most one per chain of the call),
// each contrast on its own decoded data and shared engine data, and returns
// one result per request.
extern "C" SEXP getPosterior(SEXP request) {
  BEGIN_RCPP
  using namespace norvo;
  const bool batch = isBatch(request);
  // Declared before the pool, so that they outlive its threads on every exit.
  std::vector<std::unique_ptr<Contrast>> cs;
  std::vector<std::pair<int, int>> work;
  {
    Pool pool;
    // Thread t takes (contrast, chain) pairs off the work list once it is
    // ready, while t is below the limit.
    auto worker = [&pool, &cs, &work](int t) {
      bool take;
      {
        std::unique_lock<std::mutex> lock(pool.mutex);
        pool.started.wait(lock, [&pool] { return pool.go || pool.cancel.load(); });
        take = t < pool.limit;
      }
      while (take) {
        const int i = pool.next.fetch_add(1);
        if (i >= static_cast<int>(work.size()) || pool.cancel.load()) break;
        Contrast& c = *cs[work[i].first];
        Chain& ch = c.chains[work[i].second];
        runChain(ch, c.decoded, c.s, c.rates, work[i].second, pool.cancel, c.gram);
        if (!ch.error.empty()) pool.cancel = true;  // one failure stops all
      }
      std::lock_guard<std::mutex> lock(pool.mutex);
      --pool.running;
      pool.finished.notify_all();
    };
    auto startThreads = [&pool, &worker](int n) {
      while (static_cast<int>(pool.threads.size()) < n) {
        {
          std::lock_guard<std::mutex> lock(pool.mutex);
          ++pool.running;
        }
        const int t = static_cast<int>(pool.threads.size());
        try {
          pool.threads.emplace_back(worker, t);
        } catch (...) {
          std::lock_guard<std::mutex> lock(pool.mutex);
          --pool.running;
          throw;
        }
      }
    };
    // No more than the machine runs at once before the request is checked.
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    startThreads(std::min(expectedThreads(request, batch), std::max(1, cores)));

    cs = prepareAll(request, batch, true);
    const double bytes = requestBytes(cs);
    const double limit = memoryLimitBytes();
    if (bytes > limit) {
      char msg[256];
      std::snprintf(msg, sizeof msg,
                    "getPosterior: the run would hold %.3g GB, more than the limit of %.3g GB"
                    " (half of the physical memory); raise 'thin' or run fewer chains at once",
                    bytes / 1e9, limit / 1e9);
      throw Rcpp::exception(msg, false);
    }

    // Each chain builds its own model on its thread, after taking its part
    // of the engine data its contrast's chains share (SharedGram). The work
    // list holds every (contrast, chain) pair, contrast by contrast.
    int threads = 1;
    for (std::size_t b = 0; b < cs.size(); ++b) {
      Contrast& c = *cs[b];
      threads = std::max(threads, c.s.threads);
      c.chains.resize(static_cast<std::size_t>(c.s.chains));
      for (int k = 0; k < c.s.chains; ++k) work.emplace_back(static_cast<int>(b), k);
    }
    const int n_threads = std::min(threads, static_cast<int>(work.size()));
    startThreads(n_threads);  // any the early count missed
    {
      std::lock_guard<std::mutex> lock(pool.mutex);
      pool.limit = n_threads;
      pool.go = true;
    }
    pool.started.notify_all();
    // The main thread checks R's interrupt while the chains run; a jump
    // out of the check unwinds through ~Pool, which cancels and joins.
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(pool.mutex);
        if (pool.finished.wait_for(lock, std::chrono::milliseconds(50),
                                   [&pool] { return pool.running == 0; }))
          break;
      }
      rInterruptCheck().check();
    }
  }
  for (std::size_t b = 0; b < cs.size(); ++b) {
    const std::string where = batch ? "request " + std::to_string(b + 1) + ": " : "";
    const std::vector<Chain>& chains = cs[b]->chains;
    for (std::size_t k = 0; k < chains.size(); ++k)
      if (!chains[k].error.empty() && chains[k].error != "cancelled")
        throw Rcpp::exception(("getPosterior: " + where + "chain " + std::to_string(k + 1) + ": " +
                               chains[k].error).c_str(),
                              false);
  }
  for (const auto& c : cs) {
    for (const Chain& ch : c->chains)
      if (!ch.done || !ch.error.empty())
        throw Rcpp::exception("getPosterior: a chain did not finish", false);
    c->gram.build.reset();  // the results stay; the engine data go
  }

  ResultData r{&cs, batch};
  const Rcpp::Shield<SEXP> result(Rcpp::unwindProtect(&buildResult, &r));
  return result;
  END_RCPP
}

// The bytes getPosterior would hold for the request (one, or a list of
// them). Requests of a list that are the same R object are decoded once.
extern "C" SEXP posteriorMemory(SEXP request) {
  BEGIN_RCPP
  using namespace norvo;
  const bool batch = isBatch(request);
  if (!batch) return Rf_ScalarReal(requestBytes(prepareAll(request, false, false)));
  if (XLENGTH(request) == 0) refuse("the list of requests is empty");
  std::vector<double> contrast, run;
  int threads = 1, chains = 0;
  double last_contrast = 0.0, last_run = 0.0;
  Settings last;
  for (R_xlen_t b = 0; b < XLENGTH(request); ++b) {
    const SEXP q = VECTOR_ELT(request, b);
    if (b == 0 || q != VECTOR_ELT(request, b - 1)) {
      Contrast c;
      prepareOne(q, true, b, c, false);
      last_contrast = contrastBytes(c.decoded, c.s);
      last_run = runBytes(c.decoded);
      last = c.s;
    }
    contrast.push_back(last_contrast);
    run.push_back(last_run);
    threads = std::max(threads, last.threads);
    chains += last.chains;
  }
  return Rf_ScalarReal(callBytes(contrast, run, threads, chains));
  END_RCPP
}
