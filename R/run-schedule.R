# The sampler's schedule: iterations, burn-in, thinning and the samples they
# record.

check_schedule <- function(iterations, burnin, thin) {
  for (nm in c("iterations", "burnin", "thin")) {
    v <- get(nm)
    lo <- if (nm == "burnin") 0 else 1
    if (!is_whole(v) || v < lo) {
      stop_input(sprintf("'%s' must be a whole number >= %d, not %s.", nm, lo, describe_value(v)))
    }
    if (v >= .Machine$integer.max) {
      stop_input(sprintf("'%s' is too large: at most %d, not %s.", nm, .Machine$integer.max - 1L,
                         format(v, big.mark = ",", scientific = FALSE)))
    }
  }
  if (iterations + burnin >= .Machine$integer.max) {
    stop_input(sprintf("'iterations' + 'burnin' is too large: together at most %d, not %s.",
                       .Machine$integer.max - 1L, format(iterations + burnin, big.mark = ",", scientific = FALSE)))
  }
  if (n_recorded(iterations, burnin, thin) == 0) {
    stop_input(sprintf("no sample would be recorded with iterations = %d, burnin = %d and thin = %d: an iteration after the burn-in that is a multiple of 'thin' is needed; increase 'iterations'.",
                       as.integer(iterations), as.integer(burnin), as.integer(thin)))
  }
  invisible(TRUE)
}

# Number of recorded samples: iterations k (0-based) with burnin <= k <
# burnin + iterations and k a multiple of thin. Counted, not enumerated.
n_recorded <- function(iterations, burnin, thin) {
  first <- ceiling(burnin / thin) * thin
  last <- burnin + iterations - 1
  if (first > last) 0 else floor((last - first) / thin) + 1
}

# 0-based iterations at which the sampler records a sample (as long as the
# number of recorded samples, which the result holds anyway).
recorded_iterations <- function(iterations, burnin, thin) {
  n <- n_recorded(iterations, burnin, thin)
  if (n == 0) return(numeric(0))
  ceiling(burnin / thin) * thin + thin * (seq_len(n) - 1)
}

# The default schedule of one contrast's run: the number of iterations
# grows with the number of regulators (every iteration proposes one flip),
# at least 10,000, a fifth of that is burn-in, and the thinning keeps the
# samples at each of which every regulator's activity probability is
# computed exactly given the others: 1,000 per chain for up to 250
# regulators, falling to 250 from 1,000 regulators on (their cost grows with
# the number of regulators). With a few regulators whose activity the
# posterior trades between them, prob's Monte Carlo error is set by the
# number of samples, and these cost little there.
default_schedule <- function(n_reg, iterations = NULL, burnin = NULL, thin = NULL) {
  keep <- min(1000, max(250, 250000 / max(n_reg, 1)))
  if (is.null(iterations)) iterations <- max(10000, 40 * n_reg)
  if (!is_whole(iterations) || iterations < 1) {
    stop_input("'iterations' must be a whole number >= 1, not ", describe_value(iterations), ".")
  }
  if (is.null(burnin)) burnin <- ceiling(iterations / 5)
  if (is.null(thin)) thin <- max(1, floor(iterations / keep))
  check_schedule(iterations, burnin, thin)
  list(iterations = as.integer(iterations), burnin = as.integer(burnin), thin = as.integer(thin))
}

# The fewest recorded samples per chain a fit accepts: with fewer, prob
# rests on a handful of states and the chains' agreement cannot be judged.
min_recorded <- 100L

# Stops when the schedule of norvo() records fewer than `min_recorded`
# samples per chain, naming the settings to raise.
check_recorded_floor <- function(schedule) {
  n <- n_recorded(schedule$iterations, schedule$burnin, schedule$thin)
  if (n >= min_recorded) return(invisible(n))
  stop_input(sprintf("the schedule records %d sample(s) per chain (iterations = %d, burnin = %d, thin = %d), fewer than the %d that a fit needs for its probabilities and for the chains' agreement: raise 'iterations' (to at least %d with thin = %d), or lower 'thin'.",
                     as.integer(n), schedule$iterations, schedule$burnin, schedule$thin,
                     min_recorded, min_recorded * schedule$thin, schedule$thin))
}
