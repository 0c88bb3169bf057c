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
  z <- matrix(0, length(cols$targets), ncol(y))
  for (j in seq_along(cols$targets)) {
    w <- cols$weights[[j]]
    v <- sum(w^2) - sum(w)^2 / n
    if (length(w) < 2L || v <= 0) next
    z[j, ] <- crossprod(w, y[cols$targets[[j]], , drop = FALSE]) / sqrt(v * ss)
  }
  z[!is.finite(z)] <- 0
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

# Null responses from `rotations` random rotations of the residuals `E`
# (genes x d): each rotation takes a random unit direction of the residual
# space as the null effect, the rest as residual, and gives limma's
# moderated t of every gene (its prior variance from squeezeVar), which
# goes through the response's transform. Genes x rotations.
rotation_responses <- function(E, rotations, transform) {
  d <- ncol(E)
  R <- matrix(stats::rnorm(d * rotations), d, rotations)
  R <- sweep(R, 2, sqrt(colSums(R^2)), "/")
  effect <- E %*% R
  total <- rowSums(E^2)
  out <- matrix(0, nrow(E), rotations)
  for (b in seq_len(rotations)) {
    s2 <- pmax(total - effect[, b]^2, 0) / (d - 1)
    post <- s2
    ok <- s2 > 0
    if (sum(ok) >= 3L) {
      sq <- suppressWarnings(limma::squeezeVar(s2[ok], d - 1))
      post[ok] <- sq$var.post
    }
    t <- ifelse(post > 0, effect[, b] / sqrt(post), 0)
    out[, b] <- if (transform == "rank") rank_normal(t) else t / max(stats::sd(t), .Machine$double.eps)
  }
  out
}

# Measures the inflation of every regulator from the rotations. The raw
# value of a regulator rests on the residual degrees of freedom `d` only,
# so it is shrunk toward the pooled value of all regulators with `d0`
# prior degrees of freedom. The pooled value is the mean over the
# regulators once its excess over 1 is beyond three standard errors of
# that mean when genes are independent (a regulator's raw value then has
# variance of about 2 / d + 2 / rotations), and 1 otherwise: with
# independent genes the correction is none, and an excess clear of that
# noise is kept whole (taking only its part beyond the threshold left weak
# co-variation two thirds corrected).
measure_inflation <- function(E, cols, rotations, transform, d0 = 10) {
  y0 <- rotation_responses(E, rotations, transform)
  z <- regulator_z(cols, y0)
  raw <- rowMeans(z^2)
  has <- lengths(cols$targets) >= 2L
  n_reg <- sum(has)
  d <- ncol(E)
  pooled <- 1
  if (n_reg) {
    se0 <- sqrt((2 / d + 2 / rotations) / n_reg)
    excess <- mean(raw[has]) - 1
    if (excess > 3 * se0) pooled <- 1 + excess
  }
  shrunk <- (d * raw + d0 * pooled) / (d + d0)
  shrunk[!has] <- pooled
  list(pooled = pooled, regulator = pmax(shrunk, 1), raw = raw)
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
  m <- measure_inflation(E, regulator_columns(net), control$rotations, transform)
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

# Hands every contrast's learning rate to its run (the options of the
# posterior sampler travel with the contrast's argument list; with
# temper = "fit" they ask the sampler to weigh only the fit term). Beyond
# the learning rate, `scope` lowers the prior odds of the regulators
# inflated more than the learning rate corrects, by the evidence left in
# excess (with z the one-regulator z of the response and v the regulator's
# inflation):
# * "relative": regulators above the pooled inflation P, by
#   eta (1 - P / v) f z^2 / 2, so that each is tempered as much more than
#   the contrast as its inflation exceeds the pooled one;
# * "regulator": every regulator above 1 / eta, by (eta - 1 / v) f z^2 / 2,
#   as if tempered by its own 1 / v;
# * "contrast": none.
# One regulator alone has log Bayes factor of about f z^2 / 2 - log(1 + s) / 2
# (s its column's sum of squares, f = s / (1 + s) the share of its fit
# that the coefficient's shrinkage keeps). Tempering the whole evidence by
# eta scales both terms; the excess is then taken as the share times
# z^2 / 2, f = 1, as it always was (the penalty's share is small beside
# the fit of an inflated regulator). Tempering the fit only leaves the
# penalty whole whatever the learning rate, so the excess is the share of
# the fit term alone: f = s / (1 + s).
# Priors of 0 or 1 stay; the regulators of an informative `other_prior`
# table are left alone. Without a measured excess nothing changes.
with_learning_rates <- function(arg_list, inflation, response = NULL, net = NULL,
                                scope = "contrast") {
  cols <- if (scope != "contrast" && inflation$measured) regulator_columns(net)
  out <- Map(function(a, k) learning_rate_args(a, k, inflation, response, net, scope, cols),
             arg_list, seq_along(arg_list))
  unname(out)
}

# The same for the source of norvo()'s runs (contrast_source()): every
# contrast's part carries its priors, which then take the place of the
# shared ones, and its learning rate as the attribute "norvo_options".
source_learning_rates <- function(source, inflation, response = NULL, net = NULL,
                                  scope = "contrast") {
  cols <- if (scope != "contrast" && inflation$measured) regulator_columns(net)
  base_part <- source$part
  shared <- source$shared
  prior_names <- c("T_prior", "S_prior", "Q_prior")
  source$part <- function(k) {
    a <- base_part(k)
    full <- learning_rate_args(c(a, shared[c(prior_names, "K_cnt")]), k, inflation, response,
                               net, scope, cols)
    a[prior_names] <- full[prior_names]
    structure(a, norvo_options = attr(full, "norvo_options"))
  }
  source
}

# One contrast's arguments `a` with its learning rate and lowered priors.
learning_rate_args <- function(a, k, inflation, response, net, scope, cols) {
  eta <- unname(inflation$learning_rate[[k]])
  pooled <- inflation$pooled[[k]]
  if (!is.null(cols) && pooled > 1) {
    a <- lower_priors(a, cols, response[, k, drop = FALSE], inflation$regulator[, k],
                      eta, pooled, scope, net, inflation$temper)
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
  s <- vapply(cols$weights, function(w) sum(w^2), numeric(1))
  s / (1 + s)
}

# The evidence left in excess per regulator (see with_learning_rates()).
excess_evidence <- function(z, v, eta, pooled, scope, f = 1) {
  share <- if (scope == "relative") eta * pmax(0, 1 - pooled / v) else pmax(0, eta - 1 / v)
  share * f * z^2 / 2
}

lower_priors <- function(a, cols, y, v, eta, pooled, scope, net, temper = "evidence") {
  excess <- excess_evidence(regulator_z(cols, y)[, 1], v, eta, pooled, scope,
                            fit_share(cols, temper))
  kinds_of <- rep(c("T", "S", "Q"), lengths(net$by_kind[c("T", "S", "Q")]))
  for (kd in c("T", "S", "Q")) {
    nm <- paste0(kd, "_prior")
    if (kd == "Q" && a$K_cnt > 0L) next
    p <- a[[nm]]
    if (!length(p)) next
    x <- excess[kinds_of == kd]
    inner <- p > 0 & p < 1 & x > 0
    p[inner] <- stats::plogis(stats::qlogis(p[inner]) - x[inner])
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

# Adds to a fit what the correction used: the pooled inflation and learning
# rate of every contrast in the diagnostics, and the measurement itself as
# `inflation` (from which the activity table takes its columns).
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

add_inflation <- function(fit, inflation, control) {
  fit$diagnostics$inflation <- unname(inflation$pooled[fit$diagnostics$condition])
  fit$diagnostics$learning_rate <- unname(inflation$learning_rate[fit$diagnostics$condition])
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
  invisible(NULL)
}
