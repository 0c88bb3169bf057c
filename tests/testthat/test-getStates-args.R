# The native routine getStates called directly: refusal of bad arguments,
# the console messages of the decoding and the shape of the result list.

# Runs getStates with its console output swallowed and returns the result.
run_gs <- function(args) {
  res <- NULL
  utils::capture.output(res <- call_gs(args))
  res
}

# Gene expression matrix of the default model with one entry replaced.
o_expr_with <- function(row, col, value) {
  m <- gs_args()$O_expr
  m[row, col] <- value
  m
}

# Arguments with miRNA, TF or other-regulator expression data switched on
# (one replicate per condition and kind, one TF with data).
with_regulator_data <- function(...) {
  base <- list(
    nrep = matrix(1L, 2, 4),
    S_has_expr = 1L, S_expr = matrix(c(0.5, NA, 0.7, 0.1), 2),
    S_var = c(1, 1), S_mu0 = c(0, 0), S_delta = c(1, 1),
    T_expr_cnt = 1L, T_expr = matrix(c(0.2, 0.4), 1),
    T_var = 1, T_mu0 = 0, T_delta = 1,
    Q_has_expr = 1L, Q_expr = matrix(c(1, 2), 1),
    Q_var = 1, Q_mu0 = 0, Q_delta = 1
  )
  over <- list(...)
  base[names(over)] <- over
  do.call(gs_args, base)
}

informative <- list(K_cnt = 2L, K_prior = matrix(c(0.1, 0.2, 0.3, 0.4), 2),
                    Q_pair = matrix(c(0L, 1L), 1))

test_that("getStates refuses each kind of bad argument with a message naming it", {
  # Each row: overrides that break exactly one argument, then the message.
  cases <- list(
    # storage types are never coerced
    list(list(C_cnt = 2), "argument 1 'C_cnt': has storage type double, expected integer"),
    list(list(nrep = matrix(c(0, 0, 1, 1, 0, 0, 0, 0), 2)), "argument 6 'nrep': has storage type double"),
    list(list(O_expr = matrix(1L, 6, 2)), "argument 7 'O_expr': has storage type integer, expected double"),
    list(list(T2O = c(2L, 4L)), "argument 23 'T2O': has storage type integer, expected a list"),
    list(list(T2O = list(c(2, 4, 5), 6L)), "argument 23 'T2O': element 1 has storage type double"),
    list(list(T_weight = list(c(1L, 1L, 1L), 1)), "argument 57 'T_weight': element 1 has storage type integer"),
    list(list(alpha = 1L), "argument 25 'alpha': has storage type integer, expected double"),
    list(list(S_prior = c("a", "b")), "argument 49 'S_prior': has storage type character"),
    # scalars: one value, not NA
    list(list(thin = c(1L, 2L)), "argument 43 'thin': has length 2, expected a single value"),
    list(list(iparam_e = integer(0)), "argument 40 'iparam_e': has length 0"),
    list(list(iterations = NA_integer_), "argument 41 'iterations': is NA"),
    list(list(dparam_c = NA_real_), "argument 27 'dparam_c': is NA"),
    # matrices and vectors against the counts
    list(list(O_expr = matrix(0, 5, 2)), "argument 7 'O_expr': has 5 rows, expected O_cnt = 6"),
    list(list(O_expr = matrix(0, 6, 1)), "argument 7 'O_expr': has 1 columns, expected at least the sum of nrep\\[, 2\\] = 2"),
    list(list(O_expr = rep(0, 10)), "argument 7 'O_expr': has length 10 and no dim attribute, expected at least 6 x 2"),
    list(list(O_expr = array(0, c(6, 2, 1))), "argument 7 'O_expr': has 3 dimensions, expected a matrix"),
    list(list(nrep = matrix(1L, 2, 3)), "argument 6 'nrep': has 3 columns, expected at least 4"),
    list(list(S_state = matrix(0L, 3, 2)), "argument 54 'S_state': has 3 rows, expected C_cnt = 2"),
    list(list(O_var = rep(1, 5)), "argument 12 'O_var': has length 5, expected at least O_cnt = 6"),
    # lists hold one vector per regulator
    list(list(T2O = list(1L, 2L, 3L)), "argument 23 'T2O': has 3 elements, expected T_cnt = 2"),
    list(list(S_weight = list(c(1, 1))), "argument 58 'S_weight': has 1 elements, expected S_cnt = 2"),
    # index ranges
    list(list(T2O = list(c(2L, 4L, 5L), 7L)), "argument 23 'T2O': element 2 holds target 7, outside 1..6"),
    list(list(S2O = list(c(0L, 2L), 3L)), "argument 22 'S2O': element 1 holds target 0, outside 1..6"),
    list(list(Q2O = list(c(1L, NA))), "argument 24 'Q2O': element 1 holds NA, expected targets in 1..6"),
    list(list(T_potential_swaps = list(3L, 1L)), "argument 45 'T_potential_swaps': element 1 holds partner 3, outside 1..2"),
    list(c(informative[c("K_cnt", "K_prior")], list(Q_pair = matrix(c(0L, 2L), 1))),
         "argument 53 'Q_pair': entry \\(1, 2\\) is 2, expected a 0-based row or column of K_prior in 0..1"),
    # weights: one finite weight per target
    list(list(T_weight = list(c(1, 1), 1)),
         "argument 57 'T_weight': element 1 holds 2 weights for 3 targets in argument 23 'T2O'"),
    list(list(S_weight = list(c(-1, NaN), -0.5)), "argument 58 'S_weight': element 1, weight 2 is NaN, expected a finite number"),
    # value ranges
    list(list(nrep = matrix(c(-1L, 0L, 1L, 1L, 0L, 0L, 0L, 0L), 2)),
         "argument 6 'nrep': entry \\(1, 1\\) is -1, expected a replicate count >= 0"),
    list(list(T_state = matrix(c(1L, 2L, 0L, 0L), 2)), "argument 55 'T_state': entry \\(2, 1\\) is 2, expected 0 or 1"),
    list(list(T_prior = c(0.5, 1.5)), "argument 48 'T_prior': element 2 is 1.5, expected a probability in \\[0, 1\\]"),
    list(list(S_prior = c(NA, 0.5)), "argument 49 'S_prior': element 1 is NA, expected a probability"),
    list(list(Q_prior = -0.1), "argument 50 'Q_prior': element 1 is -0.1"),
    list(c(informative[c("K_cnt", "Q_pair")], list(K_prior = matrix(c(0.1, 0.2, 1.2, 0.4), 2))),
         "argument 51 'K_prior': entry \\(1, 2\\) is 1.2, expected a probability in \\[0, 1\\]"),
    list(list(T_expr_cnt = 3L), "argument 11 'T_expr_cnt': is 3, expected at most T_cnt = 2"),
    list(list(O_cnt = -1L), "argument 2 'O_cnt': is -1, expected a count >= 0"),
    list(list(iterations = -1L), "argument 41 'iterations': is -1, expected a number of iterations >= 0"),
    list(list(burnin = -5L), "argument 42 'burnin': is -5"),
    list(list(thin = 0L), "argument 43 'thin': is 0, expected a thinning interval >= 1"),
    list(list(iterations = .Machine$integer.max - 1L, burnin = 1L),
         "argument 42 'burnin': .*expected iterations \\+ burnin < 2147483647"),
    list(list(K_cnt = -1L), "argument 52 'K_cnt': is -1 while Q_cnt = 1"),
    # gene expression must be finite; regulators' own data may be NA, not Inf
    list(list(O_expr = o_expr_with(3, 2, NA)),
         "argument 7 'O_expr': gene row 3, column 2 \\(condition 2, replicate 1\\) is NA; .*drop or impute"),
    list(list(O_expr = o_expr_with(1, 1, NaN)), "argument 7 'O_expr': gene row 1, column 1 .* is NaN"),
    list(list(O_expr = o_expr_with(6, 1, Inf)), "argument 7 'O_expr': gene row 6, column 1 .* is Inf"),
    list(with_regulator_data(S_expr = matrix(c(0.5, -Inf, 0.7, 0.1), 2)),
         "argument 8 'S_expr': row 2, column 1 \\(condition 1, replicate 1\\) is -Inf; regulator expression may be NA"),
    list(with_regulator_data(T_expr = matrix(c(0.2, Inf), 1)), "argument 9 'T_expr': row 1, column 2 .* is Inf"),
    # hyperparameters
    list(list(alpha = 0), "argument 25 'alpha': is 0, expected a finite number > 0"),
    list(list(beta = Inf), "argument 26 'beta': is Inf, expected a finite number > 0"),
    list(with_regulator_data(alpha_S = -1), "argument 28 'alpha_S': is -1, expected a finite number > 0 \\(miRNA expression data are used\\)"),
    list(with_regulator_data(beta_T = 0), "argument 31 'beta_T': is 0, expected a finite number > 0 \\(TF"),
    list(with_regulator_data(alpha_Q = NaN), "argument 32 'alpha_Q': is NaN"),
    list(with_regulator_data(S_mu0 = c(0, NA)), "argument 34 'S_mu0': element 2 is NA, expected a finite number"),
    list(with_regulator_data(Q_delta = Inf), "argument 39 'Q_delta': element 1 is Inf, expected a finite number"),
    list(with_regulator_data(T_var = numeric(0)), "argument 14 'T_var': has length 0, expected at least T_expr_cnt = 1")
  )
  for (case in cases) {
    # A row holds either overrides or a complete argument list.
    args <- if (length(case[[1]]) == 59L) case[[1]] else do.call(gs_args, case[[1]])
    expect_error(call_gs(args), paste0("^getStates: ", case[[2]]), info = case[[2]])
  }
})

test_that("arguments the decoding does not read are not checked", {
  junk <- "not read"
  cases <- list(
    list(S_expr = junk, S_var = junk, S_mu0 = junk, S_delta = junk, alpha_S = -1, beta_S = 0),
    list(T_expr = junk, T_var = junk, T_mu0 = junk, T_delta = junk),
    c(informative, list(Q_prior = junk)),
    list(K_prior = junk, Q_pair = junk),
    list(no_swaps = 1L, T_potential_swaps = junk, S_potential_swaps = list(99L)),
    list(Q_cnt = 0L, K_cnt = -1L, Q2O = junk, Q_weight = junk, Q_prior = junk,
         Q_state = junk, Q_potential_swaps = junk)
  )
  for (over in cases) {
    res <- run_gs(do.call(gs_args, over))
    expect_named(res, c("post", "map", "log_lik_trace", "eff_sample_size", "coef"))
  }
})

test_that("missing regulator observations and self-partners are accepted", {
  # NA in the miRNA data (a missing observation) and a TF naming itself.
  args <- with_regulator_data(T_potential_swaps = list(c(1L, 2L), c(2L, 1L, 1L)))
  expect_true(anyNA(args$S_expr))
  res <- run_gs(args)
  expect_true(all(is.finite(res$log_lik_trace)))
})

test_that("58 or 60 arguments are refused by R before the routine runs", {
  args <- unname(gs_args())
  expect_error(do.call(.Call, c(list("getStates"), args[-59], PACKAGE = "norvo")),
               "Incorrect number of arguments \\(58\\), expecting 59")
  expect_error(do.call(.Call, c(list("getStates"), args, list(0L), PACKAGE = "norvo")),
               "Incorrect number of arguments \\(60\\), expecting 59")
})

test_that("the decoding prints its messages in order, then the run's frame", {
  args <- gs_args(Q_cnt = 2L, Q2O = list(1L, 2L), Q_weight = list(1, 1),
                  Q_potential_swaps = list(2L, 1L), Q_state = matrix(0L, 2, 2),
                  K_cnt = 3L, K_prior = matrix(0.5, 3, 3),
                  Q_pair = matrix(c(0L, 2L, 1L, 0L), 2))
  expect_output(call_gs(args),
                paste0("^Using informative prior for regulator states\nK_cnt = 3\nQ_cnt = 2\n",
                       "sampling \\.\\.\\.\n(?s).*\nfinished\\.$"),
                perl = TRUE)
  expect_output(call_gs(gs_args()), "^Q_cnt = 1\nsampling \\.\\.\\.\n", perl = TRUE)
  expect_output(call_gs(gs_args(Q_cnt = 0L, K_cnt = 3L)), "^Q_cnt = 0\nsampling", perl = TRUE)
})

test_that("the result list has the documented names, types and shapes", {
  res <- run_gs(gs_args())
  expect_named(res, c("post", "map", "log_lik_trace", "eff_sample_size", "coef"))
  expect_true(is.matrix(res$post) && is.double(res$post))
  expect_equal(dim(res$post), c(5L, 2L))  # 2 TFs + 2 miRNAs + 1 other, 2 conditions
  expect_equal(dim(res$map), c(5L, 2L))
  expect_true(all(res$map %in% c(0, 1)))
  expect_true(all(res$post >= 0 & res$post <= 1))
  expect_equal(dim(res$log_lik_trace), c(31L, 1L))  # 20 + 10 + 1
  expect_identical(res$eff_sample_size, 20)
  expect_true(is.list(res$coef))
  expect_identical(dim(res$coef), c(2L, 1L))
  expect_equal(dim(res$coef[[1, 1]]), c(6L, 20L))  # intercept + 5 regulators
})

test_that("edge cases of the result shapes", {
  # no iterations at all: the trace holds the start only
  res <- run_gs(gs_args(iterations = 0L, burnin = 0L))
  expect_equal(dim(res$log_lik_trace), c(1L, 1L))
  expect_true(is.double(res$log_lik_trace))
  expect_identical(res$eff_sample_size, 0)

  # gene replicates (2, 1): a 2 x 2 list-matrix whose [2, 2] is 0 x 0
  o <- gs_args()$O_expr
  res <- run_gs(gs_args(nrep = matrix(c(0L, 0L, 2L, 1L, 0L, 0L, 0L, 0L), 2),
                        O_expr = cbind(o, o[, 2] + 0.3), iterations = 8L, burnin = 2L))
  expect_identical(dim(res$coef), c(2L, 2L))
  for (cell in list(c(1, 1), c(1, 2), c(2, 1))) {
    expect_equal(dim(res$coef[[cell[1], cell[2]]]), c(6L, 8L))
  }
  expect_identical(res$coef[[2, 2]], matrix(numeric(0), 0, 0))

  # no gene replicates anywhere, or no conditions: an empty list-matrix
  res <- run_gs(gs_args(nrep = matrix(0L, 2, 4), O_expr = matrix(numeric(0), 6, 0)))
  expect_length(res$coef, 0)
  expect_identical(dim(res$coef), c(2L, 0L))
  res <- run_gs(gs_args(C_cnt = 0L, nrep = matrix(0L, 0, 4), iterations = 3L, burnin = 0L))
  expect_identical(dim(res$coef), c(0L, 0L))
  expect_equal(dim(res$post), c(5L, 0L))

  # no regulators: post and map have no rows
  res <- run_gs(gs_args(S_cnt = 0L, T_cnt = 0L, Q_cnt = 0L))
  expect_equal(dim(res$post), c(0L, 2L))
  expect_equal(dim(res$map), c(0L, 2L))
})

test_that("iparam_e has no effect and calls share nothing but the RNG", {
  set.seed(11)
  first <- run_gs(gs_args())
  set.seed(11)
  second <- run_gs(gs_args(iparam_e = 12345L))
  expect_identical(first, second)
})

test_that("a time limit during the run ends the call as an R error", {
  args <- gs_args(iterations = 5000000L, burnin = 0L, thin = 10000L)
  outcome <- local({
    # The sampler's progress and R's report of the time limit go to the null device.
    messages <- file(nullfile(), "w")
    sink(nullfile())
    sink(messages, type = "message")
    on.exit({
      setTimeLimit(elapsed = Inf)
      sink(type = "message")
      sink()
      close(messages)
    })
    tryCatch({
      # Once the elapsed-time limit passes, R's interrupt check raises the
      # error, which reaches this handler after the run has unwound.
      setTimeLimit(elapsed = 0.5, transient = TRUE)
      call_gs(args)
      "finished"
    }, error = function(e) conditionMessage(e), interrupt = function(e) "interrupted")
  })
  expect_match(outcome, "reached elapsed time limit")
  # Nothing of the abandoned run is left behind.
  expect_identical(run_gs(gs_args())$eff_sample_size, 20)
})
