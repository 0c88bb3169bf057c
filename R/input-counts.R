# Count data: detecting raw counts in 'expr' and putting them on the log
# scale the moderated t expects.
#
# Counts are detected as non-negative whole numbers reaching beyond 30,
# which log-scale expression cannot (2^30 reads of one gene). They are
# normalised with edgeR's TMM factors and either go through limma's voom
# (log-CPM with a precision weight for every observation, the weights
# carried into the moderated t) or become log-CPM with a prior count (no
# weights). Genes are kept when they have a count in at least as many
# samples as the smallest condition has: a gene counted in fewer says
# almost nothing about the difference between conditions. bench/counts.R compares
# the transforms and this filter with edgeR's filterByExpr() (and a milder
# setting of it). The two transforms did alike, voom with slightly fewer
# false calls. filterByExpr, built for deep libraries, kept so few genes of
# shallow data that little could be found: on shallow simulated counts it
# found 33 of 72 planted regulators where this filter found 53, with as
# many false calls; on 3-against-3 pseudobulk of a few PBMC cells, 12 of 96
# planted pathways against 38, at the cost of 8 false calls in 96 null
# splits (of 14 pathways each) against none.
# The option "norvo.count_filter" ("expressed", "edgeR" or "moderate")
# exists for that comparison.

count_choices <- c("auto", "voom", "logcpm", "none")

# The transform used for counts when 'counts = "auto"' finds them.
default_count_transform <- "voom"

# Largest value log-scale expression can plausibly hold.
count_threshold <- 30

# TRUE when `x` (a numeric matrix) holds raw counts.
is_count_matrix <- function(x) {
  if (!length(x) || anyNA(x)) return(FALSE)
  big <- max(x)
  big > count_threshold && min(x) >= 0 && all(x == round(x))
}

check_counts_choice <- function(counts) {
  match_choice(counts, count_choices, "counts")
}

# The design of the contrasts' linear model, as moderated_t() fits it.
contrast_design <- function(contrasts, n) {
  if (contrasts$kind == "one-sample") return(matrix(1, n, 1L))
  cond <- contrasts$condition
  stats::model.matrix(~ cond)
}

# Puts counts in `inputs$expr` on the log scale. `counts` is one of
# count_choices: "auto" transforms them when detected, "voom" and
# "logcpm" insist on counts, "none" takes 'expr' as log-scale expression.
# Returns `inputs` with `expr` the log-expression of the genes kept,
# `weights` (voom's precision weights, or NULL) and `counts` (the
# transform used, or "none").
transform_counts <- function(inputs, contrasts, counts) {
  inputs$counts <- "none"
  if (counts == "none") return(inputs)
  auto <- counts == "auto"
  x <- inputs$expr
  found <- is_count_matrix(x)
  if (counts == "auto") {
    if (!found) return(inputs)
    counts <- default_count_transform
  } else if (!found && !(all(x >= 0) && all(x == round(x)))) {
    stop_input(sprintf("counts = \"%s\" needs raw counts (non-negative whole numbers) in 'expr'; its values include %s. Use counts = \"none\" for log-scale expression.",
                       counts, format(x[x < 0 | x != round(x)][[1]], digits = 4)))
  }
  if (contrasts$kind != "two-group") {
    stop_input(sprintf("'expr' holds raw counts (whole numbers up to %s), which need two or more conditions to compare: give 'condition' with a reference and at least one other condition. If 'expr' is already on the log scale, set counts = \"none\".",
                       format(max(x), big.mark = ",")))
  }
  design <- contrast_design(contrasts, ncol(x))
  if (ncol(x) <= ncol(design)) {
    stop_input(sprintf("'expr' holds raw counts, but its %d samples in %d conditions leave no replicate to estimate the noise from: counts need at least two samples in one condition.",
                       ncol(x), ncol(design)))
  }
  empty <- colSums(x) <= 0
  if (any(empty)) {
    stop_input("'expr' holds counts, but sample(s) ", name_list(inputs$samples[empty]),
               " have no count at all: remove them.")
  }
  dge <- edgeR::DGEList(counts = x)
  filter <- getOption("norvo.count_filter", "expressed")
  keep <- switch(filter,
    edgeR = edgeR::filterByExpr(dge, design = design),
    moderate = edgeR::filterByExpr(dge, design = design, min.count = 2, min.total.count = 5),
    rowSums(x > 0) >= min(table(contrasts$condition)))
  if (sum(keep) < 2L) {
    stop_input(sprintf("'expr' holds counts, but only %d of its %d genes have enough counts to be tested (a count in as many samples as the smallest condition has): the libraries are too small.",
                       sum(keep), length(keep)))
  }
  dge <- dge[keep, , keep.lib.sizes = FALSE]
  dge <- edgeR::calcNormFactors(dge, method = "TMM")
  if (counts == "voom") {
    v <- limma::voom(dge, design)
    inputs$expr <- v$E
    inputs$weights <- v$weights
    what <- "limma's voom (log-CPM with precision weights, used in the moderated t)"
  } else {
    inputs$expr <- edgeR::cpm(dge, log = TRUE, prior.count = 2)
    inputs$weights <- NULL
    what <- "log-CPM (prior count 2)"
  }
  dimnames(inputs$expr) <- dimnames(x[keep, , drop = FALSE])
  if (!is.null(inputs$weights)) dimnames(inputs$weights) <- dimnames(inputs$expr)
  inputs$counts <- counts
  message(sprintf("'expr' holds raw counts: normalised with edgeR's TMM factors and transformed with %s; %d of %d genes kept (those with a count in at least %d samples, the size of the smallest condition).%s",
                  what, sum(keep), length(keep), min(table(contrasts$condition)),
                  if (auto) " Set counts = \"none\" if 'expr' is already on the log scale." else ""))
  inputs
}
