# Moves per second of the sampler's evidence engine against two peers that
# sample regression models: BAS (bas.lm, method = "MCMC") and BMS (bms,
# birth-death sampler), on the same data. Peers that are not installed are
# skipped.
#
#   Rscript bench/engine.R [moves] [baseline_moves]
#
# The case: 20,000 genes, 500 TFs with 50 to 300 targets each (weights 0.3 to
# 1), 25 planted active TFs, 3 gene replicates, one condition, no swaps. The
# same case at 2,000 genes shows how the time per move depends on the number
# of genes.
#
# Then the posterior sampler behind norvo() at 1,000 TFs with the defaults:
# a chain's moves per second, the time per recorded sample of its
# Rao-Blackwell step and the set-up time of a call. The last section gives
# the cost of a move and of a Rao-Blackwell sample at 1,000, 10,000 and
# 100,000 TFs, beside ulm written as one sparse matrix product.
#
# With the environment variable NORVO_BASELINE_LIB naming a library that
# holds an earlier build of norvo, the script also times that build on the
# same data (with `baseline_moves` moves, default 600) and prints the speed-up,
# and probes its posterior sampler the same way, at every scale.
# The peak memory is the growth of the resident high-water mark of this
# process during the engine's call (reset through /proc/self/clear_refs),
# to be read against the inputs and the output grid.

args <- commandArgs(trailingOnly = TRUE)
n_moves <- if (length(args) >= 1) as.integer(args[[1]]) else 400000L
n_base <- if (length(args) >= 2) as.integer(args[[2]]) else 600L

suppressPackageStartupMessages(library(norvo))

vm_kb <- function(field) {
  st <- readLines("/proc/self/status")
  as.numeric(sub("^[^0-9]*([0-9]+).*$", "\\1", grep(paste0("^", field, ":"), st, value = TRUE)))
}

# The case at n_genes genes; targets and weights are drawn once for the
# largest gene count and kept for the smaller one where possible.
make_case <- function(n_genes, n_tf = 500L, n_active = 25L, reps = 3L, seed = 1L) {
  set.seed(seed)
  t2o <- lapply(seq_len(n_tf), function(j) sort(sample.int(n_genes, sample(50:300, 1))))
  w <- lapply(t2o, function(t) runif(length(t), 0.3, 1))
  active <- sort(sample.int(n_tf, n_active))
  signal <- numeric(n_genes)
  for (j in active) signal[t2o[[j]]] <- signal[t2o[[j]]] + w[[j]] * sample(c(-1, 1), 1) * 0.8
  y <- signal + matrix(rnorm(n_genes * reps), n_genes, reps)
  list(n_genes = n_genes, n_tf = n_tf, reps = reps, t2o = t2o, w = w, active = active, y = y)
}

# The 59 positional arguments of the native routines for the case.
native_args <- function(k, iterations, thin) {
  C <- 1L
  list(
    C, as.integer(k$n_genes), 0L, as.integer(k$n_tf), 0L,
    matrix(c(0L, k$reps, 0L, 0L), C, 4L), k$y,
    matrix(0, 0, 0), matrix(0, 0, 0), matrix(0, 0, 0), 0L,
    rep(1, k$n_genes), numeric(0), numeric(0), numeric(0),
    0L, 0L, 0L, 0L, 0L, 0L,
    list(), k$t2o, list(),
    2, 2, 0, 1, 1, 1, 1, 1, 1,
    numeric(0), numeric(0), numeric(0), numeric(0), numeric(0), numeric(0),
    0L, as.integer(iterations), 0L, as.integer(thin),
    1L, rep(list(integer()), k$n_tf), list(), list(),
    rep(0.05, k$n_tf), numeric(0), numeric(0), matrix(0, 0, 0), 0L,
    matrix(0L, 0, 2),
    matrix(0L, C, 0), matrix(0L, C, k$n_tf), matrix(0L, C, 0),
    k$w, list(), list()
  )
}

# Runs getStates quietly; returns the result, the elapsed time and the peak
# resident memory gained during the call.
time_engine <- function(k, iterations, thin, lib = NULL) {
  a <- native_args(k, iterations, thin)
  invisible(gc())
  # Reset the high-water mark to the current resident size (Linux).
  try(cat("5", file = "/proc/self/clear_refs"), silent = TRUE)
  hwm0 <- vm_kb("VmRSS")
  out <- tempfile()
  sink(out)
  on.exit({ sink(); unlink(out) })
  el <- system.time(res <- do.call(.Call, c(list("getStates"), a, list(PACKAGE = "norvo"))))[["elapsed"]]
  peak <- (vm_kb("VmHWM") - hwm0) / 1024
  # The fastest of three runs: timings on a shared machine are noisy, and
  # the noise only ever adds time.
  for (r in 1:2) {
    el <- min(el, system.time(do.call(.Call, c(list("getStates"), a,
                                                list(PACKAGE = "norvo"))))[["elapsed"]])
  }
  list(res = res, elapsed = el, peak_gain_mb = peak)
}

big <- make_case(20000L)
small <- make_case(2000L)
cat(sprintf("case: %d genes, %d TFs (targets %d..%d), %d planted, %d replicates, 1 condition, no swaps\n",
            big$n_genes, big$n_tf, min(lengths(big$t2o)), max(lengths(big$t2o)),
            length(big$active), big$reps))
input_mb <- (object.size(big$y) + object.size(big$t2o) + object.size(big$w)) / 2^20
thin <- 200L
grid_mb <- (1 + big$n_tf) * ceiling(n_moves / thin) * big$reps * 8 / 2^20
cat(sprintf("inputs %.1f MB; output coefficient grid %.1f MB\n", input_mb, grid_mb))

# --- norvo, 20,000 genes: one run.
rss0 <- vm_kb("VmRSS")
e_big <- time_engine(big, n_moves, thin)
rate_big <- n_moves / e_big$elapsed
tr <- e_big$res$log_lik_trace
post <- e_big$res$post[, 1]
cat(sprintf("norvo (Gram engine), 20,000 genes: %d moves in %.2f s = %.0f moves/s; mean active %.1f; planted recovered (post > 0.5) %d of %d, others > 0.5: %d\n",
            n_moves, e_big$elapsed, rate_big, sum(post), sum(post[big$active] > 0.5),
            length(big$active), sum(post[-big$active] > 0.5)))
cat(sprintf("  peak memory: resident %.1f MB before the call; its high-water mark grew by %.1f MB during the call (output coefficient grid %.1f MB, inputs %.1f MB)\n",
            rss0 / 1024, e_big$peak_gain_mb, grid_mb, input_mb))
rm(e_big)
invisible(gc())

# --- norvo, 2,000 genes.
e_small <- time_engine(small, n_moves, thin)
rate_small <- n_moves / e_small$elapsed
cat(sprintf("norvo (Gram engine),  2,000 genes: %.0f moves/s; mean active %.1f; time per move at 20,000 genes / at 2,000 genes = %.2f\n",
            rate_small, sum(e_small$res$post[, 1]), rate_small / rate_big))
rm(e_small)

# --- An earlier build of norvo, if asked for.
base_lib <- Sys.getenv("NORVO_BASELINE_LIB")
if (nzchar(base_lib)) {
  script <- tempfile(fileext = ".R")
  saveRDS(list(args = native_args(big, n_base, 10L)), f_in <- tempfile(fileext = ".rds"))
  writeLines(c(
    sprintf("suppressPackageStartupMessages(library(norvo, lib.loc = '%s'))", base_lib),
    sprintf("a <- readRDS('%s')$args", f_in),
    "sink(tempfile())",
    "el <- system.time(do.call(.Call, c(list('getStates'), a, list(PACKAGE = 'norvo'))))[['elapsed']]",
    "sink()",
    "cat(el, '\\n')"), script)
  el <- as.numeric(system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE))
  rate_base <- n_base / el
  cat(sprintf("norvo, earlier build (%s), 20,000 genes: %d moves in %.2f s = %.0f moves/s; speed-up %.0fx\n",
              base_lib, n_base, el, rate_base, rate_big / rate_base))
}

# --- Peers on the replicate mean of the same data.
X <- matrix(0, big$n_genes, big$n_tf)
for (j in seq_len(big$n_tf)) X[big$t2o[[j]], j] <- big$w[[j]]
ybar <- rowMeans(big$y)
dat <- data.frame(y = ybar, X)

# Iterations per second once the set-up (X'X and friends) is done: the
# difference of two runs of different lengths.
peer_rate <- function(run, n1, n2) {
  t1 <- system.time(run(n1))[["elapsed"]]
  t2 <- system.time(run(n2))[["elapsed"]]
  list(rate = (n2 - n1) / max(t2 - t1, 1e-3), t1 = t1, t2 = t2)
}

if (requireNamespace("BAS", quietly = TRUE)) {
  run_bas <- function(n) {
    invisible(BAS::bas.lm(y ~ ., data = dat, prior = "g-prior", alpha = nrow(dat),
                          modelprior = BAS::Bernoulli(0.05), method = "MCMC",
                          MCMC.iterations = n, n.models = 2000))
  }
  b <- peer_rate(run_bas, 20000L, 220000L)
  cat(sprintf("BAS bas.lm MCMC (g-prior, Bernoulli(0.05)): %.0f iterations/s after set-up (%.2f s for 20k, %.2f s for 220k); norvo / BAS = %.2f\n",
              b$rate, b$t1, b$t2, rate_big / b$rate))
} else {
  cat("BAS not installed: skipped\n")
}

if (requireNamespace("BMS", quietly = TRUE)) {
  run_bms <- function(n) {
    invisible(utils::capture.output(BMS::bms(dat, burn = 0, iter = n, g = "UIP",
                                             mprior = "fixed", mprior.size = 25,
                                             mcmc = "bd", nmodel = 0, user.int = FALSE)))
  }
  m <- peer_rate(run_bms, 500L, 50500L)
  cat(sprintf("BMS bms birth-death: %.0f iterations/s after set-up (%.2f s for 500, %.2f s for 50,500); norvo / BMS = %.0f\n",
              m$rate, m$t1, m$t2, rate_big / m$rate))
} else {
  cat("BMS not installed: skipped\n")
}

# --- The posterior sampler behind norvo(): one default chain.
# 20,000 genes, 1,000 TFs with 20 to 300 targets (simulate_norvo), one
# contrast of 3 replicate fold changes, 30 planted TFs, the default schedule
# of norvo() (40,000 iterations after 8,000 of burn-in, 250 recorded
# samples). The time per recorded sample of the Rao-Blackwell step is the
# difference between the default run and the same run recording one sample,
# divided by the 249 samples more; the set-up time is that of a run of one
# iteration (checks, decoding, sparse columns, X'X, result). Each figure is
# the fastest of `reps_post` runs, in a fresh R process per build, so that
# NORVO_BASELINE_LIB can name an earlier build.
reps_post <- 5L
posterior_probe <- function(lib) {
  script <- tempfile(fileext = ".R")
  out <- tempfile(fileext = ".rds")
  writeLines(c(
    sprintf("suppressPackageStartupMessages(library(norvo, lib.loc = '%s'))", lib),
    "sim <- simulate_norvo(n_genes = 20000, n_tf = 1000, n_mirna = 0, n_active = 30,",
    "                      n_rep = 3, design = 'lfc', n_targets = c(20, 300), seed = 3)",
    "ns <- asNamespace('norvo'); control <- norvo_control()",
    "inputs <- ns$read_inputs(sim$expr, NULL, NULL, NULL)",
    "contrasts <- ns$define_contrasts(inputs$condition, inputs$samples)",
    "response <- ns$gene_responses(inputs$expr, contrasts, 'rank')",
    "reg_obs <- ns$regulator_responses(NULL, contrasts)",
    "net <- ns$fit_network(sim$network, rownames(inputs$expr), reg_obs, control$g, control$weight_power)",
    "sched <- ns$default_schedule(nrow(net$regulators))",
    "args_for <- function(s) {",
    "  src <- ns$contrast_source(response, reg_obs, net,",
    "    priors = ns$build_priors(0.05, NULL, net$by_kind),",
    "    partners = ns$build_swaps(FALSE, net$by_kind, net$targets, control$swap_threshold),",
    "    init = NULL, control = control, schedule = s)",
    "  c(src$part(1), src$shared)[ns$get_states_arg_names]",
    "}",
    "best <- function(s) {",
    "  a <- args_for(s); t <- Inf",
    sprintf("  for (i in seq_len(%d)) { RNGkind(\"L'Ecuyer-CMRG\"); set.seed(7); t <- min(t, system.time(r <- ns$run_posterior(a)$chains[[1]])[['elapsed']]) }", reps_post),
    "  list(t = t, r = r)",
    "}",
    "full <- best(sched)",
    "one <- best(modifyList(sched, list(thin = sched$iterations)))",
    "setup <- best(list(iterations = 1L, burnin = 0L, thin = 1L))",
    sprintf("saveRDS(list(K = nrow(net$regulators), genes = nrow(response), sched = sched, full = full$t, one = one$t, setup = setup$t, n_full = full$r$n_recorded, n_one = one$r$n_recorded, prob = full$r$prob, score = full$r$score, active = sum(full$r$prob)), '%s')", out)),
    script)
  status <- system2(file.path(R.home("bin"), "Rscript"), script, stdout = FALSE, stderr = FALSE)
  if (status != 0 || !file.exists(out)) return(NULL)
  readRDS(out)
}
report_probe <- function(label, p) {
  rb_ms <- 1000 * (p$full - p$one) / (p$n_full - p$n_one)
  moves <- p$sched$iterations + p$sched$burnin
  cat(sprintf("%s: default chain (%d iterations + %d burn-in, %d recorded) %.3f s = %.0f moves/s; Rao-Blackwell step %.3f ms per recorded sample; set-up %.1f ms; sum of prob %.1f\n",
              label, p$sched$iterations, p$sched$burnin, p$n_full, p$full, moves / p$full,
              rb_ms, 1000 * p$setup, p$active))
  list(rate = moves / p$full, rb_ms = rb_ms)
}
cat(sprintf("posterior sampler, norvo() defaults: 20,000 genes, 1,000 TFs, 1 contrast of 3 fold changes; fastest of %d runs\n",
            reps_post))
now <- posterior_probe(dirname(find.package("norvo")))
if (is.null(now)) {
  cat("  the probe of this build failed\n")
} else {
  fig <- report_probe("  this build", now)
  if (exists("b") && is.list(b) && !is.null(b$rate))
    cat(sprintf("  default chain / BAS MCMC rate above = %.1f\n", fig$rate / b$rate))
  if (nzchar(base_lib)) {
    old <- posterior_probe(base_lib)
    if (is.null(old)) {
      cat("  the probe of the earlier build failed\n")
    } else {
      fig_old <- report_probe(sprintf("  earlier build (%s)", base_lib), old)
      cat(sprintf("  speed-up: chain %.1fx, Rao-Blackwell step %.1fx; largest difference of prob %.2g, of score %.2g\n",
                  old$full / now$full, fig_old$rb_ms / fig$rb_ms,
                  max(abs(old$prob - now$prob)), max(abs(old$score - now$score))))
    }
  }
}

# --- Cost at scale: 1,000, 10,000 and 100,000 regulators.
# 20,000 genes, K TFs with 20 to 300 targets (weights 0.3 to 1), 30 planted
# active TFs, one contrast of 3 replicate fold changes, prior 50 / K, no
# swaps: the posterior sampler behind norvo() (getPosterior). From a chain
# after `scale_burnin` moves of burn-in:
#   per move: (time of M more moves recording one sample - time of one more
#     move) / (M - 1); it holds the proposals, the commits and the upkeep of
#     the projections W that the commits keep current;
#   per Rao-Blackwell sample: (time recording S samples over those M moves
#     - time recording one) / (S - 1).
# Each figure is the fastest of `scale_reps` runs in a fresh R process per
# build (this one, and NORVO_BASELINE_LIB's when set). The floor beside it
# is ulm as one sparse matrix product on the replicate mean: the sparse
# design from the target lists, then 1'X, colSums(X^2) and X'y give every
# regulator's slope and t (fastest of 3).
scale_K <- c(1000L, 10000L, 100000L)
scale_burnin <- 20000L
scale_moves <- c(400000L, 400000L, 100000L)
scale_samples <- c(4000L, 2000L, 50L)
scale_reps <- 3L

make_scale_case <- function(K, n_genes = 20000L, n_active = 30L, reps = 3L, seed = 11L) {
  set.seed(seed)
  t2o <- lapply(seq_len(K), function(j) sort(sample.int(n_genes, sample(20:300, 1))))
  w <- lapply(t2o, function(t) runif(length(t), 0.3, 1))
  active <- sort(sample.int(K, n_active))
  signal <- numeric(n_genes)
  for (j in active) signal[t2o[[j]]] <- signal[t2o[[j]]] + w[[j]] * sample(c(-1, 1), 1) * 0.8
  y <- signal + matrix(rnorm(n_genes * reps), n_genes, reps)
  list(n_genes = n_genes, n_tf = K, reps = reps, t2o = t2o, w = w, active = active, y = y)
}

ulm_floor <- function(k) {
  best <- Inf
  for (r in 1:3) {
    el <- system.time({
      X <- Matrix::sparseMatrix(i = unlist(k$t2o), j = rep(seq_along(k$t2o), lengths(k$t2o)),
                                x = unlist(k$w), dims = c(k$n_genes, length(k$t2o)))
      y <- rowMeans(k$y)
      n <- length(y)
      sx <- Matrix::colSums(X)
      sxx <- Matrix::colSums(X^2)
      sxy <- as.numeric(Matrix::crossprod(X, y))
      vx <- sxx - sx^2 / n
      b <- (sxy - sx * sum(y) / n) / vx
      rss <- (sum(y^2) - sum(y)^2 / n) - b^2 * vx
      t <- b / sqrt(rss / (n - 2) / vx)
    })[["elapsed"]]
    best <- min(best, el)
  }
  best
}

scale_probe <- function(lib, case_file, burnin, moves, samples) {
  script <- tempfile(fileext = ".R")
  out <- tempfile(fileext = ".rds")
  writeLines(c(
    sprintf("suppressPackageStartupMessages(library(norvo, lib.loc = '%s'))", lib),
    sprintf("a0 <- readRDS('%s')", case_file),
    "ns <- asNamespace('norvo')",
    "run <- function(iterations, thin) {",
    "  a <- a0; a$iterations <- as.integer(iterations); a$thin <- as.integer(thin)",
    "  ns$run_posterior(a)$chains[[1]]",
    "}",
    "best <- function(iterations, thin) {",
    "  t <- Inf",
    sprintf("  for (i in seq_len(%d)) { RNGkind(\"L'Ecuyer-CMRG\"); set.seed(7); t <- min(t, system.time(r <- run(iterations, thin))[['elapsed']]) }", scale_reps),
    "  list(t = t, r = r)",
    "}",
    "one <- best(1L, 1L)",
    sprintf("m1 <- best(%dL, %dL)", moves, moves),
    sprintf("ms <- best(%dL, %dL)", moves, moves %/% samples),
    "prob <- ms$r$prob",
    sprintf("saveRDS(list(one = one$t, m1 = m1$t, ms = ms$t, active = sum(prob)), '%s')", out)),
    script)
  status <- system2(file.path(R.home("bin"), "Rscript"), script, stdout = FALSE, stderr = FALSE)
  if (status != 0 || !file.exists(out)) return(NULL)
  readRDS(out)
}

scale_line <- function(label, p, moves, samples) {
  if (is.null(p)) {
    cat(sprintf("  %s: the probe failed\n", label))
    return(NULL)
  }
  mv <- 1e6 * (p$m1 - p$one) / (moves - 1)
  rb <- 1e3 * (p$ms - p$m1) / (samples - 1)
  cat(sprintf("  %s: per move %.3f us; per Rao-Blackwell sample %.3f ms; set-up and burn-in %.2f s; sum of prob %.1f\n",
              label, mv, rb, p$one, p$active))
  list(move_us = mv, rb_ms = rb)
}

cat(sprintf("cost at scale: 20,000 genes, K TFs (20..300 targets), 30 planted, 1 contrast of 3 fold changes, prior 50/K, %d moves of burn-in; fastest of %d runs\n",
            scale_burnin, scale_reps))
scale_now <- list()
for (i in seq_along(scale_K)) {
  K <- scale_K[i]
  k <- make_scale_case(K)
  a <- native_args(k, 1L, 1L)
  names(a) <- asNamespace("norvo")$get_states_arg_names
  a$burnin <- scale_burnin
  a$T_prior <- rep(50 / K, K)
  case_file <- tempfile(fileext = ".rds")
  saveRDS(a, case_file)
  fl <- ulm_floor(k)
  rm(a)
  cat(sprintf(" K = %d: %d moves, %d recorded samples; ulm as one sparse matrix product %.1f ms\n",
              K, scale_moves[i], scale_samples[i], 1000 * fl))
  scale_now[[i]] <- scale_line("this build", scale_probe(dirname(find.package("norvo")), case_file,
                                                      scale_burnin, scale_moves[i], scale_samples[i]),
                               scale_moves[i], scale_samples[i])
  if (nzchar(base_lib)) {
    old <- scale_line(sprintf("earlier build (%s)", base_lib),
                      scale_probe(base_lib, case_file, scale_burnin, scale_moves[i], scale_samples[i]),
                      scale_moves[i], scale_samples[i])
    if (!is.null(old) && !is.null(scale_now[[i]]))
      cat(sprintf("  speed-up: move %.1fx, Rao-Blackwell sample %.1fx\n",
                  old$move_us / scale_now[[i]]$move_us, old$rb_ms / scale_now[[i]]$rb_ms))
  }
  unlink(case_file)
  rm(k)
  invisible(gc())
}
if (length(scale_now) == 3 && !is.null(scale_now[[1]]) && !is.null(scale_now[[2]]))
  cat(sprintf(" a move at 10,000 regulators / at 1,000: %.2f; at 100,000 / at 1,000: %.2f\n",
              scale_now[[2]]$move_us / scale_now[[1]]$move_us,
              if (!is.null(scale_now[[3]])) scale_now[[3]]$move_us / scale_now[[1]]$move_us else NA))
cat("done\n")
