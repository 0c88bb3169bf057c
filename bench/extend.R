# Chains that disagree (norvo_control(extend =, prob_tolerance =)) against
# no rule (prob_tolerance = 1: no two probabilities differ by more), on
#   1. the simulated regimes of bench/accuracy.R (fewer seeds): AUROC, false
#      calls per data set with planted regulators and per null data set,
#      norvo's seconds per fit, the share of fits extended and the
#      unresolved regulators; and the spread of the chains' disagreement
#      (largest difference in prob between chains) without the rule;
#   2. a real null: the three 2-vs-1 splits of the FOXA2 wild types
#      (decoupleR's bulk data), PROGENy's pathways (top 500), several seeds:
#      calls per split, top prob, seconds;
#   3. two regulators with identical targets and no swap moves, one of them
#      planted, short chains (the case the rule is for): calls of a twin,
#      unresolved twins, seconds.
# Configurations tol<t>/ext<e>[/ess<n>]: norvo_control(prob_tolerance = t,
# extend = e) and, with ess<n>, the early stop at an indicator ESS of n
# (norvo_control(.internal = list(min_ess = n))).
# Usage: Rscript bench/extend.R [--seeds N] [--cores N] [--null-seeds N]
suppressPackageStartupMessages({
  library(norvo)
})
source("bench/accuracy.R")

argv <- commandArgs(trailingOnly = TRUE)
opt <- function(flag, default) {
  i <- match(flag, argv)
  if (is.na(i)) default else argv[[i + 1L]]
}
seeds <- as.integer(opt("--seeds", 3))
cores <- as.integer(opt("--cores", 2))
null_seeds <- as.integer(opt("--null-seeds", 4))

configs <- list(
  off = norvo_control(prob_tolerance = 1),
  `tol0.2/ext2` = norvo_control(prob_tolerance = 0.2, extend = 2),
  `tol0.1/ext2` = norvo_control(prob_tolerance = 0.1, extend = 2),
  `tol0.2/ext0` = norvo_control(prob_tolerance = 0.2, extend = 0),
  # Early stop: half the iterations first, the rest only unless the chains
  # agree and every uncertain regulator's indicator has this ESS.
  `tol0.2/ext2/ess100` = norvo_control(.internal = list(min_ess = 100)),
  `tol0.2/ext2/ess400` = norvo_control(.internal = list(min_ess = 400))
)

# One fit per configuration: calls (the activity table's `call`), AUROC of
# the score, seconds, extensions and unresolved regulators.
# The configurations run in an order rotated by `rotate`, so that none is
# always the first fit on new data.
fit_configs <- function(expr, condition, network, seed, truth = NULL, contrast = NULL,
                        rotate = seed, ...) {
  nms <- names(configs)
  nms <- nms[(seq_along(nms) + rotate) %% length(nms) + 1L]
  out <- do.call(rbind, lapply(nms, function(nm) {
    t0 <- proc.time()[["elapsed"]]
    fit <- suppressWarnings(suppressMessages(
      norvo(expr, condition, network, seed = seed, control = configs[[nm]], ...)))
    sec <- proc.time()[["elapsed"]] - t0
    act <- as.data.frame(fit)
    diag <- fit$diagnostics
    if (!is.null(contrast)) {
      act <- act[act$contrast == contrast, ]
      diag <- diag[diag$contrast == contrast, ]
    }
    if (!is.null(truth)) {
      i <- match(paste(truth$source, truth$condition), paste(act$regulator, act$contrast))
      if (anyNA(i)) i <- match(truth$source, act$regulator)
      act <- act[i, ]
      label <- truth$active
    } else {
      label <- rep(FALSE, nrow(act))
    }
    data.frame(config = nm, seconds = sec,
               auroc = if (any(label)) auroc(act$score, label) else NA_real_,
               false_calls = sum(act$call & !label), calls = sum(act$call),
               top_prob = max(act$prob), extended = sum(diag$extensions > 0),
               early = sum(vapply(fit$trace[as.character(diag$contrast)], nrow, 1L) < fit$n_recorded),
               unresolved = sum(act$unresolved),
               max_prob_diff = max(diag$max_prob_diff), stringsAsFactors = FALSE)
  }))
  out[match(names(configs), out$config), ]
}

# 1. The accuracy regimes.
footprints <- progeny_footprints(100)
regimes <- bench_regimes()
jobs <- expand.grid(seed = seq_len(seeds), regime = seq_len(nrow(regimes)))
# One fit first, so that no timed fit pays for loading the packages.
invisible(local({
  sim <- simulate_regime(regimes[1, ], 1L, footprints)
  suppressWarnings(suppressMessages(norvo(sim$expr, rep("B", ncol(sim$expr)), sim$network)))
}))
t0 <- proc.time()[["elapsed"]]
acc <- parallel::mclapply(seq_len(nrow(jobs)), function(k) {
  reg <- regimes[jobs$regime[[k]], ]
  s <- jobs$seed[[k]]
  sim <- simulate_regime(reg, 1000L * jobs$regime[[k]] + s, footprints)
  cond <- sim$condition
  if (is.null(cond)) cond <- rep(sim$truth$condition[[1]], ncol(sim$expr))
  r <- fit_configs(sim$expr, cond, sim$network, s, truth = sim$truth, rotate = k,
                   regulator_expr = if (reg$regdata) sim$regulator_expr)
  cbind(regime = reg$name, null = reg$null, seed = s, r, stringsAsFactors = FALSE)
}, mc.cores = cores, mc.preschedule = FALSE)
bad <- !vapply(acc, is.data.frame, logical(1))
if (any(bad)) stop("failed: ", paste(unique(unlist(acc[bad])), collapse = "; "))
acc <- do.call(rbind, acc)
acc_sec <- proc.time()[["elapsed"]] - t0

summ <- function(d) {
  sig <- d[!d$null, ]
  nul <- d[d$null, ]
  do.call(rbind, lapply(names(configs), function(nm) {
    s <- sig[sig$config == nm, ]
    n <- nul[nul$config == nm, ]
    a <- d[d$config == nm, ]
    data.frame(config = nm, auroc = mean(s$auroc), false_calls = mean(s$false_calls),
               false_calls_null = mean(n$false_calls), seconds_per_fit = mean(a$seconds),
               fits_extended = sprintf("%d/%d", sum(a$extended > 0), nrow(a)),
               stopped_early = sprintf("%d/%d", sum(a$early > 0), nrow(a)),
               unresolved = sum(a$unresolved))
  }))
}

old <- options(width = 160)
cat(sprintf("== 1. Accuracy regimes of bench/accuracy.R: %d data sets (%d seeds x %d regimes), %.0f s on %d cores ==\n",
            nrow(jobs), seeds, nrow(regimes), acc_sec, cores))
print(summ(acc), digits = 4, row.names = FALSE)
off <- acc[acc$config == "off", ]
cat("Largest difference in prob between chains per fit, without the rule: quantiles 50/90/99/100%:",
    paste(format(stats::quantile(off$max_prob_diff, c(0.5, 0.9, 0.99, 1)), digits = 3), collapse = " / "),
    sprintf("; fits above 0.1: %d, above 0.2: %d, of %d\n", sum(off$max_prob_diff > 0.1),
            sum(off$max_prob_diff > 0.2), nrow(off)))
changed <- merge(acc[acc$config == "off", c("regime", "seed", "auroc", "false_calls")],
                 acc[acc$config == "tol0.2/ext2", c("regime", "seed", "auroc", "false_calls")],
                 by = c("regime", "seed"), suffixes = c(".off", ".rule"))
changed <- changed[!mapply(identical, changed$auroc.off, changed$auroc.rule) |
                   changed$false_calls.off != changed$false_calls.rule, ]
if (nrow(changed)) {
  cat("Data sets where the rule (tol0.2/ext2) changed the result:\n")
  print(changed, digits = 3, row.names = FALSE)
}

# 2. Real null splits of the FOXA2 wild types.
fox <- local({
  x <- readRDS(system.file("extdata", "bk_data.rds", package = "decoupleR"))
  expr <- as.matrix(x$counts[, -1])
  rownames(expr) <- x$counts$gene
  expr <- expr[rowSums(!is.finite(expr)) == 0, ]
  m <- progeny::getModel("Human", top = 500)
  net <- do.call(rbind, lapply(colnames(m), function(p) {
    w <- m[, p]
    data.frame(source = p, target = rownames(m)[w != 0], mor = w[w != 0], type = "other",
               stringsAsFactors = FALSE)
  }))
  list(expr = expr, condition = x$design$condition, network = net)
})
wt <- which(fox$condition == "PANC1.WT")
null_jobs <- expand.grid(split = seq_along(wt), seed = seq_len(null_seeds))
t0 <- proc.time()[["elapsed"]]
nulls <- parallel::mclapply(seq_len(nrow(null_jobs)), function(i) {
  k <- null_jobs$split[[i]]
  grp <- ifelse(fox$condition == "PANC1.WT", "A", "KO")
  grp[wt[k]] <- "B"
  cond <- factor(grp, levels = c("A", "B", "KO"))
  # Only the null contrast (B against A) counts; the knock-outs are a third
  # group of the model, their contrast is not a null.
  r <- fit_configs(fox$expr, cond, fox$network, null_jobs$seed[[i]], contrast = "B", rotate = i)
  cbind(split = k, seed = null_jobs$seed[[i]], r)
}, mc.cores = cores, mc.preschedule = FALSE)
null_sec <- proc.time()[["elapsed"]] - t0
nulls <- do.call(rbind, nulls)
cat(sprintf("\n== 2. Real null: FOXA2 wild types split 2 vs 1 (3 splits x %d seeds), PROGENy top 500; %.0f s ==\n",
            null_seeds, null_sec))
cat("(calls, top prob, extensions and unresolved of the null contrast B vs A only; seconds of the whole fit, KO contrast included)\n")
print(do.call(rbind, lapply(names(configs), function(nm) {
  d <- nulls[nulls$config == nm, ]
  data.frame(config = nm, calls_per_split = mean(d$calls), max_top_prob = max(d$top_prob),
             seconds_per_fit = mean(d$seconds), fits_extended = sprintf("%d/%d", sum(d$extended > 0), nrow(d)),
             stopped_early = sprintf("%d/%d", sum(d$early > 0), nrow(d)),
             unresolved = sum(d$unresolved), max_prob_diff = max(d$max_prob_diff))
})), digits = 3, row.names = FALSE)

# 3. Twins without swap moves.
twin_case <- function(seed) {
  set.seed(100 + seed)
  genes <- sprintf("g%03d", 1:300)
  regs <- sprintf("tf%02d", 1:10)
  net <- do.call(rbind, lapply(regs, function(r) {
    data.frame(source = r, target = sample(genes, 25), mor = sample(c(-1, 1), 25, TRUE),
               type = "tf", stringsAsFactors = FALSE)
  }))
  twin <- net[net$source == "tf01", ]
  twin$source <- "tf01twin"
  net <- rbind(net, twin)
  expr <- matrix(rnorm(300 * 6, sd = 0.5), 300, 6, dimnames = list(genes, NULL))
  hit <- match(twin$target, genes)
  expr[hit, 4:6] <- expr[hit, 4:6] + 1.2 * twin$mor
  list(expr = expr, condition = factor(rep(c("A", "B"), each = 3)), network = net)
}
t0 <- proc.time()[["elapsed"]]
twins <- parallel::mclapply(seq_len(8), function(s) {
  d <- twin_case(s)
  truth <- data.frame(source = c(sprintf("tf%02d", 1:10), "tf01twin"), condition = "B",
                      active = c(TRUE, rep(FALSE, 9), TRUE))
  cbind(seed = s, fit_configs(d$expr, d$condition, d$network, s, truth = truth,
                              swaps = FALSE, iterations = 1000, burnin = 200, thin = 1))
}, mc.cores = cores, mc.preschedule = FALSE)
twin_sec <- proc.time()[["elapsed"]] - t0
twins <- do.call(rbind, twins)
cat(sprintf("\n== 3. Identical twins (tf01 planted, tf01twin its copy), no swaps, 4 chains x 1,000 iterations, 8 seeds; %.0f s ==\n",
            twin_sec))
cat("(a call of either twin is a true call here; calls of a twin at prob > 0.5 come from chains stuck on one of them)\n")
print(do.call(rbind, lapply(names(configs), function(nm) {
  d <- twins[twins$config == nm, ]
  data.frame(config = nm, twin_calls = sum(d$calls - d$false_calls), false_calls = sum(d$false_calls),
             unresolved = sum(d$unresolved), fits_extended = sprintf("%d/%d", sum(d$extended > 0), nrow(d)),
             max_prob_diff = max(d$max_prob_diff), seconds_per_fit = mean(d$seconds))
})), digits = 3, row.names = FALSE)
options(old)
