# The chains' diagnostics: rank-normalised split R-hat, bulk and basic ESS,
# against the posterior package's values, and the batch of many indicators.

test_that("R-hats, bulk and basic ESS are those of package posterior", {
  skip_if_not_installed("posterior")
  set.seed(11)
  ar <- function(n, phi) as.numeric(stats::filter(rnorm(n), phi, method = "recursive"))
  traces <- list(
    iid = matrix(rnorm(2000), 500, 4),
    sticky = sapply(1:4, function(i) ar(400, 0.95)),
    odd_length = sapply(1:3, function(i) ar(251, 0.5)),
    shifted = cbind(rnorm(300), rnorm(300, 1)),
    scaled = cbind(rnorm(300), rnorm(300, sd = 4)),
    antithetic = sapply(1:4, function(i) ar(400, -0.7)),
    ties = matrix(round(rnorm(1200)), 300, 4),
    indicator = sapply(1:4, function(i) as.double(ar(250, 0.9) > 1)),
    four_draws = matrix(rnorm(8), 4, 2),
    constant = matrix(1, 50, 2),
    with_na = cbind(c(NA, rnorm(49)), rnorm(50))
  )
  for (nm in names(traces)) {
    x <- traces[[nm]]
    want <- suppressWarnings(c(posterior::rhat(x), posterior::ess_bulk(x), posterior::ess_basic(x),
                               posterior::rhat_basic(x)))
    got <- suppressWarnings(c(norvo:::diag_rhat(x), norvo:::diag_ess_bulk(x),
                              norvo:::diag_ess_basic(x, ncol(x)), norvo:::diag_rhat_basic(x, ncol(x))))
    expect_equal(got, want, tolerance = 1e-12, info = nm)
  }
})

test_that("the basic ESS and R-hat of many quantities in one batch are those of each alone", {
  set.seed(12)
  chains <- 3L
  q <- lapply(c(0.2, 0.8, 0.97), function(phi) {
    sapply(seq_len(chains), function(i) {
      as.double(stats::filter(rnorm(120), phi, method = "recursive") > 0.5)
    })
  })
  q[[4]] <- matrix(0, 120, chains)                  # never active: NA
  one <- vapply(q, function(x) norvo:::diag_ess_basic(x, chains), numeric(1))
  batch <- norvo:::diag_ess_basic(do.call(cbind, q), chains)
  expect_identical(batch, one)
  rhat <- norvo:::diag_rhat_basic(do.call(cbind, q), chains)
  expect_equal(rhat, vapply(q, function(x) norvo:::diag_rhat_basic(x, chains), numeric(1)))
  expect_true(is.na(rhat[[4]]))
  expect_true(is.na(batch[[4]]) && all(is.finite(batch[1:3])))
  expect_gt(batch[[1]], batch[[3]])
  # An estimate below the floor of the autocorrelation time is capped, with
  # a warning.
  antithetic <- sapply(1:2, function(i) as.numeric(stats::filter(rnorm(200), -0.7, method = "recursive")))
  expect_warning(e <- norvo:::diag_ess_basic(antithetic, 2L), "capped")
  expect_equal(e, 400 * log10(400))
})

test_that("the autocorrelation time follows Geyer's sequence on every path", {
  # Geyer's initial monotone sequence, one column at a time, as the
  # reference method states it.
  geyer_one <- function(r) {
    n <- length(r)
    rho <- rep(0, n)
    t <- 0
    even <- 1
    odd <- r[2]
    rho[1:2] <- c(even, odd)
    while (t < n - 5 && even + odd > 0) {
      t <- t + 2
      even <- r[t + 1]
      odd <- r[t + 2]
      if (even + odd >= 0) rho[t + 1:2] <- c(even, odd)
    }
    last <- t
    if (even > 0) rho[last + 1] <- even
    t <- 0
    while (t <= last - 4) {
      t <- t + 2
      if (rho[t + 1] + rho[t + 2] > rho[t - 1] + rho[t]) rho[t + 1:2] <- (rho[t - 1] + rho[t]) / 2
    }
    -1 + 2 * sum(rho[1:last]) + rho[last + 1]
  }
  tiny <- 5e-324
  cols <- list(
    decaying = 0.9^(0:39),
    not_monotone = c(1, 0.5, 0.2, 0.1, 0.3, 0.35, 0.05, 0.02, -0.3, 0, rep(0.01, 10)),
    zero_pair = c(1, 0.4, 0.2, -0.2, 0.1, 0.1, rep(0.05, 14)),
    negative_even = c(1, 0.6, -0.1, -0.2, rep(0.3, 16)),
    to_the_end = rep(0.99, 20),
    # A pair sum so small that its halves do not add up to it.
    subnormal = c(1, 0.5, 0.3, 0.2, tiny, 0, 0.1, 0.2, 0.05, 0.05, rep(0.01, 10)),
    antithetic = c(1, -0.9, 0.8, -0.7, 0.6, -0.5, rep(0, 14))
  )
  cols <- lapply(cols, function(x) c(x, rep(0, 40 - length(x))))
  cols$to_the_end <- rep(0.99, 40)
  r <- unname(do.call(cbind, cols))
  expect_identical(norvo:::geyer_tau(r), vapply(cols, geyer_one, numeric(1), USE.NAMES = FALSE))
  # Fewer than six lags: the sequence stops at the first pair.
  short <- matrix(c(1, 0.5, 0.2, 0.1, 1, -0.2, 0.3, 0.1), 4)
  expect_identical(norvo:::geyer_tau(short), apply(short, 2, geyer_one))
})

test_that("row spreads are those of max - min per row, missing values included", {
  probs <- matrix(c(0.1, 0.9, NA, 0.5, 0.3, 0.2, 0.4, 0.5, 0.7, 0, 1, 0.5), 4,
                  dimnames = list(letters[1:4], NULL))
  want <- apply(probs, 1, function(p) max(p) - min(p))
  expect_identical(norvo:::row_spread(probs), want)
  expect_identical(norvo:::row_spread(probs[-3, ]), want[-3])
  expect_identical(norvo:::row_spread(probs[, 1, drop = FALSE]), c(a = 0, b = 0, c = NA, d = 0))
})

test_that("the native R-hat and bulk ESS of the log-likelihood trace are those of the R code", {
  set.seed(14)
  ar <- function(n, phi) as.numeric(stats::filter(rnorm(n), phi, method = "recursive"))
  traces <- list(
    one_chain = matrix(ar(250, 0.5), 250, 1),
    four_chains = sapply(1:4, function(i) ar(250, 0.9)),
    odd_length = sapply(1:3, function(i) ar(251, 0.3)),
    sticky = sapply(1:2, function(i) ar(500, 0.99)),
    shifted = cbind(rnorm(125), rnorm(125, 2)),
    # Antithetic chains: the ESS is capped, with a warning.
    antithetic = sapply(1:4, function(i) ar(200, -0.9)),
    # Ties, in the draws and in their distances from the median (an even
    # number of draws: the median is the mean of the two middle ones).
    ties = matrix(round(rnorm(1000) * 3) - 9450, 250, 4),
    ties_odd = matrix(round(rnorm(3 * 127)), 127, 3),
    four_draws = matrix(rnorm(8), 4, 2),
    five_draws = matrix(rnorm(15), 5, 3),
    one_constant_chain = cbind(rep(-3, 100), ar(100, 0.5))
  )
  probs <- matrix(c(0.1, 0.5), 2, 2)
  for (nm in names(traces)) {
    x <- traces[[nm]]
    run <- function(native) {
      n_warn <- 0L
      d <- withCallingHandlers(norvo:::chain_diagnostics(x, probs, native = native),
                               warning = function(w) {
                                 n_warn <<- n_warn + 1L
                                 invokeRestart("muffleWarning")
                               })
      c(d, warnings = n_warn)
    }
    want <- run(FALSE)
    got <- run(TRUE)
    # Split chains of 2 draws have no ESS; every other value is finite.
    expect_identical(is.na(got), is.na(want), info = nm)
    expect_identical(is.na(want[["ess_bulk"]]), nrow(x) < 6L, info = nm)
    err <- max(abs(got - want) / abs(want), na.rm = TRUE)
    expect_lt(err, 1e-10, label = paste("relative difference in", nm))
    expect_identical(got[["warnings"]], want[["warnings"]], info = nm)
  }
  expect_warning(norvo:::chain_diagnostics(traces$antithetic, probs), "capped")
  # Constant traces are not measured; malformed ones are refused.
  expect_identical(norvo:::chain_diagnostics(matrix(1, 50, 2), probs)[1:2], c(rhat = NA_real_, ess_bulk = NA_real_))
  expect_error(.Call(norvo:::traceDiagnostics, matrix(c(1, NA, 3, 4), 2)), "finite")
  expect_error(.Call(norvo:::traceDiagnostics, c(1, 2, 3)), "numeric matrix")
  expect_error(.Call(norvo:::traceDiagnostics, matrix(1, 1, 2)), "at least 2 draws")
})
