# Convergence diagnostics of the chains: the rank-normalised split R-hat and
# the bulk and basic effective sample sizes (Vehtari, Gelman, Simpson,
# Carpenter and Buerkner 2021), for draws x chains matrices. They give the
# values of the posterior package's rhat(), ess_bulk() and ess_basic(), with
# the effective sample sizes of many quantities computed in one batch: the
# autocovariances of all their chains come from one column-wise FFT.

# The split chains of a draws x chains matrix: each chain's first and
# second half as two chains (the middle draw of an odd length dropped).
split_chains <- function(x) {
  n <- nrow(x)
  if (n == 1L) return(x)
  half <- n / 2
  cbind(x[seq_len(floor(half)), , drop = FALSE], x[ceiling(half + 1):n, , drop = FALSE])
}

# Rank-normalised draws: the normal quantile of each draw's rank among all
# draws of all chains (average ranks for ties, offset 3/8; missing draws
# stay missing).
rank_normal_draws <- function(x) {
  r <- rank(x, ties.method = "average")
  z <- stats::qnorm((r - 3 / 8) / (length(r) - 2 * 3 / 8 + 1))
  z[is.na(x)] <- NA
  dim(z) <- dim(x)
  z
}

# Draws that cannot be summarised: missing or infinite values, or all equal.
degenerate_draws <- function(x) {
  anyNA(x) || any(is.infinite(x)) || abs(max(x) - min(x)) < .Machine$double.eps
}

# The R-hat of split chains (draws x chains).
rhat_of <- function(x) {
  if (degenerate_draws(x)) return(NA_real_)
  n <- nrow(x)
  chain_mean <- colMeans(x)
  chain_var <- colSums((x - rep(chain_mean, each = n))^2) / (n - 1)
  var_between <- n * stats::var(chain_mean)
  var_within <- mean(chain_var)
  sqrt((var_between / var_within + n - 1) / n)
}

# Rank-normalised split R-hat of a draws x chains matrix: the larger of the
# R-hats of the rank-normalised draws and of their folded values (distances
# from the median), which catches chains that differ in scale.
diag_rhat <- function(x) {
  x <- as.matrix(x)
  bulk <- rhat_of(rank_normal_draws(split_chains(x)))
  tail <- rhat_of(rank_normal_draws(split_chains(abs(x - stats::median(x)))))
  max(bulk, tail)
}

# Bulk effective sample size of a draws x chains matrix: that of the
# rank-normalised split chains.
diag_ess_bulk <- function(x) {
  x <- as.matrix(x)
  if (degenerate_draws(x)) return(NA_real_)
  ess_batch(rank_normal_draws(split_chains(x)), ncol(x) * 2L)
}

# The split chains of every quantity of `x`, a draws x (chains x
# quantities) matrix with the chains of each quantity in adjacent columns:
# per quantity, the first halves of its chains, then the second halves.
split_batch <- function(x, chains) {
  n <- nrow(x)
  if (n == 1L) return(x)
  half <- n / 2
  cols <- matrix(seq_len(ncol(x)), chains, ncol(x) %/% chains)
  s <- cbind(x[seq_len(floor(half)), , drop = FALSE], x[ceiling(half + 1):n, , drop = FALSE])
  s[, as.vector(rbind(cols, cols + ncol(x))), drop = FALSE]
}

# Effective sample size of the split chains of every quantity of `x` (draws
# x (chains x quantities), the chains of each quantity in adjacent
# columns); one value per quantity, NA where its draws are degenerate.
diag_ess_basic <- function(x, chains) {
  x <- as.matrix(x)
  if (nrow(x) == 1L) return(ess_batch(x, chains))
  ess_batch(split_batch(x, chains), 2L * chains)
}

# Split R-hat (not rank-normalised) of every quantity of `x`, laid out as
# for diag_ess_basic(); NA where its draws are degenerate.
diag_rhat_basic <- function(x, chains) {
  x <- as.matrix(x)
  m <- if (nrow(x) == 1L) chains else 2L * chains
  s <- split_batch(x, chains)
  n <- nrow(s)
  q <- ncol(s) %/% m
  chain_mean <- colMeans(s)
  chain_var <- matrix(colSums((s - rep(chain_mean, each = n))^2) / (n - 1), m)
  chain_mean <- matrix(chain_mean, m)
  var_between <- n * colSums((chain_mean - rep(colMeans(chain_mean), each = m))^2) / (m - 1)
  out <- sqrt((var_between / colMeans(chain_var) + n - 1) / n)
  bad <- vapply(seq_len(q), function(j) degenerate_draws(s[, (j - 1L) * m + seq_len(m)]), NA)
  out[bad] <- NA_real_
  out
}

# Effective sample size of every quantity of `x` (draws x (chains x
# quantities), the chains of each quantity adjacent), by Geyer's initial
# monotone sequence over the chains' mean autocorrelation; capped below at
# 1 / log10(draws) for the autocorrelation time, with a warning as for any
# capped estimate.
ess_batch <- function(x, chains) {
  n <- nrow(x)
  q <- ncol(x) %/% chains
  out <- rep(NA_real_, q)
  if (n < 3L || q == 0L) return(out)
  acov <- autocovariances(x)
  total <- chains * n
  for (j in seq_len(q)) {
    cols <- (j - 1L) * chains + seq_len(chains)
    xj <- x[, cols, drop = FALSE]
    if (degenerate_draws(xj)) next
    acov_means <- rowMeans(acov[, cols, drop = FALSE])
    mean_var <- acov_means[1] * n / (n - 1)
    var_plus <- mean_var * (n - 1) / n
    if (chains > 1L) var_plus <- var_plus + stats::var(colMeans(xj))
    rho <- rep.int(0, n)
    t <- 0
    rho_even <- 1
    rho[t + 1] <- rho_even
    rho_odd <- 1 - (mean_var - acov_means[t + 2]) / var_plus
    rho[t + 2] <- rho_odd
    while (t < n - 5 && !is.nan(rho_even + rho_odd) && (rho_even + rho_odd > 0)) {
      t <- t + 2
      rho_even <- 1 - (mean_var - acov_means[t + 1]) / var_plus
      rho_odd <- 1 - (mean_var - acov_means[t + 2]) / var_plus
      if ((rho_even + rho_odd) >= 0) {
        rho[t + 1] <- rho_even
        rho[t + 2] <- rho_odd
      }
    }
    max_t <- t
    if (rho_even > 0) rho[max_t + 1] <- rho_even
    # Geyer's monotone sequence: the pair sums may not increase.
    t <- 0
    while (t <= max_t - 4) {
      t <- t + 2
      if (rho[t + 1] + rho[t + 2] > rho[t - 1] + rho[t]) {
        rho[t + 1] <- (rho[t - 1] + rho[t]) / 2
        rho[t + 2] <- rho[t + 1]
      }
    }
    # (1:max_t is 1:0 = c(1, 0) for max_t = 0, as in the reference method.)
    tau <- -1 + 2 * sum(rho[1:max_t]) + rho[max_t + 1]
    bound <- 1 / log10(total)
    if (tau < bound) {
      warning("The ESS has been capped to avoid unstable estimates.", call. = FALSE)
      tau <- bound
    }
    out[[j]] <- total / tau
  }
  out
}

# Autocovariances at lags 0..n-1 of every column (biased, divided by n),
# from one FFT of the zero-padded, centred columns. A constant column has
# autocovariances 0.
autocovariances <- function(x) {
  n <- nrow(x)
  m2 <- 2 * stats::nextn(n)
  yc <- x - rep(colMeans(x), each = n)
  v <- colSums(yc^2) / (n - 1)
  pad <- rbind(yc, matrix(0, m2 - n, ncol(x)))
  ac <- Re(stats::mvfft(abs(stats::mvfft(pad))^2, inverse = TRUE)[seq_len(n), , drop = FALSE])
  ac <- ac / rep(ac[1, ], each = n) * rep(v, each = n) * (n - 1) / n
  ac[, v == 0] <- 0
  ac
}
