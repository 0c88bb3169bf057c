# The work of one future: the chains of its contrasts, and the summaries it
# sends back.

# The work of one future: for each of its contrasts, assemble the arguments
# (shared list and own part), run its chains in one native call, each on its
# own stream and on `job$threads` threads, and summarise. A failure ends the
# job with a "norvo_chain_error" naming the contrast, the chain and the cause.
run_job <- function(job) {
  out <- vector("list", length(job$contrasts))
  for (i in seq_along(job$contrasts)) {
    # A contrast's own fields (its priors among them, where they differ)
    # come first, so they take the place of the shared ones.
    part <- job$parts[[i]]
    args <- c(part, job$shared)[get_states_arg_names]
    seeds <- vapply(job$seeds[[i]], function(s) as.integer(s[2:7]), integer(6))
    res <- tryCatch(
      run_posterior(args, verbose = job$verbose,
                    options = c(list(record_states = isTRUE(job$record_states) ||
                                       !is.null(job$set_level)),
                                attr(part, "norvo_options")),
                    seeds = matrix(seeds, nrow = 6L),
                    threads = job_threads(job$threads, length(job$chains))),
      error = function(e) e)
    if (inherits(res, "error")) {
      # A chain that failed on its own is named by the native message; a
      # refusal of the arguments stops them all, named by the first.
      msg <- conditionMessage(res)
      k <- regmatches(msg, regexec("^getPosterior: chain ([0-9]+): ", msg))[[1]]
      chain <- if (length(k)) job$chains[[as.integer(k[[2]])]] else job$chains[[1]]
      return(structure(list(message = sprintf("contrast %s, chain %d failed: %s", job$names[[i]],
                                              chain, msg)),
                       class = "norvo_chain_error"))
    }
    chains <- lapply(res$chains, summarise_chain, record_states = job$record_states)
    rm(res)
    if (!is.null(job$progress)) {
      for (j in job$chains) job$progress(sprintf("contrast %s, chain %d", job$names[[i]], j))
    }
    out[[i]] <- if (isTRUE(job$pool)) pool_chains(chains, job$set_level, job$record_states) else chains
  }
  out
}

# The threads of one native call: as set, or the cores the plan leaves to
# this future, at most one per chain.
job_threads <- function(threads, chains) {
  if (!is.null(threads)) return(as.integer(threads))
  as.integer(max(1L, min(chains, future::availableCores())))
}

# What one chain sends back: per regulator the activity probability, score,
# signed activity, frequency of activity and the best recorded sample's
# state; per coefficient (intercept first) the mean over the recorded
# samples; the log-likelihood at the recorded samples; and, if asked, the
# active regulators of every recorded sample with their coefficients.
summarise_chain <- function(res, record_states = FALSE) {
  out <- list(
    prob = as.double(res$prob[, 1]), score = as.double(res$score[, 1]),
    activity = as.double(res$activity[, 1]),
    post = as.double(res$post[, 1]), map = as.integer(res$map[, 1]),
    coef_mean = as.double(res$coef_mean[, 1]),
    log_lik = as.double(res$log_lik),
    eff_sample_size = as.integer(res$n_recorded), nan_scores = as.double(res$nan_scores)
  )
  if (!is.null(res$active)) {
    out$states <- list(active = as.integer(res$active), ptr = as.integer(res$active_ptr))
    if (isTRUE(record_states)) out$states$coef <- as.double(res$active_coef)
  }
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
  trace <- stack("log_lik")
  colnames(trace) <- paste0("chain", seq_along(chains))
  coef <- rowMeans(stack("coef_mean"))
  best <- apply(trace, 2, function(x) if (all(is.na(x))) NA_real_ else max(x, na.rm = TRUE))
  chain <- if (all(is.na(best))) 1L else which.max(best)
  states <- if (!is.null(chains[[1]]$states)) lapply(chains, `[[`, "states")
  sets <- NULL
  if (!is.null(set_level) && !is.null(states)) {
    runs <- lapply(states, function(st) list(active = st$active, active_ptr = st$ptr))
    sets <- contrast_set_summary(runs, rowMeans(probs), set_level)
  }
  list(
    prob = rowMeans(probs), score = rowMeans(stack("score")), post = rowMeans(stack("post")),
    activity = rowMeans(stack("activity")),
    coef = coef,
    map = chains[[chain]]$map, trace = trace,
    diagnostics = chain_diagnostics(trace, probs),
    nan_scores = sum(vapply(chains, function(r) r$nan_scores, numeric(1))),
    states = if (isTRUE(record_states)) states,
    sets = sets$sets, coactivation = sets$coactivation, ess = sets$ess
  )
}

# Agreement of the chains of one contrast: rank-normalised split R-hat and
# bulk effective sample size of the log-likelihood at the recorded samples,
# and the largest difference between chains of any regulator's activity
# probability.
chain_diagnostics <- function(trace, probs) {
  rhat <- NA_real_
  ess <- NA_real_
  if (nrow(trace) >= 4L && all(is.finite(trace)) && any(apply(trace, 2, stats::var) > 0)) {
    rhat <- posterior::rhat(trace)
    ess <- posterior::ess_bulk(trace)
  }
  diff <- if (ncol(probs) > 1L && nrow(probs)) max(apply(probs, 1, function(p) max(p) - min(p))) else NA_real_
  c(rhat = rhat, ess_bulk = ess, max_prob_diff = diff)
}
