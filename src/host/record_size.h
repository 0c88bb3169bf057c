// The size of what a sampler run records, checked against a memory limit
// before anything is allocated. Every routine that runs the sampler calls
// checkRecordSize with its own plan.
#ifndef NORVO_HOST_RECORD_SIZE_H
#define NORVO_HOST_RECORD_SIZE_H

#include <RcppArmadillo.h>

namespace norvo {

// The numbers that fix the size of a run's record. Doubles, so that the
// products below cannot overflow whatever the counts.
struct RecordPlan {
  double n_reg;       // regulators of all kinds
  double iterations;  // iterations after the burn-in
  double burnin;
  double thin;        // >= 1
  double gene_reps;   // gene replicates summed over the conditions
};

// Bytes of the record: the log-likelihood trace of iterations + burnin + 1
// doubles and, per gene replicate, a coefficient matrix of n_reg + 1 rows
// and ceil(iterations / thin) columns of doubles.
double recordBytes(const RecordPlan& plan);

// The memory limit in bytes: half of the machine's physical memory, as
// sysconf reports it, so that a run leaves room for its own working data,
// R's copy of the results and the rest of the session. 16 GB (1e9 bytes
// each) where the physical memory cannot be read.
double memoryLimitBytes();

// The smallest thinning interval under which the plan's record fits into
// `limit` bytes, or 0 when no thinning interval does (the trace alone, or a
// single coefficient column, is too large).
double thinUnder(const RecordPlan& plan, double limit);

// Throws an Rcpp::exception (an R error without call) "<routine>: the run
// would record ..." giving the size and the limit in GB and the thinning
// interval that would fit, when the record exceeds memoryLimitBytes().
void checkRecordSize(const RecordPlan& plan, const char* routine);

// The plan of a getStates call, read from its validated arguments.
RecordPlan getStatesPlan(const SEXP* args);

}  // namespace norvo

#endif
