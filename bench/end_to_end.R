# End-to-end time, memory and fit size of norvo() against limma + decoupleR.
#
# One run prints every norvo figure beside its peers:
#   * 20,000 genes x 1,000 TFs, 12 samples: a reference and 3 treated
#     conditions of 3 samples (3 contrasts). norvo from raw expression,
#     sequential and on --workers multisession workers, against limma's
#     moderated t followed by decoupleR's ulm and mlm (the peers' time
#     includes limma).
#   * Contrasts given as statistics (condition = NULL): 1, 50 and, with
#     --many, 1,000 columns of gene-level statistics, norvo on the workers
#     against ulm / mlm and the matrix-product ulm on the same matrix (beyond --peer-max columns for
#     ulm and --mlm-max for mlm on the first ones, their time scaled up).
# For every norvo run: seconds, the peak resident memory of this session and
# of the workers (VmHWM), the fit's size (object.size) in total and per
# contrast, the chains' agreement (largest max_prob_diff, R-hat) and, where
# a truth is planted, AUROC and precision among the top 10 beside the peers'.
#
#   Rscript bench/end_to_end.R [--workers 3] [--genes 20000] [--tfs 1000]
#                              [--contrasts 1,50] [--many] [--norvo 'list()']
#                              [--skip-raw] [--skip-peers] [--peer-max 50] [--mlm-max 3]
# (--contrasts "" runs the raw case only; --skip-peers leaves decoupleR out of
# it, e.g. for --tfs 10000, keeping limma + the matrix-product ulm.)
# The report goes to standard output; bench/results/end_to_end.txt keeps past runs.
suppressPackageStartupMessages({
  library(norvo)
  library(limma)
  library(decoupleR)
  library(future)
})

args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  i <- match(name, args)
  if (is.na(i)) default else args[[i + 1L]]
}
workers <- as.integer(opt("--workers", 3))
n_genes <- as.integer(opt("--genes", 20000))
n_tf <- as.integer(opt("--tfs", 1000))
given <- as.integer(strsplit(opt("--contrasts", "1,50"), ",")[[1]])
if ("--many" %in% args) given <- c(given, 1000L)
norvo_extra <- eval(parse(text = opt("--norvo", "list()")))
peer_max <- as.integer(opt("--peer-max", 50))
mlm_max <- as.integer(opt("--mlm-max", 3))
skip_raw <- "--skip-raw" %in% args
skip_peers <- "--skip-peers" %in% args  # no decoupleR runs on the raw case (large networks)
Sys.setenv(OMP_NUM_THREADS = "1", OPENBLAS_NUM_THREADS = "1")

peak_kib <- function() {
  line <- grep("^VmHWM:", readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}

source("bench/sim-case.R")

prec10 <- function(value, label) mean(label[order(-value)][1:10])

# Per-contrast AUROC and precision among the top 10 of a regulators x
# contrasts score matrix against the truth, averaged.
accuracy <- function(score, truth) {
  score <- score[rownames(truth), , drop = FALSE]
  a <- vapply(seq_len(ncol(truth)), function(k) auroc(score[, k], truth[, k]), 1)
  p <- vapply(seq_len(ncol(truth)), function(k) prec10(score[, k], truth[, k]), 1)
  c(auroc = mean(a), prec10 = mean(p))
}

peer_scores <- function(stats, net, method) {
  run <- switch(method, ulm = decoupleR::run_ulm, mlm = decoupleR::run_mlm)
  res <- suppressMessages(run(mat = stats, network = net, .source = "source",
                              .target = "target", .mor = "mor", minsize = 5))
  m <- matrix(NA_real_, length(unique(net$source)), ncol(stats),
              dimnames = list(unique(net$source), colnames(stats)))
  m[cbind(res$source, res$condition)] <- res$score
  m[is.na(m)] <- 0
  abs(m)
}


limma_t <- function(expr, condition) {
  design <- model.matrix(~ condition)
  fit <- limma::eBayes(limma::lmFit(expr, design))
  t <- fit$t[, -1, drop = FALSE]
  colnames(t) <- levels(condition)[-1]
  t
}

timed <- function(expr) {
  gc()
  t0 <- proc.time()[["elapsed"]]
  value <- force(expr)
  list(value = value, seconds = proc.time()[["elapsed"]] - t0)
}

# Peak resident memory of every worker of the current plan: one future per
# worker, each held long enough that the next lands on another worker.
worker_peaks <- function(n) {
  fs <- lapply(seq_len(n), function(i) future::future({
    Sys.sleep(0.5)
    line <- grep("^VmHWM:", readLines("/proc/self/status"), value = TRUE)
    c(pid = Sys.getpid(), kib = as.numeric(gsub("[^0-9]", "", line)))
  }, seed = NULL))
  v <- do.call(rbind, lapply(fs, future::value))
  v[!duplicated(v[, "pid"]), "kib", drop = TRUE]
}

fit_norvo <- function(...) {
  r <- timed(suppressWarnings(suppressMessages(do.call(norvo, c(list(...), norvo_extra)))))
  fit <- r$value
  list(fit = fit, seconds = r$seconds,
       size_kib = as.numeric(object.size(fit)) / 1024,
       per_contrast_kib = as.numeric(object.size(fit)) / 1024 / length(fit$conditions),
       max_prob_diff = max(fit$diagnostics$max_prob_diff, na.rm = TRUE),
       max_rhat = suppressWarnings(max(fit$diagnostics$rhat, na.rm = TRUE)))
}

line <- function(label, seconds, acc = NULL, extra = "") {
  cat(sprintf("  %-34s %8.1f s", label, seconds),
      if (!is.null(acc)) sprintf("  AUROC %.3f  prec10 %.2f", acc[["auroc"]], acc[["prec10"]]),
      extra, "\n", sep = "")
}
norvo_extra_text <- function(r) {
  sprintf("  fit %.0f KiB (%.1f KiB/contrast)  max prob diff %.2f  max R-hat %.2f",
          r$size_kib, r$per_contrast_kib, r$max_prob_diff, r$max_rhat)
}

cat(sprintf("norvo end to end: %d genes x %d TFs, %d workers; norvo arguments %s\n",
            n_genes, n_tf, workers, paste(deparse(norvo_extra), collapse = "")))
cat(sprintf("R %s, norvo %s, %s\n\n", getRversion(), packageVersion("norvo"), format(Sys.time(), tz = "UTC")))
# --- 3 contrasts from raw expression, 12 samples -------------------------
case <- raw_case(n_genes, n_tf)
genes <- case$genes
net <- case$net
condition <- case$condition
pl <- case$pl
expr <- case$expr
rm(case)
colnames(pl$truth) <- levels(condition)[-1]

if (!skip_raw) {
cat("3 contrasts, 12 samples (raw expression)\n")
plan(sequential)
# Warm: one call on the shipped example loads what norvo() uses; the
# sequential figure is then the fastest of 3 calls.
data(norvo_example, package = "norvo")
invisible(suppressWarnings(suppressMessages(
  norvo(norvo_example$expr, norvo_example$condition, norvo_example$network, seed = 1))))
seq3 <- fit_norvo(expr, condition, net, seed = 1)
for (i in 2:3) {
  again <- fit_norvo(expr, condition, net, seed = 1)
  if (again$seconds < seq3$seconds) seq3 <- again
}
rm(again)
line("norvo sequential (warm, fastest of 3)", seq3$seconds, accuracy(seq3$fit$score, pl$truth), norvo_extra_text(seq3))
plan(multisession, workers = workers)
invisible(future::value(future::future(requireNamespace("norvo", quietly = TRUE))))
par3 <- fit_norvo(expr, condition, net, seed = 1)
line(sprintf("norvo %d workers", workers), par3$seconds, accuracy(par3$fit$score, pl$truth),
     norvo_extra_text(par3))
cat(sprintf("  %-34s %s\n", "sequential == multisession",
            identical(seq3$fit$activity, par3$fit$activity)))
lt <- timed(limma_t(expr, condition))
peer3 <- list()
for (m in if (skip_peers) character() else c("ulm", "mlm")) {
  r <- timed(peer_scores(lt$value, net, m))
  peer3[[m]] <- r
  line(sprintf("limma + %s", m), lt$seconds + r$seconds, accuracy(r$value, pl$truth))
}
# The matrix-product ulm and limma, each the fastest of 3.
lt_best <- min(vapply(1:3, function(i) timed(limma_t(expr, condition))$seconds, 1))
um <- lapply(1:3, function(i) timed(ulm_matrix(lt$value, net)))
um_best <- min(vapply(um, `[[`, 1, "seconds"))
cat(sprintf("  %-34s %8.3f s  AUROC %.3f  prec10 %.2f  (limma %.3f s + product %.3f s; max |t - ulm's t| %.1e)\n",
            "limma + ulm as a matrix product", lt_best + um_best,
            accuracy(um[[1]]$value, pl$truth)[["auroc"]], accuracy(um[[1]]$value, pl$truth)[["prec10"]],
            lt_best, um_best,
            if (skip_peers) NA_real_ else max(abs(um[[1]]$value[rownames(peer3$ulm$value), ] - peer3$ulm$value))))
if (!skip_peers) {
  cat(sprintf("  norvo sequential / (limma + ulm): %.3f\n",
              seq3$seconds / (lt$seconds + timed(peer_scores(lt$value, net, "ulm"))$seconds)))
}
cat(sprintf("  norvo sequential / (limma + ulm as a matrix product): %.1f\n\n",
            seq3$seconds / (lt_best + um_best)))
rm(seq3, par3, expr)
}

# --- contrasts given as statistics ---------------------------------------
plan(multisession, workers = workers)
invisible(future::value(future::future(requireNamespace("norvo", quietly = TRUE))))
for (n_c in given) {
  set.seed(100 + n_c)
  pl <- plant(net, genes, n_c)
  stats <- matrix(rnorm(n_genes * n_c), n_genes, n_c,
                  dimnames = list(genes, sprintf("k%04d", seq_len(n_c)))) + 3 * pl$shift
  colnames(pl$truth) <- colnames(stats)
  cat(sprintf("%d contrast(s) given as statistics (condition = NULL)\n", n_c))
  r <- fit_norvo(stats, NULL, net, seed = 1)
  line(sprintf("norvo %d workers", workers), r$seconds, accuracy(r$fit$score, pl$truth),
       norvo_extra_text(r))
  sc <- timed(regulator_scores(r$fit))
  cat(sprintf("  %-34s %8.1f s  %d rows\n", "regulator_scores()", sc$seconds, nrow(sc$value)))
  # The peers take 15 to 25 s per contrast at this size: beyond --peer-max
  # contrasts (ulm) or --mlm-max (mlm) they run on the first ones and
  # their time is scaled up.
  for (m in c("ulm", "mlm")) {
    cap <- if (m == "mlm") mlm_max else peer_max
    cols <- seq_len(min(n_c, cap))
    p <- timed(peer_scores(stats[, cols, drop = FALSE], net, m))
    scale <- n_c / length(cols)
    line(if (scale > 1) sprintf("%s (%d contrasts, time x %.0f)", m, length(cols), scale) else m,
         p$seconds * scale, accuracy(p$value, pl$truth[, cols, drop = FALSE]))
  }
  um <- timed(ulm_matrix(stats, net))
  line("ulm as a matrix product", um$seconds, accuracy(um$value, pl$truth))
  cat(sprintf("  peak memory: session %.0f MiB, workers %s MiB\n\n", peak_kib() / 1024,
              paste(round(worker_peaks(workers) / 1024), collapse = " / ")))
  rm(r, stats)
}
plan(sequential)
