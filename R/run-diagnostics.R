# Convergence diagnostics of the chains: the rank-normalised split R-hat and
# the bulk and basic effective sample sizes (Vehtari, Gelman, Simpson,
# Carpenter and Buerkner 2021), for draws x chains matrices. They give the
# values of the posterior package's rhat(), ess_bulk() and ess_basic(), with
# the effective sample sizes of many quantities computed in one batch: the
# autocovariances of all their chains come from one column-wise FFT. A fit
# takes the indicators' and the log-likelihood trace's values from the
# native routines (src/sampler/diagnostics.cpp: split_diagnostics_native(),
# chain_diagnostics()); these functions are their reference.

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
# from the median), which catches chains that differ in scale. `bulk`: the
# rank-normalised split chains, when at hand.
diag_rhat <- function(x, bulk = rank_normal_draws(split_chains(as.matrix(x)))) {
  x <- as.matrix(x)
  bulk <- rhat_of(bulk)
  tail <- rhat_of(rank_normal_draws(split_chains(abs(x - stats::median(x)))))
  max(bulk, tail)
}

# Bulk effective sample size of a draws x chains matrix: that of the
# rank-normalised split chains (`bulk`, when at hand).
diag_ess_bulk <- function(x, bulk = rank_normal_draws(split_chains(as.matrix(x)))) {
  x <- as.matrix(x)
  if (degenerate_draws(x)) return(NA_real_)
  ess_batch(bulk, ncol(x) * 2L)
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
  rhat_batch(split_batch(x, chains), m)
}

# R-hat of every quantity of `s`, split chains (draws x (m chains x
# quantities), the chains of each quantity adjacent); NA for the quantities
# whose draws are degenerate (`bad`, found from `s` unless given).
rhat_batch <- function(s, m, bad = NULL) {
  n <- nrow(s)
  chain_mean <- colMeans(s)
  chain_var <- matrix(colSums((s - rep(chain_mean, each = n))^2) / (n - 1), m)
  chain_mean <- matrix(chain_mean, m)
  var_between <- n * colSums((chain_mean - rep(colMeans(chain_mean), each = m))^2) / (m - 1)
  out <- sqrt((var_between / colMeans(chain_var) + n - 1) / n)
  if (is.null(bad)) bad <- degenerate_groups(s, m)
  out[bad] <- NA_real_
  out
}

# Whether the draws of each quantity of `x` (draws x (chains x quantities),
# the chains of each quantity adjacent) are degenerate (degenerate_draws()).
# The chains of a quantity are adjacent columns, so its draws are one
# stretch of `x`.
degenerate_groups <- function(x, chains) {
  q <- ncol(x) %/% chains
  if (!q) return(logical())
  y <- matrix(x[seq_len(nrow(x) * chains * q)], nrow(x) * chains, q)
  vapply(seq_len(q), function(j) degenerate_draws(y[, j]), NA)
}

# Effective sample size of every quantity of `x` (draws x (chains x
# quantities), the chains of each quantity adjacent), by Geyer's initial
# monotone sequence over the chains' mean autocorrelation; capped below at
# 1 / log10(draws) for the autocorrelation time, with a warning as for any
# capped estimate. NA for the quantities whose draws are degenerate (`bad`,
# found from `x` unless given). All quantities go through each step at
# once: the autocorrelations of the ones still summing positive are taken
# two lags at a time.
ess_batch <- function(x, chains, bad = NULL) {
  n <- nrow(x)
  q <- ncol(x) %/% chains
  out <- rep(NA_real_, q)
  if (n < 3L || q == 0L) return(out)
  if (is.null(bad)) bad <- degenerate_groups(x, chains)
  keep <- which(!bad)
  k <- length(keep)
  if (!k) return(out)
  if (k < q || ncol(x) > q * chains) {
    x <- x[, as.vector(outer(seq_len(chains), (keep - 1L) * chains, `+`)), drop = FALSE]
  }
  acov <- autocovariances(x)
  # Mean autocovariance over the chains of each quantity: lags x quantities.
  acov_means <- matrix(rowMeans(aperm(array(acov, c(n, chains, k)), c(1L, 3L, 2L)), dims = 2L),
                       n, k)
  mean_var <- acov_means[1, ] * n / (n - 1)
  var_plus <- mean_var * (n - 1) / n
  if (chains > 1L) {
    chain_mean <- matrix(colMeans(x), chains)
    var_plus <- var_plus + column_vars(chain_mean)
  }
  # The autocorrelation at every lag (row 1: lag 0).
  r <- 1 - (rep(mean_var, each = n) - acov_means) / rep(var_plus, each = n)
  tau <- geyer_tau(r)
  bound <- 1 / log10(chains * n)
  for (j in which(tau < bound)) {
    warning("The ESS has been capped to avoid unstable estimates.", call. = FALSE)
    tau[[j]] <- bound
  }
  out[keep] <- chains * n / tau
  out
}

# The variance (stats::var()) of every column of `x`: the diagonal of
# var() of blocks of columns, which var() computes as it does each column
# alone.
column_vars <- function(x, block = 128L) {
  out <- numeric(ncol(x))
  for (b in split(seq_len(ncol(x)), (seq_len(ncol(x)) - 1L) %/% block)) {
    out[b] <- diag(stats::var(x[, b, drop = FALSE]), names = FALSE)
  }
  out
}

# The autocorrelation time of every column of `r` (autocorrelations, row 1
# at lag 0): Geyer's initial positive sequence of pair sums, made monotone.
# Returns one value per column. The sequence of a column runs to the first
# pair (lags t, t + 1 for even t, the pair at t = 0 being 1 and the lag 1
# autocorrelation) whose sum is not positive, or to t >= n - 5; that last
# pair is kept when its sum is 0, and its first value when positive.
geyer_tau <- function(r) {
  n <- nrow(r)
  k <- ncol(r)
  t <- 2L * (seq_len(if (n > 5L) (n - 4L) %/% 2L + 1L else 1L) - 1L)
  pair <- r[t + 1L, , drop = FALSE] + r[t + 2L, , drop = FALSE]
  pair[1L, ] <- 1 + r[2L, ]
  stop <- is.na(pair) | !(pair > 0)
  stop[t >= n - 5L, ] <- TRUE
  # The first pair of every column that stops the sequence.
  hit <- which(stop) - 1L
  first <- match(seq_len(k) - 1L, hit %/% length(t))
  at <- hit[first] %% length(t) + 1L
  last <- t[at]
  end_pair <- pair[cbind(at, seq_len(k))]
  lag <- rep(seq_len(n), k)
  keep <- lag <= rep(last, each = n) |
    lag <= rep(last + 2L, each = n) & rep(last > 0L & !is.na(end_pair) & end_pair >= 0, each = n)
  rho <- r
  rho[!keep] <- 0
  rho[1L, ] <- 1
  rho[2L, ] <- r[2L, ]
  even <- ifelse(last == 0L, 1, r[cbind(last + 1L, seq_len(k))])
  up <- which(even > 0)
  rho[cbind(last[up] + 1L, up)] <- even[up]
  rho <- monotone_pairs(rho, last)
  # (The sum runs over lags 1:last, which is 1:0 = c(1, 0) for last = 0, as
  # in the reference method.)
  head <- rho
  head[lag > rep(pmax(last, 1L), each = n)] <- 0
  -1 + 2 * colSums(head) + rho[cbind(last + 1L, seq_len(k))]
}

# Geyer's monotone sequence: the pair sums of every column of `rho` (lags
# t + 1, t + 2 for even t up to its `last` - 2) may not increase; a pair
# whose sum exceeds that of the pair before takes half of that sum in each
# value. Each pair sum is then the running minimum of the pair sums, whose
# halves add up to it exactly (as any normal number's do); a column where
# they do not goes through its pairs one by one.
monotone_pairs <- function(rho, last) {
  n_pairs <- max(last) %/% 2L
  if (n_pairs < 2L) return(rho)
  i <- 2L * seq_len(n_pairs) - 1L
  sums <- rho[i, , drop = FALSE] + rho[i + 1L, , drop = FALSE]
  low <- sums
  for (c in which(last >= 4L)) {
    j <- seq_len(last[[c]] %/% 2L)
    low[j, c] <- cummin(sums[j, c])
  }
  inside <- rep(2L * seq_len(n_pairs), ncol(rho)) <= rep(last, each = n_pairs)
  move <- inside & low < sums
  half <- low / 2
  exact <- !move | half + half == low
  slow <- unique(col(low)[!exact])
  move[, slow] <- FALSE
  rows <- i[row(low)[move]]
  cols <- col(low)[move]
  rho[cbind(c(rows, rows + 1L), c(cols, cols))] <- rep(half[move], 2L)
  for (c in slow) {
    t <- 0L
    while (t <= last[[c]] - 4L) {
      t <- t + 2L
      if (rho[t + 1L, c] + rho[t + 2L, c] > rho[t - 1L, c] + rho[t, c]) {
        rho[t + 1L, c] <- (rho[t - 1L, c] + rho[t, c]) / 2
        rho[t + 2L, c] <- rho[t + 1L, c]
      }
    }
  }
  rho
}

# Autocovariances at lags 0..n-1 of every column (biased, divided by n),
# from one FFT of the zero-padded, centred columns. A constant column has
# autocovariances 0 (and takes no FFT).
autocovariances <- function(x) {
  n <- nrow(x)
  m2 <- 2 * stats::nextn(n)
  yc <- x - rep(colMeans(x), each = n)
  v <- colSums(yc^2) / (n - 1)
  ac <- matrix(0, n, ncol(x))
  live <- which(!(v %in% 0))
  if (length(live)) {
    pad <- rbind(yc[, live, drop = FALSE], matrix(0, m2 - n, length(live)))
    a <- Re(stats::mvfft(abs(stats::mvfft(pad))^2, inverse = TRUE)[seq_len(n), , drop = FALSE])
    ac[, live] <- a / rep(a[1, ], each = n) * rep(v[live], each = n) * (n - 1) / n
  }
  ac
}

# The spread of every row of `probs` (regulators x chains, at least one
# column): its largest value less its smallest, as
# apply(probs, 1, function(p) max(p) - min(p)) gives it; the extremes are
# taken column by column (rows holding a missing value, and an empty
# matrix, go through apply()).
row_spread <- function(probs) {
  if (!nrow(probs) || anyNA(probs)) return(apply(probs, 1, function(p) max(p) - min(p)))
  hi <- lo <- probs[, 1]
  for (j in seq_len(ncol(probs))[-1L]) {
    hi <- pmax(hi, probs[, j])
    lo <- pmin(lo, probs[, j])
  }
  hi - lo
}
