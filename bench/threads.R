# One contrast's chains in one native call, on 1 thread and on 4: the
# wall time of getPosterior for 4 chains at the default schedule, on the
# 20,000 genes x 1,000 TFs case of bench/end_to_end.R, and whether the
# results are identical (they must be: every chain has its own stream).
#
#   Rscript bench/threads.R [threads]
suppressPackageStartupMessages(library(norvo))
args <- commandArgs(TRUE)
n_threads <- if (length(args)) as.integer(args[[1]]) else 4L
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
time_run <- function(th) {
  best <- Inf
  for (i in 1:2) {
    t <- system.time(r <- ns$run_posterior(a, seeds = seeds, threads = th))[["elapsed"]]
    best <- min(best, t)
  }
  list(t = best, r = r)
}
one <- time_run(1L)
many <- time_run(n_threads)
cat(sprintf("one contrast, %d genes x %d TFs, 4 chains of %d iterations (+%d burn-in), %d recorded each\n",
            nrow(response), nrow(net$regulators), sched$iterations, sched$burnin,
            one$r$chains[[1]]$n_recorded))
cat(sprintf("  1 thread:   %6.2f s\n", one$t))
cat(sprintf("  %d threads:  %6.2f s   speed-up %.2fx\n", n_threads, many$t, one$t / many$t))
cat(sprintf("  results identical: %s\n", identical(one$r, many$r)))
