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

# The correction's settings of norvo_control(), checked; `ctl` is the
# control list.
check_inflation_settings <- function(ctl) {
  bad <- function(what) stop(sprintf("norvo_control(): %s", what), call. = FALSE)
  if (!is.logical(ctl$correct_inflation) || length(ctl$correct_inflation) != 1L ||
      is.na(ctl$correct_inflation)) {
    bad(sprintf("'correct_inflation' must be TRUE or FALSE, not %s.", describe_value(ctl$correct_inflation)))
  }
  inf <- ctl$inflation
  if (!is.null(inf) && (!is.numeric(inf) || !length(inf) || any(!is.finite(inf)) || any(inf < 1))) {
    bad(sprintf("'inflation' must be NULL or numbers >= 1 (one, or one per contrast), not %s.",
                describe_value(inf)))
  }
  r <- ctl$rotations
  if (!is_whole(r) || r < 2 || r > 1e4) {
    bad(sprintf("'rotations' must be a whole number between 2 and 10000, not %s.", describe_value(r)))
  }
  m <- ctl$min_learning_rate
  if (!is.numeric(m) || length(m) != 1L || !is.finite(m) || m <= 0 || m > 1) {
    bad(sprintf("'min_learning_rate' must be one number in (0, 1], not %s.", describe_value(m)))
  }
  if (!is.character(ctl$inflation_scope) || length(ctl$inflation_scope) != 1L ||
      !ctl$inflation_scope %in% c("relative", "contrast", "regulator")) {
    bad(sprintf("'inflation_scope' must be \"relative\", \"contrast\" or \"regulator\", not %s.",
                describe_value(ctl$inflation_scope)))
  }
  if (!is.character(ctl$temper) || length(ctl$temper) != 1L || is.na(ctl$temper) ||
      !ctl$temper %in% temper_choices) {
    bad(sprintf("'temper' must be \"fit\" or \"evidence\", not %s.", describe_value(ctl$temper)))
  }
  if (!is.logical(ctl$learn_prior) || length(ctl$learn_prior) != 1L || is.na(ctl$learn_prior)) {
    bad(sprintf("'learn_prior' must be TRUE or FALSE, not %s.", describe_value(ctl$learn_prior)))
  }
  tl <- ctl$tail_level
  if (!is.null(tl) && (!is.numeric(tl) || length(tl) != 1L || !is.finite(tl) || tl <= 0 || tl >= 0.5)) {
    bad(sprintf("'tail_level' must be NULL or one number in (0, 0.5), not %s.", describe_value(tl)))
  }
  w <- ctl$prior_weight
  if (!is.numeric(w) || length(w) != 1L || !is.finite(w) || w <= 0) {
    bad(sprintf("'prior_weight' must be one positive number, not %s.", describe_value(w)))
  }
  f <- ctl$fdr
  if (!is.null(f) && (!is.numeric(f) || length(f) != 1L || !is.finite(f) || f <= 0 || f >= 1)) {
    bad(sprintf("'fdr' must be NULL or one number in (0, 1), not %s.", describe_value(f)))
  }
  invisible(TRUE)
}

# What the learning rate weighs: "fit", the fit (residual) term of the gene
# evidence only, the penalty for the model's size (its log-determinant)
# kept whole, as a noise variance inflated by 1 / learning rate would;
# "evidence", the whole log marginal likelihood, penalty included.
temper_choices <- c("fit", "evidence")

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
  y <- sweep(y, 2, colMeans(y))
  ss <- colSums(y^2) / (n - 1)
  k <- lengths(cols$targets)
  X <- Matrix::sparseMatrix(i = as.integer(unlist(cols$targets, use.names = FALSE)),
                            j = rep.int(seq_along(k), k),
                            x = as.double(unlist(cols$weights, use.names = FALSE)),
                            dims = c(n, length(k)))
  v <- vapply(cols$weights, function(w) sum(w^2) - sum(w)^2 / n, numeric(1))
  z <- as.matrix(Matrix::crossprod(X, y)) / sqrt(outer(v, ss))
  z[k < 2L | v <= 0, ] <- 0
  z[!is.finite(z)] <- 0
  dimnames(z) <- list(NULL, colnames(y))
  z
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
# The variance prior of limma's squeezeVar is fitted once, on the variances
# of all d directions, and every direction's variance is moderated by it.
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
    s2 <- pmax(total - effect[, b]^2, 0) / (d - 1)
    post <- if (is.null(prior)) s2 else if (is.infinite(prior$df)) {
      rep(prior$var, length(s2))
    } else {
      (prior$df * prior$var + (d - 1) * s2) / (prior$df + d - 1)
    }
    t <- ifelse(post > 0, effect[, b] / sqrt(post), 0)
    out[, b] <- if (transform == "rank") rank_normal(t) else t / max(stats::sd(t), .Machine$double.eps)
  }
  out
}

# limma's prior of the genes' variances (df and var), from variances `s2`
# on `df` degrees of freedom; NULL when too few genes have any.
variance_prior <- function(s2, df) {
  ok <- s2 > 0
  if (sum(ok) < 3L) return(NULL)
  sq <- suppressWarnings(limma::squeezeVar(s2[ok], df))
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
measure_inflation <- function(E, cols, rotations, transform, tail_level = 0.001) {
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
  shrunk <- shrink_inflation(raw, target, has, df)
  shrunk[!has] <- pooled
  tail <- if (pooled > 1) tail_factor(df + attr(shrunk, "df_prior"), tail_level) else 1
  list(pooled = pooled * tail, regulator = pmax(as.vector(shrunk) * tail, 1), raw = raw)
}

# A regulator's z over the square root of an inflation estimated on nu
# degrees of freedom follows a t on nu degrees of freedom, not a normal:
# with few replicates its tails are far heavier, and calls, made far out in
# them, would come too often. The inflation is raised by the ratio of the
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
shrink_inflation <- function(raw, target, has, df) {
  ratio <- raw / target
  d0 <- 10
  s0 <- 1
  ok <- has & is.finite(ratio) & ratio > 0
  if (sum(ok) >= 3L) {
    sq <- suppressWarnings(limma::squeezeVar(ratio[ok], df))
    d0 <- sq$df.prior
    s0 <- sq$var.prior
  }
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
                         control$tail_level)
  # All contrasts share the residual space of one linear model, so their
  # null responses, and inflations, are the same.
  pooled <- setNames(rep(m$pooled, n_con), labels)
  reg <- matrix(m$regulator, length(regs), n_con, dimnames = list(regs, labels))
  inflation_result(pooled, reg, control, measured = TRUE, source = "rotations")
}

# `temper` travels with the result: it decides what the learning rate
# weighs in the runs and how much evidence is left in excess.
inflation_result <- function(pooled, regulator, control, measured, source) {
  eta <- pooled
  eta[] <- pmin(1, pmax(control$min_learning_rate, 1 / pooled))
  list(pooled = pooled, learning_rate = eta, regulator = regulator,
       measured = measured, source = source, temper = control$temper %||% "evidence")
}

# Hands every contrast its priors and learning rate. The learning rate
# goes with the contrast's argument list as its sampler options (with
# temper = "fit" they ask the sampler to weigh only the fit term). Where
# the activity rate was learned (`rates`, see learn_activity_rates()), the
# learnable regulators take it as their prior. Beyond the learning rate,
# `scope` lowers the prior odds of the regulators inflated more than the
# learning rate corrects, by the evidence left in excess (with z the
# one-regulator z of the response and v the regulator's inflation):
# * "regulator": every regulator above 1 / eta, by (eta - 1 / v) f z^2 / 2,
#   as if tempered by its own 1 / v (the regulators inflated less keep the
#   contrast's learning rate: raising their prior odds by the evidence they
#   have short made more false calls on bench/calibration.R);
# * "relative": regulators above the pooled inflation P, by
#   eta (1 - P / v) f z^2 / 2, so that each is tempered as much more than
#   the contrast as its inflation exceeds the pooled one (the same as
#   "regulator" when eta = 1 / P);
# * "contrast": none.
# One regulator alone has log Bayes factor of about f z^2 / 2 - log(1 + s) / 2
# (s its column's sum of squares, f = s / (1 + s) the share of its fit
# that the coefficient's shrinkage keeps). Tempering the whole evidence by
# eta scales both terms; the excess is then taken as the share times
# z^2 / 2, f = 1 (the penalty's share is small beside the fit of an
# inflated regulator). Tempering the fit only leaves the penalty whole
# whatever the learning rate, so the excess is the share of the fit term
# alone: f = s / (1 + s).
# Priors of 0 or 1 stay; the regulators of an informative `other_prior`
# table are left alone. Without a measured excess nothing changes.
with_learning_rates <- function(arg_list, inflation, response = NULL, net = NULL,
                                scope = "contrast", rates = NULL) {
  z <- if (!is.null(response)) regulator_z(regulator_columns(net), response)
  excess <- excess_inputs(inflation, z, net, scope)
  out <- Map(function(a, k) learning_rate_args(a, k, inflation, excess, scope, rates),
             arg_list, seq_along(arg_list))
  unname(out)
}

# The same for the source of norvo()'s runs (contrast_source()): every
# contrast's part carries its priors, which then take the place of the
# shared ones, and its learning rate as the attribute "norvo_options".
# `z` holds the one-regulator z of every regulator and contrast
# (regulator_z() of the responses).
source_learning_rates <- function(source, inflation, z = NULL, net = NULL,
                                  scope = "contrast", rates = NULL) {
  excess <- excess_inputs(inflation, z, net, scope)
  base_part <- source$part
  shared <- source$shared
  prior_names <- c("T_prior", "S_prior", "Q_prior")
  source$part <- function(k) {
    a <- base_part(k)
    full <- learning_rate_args(c(a, shared[c(prior_names, "K_cnt")]), k, inflation, excess,
                               scope, rates)
    a[prior_names] <- full[prior_names]
    structure(a, norvo_options = attr(full, "norvo_options"))
  }
  source
}

# What lowering the priors by excess evidence needs, where the scope and a
# measured inflation ask for it (else NULL): the one-regulator z of every
# regulator and contrast, and every regulator's share of its fit term.
excess_inputs <- function(inflation, z, net, scope) {
  if (scope == "contrast" || !inflation$measured || is.null(z)) return(NULL)
  list(z = z, f = fit_share(regulator_columns(net), inflation$temper))
}

# One contrast's arguments `a` with its learning rate and priors.
learning_rate_args <- function(a, k, inflation, excess, scope, rates = NULL) {
  eta <- unname(inflation$learning_rate[[k]])
  if (!is.null(rates)) a <- set_activity_rate(a, rates[[k]])
  if (!is.null(excess) && inflation$pooled[[k]] > 1) {
    a <- lower_priors(a, excess$z[, k], excess$f, inflation$regulator[, k], eta,
                      inflation$pooled[[k]], scope)
  }
  opts <- list(learning_rate = eta)
  if (identical(inflation$temper, "fit")) opts$temper_fit_only <- TRUE
  structure(a, norvo_options = opts)
}

# The share of a regulator's fit term that its evidence keeps, f: 1 when
# the whole evidence is tempered, s / (1 + s) when only the fit is (s the
# sum of squares of the regulator's design column as the fit's network
# holds it: g, or with g = NULL the number of its targets).
fit_share <- function(cols, temper) {
  if (!identical(temper, "fit")) return(rep(1, length(cols$weights)))
  s <- column_ss(cols)
  s / (1 + s)
}

# The sum of squares of every regulator's design column.
column_ss <- function(cols) vapply(cols$weights, function(w) sum(w^2), numeric(1))

# The share of a regulator's fit term taken off beyond the learning rate
# (see with_learning_rates()).
excess_share <- function(v, eta, pooled, scope) {
  switch(scope,
         relative = eta * pmax(0, 1 - pooled / v),
         regulator = pmax(0, eta - 1 / v),
         rep(0, length(v)))
}

# The evidence left in excess per regulator.
excess_evidence <- function(z, v, eta, pooled, scope, f = 1) {
  excess_share(v, eta, pooled, scope) * f * z^2 / 2
}

# The kind of every regulator of the fit's table: "T", "S" or "Q".
regulator_kinds <- function(net) {
  rep(c("T", "S", "Q"), lengths(net$by_kind[c("T", "S", "Q")]))
}

# Lowers the priors of contrast arguments `a` by the evidence left in excess
# (`z` the regulators' one-regulator z, `f` their fit shares).
lower_priors <- function(a, z, f, v, eta, pooled, scope) {
  excess <- excess_evidence(z, v, eta, pooled, scope, f)
  map_inner_priors(a, function(p, rows) {
    x <- excess[rows]
    ifelse(x > 0, stats::plogis(stats::qlogis(p) - x), p)
  })
}

# Applies `fun(p, rows)` to the inner priors (strictly between 0 and 1) of
# the learnable regulators of contrast arguments `a`: those of miRNAs and
# TFs, and of other regulators unless an informative table sets theirs; p
# are the priors, rows their regulators' rows in the fit's table (TFs,
# miRNAs, then other regulators). Priors of 0 or 1 stay.
map_inner_priors <- function(a, fun) {
  offset <- 0L
  for (kd in c("T", "S", "Q")) {
    nm <- paste0(kd, "_prior")
    p <- a[[nm]]
    rows <- offset + seq_along(p)
    offset <- offset + length(p)
    if (!length(p) || (kd == "Q" && a$K_cnt > 0L)) next
    inner <- p > 0 & p < 1
    p[inner] <- fun(p[inner], rows[inner])
    a[[nm]] <- p
  }
  a
}

# Evaluates `expr` with R's generator seeded by `seed` (when given), and
# puts the caller's generator and its state back afterwards.
# The seed of the rotations of norvo()'s inflation measurement.
rotation_seed <- 20261220L

with_seed <- function(seed, expr) {
  if (is.null(seed)) return(expr)
  genv <- globalenv()
  old_kind <- RNGkind()
  had <- exists(".Random.seed", envir = genv, inherits = FALSE)
  old <- if (had) get(".Random.seed", envir = genv, inherits = FALSE)
  on.exit({
    RNGkind(old_kind[[1]], old_kind[[2]], old_kind[[3]])
    if (had) assign(".Random.seed", old, envir = genv)
    else if (exists(".Random.seed", envir = genv, inherits = FALSE)) rm(".Random.seed", envir = genv)
  }, add = TRUE)
  set.seed(seed, kind = "Mersenne-Twister", normal.kind = "Inversion")
  expr
}

# Bayesian error rates of every regulator and contrast: lfdr = 1 - prob, and
# qvalue, the posterior expected share of false calls among the regulators
# of the contrast whose prob is at least this one's.
bayes_qvalue <- function(prob) {
  lfdr <- 1 - prob
  o <- order(prob, decreasing = TRUE)
  cum <- cumsum(lfdr[o]) / seq_along(o)
  # Ties share the value of the last of them: all are called together.
  q <- numeric(length(prob))
  q[o] <- cum
  ends <- stats::ave(seq_along(o), prob[o], FUN = max)
  q[o] <- cum[ends]
  pmin(q, 1)
}

# The columns `lfdr`, `qvalue` and `inflation` of a fit's activity table,
# with `call` at the chosen Bayesian FDR when control$fdr is set.
inflation_columns <- function(act, fit) {
  inflation <- .subset2(fit, "inflation")
  if (is.null(inflation)) return(act)
  act$lfdr <- 1 - act$prob
  act$qvalue <- stats::ave(act$prob, act$condition, FUN = bayes_qvalue)
  act$inflation <- as.vector(inflation$regulator[.subset2(fit, "regulators")$regulator,
                                                 .subset2(fit, "conditions"), drop = FALSE])
  fdr <- .subset2(fit, "settings")$control$fdr
  if (!is.null(fdr)) act$call <- act$qvalue <= fdr
  act
}

# Adds to a fit what the correction used: the pooled inflation, learning
# rate and learned activity rate (NA where none was learned) of every
# contrast in the diagnostics, and the measurement itself as `inflation`
# (from which the activity table takes its columns).
add_inflation <- function(fit, inflation, control, rates = NULL) {
  fit$diagnostics$inflation <- unname(inflation$pooled[fit$diagnostics$condition])
  fit$diagnostics$learning_rate <- unname(inflation$learning_rate[fit$diagnostics$condition])
  fit$diagnostics$activity_rate <- if (is.null(rates)) NA_real_ else {
    unname(rates[fit$diagnostics$condition])
  }
  fit$inflation <- inflation
  fit
}

# The calibration view of plot(): the inflation of the `top` regulators
# with the largest inflation in contrast `k`, the pooled value, and the
# learning rate that weighed the contrast's gene evidence.
plot_inflation <- function(fit, k, top, ...) {
  infl <- fit$inflation
  if (is.null(infl)) stop_input("this fit has no inflation measurement (it predates the correction).")
  v <- infl$regulator[, k]
  keep <- utils::head(order(-v), min(top, length(v)))
  vals <- rev(v[keep])
  pooled <- infl$pooled[[k]]
  graphics::barplot(vals, horiz = TRUE, las = 1, names.arg = names(vals),
                    xlim = c(0, max(vals, pooled, 1) * 1.05), col = "grey70", border = NA,
                    xlab = "variance inflation of the evidence", cex.names = 0.7,
                    main = sprintf("Calibration: %s (%s)", fit$conditions[[k]], infl$source), ...)
  graphics::abline(v = 1, lty = 3)
  graphics::abline(v = pooled, lty = 2, col = "firebrick")
  graphics::legend("bottomright", bg = "white", box.col = NA, cex = 0.8, lty = c(3, 2),
                   col = c("black", "firebrick"),
                   legend = c("independent genes",
                              sprintf("pooled %.2f: learning rate %.2f", pooled,
                                      infl$learning_rate[[k]])))
}

# One line of the fit's header: the pooled inflation and the learning rate
# of every contrast, and how the inflation was obtained.
inflation_line <- function(fit) {
  d <- fit$diagnostics
  if (is.null(d$inflation)) return(invisible(NULL))
  how <- c(rotations = "measured on the residuals", given = "given", off = "correction off",
           `not measured` = "not measured")[[fit$inflation$source]]
  cat(sprintf("Inflation of the evidence (learning rate), %s: %s\n", how,
              paste(sprintf("%s %.2f (%.2f)", d$condition, d$inflation, d$learning_rate),
                    collapse = ", ")))
  if (!is.null(d$activity_rate) && !all(is.na(d$activity_rate))) {
    cat(sprintf("Prior activity rate learned from the data (prior mean %s): %s\n",
                format(fit$settings$prior), paste(sprintf("%s %.3g", d$condition, d$activity_rate),
                                                 collapse = ", ")))
  }
  invisible(NULL)
}
