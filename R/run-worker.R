# The work of one future: the chains of its contrasts, and the summaries it
# sends back.

# The work of one future: for each of its contrasts, assemble the arguments
# (shared list and own part), run its chains in one native call, each on its
# own stream and on `job$threads` threads, continue them while they
# disagree (run-extend.R), and summarise. A failure ends the job with a
# "norvo_chain_error" naming the contrast, the chain and the cause.
run_job <- function(job) {
  out <- vector("list", length(job$contrasts))
  for (i in seq_along(job$contrasts)) {
    # A contrast's own fields (its priors among them, where they differ)
    # come first, so they take the place of the shared ones.
    part <- job$parts[[i]]
    args <- c(part, job$shared)[get_states_arg_names]
    options <- c(list(record_states = isTRUE(job$record_states) || !is.null(job$set_level)),
                 attr(part, "norvo_options"))
    # With an early stop the chains first run part of their iterations.
    first <- args
    first$iterations <- first_iterations(args$iterations, job$extend)
    seeds <- vapply(job$seeds[[i]], function(s) as.integer(s[2:7]), integer(6))
    res <- tryCatch(
      run_posterior(first, verbose = FALSE, options = options,
                    seeds = matrix(seeds, nrow = 6L),
                    threads = job_threads(job$threads, length(job$chains))),
      error = function(e) e)
    if (inherits(res, "error")) return(chain_error(res, job, i))
    chains <- lapply(res$chains, summarise_chain, record_states = job$record_states)
    rm(res)
    for (j in seq_along(job$chains)) {
      if (isTRUE(job$verbose)) cat(chain_report(job$names[[i]], job$chains[[j]], chains[[j]], first))
      if (!is.null(job$progress)) job$progress(sprintf("contrast %s, chain %d", job$names[[i]], job$chains[[j]]))
    }
    if (!isTRUE(job$pool)) {
      out[[i]] <- chains
      next
    }
    ext <- tryCatch(extend_contrast(chains, args, job, options), error = function(e) e)
    if (inherits(ext, "error")) {
      return(structure(list(message = sprintf("contrast %s, extending the chains failed: %s",
                                              job$names[[i]], conditionMessage(ext))),
                       class = "norvo_chain_error"))
    }
    out[[i]] <- pooled_extension(ext, job$set_level, job$record_states)
  }
  out
}

# The "norvo_chain_error" of a failed native call of contrast i. A chain
# that failed on its own is named by the native message; a refusal of the
# arguments stops them all, named by the first.
chain_error <- function(err, job, i) {
  msg <- conditionMessage(err)
  k <- regmatches(msg, regexec("^getPosterior: chain ([0-9]+): ", msg))[[1]]
  chain <- if (length(k)) job$chains[[as.integer(k[[2]])]] else job$chains[[1]]
  structure(list(message = sprintf("contrast %s, chain %d failed: %s", job$names[[i]], chain, msg)),
            class = "norvo_chain_error")
}

# The threads of one native call: as set, or the cores the plan leaves to
# this future, at most one per chain.
job_threads <- function(threads, chains) {
  if (!is.null(threads)) return(as.integer(min(threads, chains)))
  as.integer(max(1L, min(chains, future::availableCores())))
}

# The chains of one contrast extended while they disagree, within the
# budget of job$extend (list(extend =, prob_tolerance =); NULL: neither
# extension nor marking). Each chain goes on from its final state with its
# own stream where it ended: chains start from different states, so each
# continuation is a native call of its own.
extend_contrast <- function(chains, args, job, options) {
  ext <- job$extend
  if (is.null(ext)) return(list(chains = chains, unresolved = NULL, extensions = 0L))
  continue <- function(chains, extra) {
    lapply(chains, function(ch) {
      a <- continued_args(args, ch$final_state, extra)
      res <- run_posterior(a, verbose = FALSE, options = options,
                           seeds = matrix(as.integer(ch$rng_state), 6L, 1L), threads = 1L)
      summarise_chain(res$chains[[1]], job$record_states)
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

# What one chain sends back: per regulator the activity probability, score,
# signed activity, frequency of activity and the best recorded sample's
# state; per coefficient (intercept first) the mean over the recorded
# samples; the log-likelihood at the recorded samples; where the chain
# stopped (its final state and its stream's state), so that it can go on;
# and, if asked, the active regulators of every recorded sample with their
# coefficients.
summarise_chain <- function(res, record_states = FALSE) {
  out <- list(
    prob = as.double(res$prob[, 1]), score = as.double(res$score[, 1]),
    activity = as.double(res$activity[, 1]),
    post = as.double(res$post[, 1]), map = as.integer(res$map[, 1]),
    coef_mean = as.double(res$coef_mean[, 1]),
    log_lik = as.double(res$log_lik),
    n_recorded = as.integer(res$n_recorded), nan_scores = as.double(res$nan_scores),
    rng_state = as.integer(res$rng_state), final_state = as.integer(res$final_state[, 1])
  )
  if (!is.null(res$active)) {
    out$states <- list(active = as.integer(res$active), ptr = as.integer(res$active_ptr))
    if (isTRUE(record_states)) out$states$coef <- as.double(res$active_coef)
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
