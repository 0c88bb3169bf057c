# Empirical-Bayes moderation of variances: the scaled F prior fitted to
# sample variances and the posterior variances under it, as limma's
# squeezeVar() computes them without a covariate and without robustness.
# The operations are limma's own, in the same order, so the numbers are
# the same to the last bit; the common path of a fit then needs no limma
# namespace (loading it costs about as much as a warm fit's responses).

# Moderates the variances `var` on `df` degrees of freedom (one value, or
# one per variance): list(df.prior, var.prior, var.post), as
# limma::squeezeVar(var, df).
squeeze_var <- function(var, df) {
  n <- length(var)
  if (n == 0) stop("var is empty")
  if (n == 1) return(list(var.post = var, var.prior = var, df.prior = 0))
  if (length(df) > 1) var[df == 0] <- 0
  fit <- fit_f_dist(var, df1 = df)
  df.prior <- fit$df2
  if (anyNA(df.prior)) stop("Could not estimate prior df")
  var.post <- posterior_var(var = var, df = df, var.prior = fit$scale, df.prior = df.prior)
  list(df.prior = df.prior, var.prior = fit$scale, var.post = var.post)
}

# The scale and the second degrees of freedom of a scaled F distribution
# fitted by moments of the log variances (limma::fitFDist without a
# covariate).
fit_f_dist <- function(x, df1) {
  n <- length(x)
  if (n == 0L) return(list(scale = NA, df2 = NA))
  if (n == 1L) return(list(scale = x, df2 = 0))
  ok <- is.finite(df1) & df1 > 1e-15
  if (length(df1) == 1L) {
    if (!ok) {
      return(list(scale = NA, df2 = NA))
    } else {
      ok <- rep_len(TRUE, n)
    }
  } else {
    if (length(df1) != n) stop("x and df1 have different lengths")
  }
  ok <- ok & is.finite(x) & (x > -1e-15)
  nok <- sum(ok)
  if (nok == 1L) return(list(scale = x[ok], df2 = 0))
  if (nok < n) {
    x <- x[ok]
    if (length(df1) > 1L) df1 <- df1[ok]
  }
  x <- pmax(x, 0)
  m <- stats::median(x)
  if (m == 0) {
    warning("More than half of residual variances are exactly zero: eBayes unreliable")
    m <- 1
  } else {
    if (any(x == 0)) warning("Zero sample variances detected, have been offset away from zero", call. = FALSE)
  }
  x <- pmax(x, 1e-05 * m)
  z <- log(x)
  # digamma() and trigamma() cost more than all the rest: where every
  # feature has the same degrees of freedom (complete data), the value of
  # one serves all (the mean of the trigamma still runs over every copy,
  # so it rounds as before).
  half <- df1 / 2
  same <- length(half) > 1L && all(half == half[[1L]])
  at <- if (same) half[[1L]] else half
  e <- z - digamma(at) + log(at)
  emean <- mean(e)
  evar <- sum((e - emean)^2) / (nok - 1L)
  tri <- trigamma(at)
  evar <- evar - mean(if (same) rep.int(tri, length(half)) else tri)
  if (evar > 0) {
    df2 <- 2 * trigamma_inverse(evar)
    s20 <- exp(emean + digamma(df2 / 2) - log(df2 / 2))
  } else {
    df2 <- Inf
    s20 <- mean(x)
  }
  list(scale = s20, df2 = df2)
}

# The posterior variances: each variance pulled toward the prior's by the
# prior's degrees of freedom (the prior itself where those are infinite).
posterior_var <- function(var, df, var.prior, df.prior) {
  n <- length(var)
  isfin <- is.finite(df.prior)
  if (all(isfin)) return((df * var + df.prior * var.prior) / (df + df.prior))
  if (length(var.prior) == n) {
    var.post <- var.prior
  } else {
    var.post <- rep_len(var.prior, length.out = n)
  }
  if (any(isfin)) {
    i <- which(isfin)
    if (length(df) > 1) df <- df[i]
    df.prior <- df.prior[i]
    var.post[i] <- (df * var[i] + df.prior * var.post[i]) / (df + df.prior)
  }
  var.post
}

# The inverse of the trigamma function by Newton's method from a start
# that is close for every x (limma::trigammaInverse).
trigamma_inverse <- function(x) {
  if (!is.numeric(x)) stop("Non-numeric argument to mathematical function")
  if (length(x) == 0) return(numeric(0))
  omit <- is.na(x)
  if (any(omit)) {
    y <- x
    if (any(!omit)) y[!omit] <- Recall(x[!omit])
    return(y)
  }
  omit <- (x < 0)
  if (any(omit)) {
    y <- x
    y[omit] <- NaN
    warning("NaNs produced")
    if (any(!omit)) y[!omit] <- Recall(x[!omit])
    return(y)
  }
  omit <- (x > 1e+07)
  if (any(omit)) {
    y <- x
    y[omit] <- 1 / sqrt(x[omit])
    if (any(!omit)) y[!omit] <- Recall(x[!omit])
    return(y)
  }
  omit <- (x < 1e-06)
  if (any(omit)) {
    y <- x
    y[omit] <- 1 / x[omit]
    if (any(!omit)) y[!omit] <- Recall(x[!omit])
    return(y)
  }
  y <- 0.5 + 1 / x
  iter <- 0
  repeat {
    iter <- iter + 1
    tri <- trigamma(y)
    dif <- tri * (1 - tri / x) / psigamma(y, deriv = 2)
    y <- y + dif
    if (max(-dif / y) < 1e-08) break
    if (iter > 50) {
      warning("Iteration limit exceeded")
      break
    }
  }
  y
}
