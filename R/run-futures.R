# The futures of a fit: the runs of every contrast grouped into jobs, the
# threads and memory of the runs alive at once, launching, collecting and,
# after a failure, an interrupt or a time limit, stopping.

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
# `runs` asks for them), and `extend`, the budget of the chains that
# disagree (list(extend =, prob_tolerance =); NULL: none).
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
  if (identical(runs$chunk, "auto")) runs$chunk <- auto_chunk(length(labels), chains, runs$threads)
  jobs <- plan_jobs(length(labels), chains, runs$chunk)
  runs["threads"] <- list(plan_threads(runs$threads, length(jobs), length(jobs[[1]]$chains),
                                       length(jobs[[1]]$contrasts)))
  # Without the progressr namespace no handler can be listening.
  progress <- if (isNamespaceLoaded("progressr")) progressr::progressor(steps = length(labels) * chains)
  payload <- function(job) job_payload(job, source, seeds, rec, verbose, runs, progress, sampler)
  job_labels <- vapply(jobs, job_label, "", labels = labels)
  out <- if (runs_in_session()) {
    run_jobs_here(jobs, payload, job_labels)
  } else {
    collect_jobs(jobs, payload, job_labels)
  }
  results <- vector("list", length(labels))
  if (identical(runs$chunk, "chain")) {
    per <- split(seq_along(jobs), vapply(jobs, function(j) j$contrasts, 1L))
    for (k in seq_along(labels)) {
      chains <- lapply(per[[as.character(k)]], function(i) out[[i]][[1]][[1]])
      # With one future per chain, chains that disagree are continued here.
      part <- source$part(k)
      ext <- extend_contrast(chains, c(part, source$shared)[get_states_arg_names],
                             list(verbose = verbose, record_states = runs$record_states,
                                  set_level = sampler$set_level, extend = sampler$extend),
                             c(list(record_states = isTRUE(runs$record_states) ||
                                      !is.null(sampler$set_level)),
                               attr(part, "norvo_options")))
      results[[k]] <- pooled_extension(ext, sampler$set_level, runs$record_states)
    }
  } else {
    for (i in seq_along(jobs)) results[jobs[[i]]$contrasts] <- out[[i]]
  }
  results
}

# Threads of each future for threads = "auto": the cores of this machine
# shared among the futures running at once (future_cores()), at most one
# per chain of the `contrasts` contrasts of a future. NULL where the
# futures run on other machines (batchtools plans other than the local
# ones): each job then takes the cores it finds there.
plan_threads <- function(threads, n_futures, chains, contrasts = 1L) {
  if (!is.null(threads) && !identical(threads, "auto")) return(as.integer(threads))
  cores <- future_cores(threads, n_futures)
  if (is.null(cores)) return(NULL)
  as.integer(min(as.integer(chains) * as.integer(contrasts), cores))
}

# The threads a future may use: as set, or for threads = "auto" the cores
# of this machine shared among the futures running at once, at least 1;
# NULL where the futures run on other machines.
future_cores <- function(threads, n_futures) {
  if (!is.null(threads) && !identical(threads, "auto")) return(as.integer(threads))
  if (!runs_on_this_machine()) return(NULL)
  cores <- session_cores()
  as.integer(max(1L, floor(cores / runs_alive_at_once(n_futures))))
}

# The native calls of a run: the threads of one call and how many
# contrasts' chains it runs at once (call_batches()). NULL threads where
# the futures run on other machines.
call_layout <- function(n_contrasts, chains, runs = norvo_runs()) {
  if (identical(runs$chunk, "chain")) return(list(threads = 1L, contrasts = 1L))
  chunk <- if (identical(runs$chunk, "auto")) auto_chunk(n_contrasts, chains, runs$threads) else runs$chunk
  per_job <- as.integer(min(chunk, n_contrasts))
  threads <- plan_threads(runs$threads, ceiling(n_contrasts / chunk), chains, per_job)
  if (is.null(threads)) return(list(threads = NULL, contrasts = 1L))
  threads <- as.integer(min(threads, as.integer(chains) * per_job))
  list(threads = threads, contrasts = max(1L, min(per_job, threads %/% as.integer(chains))))
}

# Whether the futures of the plan run on this machine (their memory and
# cores are this machine's).
runs_on_this_machine <- function() {
  if (runs_in_session()) return(TRUE)
  p <- future::plan()
  !inherits(p, "batchtools") ||
    inherits(p, c("batchtools_local", "batchtools_multicore", "batchtools_interactive"))
}

# How many futures of a run of `n_futures` are running at once: as many as
# the plan has workers, at most one per future.
runs_alive_at_once <- function(n_futures) {
  workers <- plan_workers()
  if (!is.finite(workers) || workers < 1) workers <- n_futures
  as.integer(max(1, min(workers, n_futures)))
}

# How many native runs are alive at once on this machine, and how many
# chains each holds: one run per future running at once (one per worker of
# a local plan, at most one per future; a single one where every job runs
# on its own machine, as on a batchtools plan that sends jobs elsewhere),
# whatever the number of contrasts.
runs_at_once <- function(n_contrasts, chains, runs = norvo_runs()) {
  per_chain <- identical(runs$chunk, "chain")
  chunk <- if (identical(runs$chunk, "auto")) auto_chunk(n_contrasts, chains, runs$threads) else runs$chunk
  n_futures <- if (per_chain) n_contrasts * chains else ceiling(n_contrasts / chunk)
  list(alive = if (runs_on_this_machine()) runs_alive_at_once(n_futures) else 1L,
       chains = if (per_chain) 1L else as.integer(chains))
}


# Contrasts per future for chunk = "auto": one while there are at most 4
# contrasts per worker of the plan, otherwise about 4 futures per worker.
# Given the `chains` per contrast and the `threads` setting, a future gets
# as many contrasts as its threads run all the chains of at once (they run
# in one native call), while that leaves a future for every worker: on the
# sequential plan with 15 cores, 3 contrasts of 4 chains are one future
# that runs all 12 chains at once.
auto_chunk <- function(n_contrasts, chains = NULL, threads = "auto") {
  workers <- plan_workers()
  if (!is.finite(workers) || workers < 1) workers <- 1
  target <- 4 * as.integer(workers)
  chunk <- if (n_contrasts <= target) 1L else as.integer(ceiling(n_contrasts / target))
  if (is.null(chains)) return(chunk)
  cores <- future_cores(threads, ceiling(n_contrasts / chunk))
  if (is.null(cores)) return(chunk)
  batch <- cores %/% as.integer(chains)
  as.integer(max(chunk, min(batch, ceiling(n_contrasts / workers))))
}

# Whether the futures of a run would all run in this session, one after
# another: under the sequential plan, or with no plan at all (the future
# namespace not loaded, and no default plan in option future.plan or in
# R_FUTURE_PLAN, which future would read when loaded). Such runs need no
# futures (run_jobs_here()), and neither the namespace nor the first future
# costs the call its time.
runs_in_session <- function() {
  if (!isNamespaceLoaded("future")) {
    return(is.null(getOption("future.plan")) && !nzchar(Sys.getenv("R_FUTURE_PLAN")))
  }
  inherits(future::plan(), "sequential")
}

# The workers of the plan (1 for runs in this session).
plan_workers <- function() {
  if (runs_in_session()) return(1)
  tryCatch(future::nbrOfWorkers(), error = function(e) 1)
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
# positions of the recorded samples in the native trace, the progressor and
# the threads the future runs its chains on (NULL: as many as the cores the
# job finds where it runs, at most one per chain).
job_payload <- function(job, source, seeds, rec, verbose, runs, progress = NULL,
                        sampler = list()) {
  list(label = job_label(job, source$labels), contrasts = job$contrasts,
       names = source$labels[job$contrasts], chains = job$chains,
       shared = source$shared, parts = lapply(job$contrasts, source$part),
       seeds = lapply(job$contrasts, function(k) seeds[[k]][job$chains]),
       rec = as.integer(rec + 2), verbose = verbose,
       record_states = runs$record_states, pool = !identical(runs$chunk, "chain"),
       set_level = sampler$set_level, extend = sampler$extend, progress = progress,
       threads = if (!identical(runs$threads, "auto")) runs$threads)
}

# Launches one future per job, as many at once as the plan has workers
# (without polling between launches), and collects them as they finish.
# Every future first writes its host and process id to a file of its own,
# so that it can be stopped by an interrupt rather than by killing its
# worker. On the first failure, and on any way out other than the end (an
# interrupt, a time limit, an error of this session), the futures still
# running are stopped (stop_futures()) and their workers freed, the
# registries of future.batchtools futures are removed, and a message or
# the error says what was stopped.
collect_jobs <- function(jobs, payload, job_labels) {
  n <- length(jobs)
  values <- vector("list", n)
  running <- list()
  files <- character()
  next_job <- 1L
  settled <- FALSE
  workers_dir <- tempfile("norvo-workers-")
  dir.create(workers_dir, showWarnings = FALSE)
  on.exit({
    if (!settled && length(running)) {
      stopped <- stop_futures(running, files)
      message("norvo stopped ", describe_stopped(stopped, jobs, job_labels, n - next_job + 1L), ".")
    }
    unlink(workers_dir, recursive = TRUE)
  }, add = TRUE)
  workers <- tryCatch(future::nbrOfWorkers(), error = function(e) 1)
  max_running <- if (is.finite(workers)) max(1L, as.integer(workers)) else n
  # Asking a batchtools future whether it is done reads its registry: poll
  # those less often than the workers of this machine.
  interval <- if (inherits(future::plan(), "batchtools")) 0.5 else 0.02
  # Stops what still runs and raises `msg`; `restart`: a worker died and
  # is started again once the others are free.
  fail <- function(msg, restart = FALSE) {
    stopped <- stop_futures(running, files)
    running <<- list()
    settled <<- TRUE
    if (restart) restart_workers()
    if (length(stopped)) msg <- paste0(msg, " (norvo stopped ", describe_stopped(stopped, jobs, job_labels, 0L), ")")
    stop_input(msg)
  }
  take <- function(id) {
    f <- running[[id]]
    v <- tryCatch(collect_value(f), error = function(e) e)
    remove_registry(f)
    running[[id]] <<- NULL
    files <<- files[names(files) != id]
    i <- as.integer(id)
    what <- sprintf("the future %s (%s)", job_labels[[i]], describe_job(jobs[[i]], job_labels[[i]]))
    if (inherits(v, "error")) {
      # Errors of the future framework, not of the job's own code: on this
      # session the run was interrupted; elsewhere the worker is gone.
      if (inherits(v, "FutureError")) {
        if (inherits(f, "UniprocessFuture")) {
          if (inherits(v, "FutureInterruptError")) {
            fail(sprintf("the run was interrupted in %s", describe_job(jobs[[i]], job_labels[[i]])))
          }
          fail(sprintf("%s failed: %s", what, conditionMessage(v)))
        }
        fail(sprintf("the worker running %s stopped before it finished (killed, or out of memory?): %s",
                     what, conditionMessage(v)), restart = inherits(f, "ClusterFuture"))
      }
      fail(sprintf("%s failed: %s", what, conditionMessage(v)))
    }
    if (inherits(v, "norvo_chain_error")) fail(v$message)
    values[[i]] <<- v
  }
  while (next_job <= n || length(running)) {
    while (next_job <= n && length(running) < max_running) {
      i <- next_job
      job <- payload(jobs[[i]])
      file <- file.path(workers_dir, i)
      f <- tryCatch(launch_future(job, file), error = function(e) e)
      if (inherits(f, "error")) {
        fail(sprintf("the future %s could not start: %s", job$label, conditionMessage(f)))
      }
      next_job <- i + 1L
      running[[as.character(i)]] <- f
      files[[as.character(i)]] <- file
    }
    done <- names(running)[vapply(running, future_done, logical(1))]
    for (id in done) take(id)
    if (!length(done) && length(running)) Sys.sleep(interval)
  }
  settled <- TRUE
  values
}

# Runs the jobs one after another in this session, as the sequential plan
# runs their futures, without the futures: the same work (run_job()) on the
# same streams, the same errors when a job fails or is interrupted (both
# end the run with an R error naming the job). As in a future with the
# job's seed, the work sees the session's generator at that seed, and the
# generator's state is given back afterwards.
run_jobs_here <- function(jobs, payload, job_labels) {
  values <- vector("list", length(jobs))
  genv <- globalenv()
  for (i in seq_along(jobs)) {
    job <- payload(jobs[[i]])
    old_seed <- get0(".Random.seed", envir = genv, inherits = FALSE)
    put_seed(job$seeds[[1]][[1]])
    v <- tryCatch(run_job(job), error = function(e) e, interrupt = function(e) e,
                  finally = put_seed(old_seed))
    where <- describe_job(jobs[[i]], job_labels[[i]])
    if (inherits(v, "interrupt")) stop_input(sprintf("the run was interrupted in %s", where))
    if (inherits(v, "error")) {
      stop_input(sprintf("the future %s (%s) failed: %s", job_labels[[i]], where, conditionMessage(v)))
    }
    if (inherits(v, "norvo_chain_error")) stop_input(v$message)
    values[[i]] <- v
  }
  values
}

# Sets the session's generator to the state `seed` (NULL: none).
put_seed <- function(seed) {
  genv <- globalenv()
  if (!is.null(seed)) assign(".Random.seed", seed, envir = genv)
  else if (exists(".Random.seed", envir = genv, inherits = FALSE)) rm(".Random.seed", envir = genv)
}

# Starts the future of one job. Before its work it writes the host and
# process id of its worker to `file` (removed when the work ends), which
# stop_futures() uses to interrupt it.
launch_future <- function(job, file) {
  future::future({
    try(writeLines(c(Sys.info()[["nodename"]], as.character(Sys.getpid())), file), silent = TRUE)
    tryCatch(run_job(job), finally = unlink(file))
  }, substitute = TRUE, globals = list(run_job = run_job, job = job, file = file),
  packages = "norvo", seed = job$seeds[[1]][[1]], label = job$label, lazy = FALSE)
}

# A future is done when it is resolved, or when asking fails in the future
# framework (its worker died): collecting it then gives that error with the
# future's name. Other errors (a time limit reached while asking) go on.
future_done <- function(f) isTRUE(tryCatch(future::resolved(f), FutureError = function(e) TRUE))

# Whether the future framework counts a future as started and not done.
future_started <- function(f) {
  state <- tryCatch(f[["state"]], error = function(e) NULL)
  if (is.character(state) && length(state) == 1L) return(state %in% c("submitted", "running"))
  !isTRUE(tryCatch(future::resolved(f), error = function(e) TRUE))
}

# The process id of the worker that wrote `file`, if it runs on this
# machine; NA otherwise (not written yet, or elsewhere).
worker_pid <- function(file) {
  x <- tryCatch(suppressWarnings(readLines(file, warn = FALSE)), error = function(e) character())
  if (length(x) != 2L || !identical(x[[1]], Sys.info()[["nodename"]])) return(NA_integer_)
  pid <- suppressWarnings(as.integer(x[[2]]))
  if (is.na(pid) || pid <= 1L || pid == Sys.getpid()) NA_integer_ else pid
}

# Stops the futures still running and frees their workers; returns the
# names of those that were stopped. A future whose worker runs on this
# machine is interrupted (SIGINT): its job ends at the sampler's next
# check for interrupts and the worker stays up, idle and warm for the next
# call. Futures of other kinds (batchtools jobs, remote workers), and those
# that do not end within `grace` seconds of the interrupt, are cancelled
# through the future framework, which kills the job or the worker (killed
# workers of a multisession or cluster plan are started again,
# restart_workers()). Then every future is collected and its registry
# removed.
stop_futures <- function(running, files, grace = 2) {
  if (!length(running)) return(character())
  ids <- names(running)
  local_kind <- vapply(running, function(f) {
    inherits(f, c("ClusterFuture", "MulticoreFuture")) && !inherits(f, "BatchtoolsFuture")
  }, logical(1))
  # Asking a batchtools future whether it is done may fail after a time
  # limit stopped the last question half-way: every one the framework
  # still counts as started is cancelled.
  live <- ids[vapply(seq_along(running), function(i) {
    if (local_kind[[i]]) !future_done(running[[i]]) else future_started(running[[i]])
  }, logical(1))]
  waiting <- intersect(live, ids[local_kind])
  for (id in setdiff(live, waiting)) cancel_future(running[[id]])
  signalled <- character()
  deadline <- Sys.time() + grace
  while (length(waiting)) {
    for (id in setdiff(waiting, signalled)) {
      pid <- worker_pid(files[[id]])
      if (!is.na(pid) && isTRUE(tools::pskill(pid, tools::SIGINT))) signalled <- c(signalled, id)
    }
    waiting <- waiting[!vapply(running[waiting], future_done, logical(1))]
    if (!length(waiting) || Sys.time() > deadline) break
    Sys.sleep(0.02)
  }
  for (id in waiting) cancel_future(running[[id]])
  for (f in running) {
    try(suppressWarnings(collect_value(f)), silent = TRUE)
    remove_registry(f)
  }
  if (any(vapply(running[waiting], inherits, logical(1), "ClusterFuture"))) restart_workers()
  live
}

# Starts again the workers of a multisession or cluster plan that were
# killed, and has every worker load norvo and the packages its runs use:
# each worker gets a small future, waited for up to `wait` seconds, so that
# the next call finds every worker up and warm (one not ready by then is
# collected by the future framework when the next call needs it).
restart_workers <- function(wait = 5) {
  n <- tryCatch(as.integer(future::nbrOfWorkers()), error = function(e) 0L)
  if (!is.finite(n) || n < 1L || n > 256L) return(invisible())
  pkgs <- c("norvo", "Matrix", "posterior", "progressr")
  starts <- list()
  for (i in seq_len(n)) {
    f <- tryCatch(future::future(for (p in pkgs) requireNamespace(p, quietly = TRUE),
                                 packages = character(), seed = NULL, globals = list(pkgs = pkgs),
                                 lazy = FALSE, label = "norvo-start"),
                  error = function(e) NULL)
    if (!is.null(f)) starts[[length(starts) + 1L]] <- f
  }
  deadline <- Sys.time() + wait
  while (length(starts) && Sys.time() < deadline) {
    done <- vapply(starts, future_done, logical(1))
    for (f in starts[done]) try(future::value(f), silent = TRUE)
    starts <- starts[!done]
    if (length(starts)) Sys.sleep(0.02)
  }
  invisible()
}

# Cancels a future through the future framework, interrupting its job
# where the backend can (for batchtools, batchtools::killJobs()).
cancel_future <- function(f) {
  try(suppressWarnings(suppressMessages(future::cancel(f, interrupt = TRUE))), silent = TRUE)
  invisible()
}

# "the 3 running futures (contrast A, chains 1-4; ...) and did not start 5
# more" for the messages of a stopped run.
describe_stopped <- function(stopped, jobs, job_labels, not_started) {
  ids <- as.integer(stopped)
  shown <- utils::head(ids, 5L)
  what <- paste(vapply(shown, function(i) describe_job(jobs[[i]], job_labels[[i]]), ""), collapse = "; ")
  if (length(ids) > length(shown)) what <- sprintf("%s; and %d more", what, length(ids) - length(shown))
  out <- if (length(ids)) {
    sprintf("%s running future%s (%s)", if (length(ids) == 1L) "the" else paste("the", length(ids)),
            if (length(ids) == 1L) "" else "s", what)
  } else {
    "no running future"
  }
  if (not_started > 0L) out <- sprintf("%s and did not start %d more", out, not_started)
  out
}

# The value of a future. future.batchtools warns that it keeps the
# registry of a failed future; norvo removes that registry itself
# (remove_registry()), so the warning would only mislead.
collect_value <- function(f) {
  withCallingHandlers(future::value(f), warning = function(w) {
    if (startsWith(conditionMessage(w), "Will not remove batchtools registry")) invokeRestart("muffleWarning")
  })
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
  if (runs_in_session() || !inherits(future::plan(), "batchtools") || nzchar(Sys.getenv("USER"))) {
    return(NULL)
  }
  user <- tryCatch(Sys.info()[["user"]], error = function(e) "")
  if (!nzchar(user) || identical(user, "unknown")) user <- "norvo"
  Sys.setenv(USER = user)
  function() Sys.unsetenv("USER")
}
