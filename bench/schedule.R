# The sampler's default schedule: accuracy and chain agreement of candidate
# schedules at 1,000 regulators, against a long reference run.
#
# Data sets of simulate_norvo() with 10,000 genes, 600 TFs and 400 miRNAs
# (targets 20 to 300, 30% of the regulators paralogs sharing 80% of their
# targets, which is what makes mixing hard), a misspecified network (weight
# noise, sign flips, missing and spurious targets), 15 planted regulators
# (none in null data sets), one contrast of 1 or 3 replicate fold changes
# or two conditions of 3 samples, weak or strong effects, with and without
# the regulators' own data (with 4 decoys). Every data set is fitted with
# every schedule and with the reference (160 iterations per regulator, 500
# recorded samples, 4 chains). Per schedule: single-core seconds per fit,
# mean AUROC (score), precision among the top 10, false calls (prob > 0.5
# for a regulator not planted) per data set and per null data set, the
# largest difference in prob between its chains, and against the reference
# the largest |prob - prob_ref| and the calls that differ.
#
#   Rscript bench/schedule.R [--seeds 2] [--first-seed 1] [--cores 3]
#                            [--schedules 'c("reference", ...)'] [--out file.csv]
suppressPackageStartupMessages(library(norvo))
args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  i <- match(name, args)
  if (is.na(i)) default else args[[i + 1L]]
}
seeds <- as.integer(opt("--seeds", 2))
first_seed <- as.integer(opt("--first-seed", 1))
cores <- as.integer(opt("--cores", 3))
out <- opt("--out", "")
Sys.setenv(OMP_NUM_THREADS = "1", OPENBLAS_NUM_THREADS = "1")

# iterations per regulator (at least 2,000), recorded samples, chains.
schedules <- list(
  "40/reg, 250 samples, 4 chains" = c(per = 40, samples = 250, chains = 4),
  "20/reg, 100 samples, 4 chains" = c(per = 20, samples = 100, chains = 4),
  "20/reg, 100 samples, 2 chains" = c(per = 20, samples = 100, chains = 2),
  "10/reg, 100 samples, 4 chains" = c(per = 10, samples = 100, chains = 4),
  "10/reg, 50 samples, 2 chains" = c(per = 10, samples = 50, chains = 2),
  "20/reg, 250 samples, 4 chains" = c(per = 20, samples = 250, chains = 4),
  "10/reg, 250 samples, 4 chains" = c(per = 10, samples = 250, chains = 4),
  "40/reg, 100 samples, 4 chains" = c(per = 40, samples = 100, chains = 4),
  "30/reg, 100 samples, 4 chains" = c(per = 30, samples = 100, chains = 4),
  "reference" = c(per = 160, samples = 500, chains = 4)
)
chosen <- eval(parse(text = opt("--schedules", "names(schedules)")))
schedules <- schedules[unique(c(chosen, "reference"))]

regimes <- expand.grid(design = c("lfc1", "lfc3", "two3"), effect = c("weak", "strong"),
                       regdata = c(FALSE, TRUE), null = FALSE, stringsAsFactors = FALSE)
regimes <- rbind(regimes, data.frame(design = c("lfc3", "two3"), effect = "weak",
                                     regdata = c(FALSE, TRUE), null = TRUE))

simulate_one <- function(reg, seed) {
  simulate_norvo(
    n_genes = 10000, n_tf = 600, n_mirna = 400,
    n_active = if (reg$null) 0 else 15,
    n_rep = as.integer(sub("^(lfc|two)", "", reg$design)),
    design = if (startsWith(reg$design, "two")) "two_condition" else "lfc",
    effect = reg$effect, noise = 0.5, n_targets = c(20, 300),
    twin_frac = 0.3, twin_overlap = 0.8,
    weight_noise = 0.5, flip_frac = 0.1, drop_frac = 0.2, spurious_frac = 0.2,
    reg_effect = 1.5, reg_shift_frac = 0.5, n_decoy = if (reg$regdata) 4 else 0,
    seed = seed)
}

fit_one <- function(sim, regdata, s, seed) {
  k <- 1000
  iterations <- max(2000, s[["per"]] * k)
  cond <- sim$condition
  if (is.null(cond)) cond <- rep("treated", ncol(sim$expr))
  t0 <- proc.time()[["elapsed"]]
  fit <- suppressWarnings(suppressMessages(norvo(
    sim$expr, cond, sim$network, regulator_expr = if (regdata) sim$regulator_expr,
    iterations = iterations, thin = max(1, floor(iterations / s[["samples"]])),
    chains = s[["chains"]], seed = seed)))
  act <- fit$activity
  act <- act[as.character(act$contrast) != "control", ]
  list(seconds = proc.time()[["elapsed"]] - t0,
       prob = setNames(act$prob, act$regulator), score = setNames(act$score, act$regulator),
       max_prob_diff = max(fit$diagnostics$max_prob_diff))
}

auroc <- function(value, label) {
  r <- rank(value, ties.method = "average")
  n1 <- sum(label)
  n0 <- sum(!label)
  (sum(r[label]) - n1 * (n1 + 1) / 2) / (n1 * n0)
}

run_one <- function(i, jobs) {
  reg <- regimes[jobs$regime[[i]], ]
  seed <- jobs$seed[[i]]
  sim <- simulate_one(reg, 100 * jobs$regime[[i]] + seed)
  truth <- setNames(sim$truth$active, sim$truth$source)
  fits <- lapply(schedules, fit_one, sim = sim, regdata = reg$regdata, seed = seed)
  ref <- fits$reference
  do.call(rbind, lapply(names(fits), function(nm) {
    f <- fits[[nm]]
    lab <- truth[names(f$score)]
    data.frame(regime = paste(reg$design, reg$effect, if (reg$regdata) "regdata" else "genes",
                              if (reg$null) "null" else "planted", sep = "/"),
               null = reg$null, seed = seed, schedule = nm, seconds = f$seconds,
               auroc = if (any(lab)) auroc(f$score, lab) else NA,
               prec10 = if (any(lab)) mean(lab[order(-f$score)][1:10]) else NA,
               false_calls = sum(f$prob > 0.5 & !lab),
               max_prob_diff = f$max_prob_diff,
               max_diff_ref = max(abs(f$prob - ref$prob[names(f$prob)])),
               calls_vs_ref = sum((f$prob > 0.5) != (ref$prob[names(f$prob)] > 0.5)),
               stringsAsFactors = FALSE)
  }))
}

jobs <- expand.grid(regime = seq_len(nrow(regimes)), seed = first_seed - 1L + seq_len(seeds))
t0 <- proc.time()[["elapsed"]]
res <- parallel::mclapply(seq_len(nrow(jobs)), function(i) {
  tryCatch(run_one(i, jobs), error = function(e) conditionMessage(e))
}, mc.cores = cores, mc.preschedule = FALSE)
bad <- vapply(res, is.character, logical(1))
if (any(bad)) stop("failed data sets: ", paste(unique(unlist(res[bad])), collapse = "; "))
tab <- do.call(rbind, res)
if (nzchar(out)) utils::write.csv(tab, out, row.names = FALSE)

cat(sprintf("%d data sets (%d null) at 1,000 regulators, seeds %d-%d, %.0f s on %d cores\n\n",
            nrow(jobs), sum(regimes$null[jobs$regime]), first_seed, first_seed + seeds - 1L,
            proc.time()[["elapsed"]] - t0, cores))
summ <- do.call(rbind, lapply(names(schedules), function(nm) {
  d <- tab[tab$schedule == nm, ]
  p <- d[!d$null, ]
  n <- d[d$null, ]
  data.frame(schedule = nm, seconds = mean(d$seconds), auroc = mean(p$auroc),
             prec10 = mean(p$prec10), false_calls = mean(p$false_calls),
             false_null = mean(n$false_calls), max_prob_diff = max(d$max_prob_diff),
             mean_prob_diff = mean(d$max_prob_diff),
             max_diff_ref = max(d$max_diff_ref), calls_vs_ref = sum(d$calls_vs_ref),
             stringsAsFactors = FALSE)
}))
print(summ, digits = 3, row.names = FALSE)
