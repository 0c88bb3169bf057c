# The work of one future: the chains of its contrasts, and the summaries it
# sends back.

# The work of one future: for each of its contrasts, assemble the arguments
# (shared list and own part), run its chains, each on its own stream,
# continue them while they disagree (run-extend.R), and summarise. The
# shared arguments get their storage once for the whole job. The job runs
# on `job$threads` threads: when they exceed the chains of one contrast,
# the chains of several contrasts run in one native call (call_batches()),
# up to one per thread at once. A failure ends the job with a
# "norvo_chain_error" naming the contrast, the chain and the cause.
run_job <- function(job) {
  n <- length(job$contrasts)
  threads <- job_threads(job$threads, length(job$chains), n)
  shared <- coerce_fields(job$shared)
  out <- vector("list", n)
  for (batch in call_batches(n, threads, length(job$chains))) {
    runs <- lapply(batch, contrast_run, job = job, shared = shared, threads = threads)
    res <- tryCatch(run_posteriors(lapply(runs, `[[`, "request")), error = function(e) e)
    if (inherits(res, "error")) return(chain_error(res, job, batch))
    for (b in seq_along(batch)) {
      i <- batch[[b]]
      chains <- lapply(res[[b]]$chains, summarise_chain, record_states = job$record_states)
      res[b] <- list(NULL)
      for (j in seq_along(job$chains)) {
        if (isTRUE(job$verbose)) cat(chain_report(job$names[[i]], job$chains[[j]], chains[[j]], runs[[b]]$request))
        if (!is.null(job$progress)) job$progress(sprintf("contrast %s, chain %d", job$names[[i]], job$chains[[j]]))
      }
      if (!isTRUE(job$pool)) {
        out[[i]] <- chains
        next
      }
      ext <- tryCatch(extend_contrast(chains, runs[[b]]$args, job, runs[[b]]$options, coerced = TRUE),
                      error = function(e) e)
      if (inherits(ext, "error")) {
        return(structure(list(message = sprintf("contrast %s, extending the chains failed: %s",
                                                job$names[[i]], conditionMessage(ext))),
                         class = "norvo_chain_error"))
      }
      out[[i]] <- pooled_extension(ext, job$set_level, job$record_states)
    }
  }
  out
}

# Contrast i of a job: its complete arguments (its own fields, its priors
# among them where they differ, in the place of the shared ones), its
# sampler options and the request of its chains' first part (with an early
# stop, part of their iterations).
contrast_run <- function(i, job, shared, threads) {
  part <- job$parts[[i]]
  args <- c(coerce_fields(part), shared)[get_states_arg_names]
  options <- c(list(record_states = isTRUE(job$record_states) || !is.null(job$set_level)),
               attr(part, "norvo_options"))
  first <- args
  first$iterations <- first_iterations(args$iterations, job$extend)
  seeds <- vapply(job$seeds[[i]], function(s) as.integer(s[2:7]), integer(6))
  list(args = args, options = options,
       request = posterior_request(first, options = options, seeds = matrix(seeds, nrow = 6L),
                                   threads = threads, coerced = TRUE))
}

# The contrasts (positions 1..n of a job) of each native call: as many at
# once as `threads` run all their chains, at least one.
call_batches <- function(n, threads, chains) {
  per_call <- max(1L, as.integer(threads) %/% as.integer(chains))
  unname(split(seq_len(n), ceiling(seq_len(n) / per_call)))
}

# The "norvo_chain_error" of a failed native call of the contrasts `batch`
# of a job. A chain that failed on its own is named by the native message
# (with the request of the call it belongs to); a refusal of the arguments
# stops them all, named by the first.
chain_error <- function(err, job, batch) {
  msg <- conditionMessage(err)
  r <- regmatches(msg, regexec("^getPosterior: request ([0-9]+): ", msg))[[1]]
  i <- batch[[if (length(r)) as.integer(r[[2]]) else 1L]]
  msg <- sub("^getPosterior: request [0-9]+: ", "getPosterior: ", msg)
  k <- regmatches(msg, regexec("^getPosterior: chain ([0-9]+): ", msg))[[1]]
  chain <- if (length(k)) job$chains[[as.integer(k[[2]])]] else job$chains[[1]]
  structure(list(message = sprintf("contrast %s, chain %d failed: %s", job$names[[i]], chain, msg)),
            class = "norvo_chain_error")
}

# The threads of one job: as set, or the cores the plan leaves to this
# future, at most one per chain of its `contrasts` contrasts.
job_threads <- function(threads, chains, contrasts = 1L) {
  most <- as.integer(chains) * as.integer(contrasts)
  if (!is.null(threads)) return(as.integer(min(threads, most)))
  as.integer(max(1L, min(most, session_cores())))
}

# The chains of one contrast extended while they disagree, within the
# budget of job$extend (list(extend =, prob_tolerance =); NULL: neither
# extension nor marking). Each chain goes on from its final state with its
# own stream where it ended: chains start from different states, so each
# continuation is a native call of its own. `coerced`: `args` have their
# storage already (coerce_args()).
extend_contrast <- function(chains, args, job, options, coerced = FALSE) {
  ext <- job$extend
  if (is.null(ext)) return(list(chains = chains, unresolved = NULL, extensions = 0L))
  if (!coerced) args <- coerce_args(args)
  continue <- function(chains, extra) {
    lapply(chains, function(ch) {
      a <- continued_args(args, ch$final_state, extra)
      res <- run_posterior(a, verbose = FALSE, options = options,
                           seeds = matrix(as.integer(ch$rng_state), 6L, 1L), threads = 1L,
                           coerced = TRUE)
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
