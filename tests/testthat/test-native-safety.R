# Safety of the native routine getStates beyond the per-argument checks:
# expression too large to square, runs too large to record, time limits and
# interrupts reaching the caller, and the random-number state written back on
# every exit path.

test_that("gene expression whose sum of squares overflows is refused", {
  # Each row: a column of the default 6 x 2 gene matrix (condition = column,
  # one replicate each) and values whose squares overflow. A single huge
  # value overflows alone; six values of 1e154 square to 1e308 each and
  # overflow only in the sum.
  cases <- list(
    list(col = 1, values = c(1e155, 0, 0, 0, 0, 0), cond = 1),
    list(col = 2, values = c(-1e160, 1, 1, 1, 1, 1), cond = 2),
    list(col = 2, values = rep(1e154, 6), cond = 2)
  )
  for (case in cases) {
    m <- gs_args()$O_expr
    m[, case$col] <- case$values
    expect_true(all(is.finite(m)))
    expect_error(
      call_gs(gs_args(O_expr = m)),
      paste0("^getStates: argument 7 'O_expr': column ", case$col, " \\(condition ",
             case$cond, ", replicate 1\\) has a sum of squares over genes of Inf; the",
             " values are out of range: rescale them"),
      info = paste(case$values, collapse = " ")
    )
  }
  # Large values whose squares still add up to a finite number run.
  m <- gs_args()$O_expr
  m[1, 1] <- 1e150
  out <- utils::capture.output(res <- call_gs(gs_args(O_expr = m)))
  expect_named(res, c("post", "map", "log_lik_trace", "eff_sample_size", "coef"))
})

test_that("the record size, the memory limit and the thin that fits", {
  op <- options(norvo.memory_limit_gb = 0.05)
  on.exit(options(op))
  # 5 regulators and 2 gene replicates over 1e6 iterations: a trace of
  # 1e6 + 1 doubles and two coefficient matrices of 6 x 1e6 doubles.
  expect_equal(record_size_gb(5, 1e6, 0, 1, c(1, 1)), (8 * (1e6 + 1) + 8 * 6 * 1e6 * 2) / 1e9)
  # thin = 3 keeps ceiling(1e6 / 3) = 333334 columns; the burn-in adds to
  # the trace only; without iterations only the trace remains.
  expect_equal(record_size_gb(5, 1e6, 10, 3, 2), (8 * (1e6 + 11) + 8 * 6 * 333334 * 2) / 1e9)
  expect_equal(record_size_gb(5, 0, 0, 1, 2), 8 / 1e9)
  expect_equal(memory_limit_gb(), 0.05)

  # 0.104 GB against 0.05 GB: thin = 2 still records 56e6 bytes, thin = 3
  # records 40e6.
  expect_error(check_record_size(5, 1e6, 0, 1, c(1, 1)), paste(
    "the run would record 0.104 GB (log-likelihood trace and coefficients), more than",
    "the limit of 0.05 GB (option norvo.memory_limit_gb); thin = 3 or more brings it",
    "under the limit"), fixed = TRUE)
  expect_error(check_record_size(5, 1e6, 0, 2, 2), "thin = 3 or more")
  expect_equal(check_record_size(5, 1e6, 0, 3, 2), (8 * (1e6 + 1) + 8 * 6 * 333334 * 2) / 1e9)
  # No thin helps when the trace alone, or one coefficient column, is over.
  for (case in list(c(n_reg = 5, iterations = 1e7, reps = 2),
                    c(n_reg = 1e6, iterations = 10, reps = 1e3))) {
    expect_error(check_record_size(case[["n_reg"]], case[["iterations"]], 0, 1, case[["reps"]]),
                 "; no thin brings it under the limit: lower iterations \\+ burnin")
  }
  options(norvo.memory_limit_gb = "8")
  expect_error(memory_limit_gb(), "option norvo.memory_limit_gb must be a single finite number")
})

test_that("getStates refuses a run too large to record, before allocating it", {
  op <- options(norvo.memory_limit_gb = NULL)
  on.exit(options(op))
  limit <- memory_limit_gb() * 1e9
  # The default model has 5 regulators and 2 gene replicates: 8 bytes of
  # trace and 2 x 6 x 8 of coefficients per iteration at thin = 1.
  over_twice <- ceiling(2 * limit / 104)  # a thin exists that fits
  trace_over <- ceiling(limit / 8)        # the trace alone is over
  cases <- list(list(iterations = over_twice, burnin = 0),
                list(iterations = trace_over %/% 2, burnin = trace_over - trace_over %/% 2))
  for (case in cases) {
    if (case$iterations + case$burnin >= .Machine$integer.max) {
      next  # more memory than the routine can be asked to fill
    }
    msg <- tryCatch(check_record_size(5, case$iterations, case$burnin, 1, 2),
                    error = conditionMessage)
    expect_match(msg, "^the run would record")
    args <- gs_args(iterations = as.integer(case$iterations), burnin = as.integer(case$burnin))
    out <- utils::capture.output(
      err <- tryCatch(call_gs(args), error = conditionMessage)
    )
    expect_identical(err, paste0("getStates: ", msg))
    expect_false(any(grepl("sampling", out)))  # refused before the run
    hit <- regmatches(msg, regexec("thin = ([0-9]+) or more", msg))[[1]]
    if (length(hit) == 2) {
      thin <- as.numeric(hit[2])
      expect_lte(record_size_gb(5, case$iterations, case$burnin, thin, 2) * 1e9, limit)
      expect_gt(record_size_gb(5, case$iterations, case$burnin, thin - 1, 2) * 1e9, limit)
    }
  }
})

# Starts a run that would sample for about a minute (thin keeps its record
# small) and stops it from inside: the hook of the sampler's interrupt
# checks runs `action` ("interrupt", or an R function) at the check of
# iteration `after`, so the stop comes only after the run has drawn random
# numbers, whatever the load of the machine. Returns the condition that
# ended the call, the console output of the run and whether .Random.seed
# changed.
stopped_run <- function(action, after = 1000L) {
  out <- tempfile()
  on.exit(unlink(out))
  set.seed(42)
  seed <- .Random.seed
  args <- gs_args(iterations = 20000000L, thin = 100000L)
  sink(out)
  cond <- tryCatch({
    .Call("setCheckHook", after, action, PACKAGE = "norvo")
    call_gs(args)
    NULL
  }, error = function(e) e, interrupt = function(e) e,
  finally = {
    .Call("setCheckHook", 0L, NULL, PACKAGE = "norvo")
    setTimeLimit(elapsed = Inf)
    sink()
  })
  list(cond = cond, output = readLines(out), seed_moved = !identical(.Random.seed, seed))
}

# It struck during sampling: the run had made progress (a log-likelihood
# line every 100 iterations) and did not finish; the random-number state of
# the draws made so far was written back.
expect_stopped_while_sampling <- function(run) {
  expect_true(any(grepl("^\\(marginal\\) log-likelihood = ", run$output)))
  expect_false("finished." %in% run$output)
  expect_true(run$seed_moved)
}

test_that("a time limit during sampling reaches the caller as an R error", {
  # The limit is set at iteration 1000 and strikes 10 ms later.
  run <- stopped_run(function() setTimeLimit(elapsed = 0.01, transient = TRUE))
  expect_s3_class(run$cond, "error")  # an error, not an interrupt
  expect_false(inherits(run$cond, "interrupt"))
  expect_match(paste(run$cond$message, ""), "reached elapsed time limit")
  expect_stopped_while_sampling(run)
  # The next call runs normally.
  utils::capture.output(res <- call_gs(gs_args()))
  expect_named(res, c("post", "map", "log_lik_trace", "eff_sample_size", "coef"))
  expect_true(all(is.finite(res$log_lik_trace)))
})

test_that("a user interrupt during sampling stays an interrupt", {
  run <- stopped_run("interrupt")
  expect_s3_class(run$cond, "interrupt")
  expect_false(inherits(run$cond, "error"))
  expect_stopped_while_sampling(run)
  # An R error raised at the check reaches the caller as that error.
  run <- stopped_run(function() stop("stopped by the test"), after = 500L)
  expect_s3_class(run$cond, "error")
  expect_match(conditionMessage(run$cond), "stopped by the test")
  expect_stopped_while_sampling(run)
})

test_that("the hook of the interrupt checks is one-shot and checks its arguments", {
  # Cleared by a run that ends before it fires, and by after = 0.
  .Call("setCheckHook", 1e9, "interrupt", PACKAGE = "norvo")
  .Call("setCheckHook", 0L, NULL, PACKAGE = "norvo")
  utils::capture.output(res <- call_gs(gs_args()))
  expect_equal(res$eff_sample_size, 20L)
  cases <- list(
    list(after = -1, action = "interrupt"),
    list(after = 1.5, action = "interrupt"),
    list(after = c(1, 2), action = "interrupt"),
    list(after = 1, action = "stop")
  )
  for (case in cases) {
    expect_error(.Call("setCheckHook", case$after, case$action, PACKAGE = "norvo"),
                 "^setCheckHook: '(after|action)' must be", info = deparse(case))
  }
})
