# The condition of every sample: matched by name, and refused where it
# cannot mean what the user meant.

test_that("a condition named by sample is matched to the columns of 'expr' by name", {
  d <- nv_sim()
  cond <- setNames(as.character(d$condition), colnames(d$expr))
  base <- nv_quiet(norvo(d$expr, cond, d$network, iterations = 200, chains = 1, seed = 1))
  # The same labels in another order, as a character vector or a factor:
  # the same fit, not one with the groups swapped.
  shuffled <- list(rev(cond), factor(rev(cond)), cond[c(3, 1, 4, 2)])
  for (k in shuffled) {
    fit <- nv_quiet(norvo(d$expr, k, d$network, iterations = 200, chains = 1, seed = 1))
    expect_identical(fit$coef, base$coef)
    expect_identical(fit$prob, base$prob)
  }
  a <- nv_quiet(norvo_args(d$expr, rev(cond), d$network, iterations = 5, burnin = 0))
  expect_identical(attr(a, "norvo_design")$samples, c("a1", "a2", "b1", "b2"))
})

test_that("names of 'condition' that are not the samples are an error naming them", {
  d <- nv_sim()
  lab <- as.character(d$condition)
  no_names <- unname(d$expr)
  cases <- list(
    list(cond = setNames(lab, c("a1", "a2", "b1", "zz")),
         msg = "no label for sample\\(s\\) b2; name\\(s\\) that are not samples of 'expr': zz"),
    list(cond = setNames(lab, c("a1", "a1", "b1", "b2")),
         msg = "no label for sample\\(s\\) a2;.*given more than once: a1"),
    list(cond = setNames(lab, c("A1", "A2", "B1", "B2")),
         msg = "no label for sample\\(s\\) a1, a2, b1, b2"))
  for (k in cases) {
    expect_error(norvo(d$expr, k$cond, d$network),
                 paste0("the names of 'condition' must be the sample \\(column\\) names of 'expr'.*", k$msg))
  }
  rownames(no_names) <- rownames(d$expr)
  expect_error(norvo(no_names, setNames(lab, colnames(d$expr)), d$network),
               "'condition' is named by sample, but 'expr' has no column names")
})

test_that("NA-like, blank and numeric covariate labels are refused", {
  d <- nv_sim()
  cases <- list(
    list(cond = c("A", "A", "NA", "B"), msg = "missing or blank label \\(\"NA\"\\) for sample\\(s\\): b1"),
    list(cond = c("A", "N/A", "B", "B"), msg = "missing or blank label \\(\"N/A\"\\) for sample\\(s\\): a2"),
    list(cond = c(" ", "A", "B", "B"), msg = "missing or blank label \\(\" \"\\) for sample\\(s\\): a1"),
    list(cond = factor(c("A", "A", "B", "na")), msg = "missing or blank label \\(\"na\"\\)"),
    list(cond = c(0.1, 0.5, 1.2, 2.7),
         msg = "numeric with values that are not whole numbers \\(0.1 for sample a1\\)"),
    list(cond = c(1, 1, 2.5, 2.5), msg = "not whole numbers \\(2.5 for sample b1\\)"),
    list(cond = c(3, 1, 4, 2), msg = "numeric with a different value for every sample"))
  for (k in cases) {
    expect_error(norvo(d$expr, k$cond, d$network), k$msg, info = paste(k$cond, collapse = " "))
  }
  # Whole numbers that group the samples are labels.
  fit <- nv_quiet(norvo(d$expr, c(0, 0, 1, 1), d$network, iterations = 100, chains = 1, seed = 1))
  expect_identical(fit$conditions, "1")
})

test_that("one level says what is tested", {
  d <- nv_sim()
  expect_message(
    nv_quiet_but(norvo(d$expr, rep("WT", 4), d$network, iterations = 100, chains = 1, seed = 1),
                 "one level"),
    "'condition' has one level, \"WT\": its 4 samples are taken as replicates of one contrast.*one-sample moderated t .* against 0.*not log expression")
})
