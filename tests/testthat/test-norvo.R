# One regulator, one contrast and one chain are the sizes at which a
# vapply or a matrix subset drops a dimension; a fit of every combination
# must come back whole, with the shapes of any other fit.

test_that("norvo() fits one regulator, one contrast and one chain in every combination", {
  d <- nv_sim()
  one_reg <- d$network[d$network$source == "tf1", ]
  three_groups <- factor(c("A", "A", "B", "C"))  # two contrasts
  cases <- list(
    list(network = one_reg, condition = d$condition, chains = 4, n_reg = 1, labels = "B"),
    list(network = one_reg, condition = d$condition, chains = 1, n_reg = 1, labels = "B"),
    list(network = d$network, condition = d$condition, chains = 1, n_reg = 6, labels = "B"),
    list(network = one_reg, condition = three_groups, chains = 1, n_reg = 1, labels = c("B", "C")),
    list(network = one_reg, condition = three_groups, chains = 2, n_reg = 1, labels = c("B", "C")),
    list(network = one_reg, condition = NULL, chains = 1, n_reg = 1,
         labels = colnames(d$expr), expr = d$expr),
    list(network = one_reg, condition = NULL, chains = 1, n_reg = 1,
         labels = "b1", expr = d$expr[, "b1", drop = FALSE])
  )
  for (cs in cases) {
    info <- sprintf("%d regulator(s), contrasts %s, %d chain(s)", cs$n_reg,
                    paste(cs$labels, collapse = "+"), cs$chains)
    expr <- if (is.null(cs$expr)) d$expr else cs$expr
    fit <- nv_quiet(norvo(expr, cs$condition, cs$network, regulator_expr = d$regulator_expr,
                          chains = cs$chains, iterations = 100, seed = 3))
    n_k <- length(cs$labels)
    for (m in c("prob", "score", "coef", "post", "map")) {
      expect_identical(dim(fit[[m]]), c(as.integer(cs$n_reg), n_k), info = paste(info, m))
      expect_identical(colnames(fit[[m]]), cs$labels, info = paste(info, m))
    }
    expect_true(all(fit$prob >= 0 & fit$prob <= 1), info = info)
    expect_length(fit$intercept, n_k)
    expect_identical(nrow(fit$activity), as.integer(cs$n_reg * n_k), info = info)
    expect_identical(nrow(fit$diagnostics), n_k, info = info)
    expect_identical(vapply(fit$trace, ncol, integer(1), USE.NAMES = FALSE),
                     rep(as.integer(cs$chains), n_k), info = info)
    # The methods work on the same fit.
    expect_output(print(fit), "Top regulators per contrast", info = info)
    expect_output(print(summary(fit)), "Agreement of the chains", info = info)
    expect_identical(nrow(regulator_scores(fit, c("score", "prob", "coef"))),
                     as.integer(3 * cs$n_reg * n_k), info = info)
    grDevices::pdf(NULL)
    expect_invisible(plot(fit))
    grDevices::dev.off()
  }
})
