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
    # With an early stop the chains first run part of their iterations.
    # [rewire: the first native call runs that part]
    first <- args
    first$iterations <- first_iterations(args$iterations, job$extend)
    rec <- if (identical(first$iterations, args$iterations)) job$rec else
      as.integer(recorded_iterations(first$iterations, args$burnin, args$thin) + 2)
    chains <- vector("list", length(job$chains))
    for (j in seq_along(job$chains)) {
      res <- tryCatch({
        assign(".Random.seed", job$seeds[[i]][[j]], envir = globalenv())
        run_posterior(first, verbose = FALSE,
                      options = c(list(record_states = isTRUE(job$record_states) ||
                                         !is.null(job$set_level)),
                                  attr(part, "norvo_options")))
      }, error = function(e) e)
      if (inherits(res, "error")) {
        return(structure(list(message = sprintf("contrast %s, chain %d failed: %s", job$names[[i]],
                                                job$chains[[j]], conditionMessage(res))),
                         class = "norvo_chain_error"))
      }
      chains[[j]] <- summarise_chain(res, rec, job$record_states)
      rm(res)
      if (isTRUE(job$verbose)) cat(chain_report(job$names[[i]], job$chains[[j]], chains[[j]], first))
      if (!is.null(job$progress)) job$progress(sprintf("contrast %s, chain %d", job$names[[i]], job$chains[[j]]))
    }
    if (!isTRUE(job$pool)) {
      out[[i]] <- chains
      next
    }
    # Chains that disagree are continued (run-extend.R). [rewire: the
    # continuation becomes one native call with all chains]
    ext <- tryCatch(extend_contrast(chains, args, job, attr(part, "norvo_options")),
                    error = function(e) e)
    if (inherits(ext, "error")) {
      return(structure(list(message = sprintf("contrast %s, extending the chains failed: %s",
                                              job$names[[i]], conditionMessage(ext))),
                       class = "norvo_chain_error"))
    }
    out[[i]] <- pooled_extension(ext, job$set_level, job$record_states)
  }
  out
}

# The chains of one contrast extended while they disagree, within the
# budget of job$extend (list(extend =, prob_tolerance =); NULL: neither
# extension nor marking). Each chain goes on from its last recorded state with its own
# stream where it ended. [rewire: today each chain runs again by
# run_posterior; the native route continues all chains in one call from
# their final states and streams]
extend_contrast <- function(chains, args, job, native_options = NULL) {
  ext <- job$extend
  if (is.null(ext)) return(list(chains = chains, unresolved = NULL, extensions = 0L))
  options <- c(list(record_states = isTRUE(job$record_states) || !is.null(job$set_level)),
               native_options)
  continue <- function(chains, extra) {
    lapply(chains, function(ch) {
      a <- continued_args(args, ch$final_state, extra)
      assign(".Random.seed", ch$rng_state, envir = globalenv())
      res <- run_posterior(a, verbose = FALSE, options = options)
      rec <- as.integer(recorded_iterations(a$iterations, 0L, a$thin) + 2)
      summarise_chain(res, rec, job$record_states)
    })
  }
  full <- args$iterations
  first <- first_iterations(full, ext)
  extend_chains(chains, continue, first, ext$extend, ext$prob_tolerance, rest = full - first,
                settled = function(chains) chains_settled(chains, ext$min_ess))
}

# The iterations of the chains' first part: all of them, or half with an
# early stop (`min_ess` set in `ext`).
first_iterations <- function(iterations, ext) {
  if (is.null(ext$min_ess)) return(iterations)
  as.integer(max(1, ceiling(iterations / 2)))
}

# The arguments of a chain's continuation: `extra` iterations without
# burn-in from `state`, the 0/1 state of every regulator in result-row
# order (TFs, miRNAs, others).
continued_args <- function(args, state, extra) {
  n <- c(T = args$T_cnt, S = args$S_cnt, Q = args$Q_cnt)
  ends <- cumsum(n)
  for (k in names(n)) {
    rows <- seq_len(n[[k]]) + ends[[k]] - n[[k]]
    args[[paste0(k, "_state")]] <- matrix(as.integer(state[rows]), 1L, n[[k]])
  }
  args$iterations <- as.integer(extra)
  args$burnin <- 0L
  args
}

# The pooled summary of an extended contrast (pool_chains()) with the
# regulators its chains still disagree on and the extensions that ran.
pooled_extension <- function(ext, set_level, record_states) {
  out <- pool_chains(ext$chains, set_level, record_states)
  out$unresolved <- ext$unresolved
  out$extensions <- ext$extensions
  out$stopped_early <- isTRUE(ext$stopped_early)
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
  # Where the chain stopped, so that it can go on: its stream's state and,
  # for want of the sampler's final state, its last recorded state (the
  # best recorded one when no states are recorded). [rewire: the native
  # route returns final_state and rng_state]
  out$rng_state <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
  out$final_state <- out$map
  if (!is.null(res$active)) {
    active <- as.integer(res$active)
    ptr <- as.integer(res$active_ptr)
    out$states <- list(active = active, ptr = ptr)
    n_ptr <- length(ptr)
    if (n_ptr > 1L) {
      last <- active[seq_len(ptr[[n_ptr]] - ptr[[n_ptr - 1L]]) + ptr[[n_ptr - 1L]]]
      out$final_state <- replace(integer(length(out$map)), last, 1L)
    }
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
