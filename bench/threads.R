# One contrast's chains in one native call, on 1 thread and on 4: the
# wall time of getPosterior for 4 chains at the default schedule, on the
# 20,000 genes x 1,000 TFs case of bench/end_to_end.R, and whether the
# results are identical (they must be: every chain has its own stream).
# Each time is the fastest of `reps` runs, the two thread counts taking
# turns (timings on a shared machine are noisy, and the noise only adds
# time). What of a call runs on one thread whatever the thread count is
# shown by the same call without iterations: the request, the checks and
# decoding, the shared sparse columns, each chain's set-up and the result.
# Then the whole one-contrast fit: norvo() on the first contrast of the
# same data with 1 and with `threads` threads (norvo_runs(threads = )),
# fastest of `reps` runs each, taking turns, and whether the two fits are
# identical (the call and the threads setting aside).
#
#   Rscript bench/threads.R [threads] [reps]
suppressPackageStartupMessages(library(norvo))
args <- commandArgs(TRUE)
n_threads <- if (length(args)) as.integer(args[[1]]) else 4L
reps <- if (length(args) >= 2) as.integer(args[[2]]) else 5L
ns <- asNamespace("norvo")
sim <- simulate_norvo(n_genes = 20000, n_tf = 1000, n_mirna = 0, n_active = 30, n_rep = 3,
                      design = "lfc", n_targets = c(20, 300), seed = 3)
control <- norvo_control()
inputs <- ns$read_inputs(sim$expr, NULL, NULL, NULL)
contrasts <- ns$define_contrasts(inputs$condition, inputs$samples)
response <- ns$gene_responses(inputs$expr, contrasts, "rank")
reg_obs <- ns$regulator_responses(NULL, contrasts)
net <- ns$fit_network(sim$network, rownames(inputs$expr), reg_obs, control$g, control$weight_power)
sched <- ns$default_schedule(nrow(net$regulators))
src <- ns$contrast_source(response, reg_obs, net,
                          priors = ns$build_priors(0.05, NULL, net$by_kind),
                          partners = ns$build_swaps(TRUE, net$by_kind, net$targets,
                                                    control$swap_threshold, net$weights,
                                                    control$swap_cosine, control$swap_partners),
                          init = NULL, control = control, schedule = sched)
a <- c(src$part(1), src$shared)[ns$get_states_arg_names]
RNGkind("L'Ecuyer-CMRG")
set.seed(1)
seeds <- matrix(0L, 6L, 4L)
s <- .Random.seed
for (k in 1:4) {
  seeds[, k] <- s[2:7]
  s <- parallel::nextRNGStream(s)
}
time_call <- function(a, th) {
  t <- system.time(r <- ns$run_posterior(a, seeds = seeds, threads = th))[["elapsed"]]
  list(t = t, r = r)
}
t_one <- t_many <- t_setup <- Inf
a0 <- modifyList(a, list(iterations = 0L, burnin = 0L))
for (i in seq_len(reps)) {
  one <- time_call(a, 1L)
  many <- time_call(a, n_threads)
  t_one <- min(t_one, one$t)
  t_many <- min(t_many, many$t)
  t_setup <- min(t_setup, time_call(a0, n_threads)$t)
}
cat(sprintf("one contrast, %d genes x %d TFs, 4 chains of %d iterations (+%d burn-in), %d recorded each; fastest of %d runs\n",
            nrow(response), nrow(net$regulators), sched$iterations, sched$burnin,
            one$r$chains[[1]]$n_recorded, reps))
cat(sprintf("  1 thread:   %6.3f s\n", t_one))
cat(sprintf("  %d threads:  %6.3f s   speed-up %.2fx\n", n_threads, t_many, t_one / t_many))
cat(sprintf("  the same call without iterations (what runs on one thread): %6.3f s\n", t_setup))
cat(sprintf("  results identical: %s\n", identical(one$r, many$r)))

fit <- function(th) {
  suppressWarnings(suppressMessages(norvo(sim$expr[, 1, drop = FALSE], NULL, sim$network, seed = 1,
                                          runs = norvo_runs(threads = th))))
}
strip <- function(f) {
  f$call <- NULL
  f$settings$runs <- NULL
  f
}
invisible(fit(1L))
f_one <- f_many <- Inf
for (i in seq_len(reps)) {
  t <- system.time(fit_one <- fit(1L))[["elapsed"]]
  f_one <- min(f_one, t)
  t <- system.time(fit_many <- fit(n_threads))[["elapsed"]]
  f_many <- min(f_many, t)
}
cat(sprintf("whole one-contrast fit, norvo(); fastest of %d runs\n", reps))
cat(sprintf("  1 thread:   %6.3f s\n", f_one))
cat(sprintf("  %d threads:  %6.3f s   speed-up %.2fx\n", n_threads, f_many, f_one / f_many))
cat(sprintf("  fits identical: %s\n", identical(strip(fit_one), strip(fit_many))))
