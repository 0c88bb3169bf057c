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
