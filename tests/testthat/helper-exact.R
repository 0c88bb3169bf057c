# The exact posterior of tiny models, computed independently of the native
# code by enumerating every activity configuration.
#
# A model `m` holds `n_gene`, the gene responses `y` (genes x replicates),
# the noise prior `alpha`, `beta`, the miRNA data term's `alpha_S`,
# `beta_S`, per regulator (in the row order of the native results: TFs,
# miRNAs, others) its `targets`, `weights` and `kind` ("T", "S" or "Q"),
# and the miRNAs' own data `mir_expr` (miRNAs x replicates, or one vector for
# one miRNA) with their expected shift `mir_delta`.

# Log marginal likelihood of configuration x (0/1 per regulator): the
# ridge-regression evidence of every gene replicate (lambda = 1,
# inverse-gamma noise prior) plus the miRNA data term (expected value
# mir_delta when active, 0 when inactive). With a learning rate eta, the
# gene evidence is weighed by eta and the miRNA data term is not (the
# tempered posterior); with fit_only, eta weighs only the fit term, not the
# log-determinant.
exact_loglik <- function(m, x, eta = 1, fit_only = FALSE) {
  n <- m$n_gene
  X <- matrix(1, n, 1)
  for (j in which(x == 1)) {
    v <- numeric(n)
    v[m$targets[[j]]] <- m$weights[[j]]
    X <- cbind(X, v)
  }
  G <- crossprod(X) + diag(ncol(X))
  logdet <- as.numeric(determinant(G, logarithm = TRUE)$modulus)
  total <- 0
  for (r in seq_len(ncol(m$y))) {
    xty <- crossprod(X, m$y[, r])
    s_r <- sum(m$y[, r]^2) - sum(xty * solve(G, xty))
    fit <- lgamma(n / 2 + m$alpha) - lgamma(m$alpha) + m$alpha * log(m$beta) -
      (n / 2 + m$alpha) * log(m$beta + s_r / 2)
    total <- total + (if (fit_only) eta else 1) * fit - 0.5 * logdet
  }
  if (fit_only) eta <- 1
  mir <- which(m$kind == "S")
  if (!length(mir)) return(eta * total)
  e <- matrix(m$mir_expr, nrow = length(mir)) - m$mir_delta * x[mir]
  eta * total - sum((m$alpha_S + 0.5) * log(1 + e^2 / (2 * m$beta_S)))
}

# Exact posterior marginals P(x_j = 1 | data) of the regulators `regs` (the
# others inactive) for the priors p (0 and 1 allowed: such configurations
# get weight 0).
exact_marginals <- function(m, p, regs = seq_along(m$targets), eta = 1, fit_only = FALSE) {
  k <- length(regs)
  cfg <- as.matrix(expand.grid(rep(list(0:1), k)))
  lp <- apply(cfg, 1, function(z) {
    x <- integer(length(m$targets))
    x[regs] <- z
    pr <- p[regs]
    exact_loglik(m, x, eta, fit_only) + sum(ifelse(z == 1, log(pr), log1p(-pr)))
  })
  w <- exp(lp - max(lp))
  unname(colSums(cfg * w) / sum(w))
}
