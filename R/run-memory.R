# The memory limit the runs must fit under. norvo()'s runs are checked
# against it with the native estimate of a getPosterior call
# (check_posterior_memory(), run-native.R), for the calls alive at once.

bytes_per_gb <- 1e9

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
