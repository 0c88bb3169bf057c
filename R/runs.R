# The runs step: the schedule of the sampler, the futures that run the
# chains of every contrast (each one carrying only its own contrasts' data
# and the network once), the summaries the workers send back, progress
# reports and the agreement of the chains.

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

#' How norvo runs its chains
#'
#' `norvo_runs()` collects the settings of the runs of [norvo()]: how the
#' chains of the contrasts are grouped into futures, and what the fit keeps
#' beyond its summaries. Pass its result as `runs` to [norvo()].
#'
#' Every future carries only the data of its own contrasts and the network
#' once, runs their chains one after another and sends back summaries
#' (activity probabilities, scores, coefficient means, the log-likelihood at the recorded samples and the chain
#' diagnostics), never a per-iteration record. Futures are labelled
#' `"contrast:chains"` (for example `"B:1-4"`), so an error names the
#' contrast and chain that failed and the cause; the futures that are still
#' running are then collected before the error is raised, so that nothing
#' keeps computing on the plan, and the registries of `future.batchtools`
#' futures are removed. Each chain has its own random-number stream, derived
#' from `seed` in [norvo()], so the results are the same whatever the
#' chunking and the plan.
#'
#' @md
#' @param chunk How many contrasts one future runs: `"auto"` (the default:
#'   one future per contrast, its chains run one after another inside it,
#'   as long as there are at most 4 contrasts per worker of the plan; beyond
#'   that, chunks of contrasts that make about 4 futures per worker, since
#'   every future carries the network once and costs its launch), a whole
#'   number (1 is one future per contrast; larger chunks suit thousands of
#'   small contrasts), or `"chain"` for one future per contrast and chain
#'   (more parallelism for a few large contrasts). The results do not depend
#'   on it.
#' @param record_states If `TRUE`, every chain also keeps the active
#'   regulators and their coefficients at every recorded sample
#'   (`fit$chains[[contrast]][[chain]]`: `active`, 1-based rows of
#'   the regulator table, `ptr`, 0-based offsets of every sample's entries,
#'   and `coef`, their coefficients on the scale of the reported `coef`).
#'   Needed for `coda::as.mcmc(fit, coef = TRUE)`.
#' @param keep_response If `TRUE`, the fit keeps the genes x contrasts matrix
#'   of responses the regression explained (`fit$response`); by default it
#'   does not, since at 20,000 genes it alone takes 156 KiB per contrast.
#' @return A list of class `norvo_runs`.
#' @seealso [norvo()]
#' @examples
#' norvo_runs(chunk = 10)
#' @export
norvo_runs <- function(chunk = "auto", record_states = FALSE, keep_response = FALSE) {
  if (!(identical(chunk, "chain") || identical(chunk, "auto") ||
        (is_whole(chunk) && chunk >= 1 && chunk < .Machine$integer.max))) {
    stop_input("'chunk' must be a whole number >= 1 (contrasts per future), \"auto\" or \"chain\" (one future per contrast and chain), not ",
               describe_value(chunk), ".")
  }
  for (nm in c("record_states", "keep_response")) {
    v <- get(nm)
    if (!is.logical(v) || length(v) != 1L || is.na(v)) stop_input(sprintf("'%s' must be TRUE or FALSE.", nm))
  }
  structure(list(chunk = if (is.character(chunk)) chunk else as.integer(chunk),
                 record_states = record_states, keep_response = keep_response),
            class = "norvo_runs")
}

as_runs <- function(runs) {
  if (is.null(runs)) return(norvo_runs())
  if (!inherits(runs, "norvo_runs")) {
    if (!is.list(runs)) stop_input("'runs' must be the result of norvo_runs(), not ", describe_value(runs), ".")
    unknown <- setdiff(names(runs), names(formals(norvo_runs)))
    if (length(unknown) || is.null(names(runs))) {
      stop_input("'runs' has unknown setting(s) ", name_list(unknown), "; use norvo_runs().")
    }
    runs <- do.call(norvo_runs, runs)
  }
  runs
}

# Contrasts per future for chunk = "auto": one while there are at most 4
# contrasts per worker of the plan, otherwise about 4 futures per worker.
auto_chunk <- function(n_contrasts) {
  workers <- tryCatch(future::nbrOfWorkers(), error = function(e) 1)
  if (!is.finite(workers) || workers < 1) workers <- 1
  target <- 4 * as.integer(workers)
  if (n_contrasts <= target) 1L else as.integer(ceiling(n_contrasts / target))
}

# The futures of a run: each a set of contrasts and the chains it runs for
# them. chunk = "chain" gives one future per contrast and chain.
plan_jobs <- function(n_contrasts, chains, chunk) {
  if (identical(chunk, "auto")) chunk <- auto_chunk(n_contrasts)
  if (identical(chunk, "chain")) {
    grid <- expand.grid(chain = seq_len(chains), contrast = seq_len(n_contrasts))
    return(lapply(seq_len(nrow(grid)), function(i) {
      list(contrasts = grid$contrast[[i]], chains = grid$chain[[i]])
    }))
  }
  starts <- seq(1L, n_contrasts, by = chunk)
  lapply(starts, function(s) {
    list(contrasts = seq.int(s, min(n_contrasts, s + chunk - 1L)), chains = seq_len(chains))
  })
}

# "contrast:chains" of a future, e.g. "B:1-4", "B..F:1-4" or "C:2".
job_label <- function(job, labels) {
  ks <- labels[job$contrasts]
  cs <- job$chains
  paste0(if (length(ks) == 1L) ks else paste0(ks[[1]], "..", ks[[length(ks)]]), ":",
         if (length(cs) == 1L) cs else paste0(cs[[1]], "-", cs[[length(cs)]]))
}

# "contrast B, chain 2" or "contrasts B..F, chains 1-4" for messages.
describe_job <- function(job, label) {
  lab <- strsplit(label, ":", fixed = TRUE)[[1]]
  sprintf("%s %s, %s %s", if (length(job$contrasts) > 1L) "contrasts" else "contrast", lab[[1]],
          if (length(job$chains) > 1L) "chains" else "chain", lab[[2]])
}

# One L'Ecuyer-CMRG stream per contrast and chain, in the order contrast 1
# chain 1, contrast 1 chain 2, ..., so that a chain's stream does not depend
# on how the chains are grouped into futures. With a seed the streams start
# from it; without one, from a number drawn from the session's generator.
stream_seeds <- function(n_contrasts, chains, seed) {
  if (is.null(seed)) seed <- sample.int(.Machine$integer.max, 1L)
  RNGkind("L'Ecuyer-CMRG")
  set.seed(seed)
  s <- get(".Random.seed", envir = globalenv(), inherits = FALSE)
  lapply(seq_len(n_contrasts), function(k) {
    lapply(seq_len(chains), function(c) {
      s <<- parallel::nextRNGStream(s)
      s
    })
  })
}

# Runs every contrast with `chains` chains. `source` holds the arguments
# shared by all contrasts (`shared`, the network among them) and builds the
# arguments of one contrast (`part(k)`); every future gets the shared list
# once and the parts of its own contrasts, built when it starts. Returns,
# per contrast, the pooled summary of its chains (pool_chains()). With a
# seed the caller's generator and its state are left as they were.
#
# `sampler` holds the settings every chain shares beyond its arguments:
# `informed`, the fraction of informed moves, and `set_level`, the level of
# the credible sets (NULL: no sets; then no states are recorded unless
# `runs` asks for them).
run_contrasts <- function(source, chains, seed, verbose, runs = norvo_runs(),
                          rec = NULL, sampler = list()) {
  labels <- source$labels
  genv <- globalenv()
  old_kind <- RNGkind()
  had_seed <- exists(".Random.seed", envir = genv, inherits = FALSE)
  old_seed <- if (had_seed) get(".Random.seed", envir = genv, inherits = FALSE)
  on.exit({
    if (!is.null(seed)) {
      if (had_seed) assign(".Random.seed", old_seed, envir = genv)
      else if (exists(".Random.seed", envir = genv, inherits = FALSE)) rm(".Random.seed", envir = genv)
    }
    if (!identical(RNGkind(), old_kind)) RNGkind(old_kind[[1]], old_kind[[2]], old_kind[[3]])
  }, add = TRUE)
  restore_user <- ensure_user()
  if (!is.null(restore_user)) on.exit(restore_user(), add = TRUE)
  seeds <- stream_seeds(length(labels), chains, seed)
  if (is.null(rec)) {
    s <- source$shared
    rec <- recorded_iterations(s$iterations, s$burnin, s$thin)
  }
  if (identical(runs$chunk, "auto")) runs$chunk <- auto_chunk(length(labels))
  jobs <- plan_jobs(length(labels), chains, runs$chunk)
  progress <- progressr::progressor(steps = length(labels) * chains)
  payload <- function(job) job_payload(job, source, seeds, rec, verbose, runs, progress, sampler)
  out <- collect_jobs(jobs, payload, vapply(jobs, job_label, "", labels = labels))
  results <- vector("list", length(labels))
  if (identical(runs$chunk, "chain")) {
    per <- split(seq_along(jobs), vapply(jobs, function(j) j$contrasts, 1L))
    for (k in seq_along(labels)) {
      results[[k]] <- pool_chains(lapply(per[[as.character(k)]], function(i) out[[i]][[1]][[1]]),
                                  sampler$set_level, runs$record_states)
    }
  } else {
    for (i in seq_along(jobs)) results[jobs[[i]]$contrasts] <- out[[i]]
  }
  results
}

# What one future carries: its label, its contrasts' names, parts and
# streams, the shared arguments once (the network among them), the
# positions of the recorded samples in the native trace and the progressor.
job_payload <- function(job, source, seeds, rec, verbose, runs, progress = NULL,
                        sampler = list()) {
  list(label = job_label(job, source$labels), contrasts = job$contrasts,
       names = source$labels[job$contrasts], chains = job$chains,
       shared = source$shared, parts = lapply(job$contrasts, source$part),
       seeds = lapply(job$contrasts, function(k) seeds[[k]][job$chains]),
       rec = as.integer(rec + 2), verbose = verbose,
       record_states = runs$record_states, pool = !identical(runs$chunk, "chain"),
       informed = if (is.null(sampler$informed)) 0 else sampler$informed,
       set_level = sampler$set_level, progress = progress)
}

# Launches one future per job, at most as many at a time as the plan has
# workers, and collects them as they finish. The first failure stops the
# launching; the futures still running are then collected (so none keeps
# computing on the plan and a next call starts at once) and every registry
# of a future.batchtools future is removed before the error is raised.
collect_jobs <- function(jobs, payload, job_labels) {
  n <- length(jobs)
  values <- vector("list", n)
  running <- list()
  failure <- NULL
  workers <- tryCatch(future::nbrOfWorkers(), error = function(e) 1)
  max_running <- if (is.finite(workers)) max(1L, as.integer(workers)) else n
  # Asking a batchtools future whether it is done reads its registry: poll
  # those less often than the workers of this machine.
  interval <- if (inherits(future::plan(), "batchtools")) 0.5 else 0.02
  on.exit(drain_futures(running), add = TRUE)
  take <- function(id) {
    v <- tryCatch(collect_value(running[[id]]), error = function(e) e)
    remove_registry(running[[id]])
    running[[id]] <<- NULL
    if (inherits(v, "error")) {
      return(sprintf("the future %s (%s) failed: %s", job_labels[[as.integer(id)]],
                     describe_job(jobs[[as.integer(id)]], job_labels[[as.integer(id)]]),
                     conditionMessage(v)))
    }
    if (inherits(v, "norvo_chain_error")) return(v$message)
    values[[as.integer(id)]] <<- v
    NULL
  }
  poll <- function(block) {
    repeat {
      # A future whose worker died raises an error when asked; it is done,
      # and collecting it gives that error with the future's name.
      done <- names(running)[vapply(running, function(f) {
        isTRUE(tryCatch(future::resolved(f), error = function(e) TRUE))
      }, logical(1))]
      for (id in done) {
        msg <- take(id)
        if (!is.null(msg) && is.null(failure)) failure <<- msg
      }
      if (length(done) || !block || !length(running)) return(invisible())
      Sys.sleep(interval)
    }
  }
  for (i in seq_len(n)) {
    while (is.null(failure) && length(running) >= max_running) poll(block = TRUE)
    if (!is.null(failure)) break
    job <- payload(jobs[[i]])
    f <- tryCatch(
      future::future(run_job(job), substitute = TRUE,
                     globals = list(run_job = run_job, job = job),
                     packages = "norvo", seed = job$seeds[[1]][[1]],
                     label = job$label, lazy = FALSE),
      error = function(e) e)
    if (inherits(f, "error")) {
      failure <- sprintf("the future %s could not start: %s", job$label, conditionMessage(f))
      break
    }
    running[[as.character(i)]] <- f
    poll(block = FALSE)
  }
  while (is.null(failure) && length(running)) poll(block = TRUE)
  if (!is.null(failure)) {
    drain_futures(running)
    running <- list()
    stop_input(failure)
  }
  values
}

# The value of a future. future.batchtools warns that it keeps the
# registry of a failed future; norvo removes that registry itself
# (remove_registry()), so the warning would only mislead.
collect_value <- function(f) {
  withCallingHandlers(future::value(f), warning = function(w) {
    if (startsWith(conditionMessage(w), "Will not remove batchtools registry")) invokeRestart("muffleWarning")
  })
}

# Ends the futures still running after a failure or an interrupt: the
# jobs of a batchtools plan are cancelled (batchtools::killJobs), the others
# are waited for (the plans of package future cannot stop a running future,
# and collecting it frees its worker for the next call); then what they
# wrote is removed.
drain_futures <- function(running) {
  for (f in running) {
    if (inherits(f, "BatchtoolsFuture") && !isTRUE(tryCatch(future::resolved(f), error = function(e) TRUE))) {
      reg <- tryCatch(f$config$reg, error = function(e) NULL)
      if (!is.null(reg)) try(suppressMessages(batchtools::killJobs(reg = reg)), silent = TRUE)
    } else {
      try(suppressWarnings(future::value(f)), silent = TRUE)
    }
    remove_registry(f)
  }
  invisible()
}

# A future.batchtools future keeps its registry (job files, logs) under
# ./.future when it failed or expired (and future.batchtools' own delete()
# refuses to remove those outside interactive sessions); norvo removes it
# once the future is resolved and its value collected.
remove_registry <- function(f) {
  if (!inherits(f, "BatchtoolsFuture")) return(invisible(FALSE))
  path <- tryCatch(f$config$reg$file.dir, error = function(e) NULL)
  if (is.character(path) && length(path) == 1L && dir.exists(path)) unlink(path, recursive = TRUE)
  invisible(TRUE)
}

# batchtools reads the user name from USER, which a cron job, a container
# or Rscript under some schedulers may lack; under a batchtools plan it is
# set from the system's account name when unset. Returns what to restore.
ensure_user <- function() {
  if (!inherits(future::plan(), "batchtools") || nzchar(Sys.getenv("USER"))) return(NULL)
  user <- tryCatch(Sys.info()[["user"]], error = function(e) "")
  if (!nzchar(user) || identical(user, "unknown")) user <- "norvo"
  Sys.setenv(USER = user)
  function() Sys.unsetenv("USER")
}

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
        run_posterior(args, verbose = job$verbose,
                      options = c(list(record_states = isTRUE(job$record_states) ||
                                         !is.null(job$set_level),
                                       informed = job$informed),
                                  attr(part, "norvo_options")))
      }, error = function(e) e)
      if (inherits(res, "error")) {
        return(structure(list(message = sprintf("contrast %s, chain %d failed: %s", job$names[[i]],
                                                job$chains[[j]], conditionMessage(res))),
                         class = "norvo_chain_error"))
      }
      chains[[j]] <- summarise_chain(res, job$rec, job$record_states)
      rm(res)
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
    eff_sample_size = ess, nan_scores = as.double(res$nan_scores)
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
