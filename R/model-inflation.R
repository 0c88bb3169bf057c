# The inflation step: how much genes that move together from sample to
# sample inflate each regulator's evidence, measured on the data's own
# residuals, and the learning rate of the gene evidence that follows.
#
# The model scores a regulator as if its targets were independent pieces of
# evidence. When a regulator's activity (or any shared factor) varies
# between samples, its targets co-vary, and a contrast between two groups
# that differ in nothing shows a coherent footprint anyway. Random rotations
# of the residual space of limma's linear model keep the gene-gene
# correlation of the residuals and hold no contrast: each rotation gives a
# null moderated t for every gene, which goes through the same transform as
# the real response. Over the rotations, a regulator's one-regulator z
# (its weights' product with the response, over its standard deviation when
# genes are exchangeable) has variance 1 when genes are independent; the
# excess is the regulator's variance inflation.

# The regulators' target lists and weights, in the row order of the fit's
# regulator table.
regulator_columns <- function(net) {
  list(targets = c(net$targets$T, net$targets$S, net$targets$Q),
       weights = c(net$weights$T, net$weights$S, net$weights$Q))
}

# One-regulator z of every column of `y` (genes x responses): each
# regulator's product with the centred response (one sparse product over
# its targets), over its standard deviation when the genes' values are
# exchangeable. Regulators x responses.
regulator_z <- function(cols, y) {
  n <- nrow(y)
  design <- column_design(cols, n)
  if (!is.null(design$X) && n >= 2L && ncol(y) && is.double(y)) {
    # Natively, a column at a time on threads: the same sums in the same
    # order as below, without the centred copy of the whole matrix.
    zero <- lengths(cols$targets) < 2L | design$v <= 0
    zero[is.na(zero)] <- FALSE
    X <- design$X
    z <- .Call(regulatorZ, X$p, X$i, X$x, X$n_row, y, colMeans(y), as.double(design$v),
               as.integer(zero), front_threads(max(ncol(y), length(cols$targets))))
    dimnames(z) <- list(NULL, colnames(y))
    return(z)
  }
  regulator_z_columns(cols, y)
}

# regulator_z() in R, for what the native routine does not take (no target
# at all, fewer than 2 genes, values that are not double).
regulator_z_columns <- function(cols, y) {
  n <- nrow(y)
  y <- y - rep(colMeans(y), each = n)
  ss <- colSums(y^2) / (n - 1)
  k <- lengths(cols$targets)
  v <- column_design(cols, n)$v
  z <- column_products(cols, y) / sqrt(outer(v, ss))
  z[k < 2L | v <= 0, ] <- 0
  z[!is.finite(z)] <- 0
  dimnames(z) <- list(NULL, colnames(y))
  z
}

# The products of the regulators' design columns with every column of `y`
# (genes x responses), regulators x responses: one sparse cross-product,
# each regulator's sum running over its targets in gene order.
column_products <- function(cols, y) {
  out <- matrix(0, length(cols$targets), ncol(y))
  X <- column_design(cols, nrow(y))$X
  if (is.null(X) || !ncol(y)) return(out)
  out[] <- sparse_crossprod(X, y)
  out
}

# The design columns `cols` over `n_genes` genes: `X` the genes x
# regulators columns, compressed (sparse_columns(); NULL without any
# target) and `v` every
# column's sum of squares about its mean over the genes. A fit asks twice
# for the same columns (null responses, then responses): the last ones are
# kept, and given again while the columns are identical.
column_design <- function(cols, n_genes) {
  last <- design_cache$last
  if (!is.null(last) && identical(last$n_genes, n_genes) &&
      identical(last$targets, cols$targets) && identical(last$weights, cols$weights)) {
    return(last)
  }
  k <- lengths(cols$targets)
  X <- NULL
  if (sum(k)) {
    X <- .Call(sortedColumns, cols$targets, cols$weights, as.integer(n_genes), FALSE,
               front_threads(length(k)))
  }
  if (sum(k) && is.null(X)) {
    i <- as.integer(unlist(cols$targets, use.names = FALSE))
    j <- rep.int(seq_along(k), k)
    w <- as.double(unlist(cols$weights, use.names = FALSE))
    o <- order(j, i)
    X <- sparse_columns(i[o], j[o], w[o], n_genes, length(k))
  }
  sums <- weight_sums(cols$weights)
  v <- sums$ss - sums$sum^2 / n_genes
  last <- list(n_genes = n_genes, targets = cols$targets, weights = cols$weights, X = X, v = v)
  design_cache$last <- last
  last
}

design_cache <- new.env(parent = emptyenv())

# sum(w^2) (`ss`) and sum(w) (`sum`) of every vector w of the list
# `weights` (named as the list is): natively in one pass, the same numbers
# as sum() forms them, else one vector at a time in R.
weight_sums <- function(weights) {
  out <- .Call(columnSums, weights, .Machine$longdouble.digits)
  if (is.null(out)) {
    return(list(ss = vapply(weights, function(w) sum(w^2), numeric(1)),
                sum = vapply(weights, function(w) sum(w), numeric(1))))
  }
  if (!is.null(names(weights))) names(out$ss) <- names(out$sum) <- names(weights)
  out
}

# An orthonormal basis of the residual space of the linear model of the
# contrasts (samples x residual df), or NULL when the data have no
# residual degrees of freedom left for a null statistic.
residual_basis <- function(contrasts, n_samples) {
  if (contrasts$kind == "given") return(NULL)
  design <- if (contrasts$kind == "one-sample") {
    matrix(1, n_samples, 1L)
  } else {
    cond <- contrasts$condition
    stats::model.matrix(~ cond)
  }
  d <- n_samples - ncol(design)
  # A null t needs one rotated coordinate as the effect and at least one
  # more for its variance.
  if (d < 2L) return(NULL)
  q <- qr.Q(qr(design), complete = TRUE)
  q[, seq(ncol(design) + 1L, n_samples), drop = FALSE]
}

# Null responses of the residuals `E` (genes x d): every direction of the
# residual space holds no contrast, and the moderated t of a gene along a
# direction, with the gene's variance from the other d - 1 directions, is a
# null t with the genes' correlation kept. When d is at most `rotations`,
# the d directions of the basis are used: the variance of a regulator's z
# over uniformly random rotations is the mean of its squared z over any
# orthonormal basis, so the measurement is exact and needs no random
# numbers. Above that, `rotations` random orthonormal directions are drawn.
# The variance prior of limma's squeezeVar (squeeze_var()) is fitted once,
# on the variances of all d directions, and every direction's variance is
# moderated by it.
# Each null t goes through the response's transform. Genes x directions.
null_responses <- function(E, rotations, transform) {
  d <- ncol(E)
  if (d <= rotations) {
    effect <- E
  } else {
    U <- qr.Q(qr(matrix(stats::rnorm(d * rotations), d, rotations)))
    effect <- E %*% U
  }
  total <- rowSums(E^2)
  prior <- variance_prior(total / d, d)
  out <- matrix(0, nrow(E), ncol(effect))
  for (b in seq_len(ncol(effect))) {
    e <- effect[, b]
    s2 <- total - e^2
    s2[s2 < 0] <- 0
    s2 <- s2 / (d - 1)
    post <- if (is.null(prior)) s2 else if (is.infinite(prior$df)) {
      rep(prior$var, length(s2))
    } else {
      (prior$df * prior$var + (d - 1) * s2) / (prior$df + d - 1)
    }
    t <- e / sqrt(post)
    zero <- which(!(post > 0))
    if (length(zero)) t[zero] <- 0
    out[, b] <- if (transform == "rank") t else if (transform == "z") {
      if (max(abs(t)) > 0) capped_z(t, if (is.null(prior)) d - 1 else prior$df + d - 1) else t
    } else t / max(stats::sd(t), .Machine$double.eps)
  }
  if (transform == "rank") out <- rank_normal_columns(out)$values
  out
}

# limma's prior of the genes' variances (df and var), from variances `s2`
# on `df` degrees of freedom; NULL when too few genes have any.
variance_prior <- function(s2, df) {
  ok <- s2 > 0
  if (sum(ok) < 3L) return(NULL)
  sq <- suppressWarnings(squeeze_var(s2[ok], df))
  list(df = sq$df.prior, var = sq$var.prior)
}

# Measures the inflation of every regulator from the null responses. The
# raw value of a regulator rests on the residual degrees of freedom `d`
# (and, when fewer directions than d are drawn, on their number), so it is
# shrunk toward a target that spreads the pooled value over the regulators
# by their sizes (shrinkage_target(), shrink_inflation()). The pooled value
# is the mean over the regulators once its excess over 1 is beyond three
# standard errors of that mean when genes are independent, and 1
# otherwise: with independent genes the correction is none, and an excess
# clear of that noise is kept whole.
#
# The tail raise (tail_factor()) multiplies the whole inflation, on the
# directions' degrees of freedom plus the prior degrees of freedom of the
# moderation (`tail_df` "regulators"). With "directions" it multiplies
# only the excess over 1 (the unit variance of independent genes is the
# model's own), on the directions' degrees of freedom alone: a
# regulator's excess is then taken as measured on its own null directions,
# with nothing borrowed from the other regulators. That borrowing fails
# with few directions: on null splits of 3 against 3 pseudobulks (4
# directions) the regulators' inflations spread over the splits (their
# log variance about 0.1 beyond noise), while the moderation of one split
# finds no spread (infinite prior degrees of freedom) and gives every
# regulator its target. "directions" made fewer null calls on bench/real.R
# (see bench/results/real-nulls.txt) but costs power where the pooled
# excess is noise of few regulators, so it is not the default. Instead the
# moderation keeps at least the weight `own` (0.2 by default) on each
# regulator's own ratio (shrink_inflation()), and the raise's prior degrees
# of freedom are the capped ones: on bench/real.R this cut the top prob of
# the null splits (95% quantile 0.68 to 0.53 on the TF-target network) and
# raised recall at one null call per split (0.33 to 0.40), with results on
# bench/calibration.R and bench/accuracy.R unchanged or fewer false calls
# (bench/results/real-own.txt, calibration-own.txt, accuracy-own.txt).
# Where the pooled inflation is 1 the regulators stay at 1 unless
# `own_unpooled`: letting their own excess count there cut the null top
# prob further (0.32) but raised the calibration error on data drawn from
# the model with independent genes (0.0058 to 0.0071 with 4 replicates),
# as noise excess then damps true evidence.
measure_inflation <- function(E, cols, rotations, transform, tail_level = 0.001,
                              tail_df = "regulators", own = 0.2, own_unpooled = FALSE) {
  y0 <- null_responses(E, rotations, transform)
  z <- regulator_z(cols, y0)
  raw <- rowMeans(z^2)
  has <- lengths(cols$targets) >= 2L
  n_reg <- sum(has)
  d <- ncol(E)
  pooled <- 1
  if (n_reg) {
    se0 <- sqrt((2 / d + if (ncol(y0) < d) 2 / ncol(y0) else 0) / n_reg)
    excess <- mean(raw[has]) - 1
    if (excess > 3 * se0) pooled <- 1 + excess
  }
  target <- shrinkage_target(raw, cols, has, pooled)
  df <- min(d, ncol(y0))
  # Without a pooled excess the regulators are taken as independent genes
  # (target 1): their own share counts only when asked.
  if (pooled <= 1 && !isTRUE(own_unpooled)) own <- NULL
  shrunk <- shrink_inflation(raw, target, has, df, own)
  shrunk[!has] <- pooled
  # What the raise multiplies: the inflation above `base`.
  whole <- identical(tail_df, "regulators")
  base <- if (whole) 0 else 1
  nu <- if (whole) df + attr(shrunk, "df_prior") else df
  tail <- if (pooled > 1) tail_factor(nu, tail_level) else 1
  raise <- function(v) base + (v - base) * tail
  list(pooled = raise(pooled), regulator = pmax(raise(as.vector(shrunk)), 1), raw = raw)
}

# A regulator's z over the square root of an inflation estimated on nu
# degrees of freedom follows a t on nu degrees of freedom, not a normal:
# with few replicates its tails are far heavier, and calls, made far out in
# them, would come too often. The inflation (or its excess over 1, see
# measure_inflation()) is raised by the ratio of the
# F(1, nu) quantile to the chi-square(1) quantile at the tail probability
# `level` (calls at the default prior fall about there), so that a null
# regulator passes that quantile as often as with a known inflation. No
# change for nu = Inf or level = NULL.
tail_factor <- function(nu, level) {
  if (is.null(level) || !is.finite(nu)) return(1)
  stats::qf(1 - level, 1, nu) / stats::qchisq(1 - level, 1)
}

# Every regulator's inflation shrunk toward its target. Over `df`
# orthonormal null directions, a regulator's mean squared z is its
# inflation times a chi-square on df degrees of freedom over df: a sample
# variance. So the ratios to the targets are moderated as limma moderates
# gene variances: squeezeVar estimates how far the inflations truly spread
# around their targets (its prior degrees of freedom) from how far the
# ratios spread beyond their sampling noise. Where regulators follow the
# targets, the estimates are pooled; where some vary far more than their
# size explains (a pathway whose activity differs between replicates),
# each keeps most of its own value. With fewer than three regulators the
# prior is worth 10 degrees of freedom.
#
# `own` (NULL: none) is the least weight df / (df + d0) a regulator's own
# ratio keeps: the prior degrees of freedom are capped at df (1 - own) /
# own. With few directions the moderation can find no spread beyond the
# chi-square noise (infinite prior df) while the inflations truly vary; the
# cap keeps part of each regulator's measurement. The blend stays on the
# linear scale, as squeezeVar's: it is the conjugate (scaled inverse
# chi-square) estimate of a variance on df + d0 degrees of freedom, which
# is what the tail raise at nu = df + d0 (tail_factor()) assumes, and it
# is unbiased for the variance (a chi-square over df has mean 1). On the log
# scale the blend would be a geometric mean, biased low by the skew of a
# chi-square on few df (E log(chi2_4 / 4) = -0.27), and unbounded below: a
# regulator whose few null directions happen to fall near 0 would lose
# its correction. The linear blend never falls below (1 - own) times the
# prior value, so a low draw cannot undo the correction.
shrink_inflation <- function(raw, target, has, df, own = NULL) {
  ratio <- raw / target
  d0 <- 10
  s0 <- 1
  ok <- has & is.finite(ratio) & ratio > 0
  if (sum(ok) >= 3L) {
    sq <- suppressWarnings(squeeze_var(ratio[ok], df))
    d0 <- sq$df.prior
    s0 <- sq$var.prior
  }
  if (!is.null(own) && own > 0) d0 <- min(d0, df * (1 - own) / own)
  post <- if (is.infinite(d0)) rep(s0, length(ratio)) else (df * ratio + d0 * s0) / (df + d0)
  structure(target * post, df_prior = d0)
}

# What a regulator's inflation is shrunk toward. A regulator whose m
# targets are correlated by rho on average has inflation 1 + (m - 1) rho
# (CAMERA's variance inflation factor), with m its effective number of
# targets when the weights differ, (sum |w|)^2 / sum w^2. One rho is
# fitted to all regulators, so that the target is the pooled excess spread
# over the regulators by their sizes: a regulator of 20 targets is not
# shrunk toward the inflation of one of 500. With no pooled excess the
# target is 1.
shrinkage_target <- function(raw, cols, has, pooled) {
  if (pooled <= 1) return(rep(1, length(raw)))
  m1 <- vapply(cols$weights, function(w) {
    a <- abs(w)
    if (length(a) < 2L || sum(a^2) <= 0) 0 else (sum(a)^2 - sum(a^2)) / sum(a^2)
  }, numeric(1))
  if (!any(has) || sum(m1[has]) <= 0) return(rep(pooled, length(raw)))
  rho <- (pooled - 1) * sum(has) / sum(m1[has])
  1 + rho * m1
}

# The inflation of every contrast and regulator, and the learning rate of
# every contrast's gene evidence: 1 / pooled inflation, at least
# `min_learning_rate`, at most 1. `expr` is the genes x samples matrix and
# `contrasts` the contrasts of norvo(). Returns a list with `pooled` and
# `learning_rate` per contrast, `regulator` (regulators x contrasts),
# `measured` (TRUE where rotations measured it) and `source`.
contrast_inflation <- function(expr, contrasts, transform, net, control) {
  labels <- contrasts$labels
  regs <- net$regulators$regulator
  n_con <- length(labels)
  none <- list(pooled = setNames(rep(1, n_con), labels),
               learning_rate = setNames(rep(1, n_con), labels),
               regulator = matrix(1, length(regs), n_con, dimnames = list(regs, labels)),
               measured = FALSE, source = "off")
  if (!isTRUE(control$correct_inflation)) return(none)
  given <- control$inflation
  if (!is.null(given)) {
    if (!length(given) %in% c(1L, n_con)) {
      stop_input(sprintf("'control$inflation' must hold one number or one per contrast (%d), not %d.",
                         n_con, length(given)))
    }
    pooled <- setNames(rep_len(as.double(given), n_con), labels)
    return(inflation_result(pooled, matrix(rep(pooled, each = length(regs)), length(regs),
                                           dimnames = list(regs, labels)),
                            control, measured = FALSE, source = "given"))
  }
  basis <- residual_basis(contrasts, ncol(expr))
  if (is.null(basis)) {
    message(if (contrasts$kind == "given") {
      "condition = NULL: the responses are given, so no inflation of the evidence by co-varying genes was measured; set it with norvo_control(inflation = ) if known."
    } else {
      "too few residual degrees of freedom (replicates) to measure the inflation of the evidence by co-varying genes: none was measured; set it with norvo_control(inflation = ) if known."
    })
    none$source <- "not measured"
    return(none)
  }
  E <- expr %*% basis
  m <- measure_inflation(E, regulator_columns(net), control$rotations, transform,
                         control$tail_level, control$tail_df, control$inflation_own,
                         control$own_unpooled)
  # All contrasts share the residual space of one linear model, so their
  # null responses, and inflations, are the same.
  pooled <- setNames(rep(m$pooled, n_con), labels)
  reg <- matrix(m$regulator, length(regs), n_con, dimnames = list(regs, labels))
  inflation_result(pooled, reg, control, measured = TRUE, source = "rotations")
}

# `temper` travels with the result: it decides what the learning rate
# weighs in the runs and how much evidence is left in excess.
inflation_result <- function(pooled, regulator, control, measured, source) {
  regulator <- bounded_inflation(regulator, pooled, control)
  eta <- pooled
  eta[] <- pmin(1, pmax(control$min_learning_rate, 1 / pooled))
  list(pooled = pooled, learning_rate = eta, regulator = regulator,
       measured = measured, source = source, temper = control$temper,
       own_unpooled = isTRUE(control$own_unpooled) && !is.null(control$inflation_own) &&
         control$inflation_own > 0)
}

# The regulators' inflations (regulators x contrasts) drawn toward the
# contrast's pooled value: with `inflation_pool` w, pooled (v / pooled)^w
# for the regulators above it (1: as measured, 0: the pooled value), and
# at most `inflation_cap` times the pooled value.
bounded_inflation <- function(regulator, pooled, control) {
  w <- control$inflation_pool
  cap <- control$inflation_cap
  if (is.null(w) && is.null(cap)) return(regulator)
  P <- matrix(rep(pooled, each = nrow(regulator)), nrow(regulator))
  out <- regulator
  if (!is.null(w)) out <- ifelse(out > P, P * (out / P)^w, out)
  if (!is.null(cap)) out <- pmin(out, cap * P)
  out[] <- pmax(out, 1)
  dimnames(out) <- dimnames(regulator)
  out
}

# Evaluates `expr` with R's generator seeded by `seed` (when given), and
# puts the caller's generator and its state back afterwards.
# The seed of the rotations of norvo()'s inflation measurement.
rotation_seed <- 20261220L
