# The responses step: one response over the genes per contrast, on a fixed
# scale, and the regulators' own data per contrast.

# Rank-based inverse-normal transform: the normal quantiles of the ranks
# (Blom's offsets, ties averaged). The result depends only on the order of
# the values, so heavy tails, outlying genes and the units of the data do
# not reach the regression.
rank_normal <- function(x) {
  stats::qnorm((rank(x, ties.method = "average") - 3 / 8) / (length(x) + 1 / 4))
}

# Puts one response on the scale the model expects: `"rank"` applies the
# rank-based inverse-normal transform, `"none"` only divides by the
# standard deviation (unit spread).
transform_response <- function(x, transform, label) {
  if (no_spread(x)) {
    stop_input(sprintf("the response of contrast \"%s\" is constant over the genes: there is nothing to explain.", label))
  }
  if (transform == "rank") return(rank_normal(x))
  x / stats::sd(x)
}

# Values that differ by no more than rounding: their ranks would spread
# noise into a full-scale response.
no_spread <- function(x) {
  r <- range(x)
  !all(is.finite(r)) || r[[2]] - r[[1]] <= 1e-12 * max(abs(r))
}

# A contrast whose statistics carry no signal: effects (group-mean
# differences, or mean changes) no larger than the rounding error of the
# data, or moderated t statistics (scale-free) of at most `t_tol` in
# absolute value everywhere. Such statistics come from constant expression
# or from groups whose samples are identical; the rank transform would
# spread their rounding noise into a full-scale response, so they are
# refused, naming the contrasts.
check_signal <- function(mt, labels, expr, t_tol = 1e-8) {
  col_max <- function(m) suppressWarnings(apply(abs(m), 2, max, na.rm = TRUE))
  scale <- max(abs(expr))
  effect <- col_max(mt$effect)
  flat <- effect <= 1e-12 * scale
  if (mt$moderated) flat <- flat | col_max(mt$t) <= t_tol
  if (!any(flat)) return(invisible())
  what <- sprintf("its largest effect (difference of group means) is %s, against values up to %s",
                  format(max(effect[flat]), digits = 2), format(scale, digits = 3))
  stop_input(sprintf("the statistics of contrast(s) %s carry no signal (%s): the expression in 'expr' is constant, or the groups compared are identical. Check 'expr' and 'condition'.",
                     paste0("\"", labels[flat], "\"", collapse = ", "), what))
}

# limma's moderated t of every contrast; `x` is a features x samples matrix
# that may hold NA. Returns a features x contrasts matrix, NA where a
# feature has too few observations. Without residual degrees of freedom
# (no replicate at all) the plain difference of the group means is returned
# instead, with `moderated = FALSE`.
moderated_t <- function(x, contrasts, what = "expr") {
  cond <- contrasts$condition
  if (contrasts$kind == "one-sample") {
    design <- matrix(1, ncol(x), 1L)
    coefs <- 1L
  } else {
    design <- stats::model.matrix(~ cond)
    coefs <- seq_len(nlevels(cond))[-1]
  }
  if (ncol(x) <= ncol(design)) {
    diff <- vapply(contrasts$columns, function(cols) {
      m <- rowMeans(x[, cols, drop = FALSE], na.rm = TRUE)
      if (contrasts$kind == "one-sample") m
      else m - rowMeans(x[, cond == contrasts$reference, drop = FALSE], na.rm = TRUE)
    }, numeric(nrow(x)))
    diff <- matrix(diff, nrow(x))
    return(list(t = diff, effect = diff, moderated = FALSE))
  }
  fit <- tryCatch(suppressWarnings(limma::eBayes(limma::lmFit(x, design))), error = function(e) {
    stop_input(sprintf("'%s': limma's moderated t could not be computed (%s). Check '%s' for rows without replicated values and for extreme values.",
                       what, conditionMessage(e), what))
  })
  tt <- fit$t[, coefs, drop = FALSE]
  tt[!is.finite(tt)] <- NA_real_
  list(t = unname(tt), effect = unname(fit$coefficients[, coefs, drop = FALSE]), moderated = TRUE)
}

# The gene responses: genes x contrasts, each column transformed.
gene_responses <- function(expr, contrasts, transform) {
  if (contrasts$kind == "given") {
    y <- expr
  } else {
    mt <- moderated_t(expr, contrasts)
    if (!mt$moderated) {
      message("'expr' has no replicates to estimate the noise from: each contrast's response is the difference of the group means.")
    }
    y <- mt$t
    bad <- !is.finite(y)
    if (any(bad)) {
      message(sprintf("%d gene(s) have no moderated t (constant values?) and get a response of 0.",
                      sum(rowSums(bad) > 0)))
      y[bad] <- 0
    }
    check_signal(mt, contrasts$labels, expr)
  }
  out <- vapply(seq_along(contrasts$labels), function(k) {
    transform_response(y[, k], transform, contrasts$labels[[k]])
  }, numeric(nrow(y)))
  matrix(out, nrow(y), dimnames = list(rownames(expr), contrasts$labels))
}

# The regulators' own data per contrast: one observation per regulator and
# contrast (its moderated t, or the given value), NA where it has none.
regulator_responses <- function(reg_expr, contrasts) {
  if (is.null(reg_expr)) return(NULL)
  if (contrasts$kind == "given") {
    obs <- reg_expr
  } else {
    obs <- moderated_t(reg_expr, contrasts, "regulator_expr")$t
  }
  obs <- matrix(obs, nrow(reg_expr), dimnames = list(rownames(reg_expr), contrasts$labels))
  obs[!is.finite(obs)] <- NA_real_
  obs
}

# Expected shift of the regulators of one kind with data: the observed value,
# but at least `shift_scale` noise standard deviations in the observed
# direction. The noise scale is the robust spread of the kind's
# observations (most regulators are inactive), so it carries the units of
# the data and the result does not depend on them.
regulator_shift <- function(obs, shift_scale, rule = "typical") {
  x <- obs[is.finite(obs)]
  s <- if (length(x) >= 3L) stats::mad(x) else NA_real_
  if (!is.finite(s) || s <= 0) s <- if (length(x) >= 2L) stats::sd(x) else NA_real_
  if (!is.finite(s) || s <= 0) s <- if (length(x)) max(abs(x)) else NA_real_
  if (!is.finite(s) || s <= 0) s <- 1
  if (!is.finite(s^2) || any(!is.finite(obs[is.finite(obs)]^2))) {
    stop_input("'regulator_expr' holds values out of range (their changes overflow when squared): rescale them.")
  }
  d <- ifelse(is.finite(obs), obs, 0)
  size <- if (rule == "observed") pmax(abs(d), shift_scale * s) else shift_scale * s
  list(delta = ifelse(d < 0, -1, 1) * size, s = s)
}

# Baselines of one kind's regulator data. `x` holds the regulators with
# usable data (rows) over the samples ordered by condition, `cond` the
# 0-based condition of each column, `n_cond` the number of conditions (1
# or 2). Returns mu0, delta (per row) and the kind's noise sd s.
estimate_baselines <- function(x, cond, n_cond, shift_scale) {
  row_mean <- function(cols) {
    if (!length(cols)) return(rep(NA_real_, nrow(x)))
    rowMeans(x[, cols, drop = FALSE], na.rm = TRUE)
  }
  if (n_cond == 2L) {
    mu0 <- row_mean(which(cond == 0L))
    d <- row_mean(which(cond == 1L)) - mu0
  } else {
    mu0 <- rep(0, nrow(x))
    d <- row_mean(seq_along(cond))
  }
  # Pooled within-condition standard deviation over the regulators of the kind.
  ss <- 0
  df <- 0
  for (c in unique(cond)) {
    block <- x[, cond == c, drop = FALSE]
    n_obs <- rowSums(!is.na(block))
    keep <- n_obs >= 2L
    if (any(keep)) {
      m <- rowMeans(block[keep, , drop = FALSE], na.rm = TRUE)
      ss <- ss + sum((block[keep, , drop = FALSE] - m)^2, na.rm = TRUE)
      df <- df + sum(n_obs[keep] - 1L)
    }
  }
  s <- if (df > 0) sqrt(ss / df) else NA_real_
  if (!is.finite(s) || s <= 0) s <- if (length(d) >= 2L) stats::mad(d) else NA_real_
  if (!is.finite(s) || s <= 0) s <- if (sum(!is.na(x)) >= 2L) stats::sd(x, na.rm = TRUE) else NA_real_
  if (!is.finite(s) || s <= 0) s <- 1
  shift <- shift_scale * s
  delta <- ifelse(d < 0, -1, 1) * pmax(abs(d), shift)
  list(mu0 = unname(mu0), delta = unname(delta), s = s)
}
# Replaces estimated baselines by the user's named values.
override_baseline <- function(values, given, what, has_data) {
  if (is.null(given)) return(values)
  if (!is.numeric(given) || is.null(names(given)) || any(!is.finite(given))) {
    stop_input(sprintf("'%s' must be a named numeric vector of finite values, one per regulator.", what))
  }
  unknown <- setdiff(names(given), names(values))
  if (length(unknown)) stop_input(sprintf("'%s' names unknown regulator(s): %s.", what, name_list(unknown)))
  nodata <- names(given)[!has_data[names(given)]]
  if (length(nodata)) {
    stop_input(sprintf("'%s' names regulator(s) without expression data in 'regulator_expr': %s.",
                       what, name_list(nodata)))
  }
  values[names(given)] <- as.double(given)
  values
}


# Responses of the joint model of all conditions (norvo_args()): the samples
# in condition order, genes centred on the reference condition's mean, on
# the mean of all samples, or not at all.
joint_responses <- function(expr, cond, center) {
  if (is.null(cond)) {
    n_cond <- 1L
    sample_order <- seq_len(ncol(expr))
    cond_idx <- rep(0L, ncol(expr))
    labels <- if (ncol(expr) == 1L && !is.null(colnames(expr))) colnames(expr) else "relative"
  } else {
    n_cond <- nlevels(cond)
    sample_order <- order(as.integer(cond))
    cond_idx <- as.integer(cond)[sample_order] - 1L
    labels <- levels(cond)
  }
  if (!is.null(cond) && n_cond == 1L) {
    message("'condition' has a single level: the values are taken as relative changes, as with condition = NULL.")
  }
  y <- expr[, sample_order, drop = FALSE]
  if (n_cond >= 2L) {
    if (center == "reference") {
      y <- y - rowMeans(y[, cond_idx == 0L, drop = FALSE])
    } else if (center == "mean") {
      y <- y - rowMeans(y)
    }
  }
  list(y = y, labels = labels, cond_idx = cond_idx, sample_order = sample_order,
       nrep = tabulate(cond_idx + 1L, n_cond))
}
