# The size of getStates' record, computed here as an independent check of
# the native refusal (src/host/record_size.cpp), and views of the memory
# limit in the units its messages use (GB, 1e9 bytes).

bytes_per_double <- 8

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


# Size in GB (1e9 bytes) of a run's record. gene_reps is the number of gene
# replicates of each condition (summed here).
record_size_gb <- function(n_reg, iterations, burnin, thin, gene_reps) {
  record_bytes(as.numeric(n_reg), as.numeric(iterations), as.numeric(burnin),
               as.numeric(thin), sum(as.numeric(gene_reps))) / bytes_per_gb
}

# The memory limit in GB (1e9 bytes): the option norvo.memory_limit_gb when
# set, otherwise half of MemTotal in /proc/meminfo, otherwise 16.
memory_limit_gb <- function() memory_limit()$bytes / bytes_per_gb
