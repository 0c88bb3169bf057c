# Accuracy of norvo's defaults against decoupleR's ulm and mlm.
#
# Simulated data sets (simulate_norvo()) with 3,000 genes, PROGENy's human
# pathway footprints (top 100 genes per pathway, real weights) beside 40
# synthetic TFs and 30 miRNAs with overlapping target sets (paralogs and seed
# families), and a misspecified network handed to every method (log-normal
# weight noise, sign flips, missing and spurious targets). The regimes cross
#   design:   one condition of 1, 3 or 6 replicate log fold changes, or two
#             conditions of 3 samples of raw log expression;
#   noise:    Gaussian, t with 3 df, gene-specific sd;
#   effect:   weak (per-regulator t near 2) or strong (near 6);
#   regulator data: none, or the TFs' and miRNAs' own expression in which
#             half of the planted regulators shift and 4 inactive decoys
#             shift too;
# plus null data sets (nothing planted) for every design, noise and
# regulator-data setting.
#
# Peers: decoupleR's run_ulm and run_mlm given limma's moderated t (the
# one-sample t of an intercept model for replicate fold changes, the
# treated-vs-reference t for two conditions; with a single fold change limma
# has no residual degrees of freedom, so the peers get the fold change
# itself). They rank by |score| and call a regulator when its BH q-value
# within the data set is below 0.05. norvo runs with its defaults, ranks by
# `score` and calls a regulator when `prob` > 0.5.
#
# Per data set: AUROC over all regulators x contrasts (average ranks for
# ties), precision among the top 10 (ties at the cut counted in proportion),
# false calls (calls of regulators that are not planted). Null data sets
# count false calls only. The scale check fits norvo again on the data (gene
# and regulator data) multiplied by 0.02 and records the AUROC difference.
#
#   Rscript bench/accuracy.R [--seeds N] [--cores N] [--norvo 'list(...)']
#                            [--no-scale] [--out results.csv]
# or, from R: source("bench/accuracy.R"); res <- run_bench(norvo_args =
# list(...)); report(res)
suppressPackageStartupMessages({
  library(norvo)
  library(limma)
  library(decoupleR)
})

# PROGENy footprints as a source / target / weight table.
progeny_footprints <- function(top = 100) {
  m <- progeny::getModel("Human", top = top)
  do.call(rbind, lapply(colnames(m), function(p) {
    w <- m[, p]
    data.frame(source = p, target = rownames(m)[w != 0], weight = w[w != 0],
               stringsAsFactors = FALSE)
  }))
}

# The grid of regimes; null = TRUE plants nothing (the effect is then
# irrelevant and set to "none").
bench_regimes <- function() {
  base <- expand.grid(design = c("lfc1", "lfc3", "lfc6", "two3"),
                      noise = c("gaussian", "t3", "gene"),
                      effect = c("weak", "strong"),
                      regdata = c(FALSE, TRUE), null = FALSE,
                      stringsAsFactors = FALSE)
  null <- expand.grid(design = c("lfc1", "lfc3", "lfc6", "two3"),
                      noise = c("gaussian", "t3", "gene"),
                      effect = "none", regdata = c(FALSE, TRUE), null = TRUE,
                      stringsAsFactors = FALSE)
  reg <- rbind(base, null)
  reg$name <- with(reg, paste(design, noise, effect,
                              ifelse(regdata, "regdata", "genes"), sep = "/"))
  reg
}

# One data set of a regime.
simulate_regime <- function(reg, seed, footprints) {
  design <- if (reg$design == "two3") "two_condition" else "lfc"
  n_rep <- as.integer(sub("^(lfc|two)", "", reg$design))
  simulate_norvo(
    n_genes = 3000, n_tf = 40, n_mirna = 30,
    n_active = if (reg$null) 0 else 8, n_rep = n_rep, design = design,
    effect = if (reg$null) 1 else reg$effect, noise = 0.5,
    noise_type = reg$noise, gene_sd_spread = 0.5,
    n_targets = c(20, 150), twin_frac = 0.3, twin_overlap = 0.8,
    footprints = footprints,
    weight_noise = 0.5, flip_frac = 0.1, drop_frac = 0.2,
    spurious_frac = 0.2,
    reg_effect = 1.5, reg_shift_frac = 0.5,
    n_decoy = if (reg$regdata) 4 else 0, reg_noise = 0.3, missing = 0.1,
    seed = seed
  )
}

# limma's moderated t per gene (the fold change itself for a single one).
limma_t <- function(sim) {
  if (is.null(sim$condition)) {
    if (ncol(sim$expr) < 2L) return(sim$expr[, 1])
    fit <- limma::eBayes(limma::lmFit(sim$expr,
                                      matrix(1, ncol(sim$expr), 1)))
    return(fit$t[, 1])
  }
  fit <- limma::eBayes(limma::lmFit(sim$expr,
                                    stats::model.matrix(~sim$condition)))
  fit$t[, 2]
}

# ulm and mlm on limma's t: one row per regulator and method with the
# ranking value (|score|) and the BH q-value. Regulators a method leaves out
# (or scores NA) rank last and are never called.
fit_peers <- function(sim) {
  t <- limma_t(sim)
  mat <- matrix(t, dimnames = list(names(t), "t"))
  regs <- sim$truth$source
  out <- lapply(c(ulm = "ulm", mlm = "mlm"), function(m) {
    f <- switch(m, ulm = decoupleR::run_ulm, mlm = decoupleR::run_mlm)
    r <- suppressWarnings(suppressMessages(
      f(mat, sim$network, .source = "source", .target = "target",
        .mor = "mor", minsize = 5)))
    i <- match(regs, r$source)
    score <- abs(r$score[i])
    p <- r$p_value[i]
    score[is.na(score)] <- -Inf
    p[is.na(p)] <- 1
    data.frame(method = m, regulator = regs, rank_value = score,
               called = stats::p.adjust(p, "BH") < 0.05,
               stringsAsFactors = FALSE)
  })
  do.call(rbind, out)
}

# norvo with its defaults (plus `...`), read through as.data.frame(fit):
# one row per regulator and contrast with regulator, condition, prob, score.
# `scale` multiplies gene and regulator data. Rows are put in the order of
# sim$truth.
fit_norvo <- function(sim, regdata, seed, scale = 1, ...) {
  reg_expr <- if (regdata) sim$regulator_expr * scale
  # Replicate fold changes are replicates of one contrast: one condition
  # level for all columns (condition = NULL would make every column a
  # contrast of its own).
  condition <- sim$condition
  if (is.null(condition)) condition <- rep(sim$truth$condition[[1]], ncol(sim$expr))
  fit <- suppressMessages(norvo(sim$expr * scale, condition, sim$network,
                                regulator_expr = reg_expr, seed = seed, ...))
  act <- as.data.frame(fit)
  if (!all(c("regulator", "contrast", "prob", "score") %in% names(act))) {
    stop("as.data.frame(fit) lacks the columns regulator, contrast, prob ",
         "and score.")
  }
  if (is.null(sim$condition)) {
    # One condition: every row belongs to the one contrast, whatever its
    # label.
    if (length(unique(act$contrast)) != 1L) {
      stop("one condition gave rows for several labels: ",
           paste(unique(act$contrast), collapse = ", "))
    }
    i <- match(sim$truth$source, act$regulator)
  } else {
    # Rows of the reference condition, if any, carry no contrast.
    act <- act[as.character(act$contrast) != levels(sim$condition)[1], ]
    i <- match(paste(sim$truth$source, sim$truth$condition),
               paste(act$regulator, act$contrast))
  }
  if (anyNA(i) || nrow(act) != nrow(sim$truth)) {
    stop("norvo's activity table does not match the truth table.")
  }
  data.frame(method = "norvo", regulator = sim$truth$source,
             rank_value = act$score[i], called = act$prob[i] > 0.5,
             stringsAsFactors = FALSE)
}

# AUROC with average ranks for ties.
auroc <- function(value, label) {
  r <- rank(value, ties.method = "average")
  n1 <- sum(label)
  n0 <- sum(!label)
  (sum(r[label]) - n1 * (n1 + 1) / 2) / (n1 * n0)
}

# Precision among the top k; a tie group straddling the cut counts in
# proportion to the places it takes.
precision_top <- function(value, label, k = 10) {
  k <- min(k, length(value))
  above <- vapply(value, function(v) sum(value > v), numeric(1))
  tied <- vapply(value, function(v) sum(value == v), numeric(1))
  share <- pmin(pmax(k - above, 0), tied) / tied
  sum(share * label) / k
}

score_method <- function(d, label) {
  data.frame(auroc = if (any(label)) auroc(d$rank_value, label) else NA,
             prec10 = if (any(label)) precision_top(d$rank_value, label)
                      else NA,
             false_calls = sum(d$called & !label))
}

# One data set: every method's figures and, for data with planted
# regulators, norvo's AUROC on the data scaled by 0.02 minus that on the
# data as they are.
run_one <- function(job, regimes, footprints, norvo_args, scale_check) {
  reg <- regimes[job$regime, ]
  sim <- simulate_regime(reg, 1000L * job$regime + job$seed, footprints)
  label <- sim$truth$active
  fits <- rbind(fit_peers(sim),
                do.call(fit_norvo, c(list(sim, reg$regdata, job$seed),
                                     norvo_args)))
  out <- do.call(rbind, lapply(split(fits, fits$method), function(d) {
    cbind(method = d$method[1], score_method(d, label))
  }))
  out$scale_diff <- NA_real_
  if (scale_check && any(label)) {
    small <- do.call(fit_norvo, c(list(sim, reg$regdata, job$seed,
                                       scale = 0.02), norvo_args))
    out$scale_diff[out$method == "norvo"] <-
      auroc(small$rank_value, label) - out$auroc[out$method == "norvo"]
  }
  cbind(regime = reg$name, null = reg$null, seed = job$seed, out,
        stringsAsFactors = FALSE)
}

run_bench <- function(seeds = 15, cores = max(1L, parallel::detectCores()),
                      norvo_args = list(), regimes = bench_regimes(),
                      scale_check = TRUE, top = 100) {
  footprints <- progeny_footprints(top)
  jobs <- expand.grid(seed = seq_len(seeds), regime = seq_len(nrow(regimes)))
  # Longest jobs (two norvo fits) first.
  jobs <- jobs[order(regimes$null[jobs$regime]), ]
  t0 <- proc.time()[["elapsed"]]
  res <- parallel::mclapply(seq_len(nrow(jobs)), function(k) {
    tryCatch(run_one(jobs[k, ], regimes, footprints, norvo_args, scale_check),
             error = function(e) conditionMessage(e))
  }, mc.cores = cores, mc.preschedule = FALSE)
  bad <- !vapply(res, is.data.frame, logical(1))
  if (any(bad)) {
    msgs <- unique(unlist(res[bad]))
    stop(sum(bad), " data set(s) failed: ", paste(msgs, collapse = "; "))
  }
  tab <- do.call(rbind, res)
  attr(tab, "seconds") <- proc.time()[["elapsed"]] - t0
  attr(tab, "jobs") <- nrow(jobs)
  attr(tab, "cores") <- cores
  attr(tab, "norvo_args") <- norvo_args
  tab
}

# The printed comparison and the goals.
report <- function(tab) {
  old <- options(width = 200)
  on.exit(options(old))
  means <- function(d, v) tapply(d[[v]], d$method, mean)
  wide <- function(d, v) {
    a <- aggregate(d[[v]], by = d[c("regime", "method")], FUN = mean)
    w <- reshape(a, idvar = "regime", timevar = "method", direction = "wide")
    names(w) <- sub("^x\\.", paste0(v, "."), names(w))
    w
  }
  signal <- tab[!tab$null, ]
  null <- tab[tab$null, ]
  per <- Reduce(function(a, b) merge(a, b, by = "regime", sort = FALSE),
                lapply(c("auroc", "prec10", "false_calls"), wide,
                       d = signal))
  cols <- c("regime", as.vector(t(outer(c("auroc", "prec10", "false_calls"),
                                        c("norvo", "ulm", "mlm"),
                                        paste, sep = "."))))
  per <- per[cols]
  names(per) <- sub("false_calls", "false", names(per))
  cat(sprintf("norvo arguments: %s\n",
              paste(deparse(attr(tab, "norvo_args")), collapse = "")))
  cat(sprintf("%d data sets (%d with planted regulators, %d null), %d seeds,",
              attr(tab, "jobs"), length(unique(paste(signal$regime,
                                                     signal$seed))),
              length(unique(paste(null$regime, null$seed))),
              length(unique(tab$seed))),
      sprintf("%.0f s on %d cores\n\n", attr(tab, "seconds"),
              attr(tab, "cores")))
  cat("Per regime (means over seeds): AUROC, precision among the top 10,",
      "false calls per data set\n")
  print(per, digits = 3, row.names = FALSE)

  cat("\nBy factor (mean AUROC norvo / ulm / mlm)\n")
  parts <- do.call(rbind, strsplit(signal$regime, "/"))
  for (f in 1:4) {
    lev <- parts[, f]
    for (l in unique(lev)) {
      m <- means(signal[lev == l, ], "auroc")
      cat(sprintf("  %-10s %.3f / %.3f / %.3f\n", l, m[["norvo"]],
                  m[["ulm"]], m[["mlm"]]))
    }
  }

  au <- means(signal, "auroc")
  pr <- means(signal, "prec10")
  fc <- means(signal, "false_calls")
  fn <- means(null, "false_calls")
  cat("\nOverall means over the data sets with planted regulators\n")
  overall <- data.frame(method = c("norvo", "ulm", "mlm"),
                        auroc = au[c("norvo", "ulm", "mlm")],
                        prec10 = pr[c("norvo", "ulm", "mlm")],
                        false_calls = fc[c("norvo", "ulm", "mlm")],
                        false_calls_null = fn[c("norvo", "ulm", "mlm")])
  print(overall, digits = 3, row.names = FALSE)
  sd_ <- signal$scale_diff[signal$method == "norvo"]
  has_scale <- any(!is.na(sd_))
  if (has_scale) {
    cat(sprintf(paste0("\nScale check (data x 0.02): AUROC difference mean ",
                       "%+.4f, mean |difference| %.4f, largest |difference| ",
                       "%.4f\n"), mean(sd_, na.rm = TRUE),
                mean(abs(sd_), na.rm = TRUE), max(abs(sd_), na.rm = TRUE)))
  }

  best_au <- max(au[["ulm"]], au[["mlm"]])
  best_pr <- max(pr[["ulm"]], pr[["mlm"]])
  best_fc <- min(fc[["ulm"]], fc[["mlm"]])
  reg_au <- aggregate(auroc ~ regime + method, signal, mean)
  reg_au <- reshape(reg_au, idvar = "regime", timevar = "method",
                    direction = "wide")
  n_reg_ok <- sum(reg_au$auroc.norvo >=
                    pmax(reg_au$auroc.ulm, reg_au$auroc.mlm) + 0.02)
  met <- function(ok) if (isTRUE(ok)) "met" else "NOT MET"
  cat("\nGoals\n")
  cat(sprintf("  mean AUROC >= better peer + 0.02: %.3f vs %.3f + 0.02: %s",
              au[["norvo"]], best_au, met(au[["norvo"]] >= best_au + 0.02)),
      sprintf("(holds in %d of %d regimes)\n", n_reg_ok, nrow(reg_au)))
  cat(sprintf("  precision among the top 10 >= better peer: %.3f vs %.3f: %s\n",
              pr[["norvo"]], best_pr, met(pr[["norvo"]] >= best_pr)))
  cat(sprintf(paste0("  false calls per data set <= better peer + 0.5: ",
                     "%.2f vs %.2f + 0.5: %s\n"), fc[["norvo"]], best_fc,
              met(fc[["norvo"]] <= best_fc + 0.5)))
  cat(sprintf("  false calls per null data set <= 0.5: %.2f: %s\n",
              fn[["norvo"]], met(fn[["norvo"]] <= 0.5)))
  if (has_scale) {
    cat(sprintf("  scale check, mean |AUROC difference| < 0.005: %.4f: %s\n",
                mean(abs(sd_), na.rm = TRUE),
                met(mean(abs(sd_), na.rm = TRUE) < 0.005)))
  }
  invisible(overall)
}

if (sys.nframe() == 0L) {
  argv <- commandArgs(trailingOnly = TRUE)
  opt <- function(flag, default) {
    i <- match(flag, argv)
    if (is.na(i)) default else argv[[i + 1L]]
  }
  tab <- run_bench(
    seeds = as.integer(opt("--seeds", 15)),
    cores = as.integer(opt("--cores", max(1L, parallel::detectCores()))),
    norvo_args = eval(parse(text = opt("--norvo", "list()"))),
    scale_check = !"--no-scale" %in% argv
  )
  out <- opt("--out", NA)
  if (!is.na(out)) utils::write.csv(tab, out, row.names = FALSE)
  report(tab)
}
