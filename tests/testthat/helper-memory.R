# Views of the memory check in the units its messages use (GB, 1e9 bytes).

# Size in GB (1e9 bytes) of a run's record. gene_reps is the number of gene
# replicates of each condition (summed here).
record_size_gb <- function(n_reg, iterations, burnin, thin, gene_reps) {
  record_bytes(as.numeric(n_reg), as.numeric(iterations), as.numeric(burnin),
               as.numeric(thin), sum(as.numeric(gene_reps))) / bytes_per_gb
}

# The memory limit in GB (1e9 bytes): the option norvo.memory_limit_gb when
# set, otherwise half of MemTotal in /proc/meminfo, otherwise 16.
memory_limit_gb <- function() memory_limit()$bytes / bytes_per_gb
