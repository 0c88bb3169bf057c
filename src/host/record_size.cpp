// Size of getStates' record against the memory limit. The tests compute
// the same numbers independently (tests/testthat/helper-memory.R) and hold
// the refusal to them.
#include "host/record_size.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "host/arguments.h"

namespace norvo {

namespace {

// Works out from the counts in a RecordPlan how many bytes a run's record takes, and throws when
// that exceeds half of the physical memory. getStatesPlan fills the plan from R's arguments, and
// checkRecordSize compares recordBytes with memoryLimitBytes. Only on refusal does it call
// thinUnder, which solves the same size formula for the thinning interval, so a change to
// recordBytes has to be mirrored there.
const double kBytesPerDouble = 8.0;
const double kBytesPerGB = 1e9;
const double kFallbackLimitBytes = 16.0 * kBytesPerGB;

// Rounded up because a partial interval still counts as a column: 10 iterations at thin 3 give 4.
double columns(const RecordPlan& p) {
  return p.iterations > 0 ? std::ceil(p.iterations / p.thin) : 0.0;
}

double traceDoubles(const RecordPlan& p) { return p.iterations + p.burnin + 1.0; }

}  // namespace

double recordBytes(const RecordPlan& p) {
  return kBytesPerDouble * (traceDoubles(p) + (p.n_reg + 1.0) * columns(p) * p.gene_reps);
}

double memoryLimitBytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return kFallbackLimitBytes;
  return static_cast<double>(pages) * static_cast<double>(page_size) / 2.0;
}

// With a limit of 8000 bytes (1000 doubles), 100 iterations, burnin 99, n_reg 3 and 10 gene
// replicates, the trace takes 200 doubles and leaves 800; a column takes 40, so 20 columns fit and
// the answer is 100 / 20 = 5.
double thinUnder(const RecordPlan& p, double limit) {
  const double spare = limit / kBytesPerDouble - traceDoubles(p);  // doubles left for coef
  if (spare < 0) return 0.0;
  const double per_column = (p.n_reg + 1.0) * p.gene_reps;
  if (p.iterations <= 0 || per_column <= 0) return 1.0;
  const double max_columns = std::floor(spare / per_column);
  if (max_columns < 1) return 0.0;
  return std::ceil(p.iterations / max_columns);
}

void checkRecordSize(const RecordPlan& plan, const char* routine) {
  const double limit = memoryLimitBytes();
  const double bytes = recordBytes(plan);
  if (bytes <= limit) return;
  char head[256];
  std::snprintf(head, sizeof head,
                "%s: the run would record %.3g GB (log-likelihood trace and coefficients),"
                " more than the limit of %.3g GB (half of the physical memory); ",
                routine, bytes / kBytesPerGB, limit / kBytesPerGB);
  const double thin = thinUnder(plan, limit);
  char tail[192];
  if (thin > 0)
    std::snprintf(tail, sizeof tail, "thin = %.0f or more brings it under the limit", thin);
  else
    std::snprintf(tail, sizeof tail,
                  "no thin brings it under the limit: lower iterations + burnin, or the"
                  " number of regulators or gene replicates");
  throw Rcpp::exception((std::string(head) + tail).c_str(), false);
}

RecordPlan getStatesPlan(const SEXP* a) {
  const int C = INTEGER_ELT(a[A_C_cnt], 0);
  double gene_reps = 0;  // column 2 of nrep, 1-based
  // R stores matrices by column, so column 2 starts at offset C.
  for (int c = 0; c < C; ++c) gene_reps += INTEGER_ELT(a[A_nrep], c + static_cast<R_xlen_t>(C));
  RecordPlan p;
  // The cast makes the whole sum double, so large counts cannot overflow int.
  p.n_reg = static_cast<double>(INTEGER_ELT(a[A_S_cnt], 0)) + INTEGER_ELT(a[A_T_cnt], 0) +
            INTEGER_ELT(a[A_Q_cnt], 0);
  p.iterations = INTEGER_ELT(a[A_iterations], 0);
  p.burnin = INTEGER_ELT(a[A_burnin], 0);
  p.thin = INTEGER_ELT(a[A_thin], 0);
  p.gene_reps = gene_reps;
  return p;
}

}  // namespace norvo
