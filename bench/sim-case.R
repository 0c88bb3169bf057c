# The simulated case shared by the speed benchmarks (end_to_end.R,
# many_contrasts.R, first_call.R) and ulm as one sparse matrix product.
# Base R and Matrix only; sourced by those scripts from the top of the
# checkout.

# A network of n_tf TFs with 10 to 300 targets each (log-uniform), signs
# mostly positive, and a planted truth: 10 active TFs per contrast, drawn
# afresh for every contrast.
make_network <- function(genes, n_tf, seed = 1) {
  set.seed(seed)
  sizes <- round(exp(runif(n_tf, log(10), log(300))))
  tfs <- sprintf("TF%04d", seq_len(n_tf))
  data.frame(source = rep(tfs, sizes),
             target = unlist(lapply(sizes, function(s) sample(genes, s))),
             mor = sample(c(1, -1), sum(sizes), TRUE, prob = c(0.8, 0.2)),
             type = "tf", stringsAsFactors = FALSE)
}

plant <- function(net, genes, n_contrasts, n_active = 10, effect = 0.6) {
  tfs <- unique(net$source)
  truth <- matrix(FALSE, length(tfs), n_contrasts, dimnames = list(tfs, NULL))
  shift <- matrix(0, length(genes), n_contrasts, dimnames = list(genes, NULL))
  for (k in seq_len(n_contrasts)) {
    on <- sample(tfs, n_active)
    truth[on, k] <- TRUE
    e <- net[net$source %in% on, ]
    i <- match(e$target, genes)
    sgn <- sample(c(-1, 1), length(on), TRUE)[match(e$source, on)]
    add <- rowsum(effect * sgn * e$mor, i)
    shift[as.integer(rownames(add)), k] <- shift[as.integer(rownames(add)), k] + add[, 1]
  }
  list(truth = truth, shift = shift)
}

auroc <- function(value, label) {
  r <- rank(value, ties.method = "average")
  n1 <- sum(label)
  n0 <- sum(!label)
  (sum(r[label]) - n1 * (n1 + 1) / 2) / (n1 * n0)
}

# ulm as one sparse matrix product: for every regulator and column, the t of
# the slope of the univariate regression of the genes' statistics on the
# regulator's weights (0 off its targets) over all genes of the matrix, for
# regulators with at least 5 targets there (as decoupleR's ulm does), all
# regulators and columns at once from 1'X, colSums(X^2) and X'Y.
ulm_matrix <- function(stats, net) {
  genes <- rownames(stats)
  tfs <- unique(net$source)
  net <- net[net$target %in% genes, ]
  X <- Matrix::sparseMatrix(i = match(net$target, genes), j = match(net$source, tfs),
                            x = net$mor, dims = c(length(genes), length(tfs)),
                            dimnames = list(genes, tfs))
  X <- X[, Matrix::colSums(X != 0) >= 5, drop = FALSE]
  y <- stats[genes, , drop = FALSE]
  n <- length(genes)
  sx <- Matrix::colSums(X)
  vx <- Matrix::colSums(X^2) - sx^2 / n
  sy <- colSums(y)
  b <- (as.matrix(Matrix::crossprod(X, y)) - outer(sx, sy) / n) / vx
  rss <- matrix(colSums(y^2) - sy^2 / n, nrow(b), ncol(b), byrow = TRUE) - b^2 * vx
  t <- b / sqrt(rss / (n - 2) / vx)
  m <- matrix(0, length(tfs), ncol(stats), dimnames = list(tfs, colnames(stats)))
  m[rownames(t), ] <- t
  abs(m)
}

# The raw-expression case of the speed benchmarks: n_genes genes x n_tf
# TFs, 12 samples (a reference and 3 treated conditions of 3 samples, each
# treated condition shifted by its planted regulators).
raw_case <- function(n_genes = 20000, n_tf = 1000) {
  genes <- sprintf("G%05d", seq_len(n_genes))
  net <- make_network(genes, n_tf)
  set.seed(2)
  condition <- factor(rep(c("ref", "c1", "c2", "c3"), each = 3), levels = c("ref", "c1", "c2", "c3"))
  pl <- plant(net, genes, 3)
  expr <- matrix(rnorm(n_genes * 12, sd = 0.5), n_genes, 12, dimnames = list(genes, NULL))
  for (k in 1:3) {
    cols <- condition == levels(condition)[k + 1]
    expr[, cols] <- expr[, cols] + pl$shift[, k]
  }
  list(genes = genes, net = net, condition = condition, pl = pl, expr = expr)
}
