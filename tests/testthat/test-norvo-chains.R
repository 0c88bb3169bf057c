# Several chains through the future framework: the plan decides where they
# run, the seed decides the result.

test_that("chains under a sequential and a multisession plan agree for the same seed", {
  skip_if_not_installed("future")
  d <- nv_sim()
  run <- function(seed = 7) {
    nv_quiet(norvo(d$expr, d$condition, d$network, regulator_expr = d$regulator_expr,
                   iterations = 200, burnin = 20, thin = 2, chains = 3, seed = seed))
  }
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  seq_fit <- run()
  seq_again <- run()
  expect_identical(seq_fit$trace, seq_again$trace)
  # The chains use different random-number streams.
  expect_false(identical(seq_fit$trace[, 1], seq_fit$trace[, 2]))
  expect_false(identical(run(8)$trace, seq_fit$trace))

  # Workers must find the package where this session found it.
  old_libs <- Sys.getenv("R_LIBS")
  Sys.setenv(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
  on.exit(Sys.setenv(R_LIBS = old_libs), add = TRUE)
  started <- tryCatch({
    future::plan(future::multisession, workers = 2)
    future::value(future::future(requireNamespace("norvo", quietly = TRUE)))
  }, error = function(e) FALSE)
  if (!isTRUE(started)) skip("multisession workers cannot start or load norvo here")
  par_fit <- run()
  expect_identical(par_fit$trace, seq_fit$trace)
  expect_identical(par_fit$post, seq_fit$post)
  expect_identical(par_fit$chains, seq_fit$chains)
})
