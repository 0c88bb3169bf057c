# The exact posterior of tiny models, computed independently of the native
# code by enumerating every activity configuration.
#
# A model `m` holds `n_gene`, the gene responses `y` (genes x replicates),
# the noise prior `alpha`, `beta`, the miRNA data term's `alpha_S`,
# `beta_S`, per regulator (in the row order of the native results: TFs,
# miRNAs, others) its `targets`, `weights` and `kind` ("T", "S" or "Q"),
# and the miRNAs' own data `mir_expr` (miRNAs x replicates, or one vector for
# one miRNA) with their expected shift `mir_delta`.

# The gene-evidence parts of a configuration x (0/1 in the row order of
# "post": TFs, miRNA, other): the fit term summed over the gene replicates
# (ridge regression with lambda = 1 and the inverse-gamma noise prior) and
# the size penalty -reps/2 log det(X'X + I); and the posterior-mean
# coefficients (averaged over the replicates), one per regulator, 0 where
# inactive.
exact_parts <- function(m, x) {
  n <- m$n_gene
  X <- matrix(1, n, 1)
  for (j in which(x == 1)) {
    v <- numeric(n)
    v[m$targets[[j]]] <- m$weights[[j]]
    X <- cbind(X, v)
  }
  G <- crossprod(X) + diag(ncol(X))
  logdet <- as.numeric(determinant(G, logarithm = TRUE)$modulus)
  fit <- 0
  b <- numeric(ncol(X))
  for (r in seq_len(ncol(m$y))) {
    xty <- crossprod(X, m$y[, r])
    br <- solve(G, xty)
    b <- b + br / ncol(m$y)
    s_r <- sum(m$y[, r]^2) - sum(xty * br)
    fit <- fit + lgamma(n / 2 + m$alpha) - lgamma(m$alpha) + m$alpha * log(m$beta) -
      (n / 2 + m$alpha) * log(m$beta + s_r / 2)
  }
  coef <- numeric(length(x))
  coef[which(x == 1)] <- b[-1]
  list(fit = fit, pen = -0.5 * ncol(m$y) * logdet, coef = coef)
}

# Log target of a configuration: the gain in gene evidence over the empty
# design weighed by eta(A), the mean learning rate of the active regulators
# weighted by each one's gain in fit alone over the empty design (eta: one
# rate, or one per regulator), plus the miRNA's own-data term. With fit_only
# the rates weigh the fit term alone and the size penalty is whole.
exact_loglik <- function(m, x, eta = 1, fit_only = TRUE, w = rate_weights(m)) {
  g <- exact_parts(m, x)
  g0 <- exact_parts(m, 0 * x)
  on <- x == 1
  eta_a <- if (length(eta) == 1L) eta else if (any(on)) sum(eta[on] * w[on]) / sum(w[on]) else 1
  tempered <- function(p) if (fit_only) p$fit else p$fit + p$pen
  gene <- tempered(g0) + eta_a * (tempered(g) - tempered(g0)) + (if (fit_only) g$pen else 0)
  mir <- which(m$kind == "S")
  if (!length(mir)) return(gene)
  e <- matrix(m$mir_expr, nrow = length(mir)) - m$mir_delta * x[mir]
  gene - sum((m$alpha_S + 0.5) * log(1 + e^2 / (2 * m$beta_S)))
}

# The weight of every regulator's rate: its gain in fit alone over the
# empty design, with the sampler's floor of 1e-8.
rate_weights <- function(m) {
  k <- length(m$targets)
  f0 <- exact_parts(m, integer(k))$fit
  vapply(seq_len(k), function(j) {
    x <- integer(k)
    x[j] <- 1L
    max(0, exact_parts(m, x)$fit - f0) + 1e-8
  }, numeric(1))
}

# Exact posterior marginals P(x_j = 1 | data) of the regulators `regs` (the
# others inactive) and, as attribute "activity", the posterior means of
# their coefficients E[beta_j], for the priors p (0 and 1 allowed: such
# configurations get weight 0).
exact_marginals <- function(m, p, regs = seq_along(m$targets), eta = 1, fit_only = TRUE) {
  k <- length(regs)
  cfg <- as.matrix(expand.grid(rep(list(0:1), k)))
  coefs <- matrix(0, nrow(cfg), k)
  w <- rate_weights(m)
  lp <- vapply(seq_len(nrow(cfg)), function(i) {
    z <- cfg[i, ]
    x <- integer(length(m$targets))
    x[regs] <- z
    pr <- p[regs]
    coefs[i, ] <<- exact_parts(m, x)$coef[regs]
    exact_loglik(m, x, eta, fit_only, w) + sum(ifelse(z == 1, log(pr), log1p(-pr)))
  }, numeric(1))
  w <- exp(lp - max(lp))
  structure(unname(colSums(cfg * w) / sum(w)), activity = unname(colSums(coefs * w) / sum(w)))
}

