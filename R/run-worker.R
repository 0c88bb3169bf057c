# The work of one future: the chains of its contrasts, and the summaries it
# sends back.

# The work of one future: for each of its contrasts, assemble the arguments
# (shared list and own part), run the chains one after another, each on its
# own stream, and summarise. A chain that fails ends the job with a
# "norvo_chain_error" naming the contrast, the chain and the cause.
run_job <- function(job) {
  out <- vector("list", length(job$contrasts))
  for (i in seq_along(job$contrasts)) {
    # A contrast's own fields (its priors among them, where they differ)
    # come first, so they take the place of the shared ones.
    part <- job$parts[[i]]
    args <- c(part, job$shared)[get_states_arg_names]
    chains <- vector("list", length(job$chains))
    for (j in seq_along(job$chains)) {
      res <- tryCatch({
        assign(".Random.seed", job$seeds[[i]][[j]], envir = globalenv())
        run_posterior(args, verbose = FALSE,
                      options = c(list(record_states = isTRUE(job$record_states) ||
                                         !is.null(job$set_level)),
                                  attr(part, "norvo_options")))
      }, error = function(e) e)
      if (inherits(res, "error")) {
        return(structure(list(message = sprintf("contrast %s, chain %d failed: %s", job$names[[i]],
                                                job$chains[[j]], conditionMessage(res))),
                         class = "norvo_chain_error"))
      }
      chains[[j]] <- summarise_chain(res, job$rec, job$record_states)
      rm(res)
      if (isTRUE(job$verbose)) cat(chain_report(job$names[[i]], job$chains[[j]], chains[[j]], args))
      if (!is.null(job$progress)) job$progress(sprintf("contrast %s, chain %d", job$names[[i]], job$chains[[j]]))
    }
    out[[i]] <- if (isTRUE(job$pool)) pool_chains(chains, job$set_level, job$record_states) else chains
  }
  out
}

# What one chain sends back: per regulator the activity probability, score,
# frequency of activity and the best recorded sample's state; per
# coefficient (intercept first) the mean over the recorded samples; the log-likelihood at the recorded samples (`rec`: positions in
# the native trace); and, if asked, the active regulators of every recorded
# sample with their coefficients.
summarise_chain <- function(res, rec, record_states = FALSE) {
  ess <- as.integer(res$eff_sample_size)
  cm <- res$coef[[1, 1]][, seq_len(ess), drop = FALSE]
  n_coef <- nrow(cm)
  out <- list(
    prob = as.double(res$prob[, 1]), score = as.double(res$score[, 1]),
    post = as.double(res$post[, 1]), map = as.integer(res$map[, 1]),
    coef_mean = if (ess) rowMeans(cm) else numeric(n_coef),
    log_lik = as.double(res$log_lik_trace)[rec],
    n_recorded = ess, nan_scores = as.double(res$nan_scores)
  )
  if (!is.null(res$active)) {
    active <- as.integer(res$active)
    ptr <- as.integer(res$active_ptr)
    out$states <- list(active = active, ptr = ptr)
    if (isTRUE(record_states)) {
      sample_of <- rep(seq_len(length(ptr) - 1L), diff(ptr))
      out$states$coef <- as.double(cm[cbind(active + 1L, sample_of)])
    }
  }
  out
}

# The line verbose = TRUE prints for a finished chain, in the fit's terms:
# its schedule, the samples it recorded, the range of the log-likelihood
# over them and how many regulators it finds active.
chain_report <- function(contrast, chain, summary, args) {
  ll <- summary$log_lik[is.finite(summary$log_lik)]
  sprintf("norvo: contrast %s, chain %d: %d iterations after a burn-in of %d, %d samples recorded (every %d iterations); log-likelihood at the samples %s; %d regulator(s) with prob > 0.5\n",
          contrast, chain, as.integer(args$iterations), as.integer(args$burnin),
          as.integer(summary$n_recorded), as.integer(args$thin),
          if (length(ll)) sprintf("from %.1f to %.1f", min(ll), max(ll)) else "not available",
          sum(summary$prob > 0.5))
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
    coef = coef,
    map = chains[[chain]]$map, trace = trace,
    diagnostics = chain_diagnostics(trace, probs),
    prob_spread = if (ncol(probs) > 1L) apply(probs, 1, max) - apply(probs, 1, min)
                  else rep(NA_real_, nrow(probs)),
    nan_scores = sum(vapply(chains, function(r) r$nan_scores, numeric(1))),
    states = if (isTRUE(record_states)) states,
    sets = sets$sets, coactivation = sets$coactivation, ess = sets$ess, rhat = sets$rhat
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
    rhat <- diag_rhat(trace)
    ess <- diag_ess_bulk(trace)
  }
  diff <- if (ncol(probs) > 1L && nrow(probs)) max(apply(probs, 1, function(p) max(p) - min(p))) else NA_real_
  c(rhat = rhat, ess_bulk = ess, max_prob_diff = diff)
}
