# Real-data benchmark: norvo beside decoupleR's ulm and mlm on limma's
# moderated t, and limma's camera and fry, on public data whose active
# regulators are known, and on null splits of one group.
#
# Data (all offline; bench/setup.R installs what is missing):
#   foxa2  decoupleR's bulk RNA-seq of PANC1 cells, FOXA2 knock-out against
#          wild type, 3 against 3 (log expression).
#   pbmc   decoupleR's PBMC 3k subset, 8 cell types x 20 cells (log-normalised
#          counts), summed into pseudobulks of 5 cells (4 per cell type);
#          cell types from the clusters (the shipped labels swap two).
#   hsmm   HSMMSingleCell's myoblast differentiation (FPKM of 271 cells at 0,
#          24, 48 and 72 h), 8 pseudobulks per time point (6-9 cells each).
# Networks (msigdbr 7.5.1):
#   tft    C3 TFT: GTRD sets (named by their TF symbol plus "_TARGET_GENES")
#          and the legacy motif sets whose description names the TFs their
#          motif matches ("[GeneSymbol=X]"; a set maps to every TF it names,
#          motifs of no known TF are dropped); unsigned (mor 1). GTRD lacks
#          most lineage TFs (PAX5, SPI1, MYOD1, ...), the motif sets have them.
#   cgp    C2 CGP perturbation signatures of one named gene (the GeneID in the
#          set's description): a signature's _UP and _DN sets make one signed
#          regulator (mor +1 / -1), its sign flipped when the perturbation is a
#          loss (knock-down, knock-out, deficiency), so a positive activity is
#          the named gene's activity going up. Each maps to that gene symbol.
# Cases with known regulators (truth = TF symbols with their direction; in
# the cgp network every signature of a truth TF is a truth regulator):
#   foxa2_ko      KO vs WT: FOXA2 down.
#   pbmc_B_vs_T   B cells vs T cells (naive, memory CD4, CD8): PAX5, EBF1,
#                 SPIB, BCL11A up; TCF7, LEF1, GATA3, BCL11B down.
#   pbmc_mono     monocytes (CD14+, FCGR3A+) vs lymphocytes (B, T, NK): SPI1,
#                 CEBPA, CEBPB, CEBPD, KLF4, MAFB up.
#   pbmc_NK_vs_CD4 NK vs CD4 T cells: TBX21, EOMES up; LEF1, BCL11B, GATA3
#                 down.
#   hsmm_72_vs_0  myotubes (72 h) vs myoblasts (0 h): MYOG, MYOD1, MEF2A up;
#                 E2F1, FOXM1 down (cell-cycle exit).
# Null splits: random halves of the cells of one group, summed into
# pseudobulks: every PBMC cell type as 3 vs 3 pseudobulks (3-4 cells each); every HSMM time
# point as 3 vs 3 and 8 vs 8 pseudobulks (two random splits each). Each
# split is fitted with both networks.
#
# Measures, per method (norvo with the settings given, ulm, mlm, camera,
# fry), from one run:
#   - signed AUROC of the truth among all regulators: per truth regulator the
#     share of other regulators whose signed statistic, turned by the truth's
#     direction, is below it (ties count half), averaged;
#   - calls at each method's default threshold (norvo prob > 0.5; peers BH
#     5% within the contrast), on positives (truth / other) and per null
#     split; norvo's top prob per null split;
#   - recall at an equal false-call rate: each method's threshold on its
#     evidence (norvo prob; peers -log10 p) is the one that makes at most
#     the given number of calls per null split, then the share of truth
#     regulators called in their direction on the positives;
#   - the best truth regulator's evidence against the 95% quantile of the
#     null splits' top evidence, per positive case;
#   - the same recall within each data set, thresholds from its own nulls.
# Every method sees the same regulators: those with at least 5 targets
# among the genes measured. Regulators a method cannot score (mlm: collinear
# ones, found by a pivoted QR) get no evidence. camera has no directional
# weights: a signed regulator's two halves are tested apart and combined.
# Run time about 9 minutes on 4 cores (--quick: about 3).
#
#   Rscript bench/real.R [--quick] [--cores 4] [--norvo 'list(...)']
#                        [--variants FILE.R] [--out bench/results/real.txt]
#                        [--peers FALSE] [--report saved.rds]
# --norvo gives norvo()'s extra arguments (e.g. 'list(transform = "none")');
# --variants names an R file defining `variants`, a named list of such
# argument lists, each run as a norvo column of its own.
# --quick: one network (tft), one null split per group and size.
suppressPackageStartupMessages({
  library(norvo)
  library(limma)
  library(decoupleR)
  library(Matrix)
})

# ---------------------------------------------------------------- networks

msig <- function(cat, sub) {
  as.data.frame(msigdbr::msigdbr(species = "Homo sapiens", category = cat,
                                 subcategory = sub))
}

# GTRD's sets are named by their TF; the legacy motif sets name the TFs
# their motif matches in the description ("[GeneSymbol=X]"), and motifs that
# match no known TF are dropped. A regulator maps to every TF it names.
tft_network <- function() {
  g <- msig("C3", "TFT:GTRD")
  gtrd <- data.frame(source = sub("_TARGET_GENES$", "", g$gs_name), target = g$gene_symbol,
                     stringsAsFactors = FALSE)
  l <- msig("C3", "TFT:TFT_Legacy")
  d <- unique(l[, c("gs_name", "gs_description")])
  syms <- regmatches(d$gs_description, gregexpr("GeneSymbol=[A-Za-z0-9-]+", d$gs_description))
  syms <- stats::setNames(lapply(syms, function(x) unique(sub("GeneSymbol=", "", x))), d$gs_name)
  syms <- syms[lengths(syms) > 0L]
  legacy <- data.frame(source = l$gs_name, target = l$gene_symbol, stringsAsFactors = FALSE)
  legacy <- legacy[legacy$source %in% names(syms), ]
  net <- unique(rbind(gtrd, legacy))
  net$mor <- 1
  net$type <- "tf"
  g_src <- unique(gtrd$source)
  map <- c(stats::setNames(as.list(g_src), g_src), syms)
  list(net = net, map = map)
}

# Perturbation signatures naming one gene; loss-of-function wording flips
# the sign so that a positive activity means the gene's activity went up.
cgp_network <- function(min_size = 10, max_size = 500) {
  g <- msig("C2", "CGP")
  sets <- unique(g[, c("gs_name", "gs_description")])
  dir <- ifelse(grepl("_UP$", sets$gs_name), 1, ifelse(grepl("_DN$", sets$gs_name), -1, NA))
  ids <- regmatches(sets$gs_description, gregexpr("GeneID=[0-9]+", sets$gs_description))
  one <- lengths(ids) == 1L & !is.na(dir)
  sets <- sets[one, ]
  dir <- dir[one]
  gene_id <- sub("GeneID=", "", vapply(ids[one], `[`, "", 1L))
  sym <- unique(g[, c("entrez_gene", "gene_symbol")])
  tf <- sym$gene_symbol[match(as.integer(gene_id), sym$entrez_gene)]
  loss <- grepl("knock|deficien|null|loss|silenc|deplet|shRNA|siRNA|inhibit|mutant|deleti|ablat|disrupt|lacking|dominant.negative|-/-",
                sets$gs_description, ignore.case = TRUE)
  stem <- sub("_(UP|DN)$", "", sets$gs_name)
  info <- data.frame(gs_name = sets$gs_name, stem = stem, tf = tf,
                     mor = dir * ifelse(loss, -1, 1), stringsAsFactors = FALSE)
  info <- info[!is.na(info$tf), ]
  both <- names(which(table(info$stem) == 2L))
  info <- info[info$stem %in% both, ]
  m <- merge(g[, c("gs_name", "gene_symbol")], info, by = "gs_name")
  net <- unique(data.frame(source = m$stem, target = m$gene_symbol, mor = m$mor,
                           type = "tf", stringsAsFactors = FALSE))
  # A gene in both halves of a signature is dropped from it.
  key <- paste(net$source, net$target)
  net <- net[!key %in% key[duplicated(key)], ]
  size <- table(net$source)
  keep <- names(size)[size >= min_size & size <= max_size]
  net <- net[net$source %in% keep, ]
  map <- stats::setNames(as.list(info$tf[match(keep, info$stem)]), keep)
  list(net = net, map = map)
}

# ---------------------------------------------------------------- data

# Pseudobulks: cells of each group assigned at random to `n` pools; the
# pool's value is log2(1 + mean of the linear-scale values).
pseudobulk <- function(lin, cells, n, prefix) {
  pool <- sample(rep_len(seq_len(n), length(cells)))
  out <- vapply(seq_len(n), function(k) {
    log2(1 + Matrix::rowMeans(lin[, cells[pool == k], drop = FALSE]))
  }, numeric(nrow(lin)))
  colnames(out) <- paste0(prefix, seq_len(n))
  rownames(out) <- rownames(lin)
  out
}

keep_expressed <- function(x, min_mean = 0.5) x[rowMeans(x) >= min_mean, , drop = FALSE]

foxa2_data <- function() {
  d <- readRDS(system.file("extdata", "bk_data.rds", package = "decoupleR"))
  counts <- as.data.frame(d$counts)
  x <- as.matrix(counts[, -1])
  rownames(x) <- counts$gene
  cond <- factor(ifelse(grepl("KO", colnames(x)), "KO", "WT"), levels = c("WT", "KO"))
  list(list(name = "foxa2_ko", data = "foxa2", expr = x, condition = cond,
            truth = c(FOXA2 = -1)))
}

# The Seurat object is read without Seurat: its slots are attributes.
pbmc_cells <- function() {
  y <- readRDS(system.file("extdata", "sc_data.rds", package = "decoupleR"))
  rna <- attr(y, "assays")$RNA
  lin <- attr(rna, "data")
  lin@x <- expm1(lin@x)
  # Cell types from the clusters, named as in the PBMC 3k tutorial; the
  # shipped labels swap clusters 1 and 2, whose markers (LYZ, CD14 in 1;
  # CD3E, IL7R, S100A4 in 2) say CD14+ monocytes and memory CD4 T cells.
  names <- c("0" = "Naive CD4 T", "1" = "CD14+ Mono", "2" = "Memory CD4 T", "3" = "B",
             "4" = "CD8 T", "5" = "FCGR3A+ Mono", "6" = "NK", "7" = "DC")
  cl <- as.character(attr(y, "meta.data")[colnames(lin), "seurat_clusters"])
  list(lin = lin, type = unname(names[cl]))
}

pbmc_cases <- function(cells, null_reps) {
  lin <- cells$lin
  type <- cells$type
  lin <- lin[Matrix::rowMeans(lin > 0) >= 0.05, ]
  types <- unique(type)
  pb <- do.call(cbind, lapply(types, function(t) {
    pseudobulk(lin, which(type == t), 4, paste0(gsub("[^A-Za-z0-9]", "", t), "_"))
  }))
  pb_type <- rep(types, each = 4)
  pos <- function(name, test, ref, truth) {
    keep <- pb_type %in% c(test, ref)
    list(name = name, data = "pbmc", expr = pb[, keep],
         condition = factor(ifelse(pb_type[keep] %in% test, "test", "ref"),
                            levels = c("ref", "test")),
         truth = truth)
  }
  tcells <- c("Naive CD4 T", "Memory CD4 T", "CD8 T")
  cases <- list(
    pos("pbmc_B_vs_T", "B", tcells,
        c(PAX5 = 1, EBF1 = 1, SPIB = 1, BCL11A = 1, TCF7 = -1, LEF1 = -1, GATA3 = -1, BCL11B = -1)),
    pos("pbmc_mono", c("CD14+ Mono", "FCGR3A+ Mono"), c("B", tcells, "NK"),
        c(SPI1 = 1, CEBPA = 1, CEBPB = 1, CEBPD = 1, KLF4 = 1, MAFB = 1)),
    pos("pbmc_NK_vs_CD4", "NK", c("Naive CD4 T", "Memory CD4 T"),
        c(TBX21 = 1, EOMES = 1, LEF1 = -1, BCL11B = -1, GATA3 = -1))
  )
  nulls <- list()
  for (t in types) for (r in seq_len(null_reps)) {
    idx <- sample(which(type == t))
    half <- length(idx) %/% 2
    x <- cbind(pseudobulk(lin, idx[seq_len(half)], 3, "a"),
               pseudobulk(lin, idx[-seq_len(half)], 3, "b"))
    nulls[[length(nulls) + 1L]] <- list(
      name = sprintf("null_pbmc_%s_3v3_%d", gsub("[^A-Za-z0-9]", "", t), r), data = "pbmc",
      expr = x, condition = factor(rep(c("a", "b"), each = 3)), truth = NULL)
  }
  c(cases, nulls)
}

hsmm_cases <- function(null_reps, sizes = c(3, 8)) {
  e <- new.env()
  utils::data("HSMM_expr_matrix", "HSMM_sample_sheet", "HSMM_gene_annotation",
              package = "HSMMSingleCell", envir = e)
  x <- e$HSMM_expr_matrix
  sym <- as.character(e$HSMM_gene_annotation[rownames(x), "gene_short_name"])
  hours <- e$HSMM_sample_sheet[colnames(x), "Hours"]
  keep <- rowMeans(x) >= 1 & !is.na(sym) & nzchar(sym)
  x <- x[keep, ]
  sym <- sym[keep]
  # One row per symbol: the most expressed.
  o <- order(-rowMeans(x))
  x <- x[o, ][!duplicated(sym[o]), ]
  rownames(x) <- sym[o][!duplicated(sym[o])]
  cases <- list()
  p0 <- pseudobulk(x, which(hours == 0), 8, "h0_")
  p72 <- pseudobulk(x, which(hours == 72), 8, "h72_")
  cases[[1]] <- list(name = "hsmm_72_vs_0", data = "hsmm", expr = cbind(p0, p72),
                     condition = factor(rep(c("h0", "h72"), each = 8), levels = c("h0", "h72")),
                     truth = c(MYOG = 1, MYOD1 = 1, MEF2A = 1, E2F1 = -1, FOXM1 = -1))
  for (h in sort(unique(hours))) for (n in sizes) for (r in seq_len(null_reps)) {
    idx <- sample(which(hours == h))
    half <- length(idx) %/% 2
    xx <- cbind(pseudobulk(x, idx[seq_len(half)], n, "a"),
                pseudobulk(x, idx[-seq_len(half)], n, "b"))
    cases[[length(cases) + 1L]] <- list(
      name = sprintf("null_hsmm_%sh_%dv%d_%d", h, n, n, r), data = "hsmm", expr = xx,
      condition = factor(rep(c("a", "b"), each = n)), truth = NULL)
  }
  cases
}

build_cases <- function(quick = FALSE, seed = 1) {
  set.seed(seed)
  reps <- if (quick) 1L else 2L
  cases <- c(foxa2_data(), pbmc_cases(pbmc_cells(), 1L), hsmm_cases(reps))
  lapply(cases, function(cs) {
    ids <- rownames(cs$expr)
    cs$expr <- cs$expr[!is.na(ids) & nzchar(ids) & !duplicated(ids) & rowSums(!is.finite(cs$expr)) == 0, ]
    cs$expr <- keep_expressed(cs$expr, if (cs$data == "foxa2") 0 else 0.1)
    cs$expr <- cs$expr[apply(cs$expr, 1, stats::var) > 0, ]
    cs
  })
}

# ---------------------------------------------------------------- methods

# The network restricted to the genes measured, regulators with at least
# `minsize` targets there: every method sees the same regulators.
case_network <- function(net, genes, minsize = 5) {
  net <- net[net$target %in% genes, ]
  size <- table(net$source)
  net[net$source %in% names(size)[size >= minsize], ]
}

limma_fit <- function(expr, condition) {
  design <- stats::model.matrix(~ condition)
  list(fit = limma::eBayes(limma::lmFit(expr, design)), design = design)
}

regulator_matrix <- function(net, genes, regs) {
  X <- matrix(0, length(genes), length(regs))
  X[cbind(match(net$target, genes), match(net$source, regs))] <- net$mor
  X
}

# One row per regulator: signed statistic (higher = more active in the
# contrast), evidence (higher = stronger; norvo prob, peers -log10 p) and the
# call at the method's default threshold.
peer_results <- function(expr, condition, net) {
  lf <- limma_fit(expr, condition)
  tt <- lf$fit$t[, 2]
  mat <- matrix(tt, ncol = 1, dimnames = list(rownames(expr), "t"))
  regs <- sort(unique(net$source))
  out <- list()
  dc <- function(f, net) {
    r <- suppressMessages(suppressWarnings(f(mat = mat, network = net, .source = "source",
                                             .target = "target", .mor = "mor", minsize = 5)))
    r <- as.data.frame(r)
    r <- r[match(regs, r$source), ]
    p <- ifelse(is.finite(r$p_value), r$p_value, 1)
    data.frame(regulator = regs, signed = ifelse(is.finite(r$score), r$score, 0),
               evidence = -log10(pmax(p, 1e-300)), call = stats::p.adjust(p, "BH") < 0.05)
  }
  out$ulm <- dc(decoupleR::run_ulm, net)
  # mlm cannot fit collinear regulators: the ones a pivoted QR of the
  # design (intercept first) finds dependent are left out, with no evidence.
  X <- cbind(1, regulator_matrix(net, rownames(expr), regs))
  q <- qr(X, tol = 1e-7)
  keep <- regs[setdiff(q$pivot[seq_len(q$rank)], 1L) - 1L]
  out$mlm <- tryCatch(dc(decoupleR::run_mlm, net[net$source %in% keep, ]), error = function(e) {
    message("mlm: ", conditionMessage(e))
    NULL
  })
  idx <- lapply(split(net, net$source)[regs], function(d) {
    data.frame(id = match(d$target, rownames(expr)), w = d$mor)
  })
  # fry takes directional weights.
  fr <- limma::fry(expr, index = idx, design = lf$design, contrast = 2, sort = "none")
  fr <- fr[regs, ]
  p <- fr$PValue
  out$fry <- data.frame(regulator = regs, signed = ifelse(fr$Direction == "Up", 1, -1) * -log10(p),
                        evidence = -log10(pmax(p, 1e-300)), call = stats::p.adjust(p, "BH") < 0.05)
  # camera has no directional weights: a signed regulator's two halves are
  # tested apart and their signed z combined (Stouffer).
  half_z <- function(sign) {
    ii <- lapply(idx, function(d) d$id[d$w == sign])
    has <- lengths(ii) >= 2L
    z <- rep(NA_real_, length(regs))
    if (any(has)) {
      cam <- limma::camera(expr, index = ii[has], design = lf$design, contrast = 2, sort = FALSE)
      z[has] <- ifelse(cam$Direction == "Up", 1, -1) * stats::qnorm(cam$PValue / 2, lower.tail = FALSE)
    }
    z
  }
  zp <- half_z(1)
  zn <- half_z(-1)
  z <- ifelse(is.na(zn), zp, ifelse(is.na(zp), -zn, (zp - zn) / sqrt(2)))
  z[is.na(z)] <- 0
  p <- 2 * stats::pnorm(-abs(z))
  out$camera <- data.frame(regulator = regs, signed = z, evidence = -log10(pmax(p, 1e-300)),
                           call = stats::p.adjust(p, "BH") < 0.05)
  Filter(Negate(is.null), out)
}

# norvo's signed statistic: the signed activity where the fit reports one,
# else the score's rank turned by the sign of the posterior-mean coefficient
# (0 where the regulator was never sampled active).
norvo_results <- function(expr, condition, net, args, seed) {
  fit <- do.call(norvo::norvo, c(list(expr = expr, condition = condition, network = net,
                                      seed = seed), args))
  a <- as.data.frame(fit)
  signed <- if ("activity" %in% names(a)) a$activity else {
    sign(a$coef) * rank(a$score) / nrow(a)
  }
  out <- data.frame(regulator = a$regulator, signed = signed, evidence = a$prob, call = a$call)
  d <- fit$diagnostics
  attr(out, "diag") <- c(inflation = d$inflation[[1]], learning_rate = d$learning_rate[[1]],
                         activity_rate = d$activity_rate[[1]], max_prob_diff = d$max_prob_diff[[1]])
  out
}

run_case <- function(cs, nets, variants, peers, seed) {
  lapply(names(nets), function(nn) {
    net <- case_network(nets[[nn]]$net, rownames(cs$expr))
    map <- nets[[nn]]$map
    res <- list()
    if (peers) res <- peer_results(cs$expr, cs$condition, net)
    for (v in names(variants)) {
      res[[v]] <- tryCatch(norvo_results(cs$expr, cs$condition, net, variants[[v]], seed),
                           error = function(e) {
                             message(sprintf("%s / %s / %s: %s", cs$name, nn, v, conditionMessage(e)))
                             NULL
                           })
    }
    res <- Filter(Negate(is.null), res)
    truth <- NULL
    if (!is.null(cs$truth)) {
      regs <- unique(net$source)
      truth <- vapply(map[regs], function(tfs) {
        d <- unique(cs$truth[intersect(tfs, names(cs$truth))])
        if (length(d) == 1L) d else NA_real_
      }, numeric(1))
      truth <- stats::setNames(truth, regs)[!is.na(truth)]
    }
    list(case = cs$name, data = cs$data, network = nn, null = is.null(cs$truth),
         n_reg = length(unique(net$source)), truth = truth, res = res)
  })
}

# ---------------------------------------------------------------- measures

signed_auroc <- function(r, truth) {
  if (!length(truth)) return(NA_real_)
  s <- stats::setNames(r$signed, r$regulator)
  others <- setdiff(r$regulator, names(truth))
  mean(vapply(names(truth), function(t) {
    d <- truth[[t]]
    mean((d * s[others] < d * s[[t]]) + 0.5 * (d * s[others] == d * s[[t]]))
  }, numeric(1)))
}

# Threshold for at most `rate` calls per null split: calls are evidence
# strictly above it.
null_threshold <- function(null_ev, n_split, rate) {
  k <- floor(rate * n_split)
  v <- sort(unlist(null_ev), decreasing = TRUE)
  if (k >= length(v)) return(-Inf)
  v[[k + 1L]]
}

summarise <- function(runs, rates = c(0.1, 1)) {
  runs <- unlist(runs, recursive = FALSE)
  methods <- unique(unlist(lapply(runs, function(r) names(r$res))))
  rows <- list()
  per_case <- list()
  for (nn in unique(vapply(runs, `[[`, "", "network"))) {
    rr <- Filter(function(r) r$network == nn, runs)
    nulls <- Filter(function(r) r$null, rr)
    pos <- Filter(function(r) !r$null && length(r$truth), rr)
    for (m in methods) {
      get <- function(r) r$res[[m]]
      nl <- Filter(Negate(is.null), lapply(nulls, get))
      null_calls <- vapply(nl, function(x) sum(x$call), numeric(1))
      null_top <- vapply(nl, function(x) max(x$evidence), numeric(1))
      q95 <- if (length(null_top)) stats::quantile(null_top, 0.95, names = FALSE) else NA
      thr <- vapply(rates, function(a) null_threshold(lapply(nl, `[[`, "evidence"), length(nl), a),
                    numeric(1))
      for (p in pos) {
        x <- get(p)
        if (is.null(x)) next
        tr <- p$truth
        ix <- match(names(tr), x$regulator)
        ok_dir <- sign(x$signed[ix]) == tr
        best <- max(x$evidence[ix])
        per_case[[length(per_case) + 1L]] <- data.frame(
          network = nn, case = p$case, method = m, n_reg = p$n_reg, n_truth = length(tr),
          auroc = signed_auroc(x, tr),
          auroc_ev = signed_auroc(data.frame(regulator = x$regulator, signed = x$evidence),
                                  stats::setNames(rep(1, length(tr)), names(tr))),
          truth_calls = sum(x$call[ix] & ok_dir),
          other_calls = sum(x$call[-ix]), best_truth = best, null_q95 = q95,
          above = best > q95,
          recall_r1 = sum(x$evidence[ix] > thr[1] & ok_dir),
          recall_r2 = sum(x$evidence[ix] > thr[2] & ok_dir),
          stringsAsFactors = FALSE)
      }
      rows[[length(rows) + 1L]] <- data.frame(
        network = nn, method = m, null_splits = length(nl),
        calls_mean = mean(null_calls), calls_max = max(null_calls),
        splits_with_call = sum(null_calls > 0),
        top_median = stats::median(null_top), top_q95 = q95, top_max = max(null_top),
        thr_r1 = thr[1], thr_r2 = thr[2], stringsAsFactors = FALSE)
    }
  }
  list(null = do.call(rbind, rows), pos = do.call(rbind, per_case), methods = methods,
       by_data = recall_by_data(runs, methods, rates), null_tops = null_tops(runs))
}

# The null splits where a norvo variant's top regulator has prob > 0.5:
# the regulator, its prob, the split's second-highest prob and the split's
# pooled inflation and learned rate.
null_tops <- function(runs, level = 0.5) {
  out <- list()
  for (r in Filter(function(r) r$null, runs)) {
    for (m in names(r$res)) {
      x <- r$res[[m]]
      d <- attr(x, "diag")
      if (is.null(d) || max(x$evidence) <= level) next
      i <- which.max(x$evidence)
      out[[length(out) + 1L]] <- data.frame(
        network = r$network, split = r$case, method = m, top = x$regulator[[i]],
        prob = x$evidence[[i]], second = sort(x$evidence, decreasing = TRUE)[[2]],
        inflation = d[["inflation"]], activity_rate = d[["activity_rate"]],
        stringsAsFactors = FALSE)
    }
  }
  if (length(out)) do.call(rbind, out) else NULL
}

# Recall at an equal false-call rate within each data set that has null
# splits: the threshold comes from that data set's nulls only.
recall_by_data <- function(runs, methods, rates) {
  out <- list()
  for (nn in unique(vapply(runs, `[[`, "", "network"))) {
    for (dd in unique(vapply(runs, `[[`, "", "data"))) {
      rr <- Filter(function(r) r$network == nn && r$data == dd, runs)
      nulls <- Filter(function(r) r$null, rr)
      pos <- Filter(function(r) !r$null && length(r$truth), rr)
      if (!length(nulls) || !length(pos)) next
      for (m in methods) {
        nl <- Filter(Negate(is.null), lapply(nulls, function(r) r$res[[m]]))
        thr <- vapply(rates, function(a) null_threshold(lapply(nl, `[[`, "evidence"), length(nl), a),
                      numeric(1))
        hit <- vapply(pos, function(p) {
          x <- p$res[[m]]
          ix <- match(names(p$truth), x$regulator)
          ok <- sign(x$signed[ix]) == p$truth
          c(sum(x$evidence[ix] > thr[1] & ok), sum(x$evidence[ix] > thr[2] & ok), length(ix))
        }, numeric(3))
        out[[length(out) + 1L]] <- data.frame(network = nn, data = dd, method = m,
                                              null_splits = length(nl), truth = sum(hit[3, ]),
                                              r1 = sum(hit[1, ]), r2 = sum(hit[2, ]),
                                              stringsAsFactors = FALSE)
      }
    }
  }
  do.call(rbind, out)
}

fmt <- function(d, digits = 3) {
  d[] <- lapply(d, function(v) if (is.numeric(v)) signif(v, digits) else v)
  utils::capture.output(print(d, row.names = FALSE))
}

report <- function(s, rates = c(0.1, 1)) {
  out <- character()
  add <- function(...) out <<- c(out, ...)
  add("== Null splits: calls at each method's default threshold (norvo prob > 0.5; peers BH 5%),",
      "   top evidence per split (norvo prob; peers -log10 p) ==")
  add(fmt(s$null[, c("network", "method", "null_splits", "calls_mean", "calls_max",
                     "splits_with_call", "top_median", "top_q95", "top_max")]))
  add("", "== Positives: signed AUROC of the truth, calls (truth in its direction / other),",
      "   best truth evidence against the 95% quantile of the null splits' top ==")
  add(fmt(s$pos[, c("network", "case", "method", "n_reg", "n_truth", "auroc", "auroc_ev", "truth_calls",
                    "other_calls", "best_truth", "null_q95", "above")]))
  add("", sprintf("== Recall at an equal false-call rate: threshold set on the null splits to at most %s and %s calls per split ==",
                  rates[1], rates[2]))
  agg <- do.call(rbind, lapply(split(s$pos, list(s$pos$network, s$pos$method), drop = TRUE), function(d) {
    data.frame(network = d$network[1], method = d$method[1], truth = sum(d$n_truth),
               recall_r1 = sum(d$recall_r1) / sum(d$n_truth), recall_r2 = sum(d$recall_r2) / sum(d$n_truth),
               cases_above_q95 = sum(d$above), cases = nrow(d), mean_auroc = mean(d$auroc),
               mean_auroc_ev = mean(d$auroc_ev), stringsAsFactors = FALSE)
  }))
  thr <- s$null[, c("network", "method", "thr_r1", "thr_r2")]
  agg <- merge(agg, thr, by = c("network", "method"))
  names(agg)[names(agg) == "recall_r1"] <- sprintf("recall@%s", rates[1])
  names(agg)[names(agg) == "recall_r2"] <- sprintf("recall@%s", rates[2])
  add(fmt(agg[order(agg$network, agg$method), ]))
  all <- do.call(rbind, lapply(split(s$pos, s$pos$method), function(d) {
    data.frame(method = d$method[1], truth = sum(d$n_truth),
               recall_r1 = sum(d$recall_r1) / sum(d$n_truth), recall_r2 = sum(d$recall_r2) / sum(d$n_truth),
               truth_calls_default = sum(d$truth_calls), cases_above_q95 = sum(d$above),
               cases = nrow(d), mean_auroc = mean(d$auroc), mean_auroc_ev = mean(d$auroc_ev),
               stringsAsFactors = FALSE)
  }))
  add("", "== Pooled over networks ==", fmt(all))
  if (!is.null(s$null_tops)) {
    add("", "== Null splits where norvo's top prob exceeds 0.5: the top regulator, the split's second prob, pooled inflation and learned rate ==",
        fmt(s$null_tops[order(s$null_tops$method, s$null_tops$network, -s$null_tops$prob), ]))
  }
  bd <- s$by_data
  if (!is.null(bd)) {
    names(bd)[names(bd) == "r1"] <- sprintf("called@%s", rates[1])
    names(bd)[names(bd) == "r2"] <- sprintf("called@%s", rates[2])
    add("", "== Truth called at an equal false-call rate within each data set (threshold from its own null splits) ==",
        fmt(bd[order(bd$network, bd$data, bd$method), ]))
  }
  out
}

# ---------------------------------------------------------------- main

# A variant's arguments, its control shown by the settings that differ
# from norvo_control()'s.
describe_variant <- function(v) {
  if (inherits(v$control, "norvo_control")) {
    def <- norvo::norvo_control()
    diff <- names(def)[!mapply(identical, unclass(v$control)[names(def)], unclass(def))]
    v$control <- as.call(c(as.name("norvo_control"), unclass(v$control)[diff]))
  }
  paste(deparse(v, width.cutoff = 500), collapse = "")
}

parse_args <- function(args) {
  opt <- list(quick = FALSE, cores = 4L, norvo = "list()", variants = NULL,
              out = "bench/results/real.txt", peers = TRUE, seed = 1L)
  i <- 1L
  while (i <= length(args)) {
    a <- sub("^--", "", args[[i]])
    if (a == "quick") { opt$quick <- TRUE; i <- i + 1L; next }
    v <- args[[i + 1L]]
    opt[[a]] <- switch(a, cores = as.integer(v), seed = as.integer(v), peers = as.logical(v), v)
    i <- i + 2L
  }
  opt
}

main <- function(args = commandArgs(trailingOnly = TRUE)) {
  opt <- parse_args(args)
  if (!is.null(opt$report)) return(invisible(rereport(opt)))
  t0 <- Sys.time()
  variants <- list(norvo = eval(parse(text = opt$norvo)))
  if (!is.null(opt$variants)) {
    e <- new.env()
    sys.source(opt$variants, envir = e)
    variants <- e$variants
  }
  cases <- build_cases(opt$quick, opt$seed)
  nets <- list(tft = tft_network())
  if (!opt$quick) nets$cgp <- cgp_network()
  runs <- parallel::mclapply(cases, run_case, nets = nets, variants = variants,
                             peers = opt$peers, seed = opt$seed,
                             mc.cores = opt$cores, mc.preschedule = FALSE)
  bad <- vapply(runs, inherits, logical(1), "try-error")
  if (any(bad)) stop("failed cases: ", paste(vapply(cases[bad], `[[`, "", "name"), collapse = ", "))
  s <- summarise(runs)
  head <- c(sprintf("norvo real-data benchmark (%s), %s; norvo %s, decoupleR %s, limma %s, msigdbr %s",
                    if (opt$quick) "quick" else "full", format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"),
                    utils::packageVersion("norvo"), utils::packageVersion("decoupleR"),
                    utils::packageVersion("limma"), utils::packageVersion("msigdbr")),
            sprintf("norvo settings: %s", paste(names(variants), vapply(variants, describe_variant, ""),
                                                sep = " = ", collapse = "; ")),
            sprintf("cases: %d positive, %d null splits; networks: %s", sum(!vapply(cases, function(c) is.null(c$truth), TRUE)),
                    sum(vapply(cases, function(c) is.null(c$truth), TRUE)), paste(names(nets), collapse = ", ")), "")
  txt <- c(head, report(s), "", sprintf("run time: %.1f min on %d cores", as.numeric(difftime(Sys.time(), t0, units = "mins")), opt$cores))
  writeLines(txt)
  if (nzchar(opt$out)) {
    dir.create(dirname(opt$out), showWarnings = FALSE, recursive = TRUE)
    writeLines(txt, opt$out)
    saveRDS(list(summary = s, runs = runs, head = head), sub("\\.txt$", ".rds", opt$out))
  }
  invisible(s)
}

# --report FILE.rds prints the measures again from a saved run.
rereport <- function(opt) {
  x <- readRDS(opt$report)
  txt <- c(x$head, report(summarise(x$runs)))
  writeLines(txt)
  if (nzchar(opt$out)) writeLines(txt, opt$out)
  txt
}

if (sys.nframe() == 0L) main()
