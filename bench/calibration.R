# Calibration of norvo on data whose genes move together, before (the
# correction for co-varying genes off and the prior fixed) and after (the
# defaults), and with parts of the defaults undone: the prior fixed at 0.05
# instead of learned ("fixed_prior"), the inflations not raised for the
# tails of few degrees of freedom ("no_tail"), and the learning rate alone
# without the per-regulator correction ("contrast"); beside decoupleR's ulm
# and mlm on limma's t.
#
# 1. Realistic null: simulate_norvo() with nothing planted, 3,000 genes,
#    PROGENy's footprints (top 100 genes) beside 40 TFs and 30 miRNAs, a
#    misspecified network, and sample-to-sample heterogeneity of every
#    regulator's activity from none to severe (plus co-expression modules
#    where it is present; severe comes near the inflation of the FOXA2
#    replicates below). Designs: two groups of 3, 6 and 12 samples, and 4
#    replicate fold changes. Per data set: calls at prob > 0.5, and whether
#    any regulator reaches prob >= 0.99; peers: calls at BH 5%.
# 2. Planted power: the same with 8 planted regulators (weak or strong):
#    AUROC, precision among the top 10, and power (true-positive rate) at an
#    equal false-call rate (the rank cut that lets 5% of the inactive
#    regulators through, per data set).
# 3. Data drawn from the model with independent genes: given statistics
#    (condition = NULL, the model's own prior and likelihood) and 4
#    replicates of them, 4 data sets per seed each; expected calibration
#    error of prob (10 bins), and the share of data sets whose learning rate
#    stays 1. 3b: the same with 914 regulators, one data set per seed and
#    design.
# 4. FOXA2 knock-out in PANC1 cells (decoupleR's bulk data) with PROGENy
#    (top 500): prob of MAPK, p53, PI3K and JAK-STAT and their signs beside
#    mlm's.
# 5. Real null: the three splits of the FOXA2 wild-type samples into 2 and 1
#    (the knock-outs stay in the model as a third group and lend it their
#    residual degrees of freedom); no Debian or Bioconductor package on this
#    machine ships patient expression data with gene symbols.
# 6. Many regulators: 1,000 regulators on 8,000 independent genes, null
#    and with 15 planted, the defaults against the prior fixed.
#
#   Rscript bench/calibration.R [--seeds N] [--cores N] [--norvo 'list(...)']
#                               [--variants 'list(...)'] [--out results.rds]
#   Rscript bench/calibration.R --cost    (time at genome scale, one core)
suppressPackageStartupMessages({
  library(norvo)
  library(limma)
  library(decoupleR)
})
local({
  here <- if (file.exists("bench/accuracy.R")) "bench" else "."
  sys.source(file.path(here, "accuracy.R"), envir = globalenv())
})

heterogeneity_levels <- c(none = 0, weak = 0.15, moderate = 0.3, strong = 0.5, severe = 1)

cal_simulate <- function(design, h, seed, footprints, n_active = 0, effect = 1,
                         n_reg = c(40, 30)) {
  two <- startsWith(design, "two")
  simulate_norvo(
    n_genes = 3000, n_tf = n_reg[[1]], n_mirna = n_reg[[2]], n_active = n_active,
    n_rep = as.integer(sub("^(lfc|two)", "", design)),
    design = if (two) "two_condition" else "lfc", effect = effect, noise = 0.5,
    n_targets = c(20, 150), twin_frac = 0.3, footprints = footprints,
    weight_noise = 0.5, flip_frac = 0.1, drop_frac = 0.2, spurious_frac = 0.2,
    heterogeneity = h, gene_cor = if (h > 0) 0.3 else 0, missing = 0, seed = seed)
}

# One variant of norvo (see norvo_variants): the one contrast's prob and
# score per regulator, in the order of sim$truth.
cal_norvo <- function(sim, seed, name, norvo_args) {
  condition <- sim$condition
  if (is.null(condition)) condition <- rep("treated", ncol(sim$expr))
  ctl <- variant_control(norvo_args, norvo_variants[[name]])
  fit <- suppressWarnings(suppressMessages(
    norvo(sim$expr, condition, sim$network, seed = seed, control = ctl)))
  i <- match(sim$truth$source, rownames(fit$prob))
  data.frame(method = name, regulator = sim$truth$source,
             rank_value = fit$score[i, 1], prob = fit$prob[i, 1],
             called = fit$prob[i, 1] > 0.5, eta = fit$diagnostics$learning_rate[[1]],
             stringsAsFactors = FALSE)
}

# The variants of norvo (see the head of this file).
norvo_variants <- list(before = list(FALSE, NULL, NULL, NULL, list(learn_prior = FALSE)),
                       after = list(TRUE, NULL),
                       fixed_prior = list(TRUE, NULL, NULL, NULL, list(learn_prior = FALSE)),
                       no_tail = list(TRUE, NULL, NULL, NULL, list(tail_level = NULL)),
                       contrast = list(TRUE, "contrast"))
# --variants 'list(name = list(correct, scope, temper, min_learning_rate,
# list(other settings)), ...)' replaces them (NULL: the setting of --norvo
# or the default); it must keep "before" and "after".
variant_control <- function(norvo_args, v) {
  if (!is.null(v[[2]])) norvo_args$inflation_scope <- v[[2]]
  if (length(v) > 2L && !is.null(v[[3]])) norvo_args$temper <- v[[3]]
  if (length(v) > 3L && !is.null(v[[4]])) norvo_args$min_learning_rate <- v[[4]]
  if (length(v) > 4L) norvo_args[names(v[[5]])] <- v[[5]]
  args <- c(list(correct_inflation = v[[1]]), norvo_args)
  # The scope, the tempering, the tail level and the penalty and bounds of
  # the inflation are internal settings.
  inner <- names(args) %in% names(asNamespace("norvo")$internal_defaults)
  do.call(norvo_control, c(args[!inner], list(.internal = args[inner])))
}

cal_peers <- function(sim) {
  p <- fit_peers(sim)
  p$prob <- NA_real_
  p$eta <- NA_real_
  p
}

# Power at an equal false-call rate: the share of active regulators above
# the cut that lets `fpr` of the inactive ones through.
power_at <- function(value, label, fpr = 0.05) {
  neg <- sort(value[!label], decreasing = TRUE)
  k <- max(1L, floor(fpr * length(neg)))
  cut <- neg[[k]]
  mean(value[label] > cut)
}

cal_job <- function(job, footprints, norvo_args) {
  sim <- cal_simulate(job$design, heterogeneity_levels[[job$level]], job$seed, footprints,
                      n_active = if (job$planted) 8 else 0,
                      effect = if (job$effect %in% c("weak", "strong")) job$effect else 1)
  fits <- do.call(rbind, c(list(cal_peers(sim)), lapply(names(norvo_variants), function(nm) {
    cal_norvo(sim, job$seed, nm, norvo_args)
  })))
  label <- sim$truth$active
  do.call(rbind, lapply(split(fits, fits$method), function(d) {
    data.frame(design = job$design, level = job$level, planted = job$planted,
               effect = as.character(job$effect), seed = job$seed, method = d$method[1],
               calls = sum(d$called & !label), sure = any(d$prob[!label] >= 0.99),
               auroc = if (any(label)) auroc(d$rank_value, label) else NA,
               prec10 = if (any(label)) precision_top(d$rank_value, label) else NA,
               power = if (any(label)) power_at(d$rank_value, label) else NA,
               eta = d$eta[1], stringsAsFactors = FALSE)
  }))
}

# Data drawn from the model: for every regulator, activity from the prior
# (0.05), coefficients from N(0, sigma^2) on columns scaled as the model
# scales them, noise sd sigma; `reps` replicate columns (1: the statistic
# itself, given with condition = NULL).
model_job <- function(seed, reps, footprints, norvo_args, n_reg = c(40, 30)) {
  set.seed(seed)
  sim <- cal_simulate("lfc1", 0, seed, footprints, n_reg = n_reg)
  genes <- rownames(sim$expr)
  net <- sim$network
  regs <- unique(net$source)
  g <- 30
  w <- lapply(regs, function(r) {
    d <- net[net$source == r, ]
    x <- sign(d$mor) * sqrt(abs(d$mor))
    setNames(x * sqrt(g / sum(x^2)), d$target)
  })
  active <- stats::runif(length(regs)) < 0.05
  sigma <- 1
  y <- numeric(length(genes))
  names(y) <- genes
  for (j in which(active)) {
    b <- stats::rnorm(1, sd = sigma)
    y[names(w[[j]])] <- y[names(w[[j]])] + b * w[[j]]
  }
  noise <- matrix(stats::rnorm(length(genes) * reps, sd = sigma * sqrt(reps)), length(genes))
  expr <- y + noise
  dimnames(expr) <- list(genes, paste0("r", seq_len(reps)))
  cond <- if (reps == 1L) NULL else rep("treated", reps)
  out <- lapply(names(norvo_variants), function(nm) {
    ctl <- variant_control(norvo_args, norvo_variants[[nm]])
    fit <- suppressWarnings(suppressMessages(
      norvo(expr, cond, net, transform = "none", seed = seed, control = ctl)))
    data.frame(reps = reps, seed = seed, method = nm,
               prob = fit$prob[regs, 1], active = active,
               eta = fit$diagnostics$learning_rate[[1]])
  })
  do.call(rbind, out)
}

ece <- function(prob, truth, bins = 10) {
  b <- cut(prob, seq(0, 1, length.out = bins + 1), include.lowest = TRUE)
  sum(tapply(seq_along(prob), b, function(i) length(i) * abs(mean(prob[i]) - mean(truth[i]))),
      na.rm = TRUE) / length(prob)
}

foxa2_data <- function() {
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
}

foxa2_job <- function(norvo_args) {
  d <- foxa2_data()
  cond <- factor(d$condition, levels = c("PANC1.WT", "PANC1.FOXA2KO"))
  fits <- lapply(norvo_variants, function(v) {
    ctl <- variant_control(norvo_args, v)
    suppressWarnings(suppressMessages(norvo(d$expr, cond, d$network, seed = 1, control = ctl)))
  })
  design <- stats::model.matrix(~cond)
  tt <- limma::eBayes(limma::lmFit(d$expr, design))$t[, 2]
  mlm <- decoupleR::run_mlm(matrix(tt, dimnames = list(names(tt), "t")), d$network,
                            .source = "source", .target = "target", .mor = "mor", minsize = 5)
  paths <- c("MAPK", "p53", "PI3K", "JAK-STAT")
  probs <- lapply(fits, function(f) f$prob[paths, 1])
  names(probs) <- paste0(names(fits), "_prob")
  data.frame(pathway = paths,
             mlm_score = mlm$score[match(paths, mlm$source)],
             before_coef = fits$before$coef[paths, 1], after_coef = fits$after$coef[paths, 1],
             probs, eta = fits$after$diagnostics$learning_rate[[1]], check.names = FALSE)
}

# The three 2-vs-1 splits of the wild-type samples, the knock-outs as a
# third group; the contrast is the second wild-type half against the first.
real_null_job <- function(norvo_args) {
  d <- foxa2_data()
  wt <- which(d$condition == "PANC1.WT")
  rows <- lapply(seq_along(wt), function(k) {
    grp <- ifelse(d$condition == "PANC1.WT", "A", "KO")
    grp[wt[k]] <- "B"
    cond <- factor(grp, levels = c("A", "B", "KO"))
    tt <- limma::eBayes(limma::lmFit(d$expr, stats::model.matrix(~cond)))$t[, 2]
    mat <- matrix(tt, dimnames = list(names(tt), "t"))
    peer <- vapply(c(ulm = "ulm", mlm = "mlm"), function(m) {
      f <- switch(m, ulm = decoupleR::run_ulm, mlm = decoupleR::run_mlm)
      r <- suppressWarnings(f(mat, d$network, .source = "source", .target = "target",
                              .mor = "mor", minsize = 5))
      sum(stats::p.adjust(r$p_value, "BH") < 0.05)
    }, numeric(1))
    nv <- vapply(norvo_variants, function(v) {
      ctl <- variant_control(norvo_args, v)
      fit <- suppressWarnings(suppressMessages(norvo(d$expr, cond, d$network, seed = k, control = ctl)))
      p <- fit$prob[, "B"]
      c(calls = sum(p > 0.5), sure = sum(p >= 0.99), eta = fit$diagnostics$learning_rate[[1]])
    }, numeric(3))
    calls <- as.list(nv["calls", ])
    sure <- stats::setNames(as.list(nv["sure", ]), paste0(colnames(nv), "_sure"))
    data.frame(split = k, ulm = peer[["ulm"]], mlm = peer[["mlm"]], calls, sure,
               eta = nv["eta", "after"])
  })
  do.call(rbind, rows)
}

run_calibration <- function(seeds = 10, cores = 3, norvo_args = list()) {
  footprints <- progeny_footprints(100)
  null_jobs <- expand.grid(seed = seq_len(seeds), level = names(heterogeneity_levels),
                           design = c("two3", "two6", "two12", "lfc4"), planted = FALSE, effect = 1,
                           stringsAsFactors = FALSE)
  power_jobs <- expand.grid(seed = seq_len(seeds), level = names(heterogeneity_levels),
                            design = c("two3", "lfc4"), planted = TRUE,
                            effect = c("weak", "strong"), stringsAsFactors = FALSE)
  jobs <- rbind(null_jobs, power_jobs)
  jobs$seed <- jobs$seed + 100L * seq_len(nrow(jobs))
  t0 <- proc.time()[["elapsed"]]
  sims <- parallel::mclapply(seq_len(nrow(jobs)), function(k) {
    tryCatch(cal_job(jobs[k, ], footprints, norvo_args), error = function(e) conditionMessage(e))
  }, mc.cores = cores, mc.preschedule = FALSE)
  bad <- !vapply(sims, is.data.frame, logical(1))
  if (any(bad)) stop(sum(bad), " data set(s) failed: ", paste(unique(unlist(sims[bad])), collapse = "; "))
  # The expected calibration error of a few hundred active regulators is
  # noisy: these data sets are cheap, so there are 4 per seed and design.
  n_model <- 4L * seeds
  model <- parallel::mclapply(seq_len(2L * n_model), function(k) {
    model_job(5000L + k, if (k <= n_model) 1L else 4L, footprints, norvo_args)
  }, mc.cores = cores, mc.preschedule = FALSE)
  # The same with 900 regulators (600 TFs, 300 miRNAs beside PROGENy's
  # footprints), where the data pin the activity rate down far better.
  n_large <- seeds
  large <- parallel::mclapply(seq_len(2L * n_large), function(k) {
    model_job(7000L + k, if (k <= n_large) 1L else 4L, footprints, norvo_args,
              n_reg = c(600, 300))
  }, mc.cores = cores, mc.preschedule = FALSE)
  list(sims = do.call(rbind, sims), model = do.call(rbind, model),
       model_large = do.call(rbind, large),
       foxa2 = foxa2_job(norvo_args), real_null = real_null_job(norvo_args),
       many = many_regulators_job(seeds, cores, norvo_args),
       seconds = proc.time()[["elapsed"]] - t0, norvo_args = norvo_args, cores = cores,
       variants = norvo_variants)
}

report_calibration <- function(res) {
  old <- options(width = 200)
  on.exit(options(old))
  s <- res$sims
  s$level <- factor(s$level, levels = names(heterogeneity_levels))
  s$method <- factor(s$method, levels = c(names(norvo_variants), "ulm", "mlm"))
  cat(sprintf("norvo settings: %s; %.0f s on %d cores\n",
              paste(deparse(res$norvo_args), collapse = ""), res$seconds, res$cores))
  cat(sprintf("variants (correct, scope, temper, min_learning_rate): %s\n\n",
              paste(deparse(res$variants, width.cutoff = 500), collapse = "")))
  null <- s[!s$planted, ]
  cat("1. Realistic null: false calls per data set (norvo prob > 0.5, peers BH 5%)\n")
  print(round(with(null, tapply(calls, list(paste(design, level), method), mean)), 3))
  cat("\n   share of data sets with a call at prob >= 0.99 (norvo)\n")
  nn <- null[null$method %in% names(norvo_variants), ]
  print(round(with(nn, tapply(sure, list(paste(design, level), droplevels(method)), mean)), 3))
  cat("\n   mean learning rate after\n")
  print(round(with(null[null$method == "after", ], tapply(eta, list(design, level), mean)), 3))
  sure <- tapply(nn$sure, droplevels(nn$method), mean)
  cat(sprintf("\n   over all null data sets: calls %s; share with a call >= 0.99: %s\n",
              paste(sprintf("%s %.3f", levels(null$method),
                            tapply(null$calls, null$method, mean)), collapse = ", "),
              paste(sprintf("%s %.3f", names(sure), sure), collapse = ", ")))

  pw <- s[s$planted, ]
  cat("\n2. Planted: AUROC / precision top 10 / power at 5% false-call rate, by heterogeneity\n")
  for (v in c("auroc", "prec10", "power")) {
    cat(sprintf("   %s\n", v))
    print(round(with(pw, tapply(pw[[v]], list(level, method), mean)), 3))
  }
  cat(sprintf("   overall AUROC: %s\n", paste(sprintf("%s %.3f", levels(pw$method),
                                                     tapply(pw$auroc, pw$method, mean)), collapse = ", ")))
  cat(sprintf("   false calls per planted data set: %s\n",
              paste(sprintf("%s %.2f", levels(pw$method), tapply(pw$calls, pw$method, mean)),
                    collapse = ", ")))

  m <- res$model
  cat("\n3. Data drawn from the model, independent genes: ECE of prob\n")
  for (r in unique(m$reps)) for (meth in names(norvo_variants)) {
    d <- m[m$reps == r & m$method == meth, ]
    cat(sprintf("   %d replicate(s), %-6s ECE %.4f, learning rate 1 in %.0f%% of data sets\n",
                r, meth, ece(d$prob, d$active), 100 * mean(tapply(d$eta, d$seed, unique) == 1)))
  }
  m <- res$model_large
  if (!is.null(m)) {
    cat("\n3b. The same with 914 regulators: ECE of prob\n")
    for (r in unique(m$reps)) for (meth in names(norvo_variants)) {
      d <- m[m$reps == r & m$method == meth, ]
      cat(sprintf("   %d replicate(s), %-6s ECE %.4f (%d active)\n", r, meth,
                  ece(d$prob, d$active), sum(d$active)))
    }
  }
  cat("\n4. FOXA2 knock-out, PROGENy top 500\n")
  print(res$foxa2, digits = 3, row.names = FALSE)
  ok <- with(res$foxa2, all(after_prob > 0.5) && all(sign(after_coef) == sign(mlm_score)))
  cat(sprintf("   MAPK, p53, PI3K, JAK-STAT called after with mlm's signs: %s\n", if (ok) "yes" else "NO"))
  cat("\n5. Real null: splits of the FOXA2 wild types (2 vs 1); calls per split\n")
  print(res$real_null, digits = 3, row.names = FALSE)
  if (!is.null(res$many)) {
    cat("\n6. Many regulators (8,000 genes, 1,000 regulators, 3 against 3, independent genes): per data set\n")
    print(aggregate(cbind(false_calls, true_calls, auroc, rate) ~ planted + method, res$many,
                    mean, na.action = stats::na.pass), digits = 3, row.names = FALSE)
  }
  invisible(res)
}

# A fixed prior gives every regulator of a null contrast the same chance
# of a call, so false calls grow with the network; the learned rate should
# keep them down without losing the planted ones. Null data sets and data
# sets with 15 planted regulators, the defaults against the prior fixed.
many_regulators_job <- function(seeds, cores, norvo_args) {
  jobs <- expand.grid(seed = seq_len(seeds), planted = c(0L, 15L))
  rows <- parallel::mclapply(seq_len(nrow(jobs)), function(k) {
    sim <- simulate_norvo(n_genes = 8000, n_tf = 600, n_mirna = 400, n_active = jobs$planted[k],
                          n_rep = 3, design = "two_condition", n_targets = c(20, 200),
                          effect = "weak",
                          seed = 300L + jobs$seed[k] + 1000L * jobs$planted[k])
    label <- sim$truth$active
    # The defaults, the prior fixed, and the variants that learn the rate
    # another way.
    vs <- c(list(after = list(TRUE, NULL),
                 fixed_prior = list(TRUE, NULL, NULL, NULL, list(learn_prior = FALSE))),
            norvo_variants[!names(norvo_variants) %in%
                             c("before", "after", "fixed_prior", "no_tail", "contrast")])
    do.call(rbind, lapply(names(vs), function(nm) {
      ctl <- variant_control(norvo_args, vs[[nm]])
      fit <- suppressWarnings(suppressMessages(
        norvo(sim$expr, sim$condition, sim$network, seed = jobs$seed[k], control = ctl)))
      i <- match(sim$truth$source, rownames(fit$prob))
      p <- fit$prob[i, 1]
      rate <- fit$diagnostics$activity_rate
      data.frame(planted = jobs$planted[k], method = nm,
                 false_calls = sum(p > 0.5 & !label), true_calls = sum(p > 0.5 & label),
                 auroc = if (any(label)) auroc(fit$score[i, 1], label) else NA_real_,
                 rate = if (is.na(rate)) 0.05 else rate)
    }))
  }, mc.cores = cores, mc.preschedule = FALSE)
  do.call(rbind, rows)
}

# Cost at genome scale: 20,000 genes, 1,000 TFs with 50 to 300 targets, four
# conditions of 3 samples (3 contrasts), nothing planted but heterogeneity;
# norvo with its defaults, the correction off and on, one after the other
# in this process (sequential plan), and the measurement step alone.
cost_job <- function() {
  set.seed(1)
  n_genes <- 20000L
  n_tf <- 1000L
  genes <- sprintf("g%05d", seq_len(n_genes))
  net <- do.call(rbind, lapply(seq_len(n_tf), function(j) {
    tg <- sample.int(n_genes, sample(50:300, 1))
    data.frame(source = sprintf("TF%04d", j), target = genes[tg],
               mor = sample(c(-1, 1), length(tg), TRUE) * stats::runif(length(tg), 0.3, 1),
               type = "tf", stringsAsFactors = FALSE)
  }))
  expr <- matrix(stats::rnorm(n_genes * 12), n_genes, 12, dimnames = list(genes, NULL))
  cond <- factor(rep(c("c0", "c1", "c2", "c3"), each = 3))
  ns <- asNamespace("norvo")
  step <- system.time({
    inputs <- ns$read_inputs(expr, cond, NULL, NULL)
    contrasts <- ns$define_contrasts(inputs$condition, inputs$samples)
    fnet <- ns$fit_network(net, genes, NULL, 30, 0.5)
    ns$contrast_inflation(inputs$expr, contrasts, "rank", fnet, norvo_control())
  })[["elapsed"]]
  off <- system.time(suppressWarnings(norvo(expr, cond, net, seed = 1,
    control = norvo_control(correct_inflation = FALSE, learn_prior = FALSE))))[["elapsed"]]
  on <- system.time(suppressWarnings(norvo(expr, cond, net, seed = 1)))[["elapsed"]]
  cat(sprintf("Genome scale (20,000 genes, 1,000 TFs, 3 contrasts, 4 chains, defaults, one core):\n  measurement step %.1f s; fit with the correction off and the prior fixed %.1f s, defaults %.1f s: ratio %.3f\n",
              step, off, on, on / off))
}

if (sys.nframe() == 0L) {
  argv <- commandArgs(trailingOnly = TRUE)
  opt <- function(flag, default) {
    i <- match(flag, argv)
    if (is.na(i)) default else argv[[i + 1L]]
  }
  if ("--cost" %in% argv) {
    cost_job()
    quit(save = "no")
  }
  v <- opt("--variants", NA)
  if (!is.na(v)) norvo_variants <- eval(parse(text = v))
  res <- run_calibration(seeds = as.integer(opt("--seeds", 10)),
                         cores = as.integer(opt("--cores", 3)),
                         norvo_args = eval(parse(text = opt("--norvo", "list()"))))
  out <- opt("--out", NA)
  if (!is.na(out)) saveRDS(res, out)
  report_calibration(res)
}
