# Which transform of raw counts norvo should use: limma's voom (log-CPM
# with precision weights carried into the moderated t) against log-CPM with
# edgeR's TMM normalisation and a prior count of 2 (no weights); and which
# genes to keep: those with a count in at least as many samples as the
# smallest condition ("expressed"), edgeR's filterByExpr() with its
# defaults (min.count 10), or with min.count 2 and min.total.count 5
# ("moderate").
#
# A. Simulated counts. simulate_norvo() gives log2 expression with planted
#    regulators (40 TFs, 30 miRNAs, 6 active, 3 against 3 samples, weak
#    effects); counts are negative binomial (size 10) around
#    2^expr * depth * library factor. Regimes cross the depth (deep: a
#    typical gene near 60 reads; shallow: near 4) with the spread of the
#    library sizes (sd of the log library factor 0.1 or 0.7, as pseudobulk
#    of unequal numbers of cells gives). The log expression the counts were
#    drawn from is fitted too, as the ceiling.
# B. Real counts: decoupleR's PBMC cells (160 cells, 8 cell types; counts
#    recovered exactly from the log-normalised data). In every cell type the
#    cells are split at random into 6 pseudobulk samples, 3 "ctrl" and 3
#    "stim", against PROGENy's 14 pathways (top 100 genes). Null splits
#    plant nothing: every call is false. Planted splits scale the counts of
#    one random pathway's targets in the stim cells by 2^(1.5 sign(weight))
#    (binomial thinning down, Poisson addition up): a call of that pathway
#    is true, any other is false.
#
# Metrics, summed over data sets: true calls (TP), false calls (FP),
# mean AUROC of norvo's score (planted sets only), fits that failed.
# decoupleR's ulm on each transform's limma t (BH q < 0.05; same genes as
# norvo's default) is the peer.
#
#   Rscript bench/counts.R [--reps N] [--cores N]
# writes bench/results/counts.txt.
suppressPackageStartupMessages({
  library(norvo)
  library(limma)
  library(edgeR)
  library(Matrix)
})

args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  i <- match(paste0("--", name), args)
  if (is.na(i)) default else as.numeric(args[[i + 1L]])
}
reps <- opt("reps", 5)
cores <- opt("cores", 3)

# The transform under test, applied as norvo does it, for the peer's t.
limma_t <- function(counts, condition, method) {
  design <- model.matrix(~ condition)
  dge <- DGEList(counts)
  dge <- dge[rowSums(counts > 0) >= min(table(condition)), , keep.lib.sizes = FALSE]
  dge <- calcNormFactors(dge)
  if (method == "voom") {
    v <- voom(dge, design)
    fit <- eBayes(lmFit(v$E, design, weights = v$weights))
  } else if (method == "logcpm") {
    fit <- eBayes(lmFit(cpm(dge, log = TRUE, prior.count = 2), design))
  }
  fit$t[, 2]
}

ulm_calls <- function(t, network) {
  net <- network[network$target %in% names(t), ]
  if (!"mor" %in% names(net)) net$mor <- net$weight
  res <- suppressMessages(decoupleR::run_ulm(matrix(t, ncol = 1, dimnames = list(names(t), "c")), net,
                            .source = "source", .target = "target", .mor = "mor", minsize = 5))
  q <- p.adjust(res$p_value, "BH")
  list(called = res$source[q < 0.05], score = setNames(abs(res$score), res$source))
}

auroc <- function(score, truth) {
  if (!any(truth) || all(truth)) return(NA_real_)
  r <- rank(score)
  (sum(r[truth]) - sum(truth) * (sum(truth) + 1) / 2) / (sum(truth) * sum(!truth))
}

# norvo on one data set with one transform; `truth` the planted regulators.
score_norvo <- function(expr, condition, network, counts, truth, regs, seed, filter = "edgeR") {
  op <- options(norvo.count_filter = filter)
  on.exit(options(op))
  fit <- tryCatch(suppressMessages(norvo(expr, condition, network, counts = counts, seed = seed,
                                         chains = 2)), error = function(e) NULL)
  if (is.null(fit)) return(c(TP = 0, FP = 0, AUROC = NA, failed = 1))
  a <- fit$activity
  s <- setNames(a$score, a$regulator)[regs]
  s[is.na(s)] <- -Inf
  called <- a$regulator[a$call]
  c(TP = sum(called %in% truth), FP = sum(!called %in% truth),
    AUROC = auroc(s, regs %in% truth), failed = 0)
}

score_ulm <- function(counts, condition, network, method, truth, regs) {
  u <- tryCatch(ulm_calls(limma_t(counts, condition, method), network), error = function(e) NULL)
  if (is.null(u)) return(c(TP = 0, FP = 0, AUROC = NA, failed = 1))
  s <- u$score[regs]
  s[is.na(s)] <- -Inf
  c(TP = sum(u$called %in% truth), FP = sum(!u$called %in% truth),
    AUROC = auroc(s, regs %in% truth), failed = 0)
}

# Sums over the data sets of one regime, methods in their order.
summarise <- function(d, label) {
  m <- unique(d$method)
  out <- do.call(rbind, lapply(m, function(x) {
    e <- d[d$method == x, ]
    data.frame(regime = label, method = x, TP = sum(e$TP), FP = sum(e$FP),
               AUROC = round(mean(e$AUROC, na.rm = TRUE), 3), failed = sum(e$failed))
  }))
  out
}

# ---------------------------------------------------------------- part A
sim_one <- function(depth, spread, seed) {
  s <- simulate_norvo(n_genes = 2000, n_rep = 3, effect = 0.5, seed = seed)
  set.seed(seed + 1000)
  lib <- exp(rnorm(ncol(s$expr), 0, spread))
  mu <- 2^s$expr * depth * rep(lib, each = nrow(s$expr))
  counts <- matrix(rnbinom(length(mu), mu = mu, size = 10), nrow(mu),
                   dimnames = dimnames(s$expr))
  truth <- unique(s$truth$source[s$truth$active])
  regs <- unique(s$network$source)
  net <- s$network
  norvo_rows <- function(x, ...) score_norvo(x, s$condition, net, ..., truth = truth, regs = regs, seed = seed)
  out <- rbind(
    `voom, expressed (default)` = norvo_rows(counts, "voom", filter = "expressed"),
    `logcpm, expressed` = norvo_rows(counts, "logcpm", filter = "expressed"),
    `voom, filterByExpr` = norvo_rows(counts, "voom", filter = "edgeR"),
    `logcpm, filterByExpr` = norvo_rows(counts, "logcpm", filter = "edgeR"),
    `voom, moderate` = norvo_rows(counts, "voom", filter = "moderate"),
    `log expression (ceiling)` = norvo_rows(s$expr, "none"),
    `ulm on voom t` = score_ulm(counts, s$condition, net, "voom", truth, regs),
    `ulm on logcpm t` = score_ulm(counts, s$condition, net, "logcpm", truth, regs)
  )
  data.frame(method = rownames(out), out, row.names = NULL, check.names = FALSE)
}

regimes <- expand.grid(depth = c(deep = 1, shallow = 1 / 16), spread = c(0.1, 0.7))
regimes$label <- sprintf("%s, library sd %.1f", ifelse(regimes$depth == 1, "deep", "shallow"),
                         regimes$spread)
t0 <- Sys.time()
part_a <- do.call(rbind, lapply(seq_len(nrow(regimes)), function(i) {
  runs <- parallel::mclapply(seq_len(reps), function(r) {
    sim_one(regimes$depth[i], regimes$spread[i], 100 * i + r)
  }, mc.cores = cores)
  d <- do.call(rbind, runs)
  summarise(d, regimes$label[i])
}))

# ---------------------------------------------------------------- part B
sc <- readRDS(system.file("extdata", "sc_data.rds", package = "decoupleR"))
suppressMessages(library(SeuratObject))
data_m <- GetAssayData(sc, slot = "data")
cells <- sc[[]]
cells$cell_type <- as.character(Seurat_idents <- Idents(sc))
pbmc_counts <- norvo:::recover_counts(data_m, cells$nCount_RNA)
stopifnot(!is.null(pbmc_counts))
net_pg <- {
  m <- progeny::getModel("Human", top = 100)
  do.call(rbind, lapply(colnames(m), function(p) {
    w <- m[, p]
    data.frame(source = p, target = rownames(m)[w != 0], weight = w[w != 0], type = "tf",
               stringsAsFactors = FALSE)
  }))
}
pathways <- unique(net_pg$source)

real_one <- function(ct, planted, seed) {
  set.seed(seed)
  idx <- which(cells$cell_type == ct)
  grp <- sample(rep_len(1:6, length(idx)))
  condition <- factor(rep(c("ctrl", "stim"), each = 3), levels = c("ctrl", "stim"))
  x <- pbmc_counts[, idx]
  truth <- character()
  if (planted) {
    truth <- sample(pathways, 1)
    e <- net_pg[net_pg$source == truth & net_pg$target %in% rownames(x), ]
    stim <- grp %in% 4:6
    rows <- match(e$target, rownames(x))
    sub <- as.matrix(x[rows, stim, drop = FALSE])
    f <- 2^(1.5 * sign(e$weight))
    down <- f < 1
    sub[down, ] <- rbinom(sum(down) * ncol(sub), as.vector(sub[down, ]), rep(f[down], ncol(sub)))
    up <- !down
    sub[up, ] <- sub[up, ] + rpois(sum(up) * ncol(sub), as.vector(sub[up, ]) * rep(f[up] - 1, ncol(sub)))
    x[rows, stim] <- sub
  }
  ind <- sparseMatrix(i = seq_along(grp), j = grp, x = 1, dims = c(length(grp), 6))
  pb <- as.matrix(x %*% ind)
  dimnames(pb) <- list(rownames(x), paste0("s", 1:6))
  norvo_rows <- function(...) score_norvo(pb, condition, net_pg, ..., truth = truth, regs = pathways, seed = seed)
  out <- rbind(
    `voom, expressed (default)` = norvo_rows("voom", filter = "expressed"),
    `logcpm, expressed` = norvo_rows("logcpm", filter = "expressed"),
    `voom, filterByExpr` = norvo_rows("voom", filter = "edgeR"),
    `logcpm, filterByExpr` = norvo_rows("logcpm", filter = "edgeR"),
    `voom, moderate` = norvo_rows("voom", filter = "moderate"),
    `ulm on voom t` = score_ulm(pb, condition, net_pg, "voom", truth, pathways),
    `ulm on logcpm t` = score_ulm(pb, condition, net_pg, "logcpm", truth, pathways)
  )
  data.frame(method = rownames(out), out, row.names = NULL, check.names = FALSE)
}

cts <- unique(cells$cell_type)
part_b <- do.call(rbind, lapply(c(FALSE, TRUE), function(planted) {
  jobs <- expand.grid(ct = cts, r = seq_len(reps), stringsAsFactors = FALSE)
  runs <- parallel::mclapply(seq_len(nrow(jobs)), function(j) {
    real_one(jobs$ct[j], planted, 1000 * j + planted)
  }, mc.cores = cores)
  summarise(do.call(rbind, runs),
            sprintf("PBMC %s (%d splits)", if (planted) "planted" else "null", nrow(jobs)))
}))
elapsed <- as.numeric(difftime(Sys.time(), t0, units = "mins"))

res <- rbind(part_a, part_b)
lines <- c(
  "Counts benchmark: norvo on voom vs log-CPM (TMM) and three gene filters, with decoupleR's ulm on each transform's limma t",
  sprintf("A: simulate_norvo counts, %d data sets per regime (6 planted regulators each, 70 regulators);", reps),
  sprintf("B: decoupleR's PBMC cells, random 3-vs-3 pseudobulk splits per cell type (%d per cell type), PROGENy top-100 network.", reps),
  "norvo: defaults, 2 chains; TP/FP summed over data sets, AUROC of score averaged.",
  "",
  capture.output(print(res, row.names = FALSE)),
  "",
  sprintf("run time %.1f min, %d cores", elapsed, cores)
)
writeLines(lines)
dir.create("bench/results", showWarnings = FALSE)
writeLines(lines, "bench/results/counts.txt")
