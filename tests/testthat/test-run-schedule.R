# The default schedule of the sampler.

test_that("the default schedule records more samples for small networks", {
  cases <- list(c(n_reg = 14, iterations = 10000, thin = 10),
                c(n_reg = 250, iterations = 10000, thin = 10),
                c(n_reg = 500, iterations = 20000, thin = 40),
                c(n_reg = 2000, iterations = 80000, thin = 320))
  for (k in cases) {
    s <- norvo:::default_schedule(k[["n_reg"]])
    expect_identical(c(s$iterations, s$burnin, s$thin),
                     as.integer(c(k[["iterations"]], k[["iterations"]] / 5, k[["thin"]])),
                     info = paste(k[["n_reg"]], "regulators"))
  }
})
