# The size of what a sampler run records and the memory limit it must fit
# under. The native routine makes the same check before it allocates
# anything (src/host/record_size.cpp); these functions compute the same
# numbers in the same order and word the error the same way, so the front
# end can refuse a run before it builds the routine's arguments.

bytes_per_double <- 8

bytes_per_gb <- 1e9

# Doubles of the log-likelihood trace and columns of each coefficient matrix.
record_trace_doubles <- function(iterations, burnin) iterations + burnin + 1

record_columns <- function(iterations, thin) {
  if (iterations > 0) ceiling(iterations / thin) else 0
}

# Bytes of a run's record: the trace of iterations + burnin + 1 doubles and,
# per gene replicate, a matrix of n_reg + 1 rows (intercept and regulators)
# by ceiling(iterations / thin) recorded samples.
record_bytes <- function(n_reg, iterations, burnin, thin, reps) {
  bytes_per_double * (record_trace_doubles(iterations, burnin) +
                        (n_reg + 1) * record_columns(iterations, thin) * reps)
}

# The memory limit in bytes, and where it comes from.
memory_limit <- function() {
  opt <- getOption("norvo.memory_limit_gb")
  if (!is.null(opt)) {
    if (!is.numeric(opt) || length(opt) != 1 || !is.finite(opt) || opt <= 0) {
      stop("option norvo.memory_limit_gb must be a single finite number > 0 (GB)",
           call. = FALSE)
    }
    return(list(bytes = as.numeric(opt) * bytes_per_gb, source = "option norvo.memory_limit_gb"))
  }
  if (file.exists("/proc/meminfo")) {
    line <- grep("^MemTotal:", readLines("/proc/meminfo", warn = FALSE), value = TRUE)
    kb <- suppressWarnings(as.numeric(sub("^MemTotal:\\s*([0-9]+)\\s*kB.*$", "\\1", line[1])))
    if (length(kb) == 1 && is.finite(kb) && kb > 0) {
      # Half of the physical memory, as the native side takes it.
      return(list(bytes = kb * 1024 / 2, source = "half of the physical memory"))
    }
  }
  list(bytes = 16 * bytes_per_gb, source = "default where the physical memory is unknown")
}

# Smallest thin that brings the record under `limit` bytes; 0 when none does.
record_thin_under <- function(n_reg, iterations, burnin, gene_reps, limit) {
  spare <- limit / bytes_per_double - record_trace_doubles(iterations, burnin)
  if (spare < 0) return(0)
  per_column <- (n_reg + 1) * gene_reps
  if (iterations <= 0 || per_column <= 0) return(1)
  max_columns <- floor(spare / per_column)
  if (max_columns < 1) return(0)
  ceiling(iterations / max_columns)
}

# Stops, with the message of the native routine, when the run's record does
# not fit under the memory limit; returns the size in GB invisibly otherwise.
check_record_size <- function(n_reg, iterations, burnin, thin, gene_reps) {
  n_reg <- as.numeric(n_reg)
  iterations <- as.numeric(iterations)
  burnin <- as.numeric(burnin)
  reps <- sum(as.numeric(gene_reps))
  bytes <- record_bytes(n_reg, iterations, burnin, as.numeric(thin), reps)
  limit <- memory_limit()
  if (bytes <= limit$bytes) return(invisible(bytes / bytes_per_gb))
  thin_ok <- record_thin_under(n_reg, iterations, burnin, reps, limit$bytes)
  advice <- if (thin_ok > 0) {
    sprintf("thin = %.0f or more brings it under the limit", thin_ok)
  } else {
    paste("no thin brings it under the limit: lower iterations + burnin, or the",
          "number of regulators or gene replicates")
  }
  stop(sprintf(paste0("the run would record %.3g GB (log-likelihood trace and coefficients),",
                      " more than the limit of %.3g GB (%s); %s"),
               bytes / bytes_per_gb, limit$bytes / bytes_per_gb, limit$source, advice),
       call. = FALSE)
}
