# Many contrasts given as statistics (condition = NULL): wall time, the
# core-seconds the run used and the share of the reserved core time used,
# sequentially and on multisession workers, beside ulm written as one sparse
# matrix product on the same statistics; then one call of 10,000 columns on
# a smaller network with a short schedule, which must complete.
#
# The network and the planted truth are bench/end_to_end.R's (20,000 genes
# x 1,000 TFs of 10 to 300 targets each, 10 active TFs per contrast).
# Core-seconds are the CPU time (user + system, every thread) of this
# session plus, on multisession, that of every worker, read from
# /proc/<pid>/stat before and after the fit. The reserved core time is the
# wall time x the cores the run holds: threads on the sequential plan,
# workers x threads per worker on multisession. With --contrasts below
# 1,000 the figures for 1,000 are the measured ones scaled linearly.
#
#   Rscript bench/many_contrasts.R [--contrasts 1000] [--workers 4]
#                                  [--wide 10000] [--wide-genes 2000] [--wide-tfs 100]
suppressPackageStartupMessages({
  library(norvo)
  library(future)
  library(Matrix)
})
args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  i <- match(name, args)
  if (is.na(i)) default else args[[i + 1L]]
}
n_c <- as.integer(opt("--contrasts", 1000))
workers <- as.integer(opt("--workers", 4))
n_wide <- as.integer(opt("--wide", 10000))
wide_genes <- as.integer(opt("--wide-genes", 2000))
wide_tfs <- as.integer(opt("--wide-tfs", 100))
Sys.setenv(OMP_NUM_THREADS = "1", OPENBLAS_NUM_THREADS = "1")

# --- bench/end_to_end.R's network, planted truth and matrix-product ulm ----
source("bench/sim-case.R")
mean_auroc <- function(score, truth) {
  score <- score[rownames(truth), , drop = FALSE]
  mean(vapply(seq_len(ncol(truth)), function(k) auroc(score[, k], truth[, k]), 1))
}

# --- CPU time of this session and of the workers ---------------------------
tick <- as.numeric(system("getconf CLK_TCK", intern = TRUE))
cpu_of <- function(pid) {
  f <- sprintf("/proc/%d/stat", pid)
  if (!file.exists(f)) return(NA_real_)
  s <- readLines(f, warn = FALSE)
  fields <- strsplit(sub("^.*\\) ", "", s), " ")[[1]]
  (as.numeric(fields[12]) + as.numeric(fields[13])) / tick   # utime + stime
}
self_cpu <- function() { p <- proc.time(); p[["user.self"]] + p[["sys.self"]] }
# The pids of the plan's workers: one future per worker, each held long
# enough that the next lands on another worker.
worker_pids <- function(n) {
  fs <- lapply(seq_len(n), function(i) future::future({ Sys.sleep(1); Sys.getpid() }, seed = NULL))
  unique(vapply(fs, future::value, 1))
}

measure <- function(label, stats, net, cores, pids = integer(), ...) {
  gc()
  c0 <- self_cpu(); w0 <- vapply(pids, cpu_of, 1)
  t0 <- proc.time()[["elapsed"]]
  fit <- suppressWarnings(suppressMessages(norvo(stats, NULL, net, seed = 1, ...)))
  wall <- proc.time()[["elapsed"]] - t0
  session <- self_cpu() - c0
  worker <- sum(vapply(pids, cpu_of, 1) - w0)
  list(label = label, fit = fit, wall = wall, session = session, worker = worker,
       core_s = session + worker, cores = cores, share = (session + worker) / (wall * cores))
}
report <- function(r, scale, truth) {
  cat(sprintf("  %-40s wall %7.1f s  core-s %7.1f (session %.1f + workers %.1f)  reserved %d cores: %5.1f%% used  AUROC %.3f\n",
              r$label, r$wall, r$core_s, r$session, r$worker, r$cores, 100 * r$share,
              mean_auroc(r$fit$score, truth)))
  if (scale != 1) {
    cat(sprintf("  %-40s wall %7.1f s  core-minutes %5.2f   (x %.0f, scaled to 1,000 contrasts)\n",
                "", r$wall * scale, r$core_s * scale / 60, scale))
  } else {
    cat(sprintf("  %-40s core-minutes %5.2f\n", "", r$core_s / 60))
  }
}

cat(sprintf("norvo many contrasts: %d contrasts as statistics, 20000 genes x 1000 TFs; %d workers\n",
            n_c, workers))
cat(sprintf("R %s, norvo %s, %s, availableCores() %d\n\n", getRversion(), packageVersion("norvo"),
            format(Sys.time(), tz = "UTC"), parallelly::availableCores()))
genes <- sprintf("G%05d", seq_len(20000))
net <- make_network(genes, 1000)
set.seed(100 + n_c)
pl <- plant(net, genes, n_c)
stats <- matrix(rnorm(length(genes) * n_c), length(genes), n_c,
                dimnames = list(genes, sprintf("k%04d", seq_len(n_c)))) + 3 * pl$shift
colnames(pl$truth) <- colnames(stats)
scale <- 1000 / n_c

cat(sprintf("%d contrasts given as statistics (condition = NULL), default schedule, 4 chains\n", n_c))
plan(sequential)
invisible(suppressWarnings(suppressMessages(norvo(stats[, 1:2], NULL, net, seed = 1))))   # warm
seq1 <- measure("norvo sequential, 1 thread", stats, net, 1L, runs = norvo_runs(threads = 1))
report(seq1, scale, pl$truth)

plan(multisession, workers = workers)
pids <- worker_pids(workers)
invisible(future::value(future::future(requireNamespace("norvo", quietly = TRUE))))
invisible(suppressWarnings(suppressMessages(norvo(stats[, 1:workers], NULL, net, seed = 1,
                                                  runs = norvo_runs(threads = 1)))))   # warm
par1 <- measure(sprintf("norvo multisession %d workers x 1 thread", length(pids)), stats, net,
                length(pids), pids, runs = norvo_runs(threads = 1))
report(par1, scale, pl$truth)
cat(sprintf("  %-40s %s\n", "sequential == multisession (prob)",
            identical(seq1$fit$prob, par1$fit$prob) && identical(seq1$fit$score, par1$fit$score)))
plan(sequential)

um <- lapply(1:3, function(i) { t0 <- proc.time()[["elapsed"]]; v <- ulm_matrix(stats, net)
  list(value = v, seconds = proc.time()[["elapsed"]] - t0) })
um_s <- min(vapply(um, `[[`, 1, "seconds"))
cat(sprintf("  %-40s wall %7.3f s (1 core; fastest of 3)  AUROC %.3f\n", "ulm as a matrix product",
            um_s, mean_auroc(um[[1]]$value, pl$truth)))
cat(sprintf("  norvo core-seconds / matrix-product ulm: sequential %.0f, multisession %.0f\n\n",
            seq1$core_s / um_s, par1$core_s / um_s))
rm(seq1, par1, stats, um)
invisible(gc())

# --- one call of many columns ----------------------------------------------
cat(sprintf("%d columns in one call: %d genes x %d TFs, iterations 2000, burnin 500, thin 10, 4 chains\n",
            n_wide, wide_genes, wide_tfs))
wgenes <- sprintf("G%05d", seq_len(wide_genes))
wnet <- make_network(wgenes, wide_tfs, seed = 5)
wnet$target <- wgenes[match(wnet$target, wgenes)]
set.seed(7)
wpl <- plant(wnet, wgenes, n_wide)
wstats <- matrix(rnorm(wide_genes * n_wide), wide_genes, n_wide,
                 dimnames = list(wgenes, sprintf("w%05d", seq_len(n_wide)))) + 3 * wpl$shift
colnames(wpl$truth) <- colnames(wstats)
plan(multisession, workers = workers)
pids <- worker_pids(workers)
wide <- tryCatch(measure(sprintf("norvo multisession %d workers x 1 thread", length(pids)), wstats, wnet,
                         length(pids), pids, iterations = 2000, burnin = 500, thin = 10,
                         runs = norvo_runs(threads = 1)),
                 error = function(e) e)
if (inherits(wide, "error")) {
  cat("  FAILED: ", conditionMessage(wide), "\n", sep = "")
} else {
  report(wide, 1, wpl$truth)
  cat(sprintf("  %d columns returned, fit %.0f MiB\n", ncol(wide$fit$prob),
              as.numeric(object.size(wide$fit)) / 2^20))
}
plan(sequential)
