# The responses step: one response over the genes per contrast, on a fixed
# scale, and the regulators' own data per contrast.

# Rank-based inverse-normal transform: the normal quantiles of the ranks
# (Blom's offsets, ties averaged). The result depends only on the order of
# the values, so heavy tails, outlying genes and the units of the data do
# not reach the regression.
rank_normal <- function(x) {
  n <- length(x)
  if (n < 2L || anyNA(x)) return(stats::qnorm((average_ranks(x) - 3 / 8) / (n + 1 / 4)))
  # One radix sort gives the ranks. A value without ties has a whole rank
  # k, whose quantile is the k-th of the n quantiles of whole ranks; only
  # runs of tied values need a quantile of their own (their mean rank).
  o <- order(x, method = "radix")
  sorted <- x[o]
  q <- blom_quantiles(n)
  tie <- sorted[seq.int(2L, n)] == sorted[seq_len(n - 1L)]
  if (any(tie)) {
    first <- which(c(TRUE, !tie))
    last <- c(first[-1L] - 1L, n)
    run <- which(last > first)
    len <- last[run] - first[run] + 1L
    at <- sequence(len, from = first[run])
    q[at] <- rep.int(stats::qnorm(((first[run] + last[run]) / 2 - 3 / 8) / (n + 1 / 4)), len)
  }
  out <- numeric(n)
  out[o] <- q
  names(out) <- names(x)
  out
}

# The normal quantiles of the whole ranks 1 to n with Blom's offsets, kept
# for the last n asked for (every response and null response of a fit has
# the same number of genes).
blom_quantiles <- function(n) {
  if (!identical(blom_cache$n, n)) {
    blom_cache$q <- stats::qnorm((seq_len(n) - 3 / 8) / (n + 1 / 4))
    blom_cache$n <- n
  }
  blom_cache$q
}

blom_cache <- new.env(parent = emptyenv())

# rank(x, ties.method = "average") from one radix sort (twice as fast at
# 20,000 genes); values with NA go through rank() itself.
average_ranks <- function(x) {
  n <- length(x)
  if (n < 2L || anyNA(x)) return(rank(x, ties.method = "average"))
  o <- order(x, method = "radix")
  sorted <- x[o]
  first <- which(c(TRUE, sorted[-1L] != sorted[-n]))
  last <- c(first[-1L] - 1L, n)
  r <- numeric(n)
  r[o] <- rep.int((first + last) / 2, last - first + 1L)
  names(r) <- names(x)
  r
}

# rank_normal() of every column of the matrix `y`, natively on threads:
# `values` the transformed columns, `spread` one code per column (0: its
# values differ beyond rounding, 1: they do not, no_spread(); 2: a value
# is not finite, and rank_normal() itself transformed the column).
rank_normal_columns <- function(y) {
  n <- nrow(y)
  if (!is.double(y)) storage.mode(y) <- "double"
  if (n < 2L || !ncol(y)) {
    values <- vapply(seq_len(ncol(y)), function(k) unname(rank_normal(y[, k])), numeric(n))
    spread <- vapply(seq_len(ncol(y)), function(k) if (no_spread(y[, k])) 1L else 0L, 1L)
    return(list(values = matrix(values, n, ncol(y)), spread = spread))
  }
  out <- .Call(rankNormalColumns, y, rank_sum_quantiles(n), front_threads(ncol(y)))
  for (k in which(out$spread == 2L)) out$values[, k] <- unname(rank_normal(y[, k]))
  out
}

# The quantiles rank_normal() gives a run of tied values whose first and
# last positions in sorted order add up to s, for s = 2 .. 2n: that of
# their mean rank s / 2 (for s = 2k, a value of rank k without ties).
# Kept for the last n asked for.
rank_sum_quantiles <- function(n) {
  if (!identical(blom_cache$sum_n, n)) {
    s <- seq.int(2L, 2L * n)
    blom_cache$sum_q <- stats::qnorm((s / 2 - 3 / 8) / (n + 1 / 4))
    blom_cache$sum_n <- n
  }
  blom_cache$sum_q
}

# The responses of every column of `y` on the scale the model expects
# (transform_response() of each, the columns named by `labels`); the rank
# transform runs natively on all columns at once.
transform_responses <- function(y, transform, labels, df = NULL) {
  if (transform == "rank" && nrow(y) >= 2L) {
    out <- rank_normal_columns(y)
    flat <- which(out$spread != 0L)
    if (length(flat)) transform_response(y[, flat[[1]]], transform, labels[[flat[[1]]]])
    return(out$values)
  }
  vapply(seq_along(labels), function(k) {
    transform_response(y[, k], transform, labels[[k]], df)
  }, numeric(nrow(y)))
}

# Puts one response on the scale the model expects: `"rank"` applies the
# rank-based inverse-normal transform, `"z"` the capped z of capped_z()
# (`df` the degrees of freedom of moderated t statistics, NULL for others),
# `"none"` only divides by the standard deviation (unit spread).
transform_response <- function(x, transform, label, df = NULL) {
  if (no_spread(x)) {
    stop_input(sprintf("the response of contrast \"%s\" is constant over the genes: there is nothing to explain.", label))
  }
  if (transform == "rank") return(rank_normal(x))
  if (transform == "z") return(capped_z(x, df))
  x / stats::sd(x)
}

# The "z" transform: a moderated t becomes the normal quantile of the same
# tail probability under its degrees of freedom `df` (statistics without
# df are scaled to unit spread first and taken as z), and |z| is capped at
# z_cap. Strong genes keep their order of magnitude, a heavy-tailed t from
# few residual df is brought to the normal scale, and no single gene can
# carry a regulator.
capped_z <- function(x, df = NULL, cap = z_cap) {
  if (is.null(df)) {
    z <- x / stats::sd(x)
  } else {
    df <- rep_len(df, length(x))
    z <- x
    # A t of infinite df is a z already; one without positive df stays.
    fin <- is.finite(df) & df > 0
    if (any(fin)) {
      lp <- stats::pt(-abs(x[fin]), df[fin], log.p = TRUE)
      z[fin] <- sign(x[fin]) * -stats::qnorm(lp, log.p = TRUE)
    }
  }
  z <- pmin(pmax(z, -cap), cap)
  z / stats::sd(z)
}

# |z| = 5 is a tail probability of 3e-7: beyond the strongest gene of most
# contrasts, so genes keep their order of magnitude up to there.
z_cap <- 5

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
# instead, with `moderated = FALSE`. `weights` (features x samples, or
# NULL) are precision weights of the observations, as voom gives them.
moderated_t <- function(x, contrasts, what = "expr", weights = NULL) {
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
  fit <- tryCatch(suppressWarnings(limma_t(x, design, weights)), error = function(e) {
    stop_input(sprintf("'%s': limma's moderated t could not be computed (%s). Check '%s' for rows without replicated values and for extreme values.",
                       what, conditionMessage(e), what))
  })
  tt <- fit$t[, coefs, drop = FALSE]
  tt[!is.finite(tt)] <- NA_real_
  list(t = unname(tt), effect = unname(fit$coefficients[, coefs, drop = FALSE]), moderated = TRUE,
       df = as.vector(fit$df))
}

# limma's moderated t (eBayes(lmFit())) and coefficients, features x
# coefficients. Complete data without weights and a design of full rank
# take lmFit's own least-squares path directly: one QR of the design for
# all features, the residual variances from its effects, their moderation
# (squeeze_var(), limma's squeezeVar without loading limma), and t as
# eBayes forms it, the same operations in the same order (so the same
# numbers), without the p-values and log-odds eBayes adds. Anything else
# goes through limma itself.
limma_t <- function(x, design, weights = NULL) {
  fast <- is.null(weights) && is.matrix(x) && is.double(x) && nrow(x) > 0L && all(is.finite(x))
  if (fast) {
    n <- ncol(x)
    z <- stats::.lm.fit(design, t(x))
    rank <- z$rank
    fast <- rank == ncol(design) && !z$pivoted && n > rank
  }
  if (fast) {
    sigma <- sqrt(colMeans(z$effects[(rank + 1L):n, , drop = FALSE]^2))
    fast <- any(is.finite(sigma))
  }
  if (!fast) {
    fit <- limma::eBayes(limma::lmFit(x, design, weights = weights))
    return(list(t = fit$t, coefficients = fit$coefficients, df = fit$df.total))
  }
  coefficients <- t(z$coefficients)
  stdev <- sqrt(diag(chol2inv(z$qr, size = rank)))
  df <- rep_len(n - rank, nrow(x))
  sq <- squeeze_var(sigma^2, df)
  post <- sq$var.post
  # eBayes' total degrees of freedom, capped at the pooled residual df.
  df_total <- pmin(df + sq$df.prior, sum(df))
  list(t = coefficients / rep(stdev, each = nrow(x)) / sqrt(post), coefficients = coefficients,
       df = df_total)
}

# The gene responses: genes x contrasts, each column transformed; `weights`
# as for moderated_t().
gene_responses <- function(expr, contrasts, transform, weights = NULL) {
  df <- NULL
  if (contrasts$kind == "given") {
    y <- expr
  } else {
    mt <- moderated_t(expr, contrasts, weights = weights)
    if (!mt$moderated) {
      message("'expr' has no replicates to estimate the noise from: each contrast's response is the difference of the group means.")
    }
    y <- mt$t
    df <- mt$df
    bad <- !is.finite(y)
    if (any(bad)) {
      message(sprintf("%d gene(s) have no moderated t (constant values?) and get a response of 0.",
                      sum(rowSums(bad) > 0)))
      y[bad] <- 0
    }
    check_signal(mt, contrasts$labels, expr)
  }
  out <- transform_responses(y, transform, contrasts$labels, df)
  if (!is.matrix(out)) out <- matrix(out, nrow(y))
  dimnames(out) <- list(rownames(expr), contrasts$labels)
  out
}

# The regulators' own data per contrast: one observation per regulator and
# contrast (its moderated t, or the given value), NA where it has none.
regulator_responses <- function(reg_expr, contrasts) {
  if (is.null(reg_expr)) return(NULL)
  if (contrasts$kind == "given") {
    obs <- reg_expr
  } else {
    # A regulator with no more observed values than the linear model has
    # coefficients leaves no residual to estimate its noise from: it gets
    # no change (NA), and is then used without expression data.
    n_coef <- if (contrasts$kind == "one-sample") 1L else nlevels(contrasts$condition)
    usable <- rowSums(!is.na(reg_expr)) > n_coef | ncol(reg_expr) <= n_coef
    obs <- matrix(NA_real_, nrow(reg_expr), length(contrasts$labels))
    if (any(usable)) {
      obs[usable, ] <- moderated_t(reg_expr[usable, , drop = FALSE], contrasts, "regulator_expr")$t
    }
  }
  obs <- matrix(obs, nrow(reg_expr), dimnames = list(rownames(reg_expr), contrasts$labels))
  obs[!is.finite(obs)] <- NA_real_
  obs
}
