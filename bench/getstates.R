# Times the native sampler on a synthetic problem.
#
#   Rscript bench/getstates.R [genes] [tfs] [mirnas] [iterations] [conditions]
#
# Defaults are a quick size; a genome-sized run is e.g.
#   Rscript bench/getstates.R 20000 300 200 2000 2
# The script calls the native routine directly with its positional arguments,
# so it measures the engine alone.

suppressPackageStartupMessages(library(norvo))

args <- as.integer(commandArgs(trailingOnly = TRUE))
n_genes <- if (length(args) >= 1) args[[1]] else 2000L
n_tf <- if (length(args) >= 2) args[[2]] else 40L
n_mir <- if (length(args) >= 3) args[[3]] else 30L
n_iter <- if (length(args) >= 4) args[[4]] else 2000L
n_cond <- if (length(args) >= 5) args[[5]] else 2L

set.seed(1)
targets <- function(n) lapply(seq_len(n), function(i) sort(sample.int(n_genes, 50L)))
t2o <- targets(n_tf)
s2o <- targets(n_mir)
weights <- function(lst) lapply(lst, function(t) sample(c(-1, 1), length(t), TRUE))
t_w <- weights(t2o)
s_w <- weights(s2o)

# Plant a few active regulators in the last condition.
expr <- matrix(rnorm(n_genes * n_cond * 2, sd = 0.5), n_genes, n_cond * 2)
for (j in 1:3) {
  expr[t2o[[j]], (2 * n_cond - 1):(2 * n_cond)] <-
    expr[t2o[[j]], (2 * n_cond - 1):(2 * n_cond)] + 1.5 * t_w[[j]]
}

nrep <- cbind(0L, rep(2L, n_cond), 0L, 0L)
args59 <- list(
  n_cond, n_genes, n_mir, n_tf, 0L, nrep, expr,
  matrix(0, n_mir, 0), matrix(0, 0, 0), matrix(0, 0, 0), 0L,
  rep(1, n_genes), numeric(n_mir), numeric(0), numeric(0),
  0L, 0L, 0L, 0L, 0L, 0L,
  s2o, t2o, list(),
  2, 2, 0, 1, 1, 1, 1, 1, 1,
  numeric(n_mir), numeric(n_mir), numeric(0), numeric(0), numeric(0), numeric(0),
  0L, as.integer(n_iter), as.integer(n_iter %/% 10), 10L,
  1L, rep(list(integer()), n_tf), rep(list(integer()), n_mir), list(),
  rep(0.01, n_tf), rep(0.01, n_mir), numeric(0), matrix(0, 0, 0), 0L,
  matrix(0L, 0, 2),
  matrix(0L, n_cond, n_mir), matrix(0L, n_cond, n_tf), matrix(0L, n_cond, 0),
  t_w, s_w, list()
)
stopifnot(length(args59) == 59L)

cat(sprintf("genes %d, TFs %d, miRNAs %d, conditions %d, iterations %d + %d burn-in\n",
            n_genes, n_tf, n_mir, n_cond, n_iter, n_iter %/% 10))
elapsed <- system.time(
  invisible(capture.output(res <- do.call(.Call, c(list("getStates", PACKAGE = "norvo"), args59))))
)[["elapsed"]]
total <- n_iter + n_iter %/% 10
cat(sprintf("elapsed %.2f s, %.3f ms per iteration, %d samples\n",
            elapsed, 1000 * elapsed / total, as.integer(res$eff_sample_size)))
top <- order(-res$post[, n_cond])[1:5]
cat("top rows in the last condition:", top, "\n")
