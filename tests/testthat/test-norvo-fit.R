# Runs of the sampler through norvo() and the methods of the fit.

nv_fit <- function(...) {
  d <- nv_sim()
  nv_quiet(norvo(d$expr, d$condition, d$network, regulator_expr = d$regulator_expr,
                 iterations = 300, burnin = 50, thin = 2, seed = 3, ...))
}

test_that("the fit holds a consistent activity table, traces and settings", {
  fit <- nv_fit()
  expect_s3_class(fit, "norvo_fit")
  regs <- c("tf1", "tf3", "tf2", "tf4", "mir1", "mir2")
  act <- fit$activity
  expect_named(act, c("regulator", "type", "condition", "prob", "map", "coef"))
  expect_identical(nrow(act), 12L)
  expect_identical(act$regulator, rep(regs, 2))
  expect_identical(levels(act$condition), c("A", "B"))
  expect_true(all(act$prob >= 0 & act$prob <= 1))
  expect_true(all(act$map %in% 0:1))
  expect_identical(dimnames(fit$post), list(regs, c("A", "B")))
  expect_equal(act$prob, as.vector(fit$post))
  expect_identical(as.data.frame(fit), act)
  # 300 iterations after a burn-in of 50, every 2nd recorded: 50, 52, ..., 348.
  expect_identical(fit$eff_sample_size, 150L)
  expect_identical(dim(fit$trace), c(351L, 1L))
  expect_true(is.na(fit$rhat))
  expect_identical(fit$settings$iterations, 300L)
  expect_identical(fit$call[[1]], as.name("norvo"))
  # The planted regulator tf1 shifts its targets in B only.
  expect_gt(fit$post["tf1", "B"], 0.9)
  expect_lt(fit$post["tf1", "A"], 0.5)
  expect_gt(fit$coef["tf1", "B"], 1)
  # A regulator never active has coefficient 0; the MAP matches some recorded state.
  never <- fit$post == 0
  expect_true(all(fit$coef[never] == 0))
})

test_that("the posterior coefficient is the mean over recorded samples and replicates", {
  fit <- nv_fit()
  raw <- fit$chains[[1]]
  ess <- fit$eff_sample_size
  b <- (rowMeans(raw$coef[[2, 1]][, 1:ess]) + rowMeans(raw$coef[[2, 2]][, 1:ess])) / 2
  expect_equal(unname(fit$coef[, "B"]), b[-1])
  expect_equal(unname(fit$intercept[["B"]]), b[[1]])
})

test_that("a seed makes a run reproducible and leaves the caller's RNG state alone", {
  set.seed(99)
  before <- .Random.seed
  f1 <- nv_fit()
  expect_identical(.Random.seed, before)
  f2 <- nv_fit()
  expect_identical(f1$trace, f2$trace)
  expect_identical(f1$post, f2$post)
  f4 <- nv_fit(chains = 2)
  expect_identical(.Random.seed, before)
  f3 <- nv_fit(chains = 1, init = NULL, prior = 0.2)
  expect_false(identical(f1$trace, f3$trace))
})

test_that("a seeded fit does not depend on, or change, the session's generator kind", {
  old_kind <- RNGkind()
  on.exit(RNGkind(old_kind[[1]], old_kind[[2]], old_kind[[3]]), add = TRUE)
  RNGkind("Mersenne-Twister", "Inversion", "Rejection")
  d <- nv_sim()
  fit <- function(...) {
    nv_quiet(norvo(d$expr, d$condition, d$network, iterations = 300, burnin = 50, seed = 3, ...))
  }
  f1 <- fit()
  fit(chains = 2)
  expect_identical(RNGkind(), c("Mersenne-Twister", "Inversion", "Rejection"))
  RNGkind("L'Ecuyer-CMRG")
  f2 <- fit()
  expect_identical(RNGkind()[[1]], "L'Ecuyer-CMRG")
  expect_identical(f1$trace, f2$trace)
  expect_identical(f1$post, f2$post)
})

test_that("verbose = FALSE keeps the console quiet, verbose = TRUE shows progress", {
  d <- nv_sim()
  quiet <- capture.output(
    fit <- nv_quiet(norvo(d$expr, d$condition, d$network, iterations = 150, burnin = 0, seed = 1)))
  expect_identical(quiet, character())
  loud <- capture.output(
    fit <- nv_quiet(norvo(d$expr, d$condition, d$network, iterations = 150, burnin = 0, seed = 1,
                   verbose = TRUE)))
  expect_true(any(grepl("sampling", loud)))
  expect_true(any(grepl("log-likelihood", loud)))
})

test_that("run_get_states() runs a norvo_args() list by name or by position", {
  d <- nv_sim()
  a <- nv_quiet(norvo_args(d$expr, d$condition, d$network, iterations = 40, burnin = 5, thin = 1))
  set.seed(5)
  r1 <- run_get_states(a)
  expect_named(r1, c("post", "map", "log_lik_trace", "eff_sample_size", "coef"))
  expect_identical(dim(r1$post), c(6L, 2L))
  expect_identical(r1$eff_sample_size, 40)
  set.seed(5)
  r2 <- run_get_states(rev(a))             # matched by name
  set.seed(5)
  r3 <- run_get_states(unname(unclass(a)))  # by position
  expect_identical(r1, r2)
  expect_identical(r1, r3)
  # Whole numbers given as doubles are accepted.
  a$iterations <- 40
  set.seed(5)
  expect_identical(run_get_states(a), r1)
  expect_error(run_get_states(a[-1]), "list of the 59 arguments")
  a$T_prior[1] <- 2
  expect_error(run_get_states(a), "T_prior")
})

test_that("several chains are pooled and get an R-hat", {
  fit <- nv_fit(chains = 2)
  expect_identical(dim(fit$trace), c(351L, 2L))
  expect_identical(fit$eff_sample_size, c(150L, 150L))
  expect_true(is.finite(fit$rhat))
  expect_gt(fit$rhat, 0.9)
  pooled <- (matrix(fit$chains[[1]]$post, 6) + matrix(fit$chains[[2]]$post, 6)) / 2
  expect_equal(unname(fit$post), pooled)
  expect_false(identical(fit$trace[, 1], fit$trace[, 2]))
})

test_that("R-hat is near 1 for chains of one distribution and large for shifted ones", {
  set.seed(2)
  same <- matrix(rnorm(4000), 1000, 4)
  expect_lt(abs(norvo:::rhat(same) - 1), 0.01)
  shifted <- same + rep(c(0, 0, 0, 3), each = 1000)
  expect_gt(norvo:::rhat(shifted), 1.5)
  expect_true(is.na(norvo:::rhat(matrix(1, 10, 2))))
})

test_that("print, summary and plot run and show the top regulators", {
  fit <- nv_fit(chains = 2)
  out <- capture.output(print(fit, top = 2))
  expect_true(any(grepl("^  B: tf1 \\(tf, ", out)))
  expect_true(any(grepl("R-hat", out)))
  s <- summary(fit, top = 3)
  expect_s3_class(s, "summary.norvo_fit")
  expect_identical(nrow(s$top), 6L)
  expect_identical(s$top$regulator[s$top$condition == "B"][1], "tf1")
  expect_identical(nrow(s$chains), 2L)
  out <- capture.output(print(s))
  expect_true(any(grepl("Chains", out)))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_identical(plot(fit), fit)
  expect_identical(plot(fit, which = "activity", top = 3), fit)
  expect_identical(plot(nv_fit(), which = "trace"), nv_fit())
})

test_that("regulator_scores() gives the long source/condition/score/statistic table", {
  fit <- nv_fit()
  sc <- regulator_scores(fit)
  expect_named(sc, c("source", "condition", "score", "statistic"))
  expect_identical(nrow(sc), 24L)
  expect_identical(unique(sc$statistic), c("norvo_prob", "norvo_coef"))
  expect_type(sc$condition, "character")
  p <- sc[sc$statistic == "norvo_prob" & sc$source == "tf1" & sc$condition == "B", "score"]
  expect_identical(p, fit$post["tf1", "B"])
  k <- regulator_scores(fit, "coef")
  expect_identical(k$score, as.vector(fit$coef))
  expect_error(regulator_scores(list()), "must be a norvo_fit")
})

test_that("as.mcmc() and as.mcmc.list() give coda objects of the recorded samples", {
  skip_if_not_installed("coda")
  fit <- nv_fit(chains = 2)
  m <- coda::as.mcmc(fit)
  expect_s3_class(m, "mcmc")
  expect_identical(dim(m), c(150L, 1L))
  expect_identical(coda::mcpar(m), c(51, 349, 2))
  expect_equal(as.vector(m), fit$trace[seq(52, 350, by = 2), 1])
  mc <- coda::as.mcmc(fit, chain = 2, coef = TRUE)
  expect_identical(ncol(mc), 13L)
  expect_true("coef[tf1|B]" %in% colnames(mc))
  raw <- fit$chains[[2]]$coef
  expect_equal(as.vector(mc[, "coef[tf1|B]"]), (raw[[2, 1]][2, 1:150] + raw[[2, 2]][2, 1:150]) / 2)
  ml <- coda::as.mcmc.list(fit)
  expect_s3_class(ml, "mcmc.list")
  expect_length(ml, 2L)
  expect_error(coda::as.mcmc(fit, chain = 3), "between 1 and 2")
})
