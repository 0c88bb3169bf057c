# Pooling the chains of one contrast: their summaries averaged, the best
# recorded state, the chains' agreement and, from the recorded states, the
# credible sets and the ESS of every indicator.

# The pooled summary of an extended contrast (pool_chains()) with the
# regulators its chains still disagree on and the extensions that ran.
pooled_extension <- function(ext, set_level, record_states) {
  out <- pool_chains(ext$chains, set_level, record_states)
  out$unresolved <- ext$unresolved
  out$extensions <- ext$extensions
  out$stopped_early <- isTRUE(ext$stopped_early)
  out
}

# Pools the chain summaries of one contrast. Every chain records the same
# number of samples, so chains weigh alike. The map state is the best recorded sample
# of the chain that reached the highest log-likelihood.
# With a `set_level`, the credible sets, their co-activation and the ESS of
# every indicator are found here from the chains' recorded states, which are
# then dropped unless `record_states` keeps them.
pool_chains <- function(chains, set_level = NULL, record_states = FALSE) {
  stack <- function(field) do.call(cbind, lapply(chains, `[[`, field))
  probs <- stack("prob")
  prob <- rowMeans(probs)
  trace <- stack("log_lik")
  colnames(trace) <- paste0("chain", seq_along(chains))
  coef <- rowMeans(stack("coef_mean"))
  best <- apply(trace, 2, function(x) if (all(is.na(x))) NA_real_ else max(x, na.rm = TRUE))
  chain <- if (all(is.na(best))) 1L else which.max(best)
  states <- if (!is.null(chains[[1]]$states)) lapply(chains, `[[`, "states")
  sets <- NULL
  if (!is.null(set_level) && !is.null(states)) {
    runs <- lapply(states, function(st) list(active = st$active, active_ptr = st$ptr))
    sets <- contrast_set_summary(runs, prob, set_level)
  }
  spread <- if (ncol(probs) > 1L) row_spread(probs) else rep(NA_real_, nrow(probs))
  list(
    prob = prob, score = rowMeans(stack("score")), post = rowMeans(stack("post")),
    activity = rowMeans(stack("activity")),
    coef = coef,
    map = chains[[chain]]$map, trace = trace,
    diagnostics = chain_diagnostics(trace, probs, spread),
    prob_spread = spread,
    nan_scores = sum(vapply(chains, function(r) r$nan_scores, numeric(1))),
    states = if (isTRUE(record_states)) states,
    sets = sets$sets, coactivation = sets$coactivation, ess = sets$ess, rhat = sets$rhat
  )
}

# Agreement of the chains of one contrast: rank-normalised split R-hat and
# bulk effective sample size of the log-likelihood at the recorded samples,
# and the largest difference between chains of any regulator's activity
# probability (`spread`: row_spread(probs), when at hand). The R-hat and
# ESS come from the native routine (`native` FALSE: diag_rhat() and
# diag_ess_bulk(), the same definitions in R).
chain_diagnostics <- function(trace, probs, spread = NULL, native = TRUE) {
  rhat <- NA_real_
  ess <- NA_real_
  if (nrow(trace) >= 4L && all(is.finite(trace)) && any(apply(trace, 2, stats::var) > 0)) {
    if (native) {
      d <- .Call(traceDiagnostics, matrix(as.double(trace), nrow(trace)))
      if (d[[3]] > 0) warning("The ESS has been capped to avoid unstable estimates.", call. = FALSE)
      rhat <- d[[1]]
      ess <- d[[2]]
    } else {
      bulk <- rank_normal_draws(split_chains(trace))
      rhat <- diag_rhat(trace, bulk)
      ess <- diag_ess_bulk(trace, bulk)
    }
  }
  diff <- NA_real_
  if (ncol(probs) > 1L && nrow(probs)) {
    diff <- max(if (is.null(spread)) row_spread(probs) else spread)
  }
  c(rhat = rhat, ess_bulk = ess, max_prob_diff = diff)
}
