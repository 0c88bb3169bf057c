// Convergence diagnostics of the regulators' 0/1 activity indicators over
// the recorded states of a contrast's chains: the effective sample size and
// the split R-hat of each indicator, as the posterior package's ess_basic()
// and rhat_basic() define them (R/run-diagnostics.R holds the same
// definitions in R, for draws x chains matrices).
#ifndef NORVO_SAMPLER_DIAGNOSTICS_H
#define NORVO_SAMPLER_DIAGNOSTICS_H

#include <cstddef>
#include <vector>

namespace norvo {

// The recorded states of one chain: sample s (0-based) holds the active
// regulators active[ptr[s]] .. active[ptr[s + 1] - 1] (1-based rows; an
// entry may repeat within a sample, and rows not measured are ignored).
struct RecordedStates {
  const int* active;
  std::size_t n_active;
  const int* ptr;
  std::size_t n_ptr;
};

struct IndicatorDiagnostics {
  // One value per measured regulator; NaN where the measure is undefined
  // (the NA of R: see indicatorDiagnostics()).
  std::vector<double> ess, rhat;
  // The number of ESS estimates whose autocorrelation time was raised to
  // its floor.
  int capped = 0;
};

// The ESS and split R-hat of the indicators of regulators `rows` (1-based,
// distinct) over the first `n` samples of every chain (n >= 4; every chain
// records at least n). Each chain is split into its first and second n / 2
// samples (the middle one of an odd n dropped). Both are NaN for a
// regulator that no chain switches within its n samples, or whose split
// draws are all equal; the ESS also for split chains of fewer than 3
// draws. The R-hat is infinite when every split chain is constant but they
// differ. Throws std::invalid_argument on malformed states.
IndicatorDiagnostics indicatorDiagnostics(const std::vector<RecordedStates>& chains,
                                          const std::vector<int>& rows, std::size_t n);

// The rank-normalised split R-hat and bulk ESS of a draws x chains matrix
// (column-major `x`, n draws per chain, all finite), as posterior's rhat()
// and ess_bulk() (R/run-diagnostics.R: diag_rhat(), diag_ess_bulk()).
// `quantile` is the standard normal quantile function. Either is NaN where
// the draws (or, for the R-hat, their distances from the median) cannot be
// summarised; `capped`: the ESS estimate was capped.
struct TraceDiagnostics {
  double rhat, ess_bulk;
  bool capped = false;
};
TraceDiagnostics traceDiagnostics(const double* x, std::size_t n, std::size_t chains,
                                  double (*quantile)(double));

}  // namespace norvo

#endif
