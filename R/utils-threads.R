# The threads of the session's own per-column steps (the network's columns,
# the partner search, the rank transform, the one-regulator z, the activity
# rates): they run before the futures start, while the plan's workers
# wait, so they take the cores this session may use
# (parallelly::availableCores(): 1 inside a future), or the threads the
# call gives its runs (set_front_threads()), at most one per column. Every
# column is computed whole on one thread, so the numbers do not depend on
# the count.
front_threads <- function(n_columns) {
  cores <- if (isTRUE(core_cache$held) && !is.null(core_cache$front)) core_cache$front else session_cores()
  as.integer(max(1L, min(cores, n_columns)))
}

# For the call that opened the cache (`held`, hold_cores()): a whole
# number of `threads` (norvo_runs(threads = )) is also what its front steps
# take; "auto" leaves them the session's cores.
set_front_threads <- function(held, threads) {
  if (isTRUE(held) && is.numeric(threads)) core_cache$front <- as.integer(threads)
  invisible()
}

# parallelly::availableCores() (1 where it fails), looked up once per
# norvo() call: a lookup reads options, environment variables and cgroup
# files (a millisecond or more), and one call asks several times. The
# value is kept only while a call holds the cache (hold_cores()) and only
# for the process that looked it up, so a forked worker looks again, and
# the next call sees options or variables changed in between.
session_cores <- function() {
  pid <- Sys.getpid()
  if (isTRUE(core_cache$held) && identical(core_cache$pid, pid)) return(core_cache$cores)
  cores <- tryCatch(parallelly::availableCores(), error = function(e) 1L)
  if (isTRUE(core_cache$held)) {
    core_cache$cores <- cores
    core_cache$pid <- pid
  }
  cores
}

core_cache <- new.env(parent = emptyenv())

# Opens the cache of session_cores() for the call that runs it; TRUE when
# this call opened it (an inner call leaves it to the outer one).
hold_cores <- function() {
  if (isTRUE(core_cache$held)) return(FALSE)
  core_cache$held <- TRUE
  core_cache$pid <- NULL
  core_cache$front <- NULL
  TRUE
}

# Closes the cache opened by hold_cores() (`held` its value).
release_cores <- function(held) {
  if (!isTRUE(held)) return(invisible())
  core_cache$held <- FALSE
  core_cache$pid <- NULL
  core_cache$cores <- NULL
  core_cache$front <- NULL
  invisible()
}
