# Runs that fail end as R errors, with nothing left behind.

test_that("regulator data out of range fail the fit and name the input", {
  d <- nv_sim()
  run <- function(rx, condition = d$condition, expr = d$expr) {
    suppressWarnings(nv_quiet(norvo(expr, condition, d$network, regulator_expr = rx,
                                    iterations = 100, burnin = 0, chains = 1, seed = 1)))
  }
  rx <- d$regulator_expr
  rx["tf1", 3:4] <- c(1e200, 3e200)
  expect_error(run(rx), "'regulator_expr' holds values out of range")
  # Given contrasts: one extreme value among ordinary ones makes the scores
  # NaN, and the run fails rather than returning the prior.
  lfc <- d$expr[, 3:4]
  rx2 <- d$regulator_expr[, 3:4]
  rx2["tf1", ] <- 1e200
  rx2 <- rbind(rx2, tf2 = c(0.1, -0.2), tf4 = c(0.3, 0.1))
  expect_error(run(rx2, NULL, lfc), "'regulator_expr'")
})

test_that("a time limit during sampling is an R error, and the sampler's log is removed", {
  sim <- simulate_norvo(n_genes = 2000, n_tf = 40, n_mirna = 30, seed = 2)
  logs <- function() list.files(tempdir(), "^norvo-sampler-")
  before <- logs()
  set.seed(1)
  seed_before <- .Random.seed
  err <- tryCatch({
    # Two seconds: the steps before the sampler must finish well within
    # the limit, so that it falls in the sampling.
    setTimeLimit(elapsed = 2, transient = TRUE)
    nv_quiet(norvo(sim$expr, sim$condition, sim$network, iterations = 5e7, thin = 5000,
                   chains = 1))
  }, error = function(e) e)
  setTimeLimit()
  expect_s3_class(err, "error")
  expect_match(conditionMessage(err), "time limit")
  expect_identical(logs(), before)
  # The unseeded run drew from the session's generator and gave its state back.
  expect_false(identical(.Random.seed, seed_before))
})

test_that("a run whose record would not fit in memory is refused before it starts", {
  d <- nv_sim()
  old <- options(norvo.memory_limit_gb = 0.001)
  on.exit(options(old), add = TRUE)
  expect_error(nv_quiet(norvo(d$expr, d$condition, d$network, iterations = 1e6, thin = 1,
                              chains = 4)),
               "GB.*thin")
})
