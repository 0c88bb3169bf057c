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
