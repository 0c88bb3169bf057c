# Every contrast x chain is one future: the plan decides where they run, the
# seed decides the result.

test_that("runs under a sequential and a multisession plan agree for the same seed", {
  skip_if_not_installed("future")
  d <- nv_sim()
  cond3 <- factor(c("A", "A", "B", "C"))
  run <- function(seed = 7) {
    nv_quiet(norvo(d$expr, cond3, d$network, iterations = 200, burnin = 20, thin = 2,
                   chains = 3, seed = seed))
  }
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  seq_fit <- run()
  expect_identical(run()$trace, seq_fit$trace)
  # The chains and contrasts use different random-number streams.
  expect_false(identical(seq_fit$trace$B[, 1], seq_fit$trace$B[, 2]))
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
  expect_identical(par_fit$prob, seq_fit$prob)
})

test_that("progress is reported through progressr, one step per contrast and chain", {
  d <- nv_sim()
  old <- options(progressr.enable = TRUE)  # progressr is off outside interactive sessions
  on.exit(options(old), add = TRUE)
  steps <- 0L
  counter <- progressr::make_progression_handler("count", reporter = list(
    update = function(config, state, progression, ...) steps <<- steps + 1L))
  progressr::with_progress(
    fit <- nv_quiet(norvo(d$expr, factor(c("A", "A", "B", "C")), d$network, iterations = 50,
                          burnin = 5, chains = 3, seed = 1)),
    handlers = counter)
  expect_identical(steps, 6L)
})
