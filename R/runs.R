# The runs step: the schedule of the sampler, one run per contrast and
# chain (each one future, so a plan of several workers or a cluster spreads
# them), progress reports and the agreement of the chains.

check_schedule <- function(iterations, burnin, thin) {
  for (nm in c("iterations", "burnin", "thin")) {
    v <- get(nm)
    lo <- if (nm == "burnin") 0 else 1
    if (!is_whole(v) || v < lo || v >= .Machine$integer.max) {
      stop_input(sprintf("'%s' must be a whole number >= %d, not %s.", nm, lo, describe_value(v)))
    }
  }
  if (iterations + burnin >= .Machine$integer.max) {
    stop_input("'iterations' + 'burnin' is too large.")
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
# a fifth of that is burn-in, and the thinning keeps about 250 samples per
# chain, at each of which every regulator's activity probability is
# computed exactly given the others.
default_schedule <- function(n_reg, iterations = NULL, burnin = NULL, thin = NULL) {
  if (is.null(iterations)) iterations <- max(2000, 40 * n_reg)
  if (!is_whole(iterations) || iterations < 1) {
    stop_input("'iterations' must be a whole number >= 1, not ", describe_value(iterations), ".")
  }
  if (is.null(burnin)) burnin <- ceiling(iterations / 5)
  if (is.null(thin)) thin <- max(1, floor(iterations / 250))
  check_schedule(iterations, burnin, thin)
  list(iterations = as.integer(iterations), burnin = as.integer(burnin), thin = as.integer(thin))
}

# Runs every contrast's arguments in `arg_list` with `chains` chains. Every
# contrast x chain is one future with its own random-number stream derived
# from `seed`, so the result for a seed is the same on any plan. With a
# seed, the caller's generator and its state are left as they were.
run_contrasts <- function(arg_list, chains, seed, verbose) {
  jobs <- expand.grid(chain = seq_len(chains), contrast = seq_along(arg_list))
  genv <- globalenv()
  old_kind <- RNGkind()
  had_seed <- exists(".Random.seed", envir = genv, inherits = FALSE)
  old_seed <- if (had_seed) get(".Random.seed", envir = genv, inherits = FALSE)
  on.exit({
    if (!identical(RNGkind(), old_kind)) RNGkind(old_kind[[1]], old_kind[[2]], old_kind[[3]])
    if (!is.null(seed)) {
      if (had_seed) assign(".Random.seed", old_seed, envir = genv)
      else if (exists(".Random.seed", envir = genv, inherits = FALSE)) rm(".Random.seed", envir = genv)
    }
  }, add = TRUE)
  # A seed starts the streams of the runs from a generator of a fixed kind,
  # so the result does not depend on the session's RNGkind().
  if (!is.null(seed)) {
    RNGkind("L'Ecuyer-CMRG")
    set.seed(seed)
  }
  progress <- progressr::progressor(steps = nrow(jobs))
  one_job <- function(i) {
    args <- arg_list[[jobs$contrast[[i]]]]
    res <- run_posterior(args, verbose = verbose, options = attr(args, "norvo_options"))
    progress(sprintf("contrast %d, chain %d", jobs$contrast[[i]], jobs$chain[[i]]))
    res
  }
  results <- future.apply::future_lapply(
    seq_len(nrow(jobs)), one_job,
    future.seed = TRUE,
    future.packages = "norvo"
  )
  split(results, factor(jobs$contrast, levels = seq_along(arg_list)))
}

# Agreement of the chains of one contrast: rank-normalised split R-hat and
# bulk effective sample size of the log-likelihood traces after the burn-in,
# and the largest difference between chains of any regulator's activity
# probability.
chain_diagnostics <- function(trace, probs) {
  rhat <- NA_real_
  ess <- NA_real_
  if (nrow(trace) >= 4L && all(is.finite(trace)) && any(apply(trace, 2, stats::var) > 0)) {
    rhat <- posterior::rhat(trace)
    ess <- posterior::ess_bulk(trace)
  }
  diff <- if (ncol(probs) > 1L) max(apply(probs, 1, function(p) max(p) - min(p))) else NA_real_
  c(rhat = rhat, ess_bulk = ess, max_prob_diff = diff)
}
