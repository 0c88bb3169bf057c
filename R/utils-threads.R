# The threads of the session's own per-column steps (the rank transform,
# the one-regulator z, the activity rates): they run before the futures
# start, while the plan's workers wait, so they take the cores this
# session may use (parallelly::availableCores(): 1 inside a future), at
# most one per column. Every column is computed whole on one thread, so
# the numbers do not depend on the count.
front_threads <- function(n_columns) {
  cores <- tryCatch(as.integer(parallelly::availableCores()), error = function(e) 1L)
  if (length(cores) != 1L || is.na(cores)) cores <- 1L
  as.integer(max(1L, min(cores, n_columns)))
}
