# The moderation of variances gives limma's numbers bit for bit, its
# warnings and its errors.

test_that("squeeze_var() is limma::squeezeVar() without covariate or robustness", {
  skip_if_not_installed("limma")
  # The value (or error message) and the warnings of a call.
  outcome <- function(f, var, df) {
    warnings <- character()
    value <- withCallingHandlers(
      tryCatch(f(var, df), error = function(e) paste("error:", conditionMessage(e))),
      warning = function(w) {
        warnings <<- c(warnings, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    list(value = value, warnings = warnings)
  }
  set.seed(11)
  chi <- function(n, d, scale = 1) scale * stats::rchisq(n, d) / d
  with_zeros <- function(x, share) replace(x, seq_len(ceiling(share * length(x))), 0)
  cases <- list(
    list("many genes, one df", chi(20000, 8, 0.3), 8),
    list("one df given per gene, with some genes dropped", c(chi(20000, 7), NA, -1), rep(7L, 20002)),
    list("spread beyond the noise", chi(2000, 4) * exp(stats::rnorm(2000, 0, 1.5)), 4),
    list("tighter than the noise (infinite prior df)", rep(c(0.9, 1.1), 50), 30),
    list("df per variance, some 0", chi(500, 3), sample(0:6, 500, TRUE)),
    list("df not whole", chi(300, 2.5), stats::runif(300, 1, 9)),
    list("df per variance with NA and Inf", chi(200, 3), sample(c(1:5, NA, Inf), 200, TRUE)),
    list("some zero variances", with_zeros(chi(100, 2), 0.2), 2),
    list("most variances zero", with_zeros(chi(100, 2), 0.6), 2),
    list("NA, NaN, Inf and negative variances", c(chi(50, 3), NA, NaN, Inf, -Inf, -1), 3),
    list("all equal", rep(2.5, 40), 5),
    list("one variance", 0.7, 3),
    list("two variances", c(0.5, 2), 3),
    list("one usable variance", c(1, NA, NA), 3),
    list("tiny and huge", c(1e-300, 1e300, 1, 2), 2),
    list("no df", chi(10, 2), 0),
    list("NA df", chi(10, 2), NA),
    list("df of the wrong length", chi(10, 2), c(2, 3)),
    list("empty", numeric(0), 3)
  )
  for (case in cases) {
    ours <- outcome(norvo:::squeeze_var, case[[2]], case[[3]])
    expect_identical(ours, outcome(limma::squeezeVar, case[[2]], case[[3]]), info = case[[1]])
  }
  # The inverse of trigamma over its branches.
  x <- c(1e-8, 0.5, 1, 3, 2e7, NA, -1)
  expect_identical(suppressWarnings(norvo:::trigamma_inverse(x)),
                   suppressWarnings(limma::trigammaInverse(x)))
})
