# Expected calibration error of prob on data drawn from the model
# (bench/calibration.R's model_job: independent genes, 1 or 4 replicates)
# for several weights of the activity rate's prior; 60 data sets per cell.
#   Rscript bench/prior_weight_ece.R
suppressPackageStartupMessages(library(norvo))
local({
  here <- if (file.exists("bench/calibration.R")) "bench" else "."
  sys.source(file.path(here, "calibration.R"), envir = globalenv())
})
norvo_variants <- list(after = list(TRUE, NULL))
fp <- progeny_footprints(100)
n <- 60
res <- list()
for (pw in c(5, 10, 20, 50)) for (reps in c(1L, 4L)) {
  m <- parallel::mclapply(seq_len(n), function(k) model_job(5000L + k + 1000L * reps, reps, fp, list(prior_weight = pw)),
                          mc.cores = 4)
  m <- do.call(rbind, m)
  res[[length(res) + 1]] <- data.frame(prior_weight = pw, reps = reps, data_sets = n, ece = ece(m$prob, m$active),
                                       active = sum(m$active))
}
print(do.call(rbind, res), digits = 3, row.names = FALSE)
