# The futures of a fit: the runs of every contrast grouped into jobs,
# launched, collected and, after a failure, ended.

# Runs every contrast with `chains` chains. `source` holds the arguments
# shared by all contrasts (`shared`, the network among them) and builds the
# arguments of one contrast (`part(k)`); every future gets the shared list
# once and the parts of its own contrasts, built when it starts. Returns,
# per contrast, the pooled summary of its chains (pool_chains()). With a
# seed the caller's generator and its state are left as they were.
#
# `sampler` holds the settings every chain shares beyond its arguments:
# `set_level`, the level of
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
       threads = runs$threads, set_level = sampler$set_level, progress = progress)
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
