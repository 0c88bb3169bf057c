# The R side of tools/slurm-check.sh: the same small fit under
# plan(sequential) and on Slurm through future.batchtools with norvo's
# template; the tables must be identical, and no job registry may be left
# under ./.future (future.batchtools' own sessioninfo.txt may stay).
#
#   Rscript slurm-check.R          # the comparison
#   Rscript slurm-check.R cancel   # a longer fit whose jobs the shell
#                                  # script cancels: prints norvo's error
suppressPackageStartupMessages({
  library(norvo)
  library(future)
  library(future.batchtools)
})
data(norvo_example)
fit <- function(...) {
  suppressMessages(norvo(norvo_example$expr, norvo_example$condition, norvo_example$network,
                         regulator_expr = norvo_example$regulator_expr, seed = 1,
                         runs = norvo_runs(chunk = "chain"), ...))
}
template <- system.file("templates", "slurm-norvo.tmpl", package = "norvo")
registries <- function() {
  left <- list.files(".future", recursive = TRUE)
  left[basename(left) != "sessioninfo.txt"]
}
if (identical(commandArgs(trailingOnly = TRUE), "cancel")) {
  plan(batchtools_slurm, template = template, resources = list(walltime = 600, memory = 500))
  t0 <- proc.time()[["elapsed"]]
  res <- tryCatch(fit(iterations = 3e6, thin = 1e4), error = function(e) conditionMessage(e))
  cat(sprintf("after %.1f s: %s\nregistry files left under .future: %d\n",
              proc.time()[["elapsed"]] - t0, if (is.character(res)) res else "no error",
              length(registries())))
  quit(status = if (is.character(res) && !length(registries())) 0 else 1)
}
plan(sequential)
t0 <- proc.time()[["elapsed"]]
seq_fit <- fit()
t_seq <- proc.time()[["elapsed"]] - t0
plan(batchtools_slurm, template = template, resources = list(walltime = 600, memory = 500))
t0 <- proc.time()[["elapsed"]]
slurm_fit <- fit()
t_slurm <- proc.time()[["elapsed"]] - t0
plan(sequential)
same <- identical(seq_fit$activity, slurm_fit$activity) && identical(seq_fit$trace, slurm_fit$trace) &&
  identical(seq_fit$diagnostics, slurm_fit$diagnostics)
left <- registries()
cat(sprintf("sequential %.1f s, Slurm (%d jobs) %.1f s; activity, trace and diagnostics identical: %s; registry files left under .future: %d\n",
            t_seq, length(seq_fit$conditions) * seq_fit$settings$chains, t_slurm, same, length(left)))
if (length(left)) cat("left:", left, sep = "\n  ")
if (!same || length(left)) quit(status = 1)
