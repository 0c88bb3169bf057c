# The native routines read their vectors in blocks (INTEGER_GET_REGION /
# REAL_GET_REGION): an ALTREP vector (a compact sequence such as 2:4, or the
# wrapper sort() returns) must give what its ordinary copy gives, in the
# results and in the refusals.

plain <- function(x) if (is.list(x)) lapply(x, plain) else c(x)
is_altrep <- function(x) any(grepl("compact|wrapper", utils::capture.output(.Internal(inspect(x)))))
quietly <- function(expr) {
  utils::capture.output(value <- expr)
  value
}

test_that("ALTREP target lists, weights and priors are read as their ordinary copies", {
  altrep <- gs_args(
    T2O = list(2:4, 6L), S2O = list(1:2, 3L), Q2O = list(sort(c(6L, 1L))),
    T_weight = list(as.double(1:3), 1), S_weight = list(sort(c(-1, -0.5)), -0.5),
    T_prior = sort(c(0.6, 0.4)), iterations = 200L, burnin = 20L
  )
  expect_true(all(vapply(list(altrep$T2O[[1]], altrep$Q2O[[1]], altrep$T_weight[[1]],
                              altrep$S_weight[[1]], altrep$T_prior), is_altrep, logical(1))))
  copies <- altrep
  for (nm in c("T2O", "S2O", "Q2O", "T_weight", "S_weight", "T_prior")) copies[[nm]] <- plain(altrep[[nm]])
  expect_false(is_altrep(copies$T2O[[1]]))
  runs <- lapply(list(altrep, copies), function(a) {
    set.seed(3)
    quietly(call_gs(a))
  })
  expect_identical(runs[[1]], runs[[2]])
  # The posterior routine on the same data, two chains on two threads.
  post <- lapply(list(altrep, copies), function(a) {
    req <- c(a, list(chains = 2L, threads = 2L, quiet = TRUE, seeds = matrix(1:12, 6L)))
    .Call("getPosterior", req, PACKAGE = "norvo")
  })
  expect_identical(post[[1]], post[[2]])
})

test_that("a bad entry inside an ALTREP vector is refused as in its ordinary copy", {
  cases <- list(
    list(over = list(T2O = list(5:7, 6L)), msg = "holds target 7, outside 1..6"),
    list(over = list(T_weight = list(sort(c(Inf, 1, 0.5)), 1)), msg = "weight 3 is Inf"),
    list(over = list(T_prior = as.double(1:2)), msg = "element 2 is 2, expected a probability")
  )
  for (k in cases) {
    a <- do.call(gs_args, k$over)
    arg <- k$over[[1]]
    expect_true(is_altrep(if (is.list(arg)) arg[[1]] else arg))
    b <- a
    b[names(k$over)] <- lapply(k$over, plain)
    msg_a <- tryCatch(quietly(call_gs(a)), error = conditionMessage)
    msg_b <- tryCatch(quietly(call_gs(b)), error = conditionMessage)
    expect_match(msg_a, k$msg, fixed = TRUE)
    expect_identical(msg_a, msg_b)
  }
})

test_that("a refusal names the entry at fault past the first block of a long vector", {
  n <- 1300L
  y <- matrix(seq_len(2 * n) / n, n, 2)
  y[900, 2] <- NaN
  w <- rep(0.5, 1100)
  w[1000] <- Inf
  long <- list(O_cnt = n, O_var = rep(1, n), O_expr = matrix(1, n, 2),
               S2O = list(1:2, 3L), T2O = list(1:1100, 6L), Q2O = list(c(1L, 6L)),
               T_weight = list(rep(0.5, 1100), 1))
  cases <- list(
    list(over = list(O_expr = y), msg = "gene row 900, column 2 (condition 2, replicate 1) is NaN"),
    list(over = list(T_weight = list(w, 1)), msg = "element 1, weight 1000 is Inf")
  )
  for (k in cases) {
    over <- long
    over[names(k$over)] <- k$over
    a <- do.call(gs_args, over)
    expect_match(tryCatch(quietly(call_gs(a)), error = conditionMessage), k$msg, fixed = TRUE)
  }
})
