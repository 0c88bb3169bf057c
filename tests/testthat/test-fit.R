# Runs of the posterior sampler through norvo() and the methods of the fit.

nv_fit <- function(..., chains = 1) {
  d <- nv_sim()
  nv_quiet(norvo(d$expr, d$condition, d$network, regulator_expr = d$regulator_expr,
                 iterations = 300, burnin = 50, thin = 2, seed = 3, chains = chains, ...))
}

test_that("the fit has one row per regulator and contrast, the reference is not sampled", {
  fit <- nv_fit(chains = 2)
  expect_s3_class(fit, "norvo_fit")
  regs <- c("tf1", "tf3", "tf2", "tf4", "mir1", "mir2")
  act <- fit$activity
  expect_named(act, c("regulator", "type", "contrast", "prob", "score", "activity", "coef", "call", "set",
                      "lfdr", "qvalue", "inflation", "unresolved"))
  expect_identical(act$regulator, regs)
  expect_identical(levels(act$contrast), "B")
  expect_identical(fit$reference, "A")
  expect_true(all(act$prob >= 0 & act$prob <= 1))
  expect_true(all(is.finite(act$score)))
  expect_identical(act$call, act$prob > 0.5)
  expect_identical(dimnames(fit$prob), list(regs, "B"))
  expect_equal(act$prob, as.vector(fit$prob))
  expect_identical(as.data.frame(fit), act)
  # 300 iterations after a burn-in of 50, every 2nd recorded: 50, 52, ..., 348.
  expect_identical(fit$n_recorded, 150L)
  # The trace holds the log-likelihood at the recorded samples only.
  expect_identical(dim(fit$trace$B), c(150L, 2L))
  expect_identical(fit$recorded, seq(51L, 349L, by = 2L))
  expect_named(fit$diagnostics, c("contrast", "rhat", "ess_bulk", "max_prob_diff",
                                  "extensions", "ess_prob_min", "ess_prob_worst", "inflation",
                                  "learning_rate", "activity_rate"))
  # The planted regulator tf1 shifts its targets in B.
  expect_gt(fit$prob["tf1", "B"], 0.9)
  expect_gt(fit$score["tf1", "B"], 2)
  expect_gt(fit$coef["tf1", "B"], 0)
  expect_true(fit$call[[1]] == as.name("norvo"))
})

test_that("prob and coef pool the chains; coef averages the recorded samples", {
  fit <- nv_fit(chains = 2, runs = norvo_runs(record_states = TRUE))
  # Each chain's recorded states and coefficients rebuild its coefficient
  # samples; their pooled mean and sd are the fit's.
  samples <- lapply(1:2, function(ch) norvo:::chain_samples(fit, ch, 1L, coef = TRUE)[, -1])
  expect_identical(dim(samples[[1]]), c(150L, 6L))
  all <- rbind(samples[[1]], samples[[2]])
  expect_equal(unname(fit$coef[, "B"]), unname(colMeans(all)))
  # A regulator whose coefficient is 0 in every sample is never active.
  expect_identical(unname(fit$post[, "B"] == 0), unname(colSums(all != 0) == 0))
  expect_false(identical(fit$trace$B[, 1], fit$trace$B[, 2]))
  # The recorded states change nothing else.
  plain <- nv_fit(chains = 2)
  expect_identical(plain$prob, fit$prob)
  expect_identical(plain$trace, fit$trace)
  expect_null(plain$chains)
})

test_that("a chain's summary is that of its native run, on the stream the seed gives it", {
  d <- nv_sim()
  stats <- d$expr[, 3, drop = FALSE]
  ctl <- norvo_control()
  sched <- list(iterations = 100L, burnin = 10L, thin = 1L)
  # The prior as given (not learned): the native run below is built with it.
  fit <- nv_quiet(norvo(stats, NULL, d$network, iterations = 100, burnin = 10, thin = 1,
                        chains = 1, seed = 5, control = norvo_control(learn_prior = FALSE)))
  net <- nv_quiet(norvo:::fit_network(d$network, rownames(stats), NULL, ctl$g, ctl$weight_power))
  y <- matrix(norvo:::rank_normal(stats[, 1]), dimnames = list(rownames(stats), "b1"))
  src <- norvo:::contrast_source(y, NULL, net, norvo:::build_priors(0.05, NULL, net$by_kind),
                                 norvo:::build_swaps(FALSE, net$by_kind, net$targets, ctl$swap_threshold),
                                 NULL, ctl, sched)
  old_kind <- RNGkind()
  on.exit(RNGkind(old_kind[[1]], old_kind[[2]], old_kind[[3]]), add = TRUE)
  RNGkind("L'Ecuyer-CMRG")
  set.seed(5)
  assign(".Random.seed", parallel::nextRNGStream(.Random.seed), envir = globalenv())
  raw <- norvo:::run_posterior(c(src$shared, src$part(1L)))$chains[[1]]
  s <- norvo:::summarise_chain(raw)
  expect_identical(s$coef_mean, as.double(raw$coef_mean))
  expect_length(s$log_lik, 100L)
  expect_identical(unname(fit$prob[, 1]), as.double(raw$prob))
  expect_identical(unname(fit$trace[[1]][, 1]), s$log_lik)
  # The sampler's coefficients belong to columns of sum of squares g; the
  # fit reports them for the weights at root-mean-square 1.
  expect_equal(unname(fit$coef[, 1]), s$coef_mean[-1] * net$coef_scale)
  expect_equal(unname(fit$intercept[[1]]), s$coef_mean[1])
})

test_that("the z transform is the z of the moderated t, capped at 5", {
  d <- nv_sim()
  fit <- nv_fit(transform = "z", runs = norvo_runs(keep_response = TRUE))
  eb <- limma::eBayes(limma::lmFit(d$expr, stats::model.matrix(~ d$condition)))
  z <- pmin(pmax(limma::zscoreT(eb$t[, 2], eb$df.total), -5), 5)
  expect_equal(unname(fit$response[, "B"]), unname(z / stats::sd(z)), tolerance = 1e-6)
  # Far tails: t of 1e3 on 20 df is capped, t of 40 on 4 df (p near 1e-6)
  # keeps its z; a statistic without df is taken as z on the unit scale.
  cases <- list(
    list(x = c(1e3, -1e3, 1, -0.5, 0), df = 20, z = c(5, -5, limma::zscoreT(c(1, -0.5, 0), 20))),
    list(x = c(40, 1, -2, 0.3), df = 4, z = limma::zscoreT(c(40, 1, -2, 0.3), 4)),
    list(x = c(100, rep(c(1, -1), 50)), df = NULL,
         z = c(5, rep(c(1, -1), 50) / stats::sd(c(100, rep(c(1, -1), 50))))))
  for (k in seq_along(cases)) {
    cs <- cases[[k]]
    expect_equal(norvo:::capped_z(cs$x, cs$df), cs$z / stats::sd(cs$z), tolerance = 1e-6, info = k)
  }
})

test_that("the response is the rank-normal transform of limma's moderated t", {
  d <- nv_sim()
  fit <- nv_fit(runs = norvo_runs(keep_response = TRUE))
  expect_null(nv_fit()$response)
  design <- stats::model.matrix(~ d$condition)
  t <- limma::eBayes(limma::lmFit(d$expr, design))$t[, 2]
  n <- length(t)
  expect_equal(unname(fit$response[, "B"]), unname(stats::qnorm((rank(t) - 3 / 8) / (n + 1 / 4))))
  none <- nv_fit(transform = "none", runs = list(keep_response = TRUE))
  expect_equal(stats::sd(none$response[, "B"]), 1)
  expect_equal(cor(none$response[, "B"], t), 1)
  # The ranks are rank()'s average ranks: ties, signed zeros, infinities,
  # missing values and names included.
  set.seed(4)
  cases <- list(continuous = rnorm(200), ties = round(rnorm(200), 1),
                zeros = c(0, -0, 1, 0, -1, -0), infinite = c(Inf, 2, -Inf, 2, Inf),
                missing = c(3, NA, 1, 1), named = c(a = 2, b = 1, c = 2), one = 5)
  for (nm in names(cases)) {
    x <- cases[[nm]]
    r <- rank(x, ties.method = "average")
    expect_identical(norvo:::average_ranks(x), r, info = nm)
    # The quantiles of whole ranks come from a table, those of tied runs
    # one by one: the same numbers as the formula.
    expect_identical(norvo:::rank_normal(x), stats::qnorm((r - 3 / 8) / (length(x) + 1 / 4)),
                     info = nm)
  }
  # The native transform of a matrix gives rank_normal() of every column
  # and no_spread()'s verdict, on any number of threads: beside each case,
  # its reverse, a constant column and one of huge, tiny, subnormal and
  # signed-zero values with ties (every digit of the sort's keys moves).
  set.seed(5)
  odd <- c(-1e300, -1, -0, 0, 1e-300, 4.9e-324, 5, 1e-12, 1 + 1e-15, 1)
  cases <- c(cases, list(two = c(1, 1), two_apart = c(2, -3), three = c(2, -1, 2),
                         wide = sample(odd, 5000, TRUE)))
  for (nm in names(cases)) {
    x <- unname(cases[[nm]])
    n <- length(x)
    m <- cbind(x, rev(x), rep(x[[1]], n), sample(odd, n, TRUE), 1 + x * 1e-14, deparse.level = 0)
    for (th in c(1L, 3L)) {
      got <- if (n < 2L) norvo:::rank_normal_columns(m)
             else .Call(norvo:::rankNormalColumns, m, norvo:::rank_sum_quantiles(n), th)
      for (k in seq_len(ncol(m))) {
        finite <- all(is.finite(m[, k]))
        if (finite || n < 2L) {
          expect_identical(got$values[, k], norvo:::rank_normal(m[, k]), info = paste(nm, k, th))
        }
        want <- if (!finite) 2L else if (norvo:::no_spread(m[, k])) 1L else 0L
        if (n < 2L) want <- as.integer(norvo:::no_spread(m[, k]))
        expect_identical(got$spread[[k]], want, info = paste(nm, k, th))
      }
    }
    expect_identical(norvo:::rank_normal_columns(m)$values,
                     matrix(vapply(seq_len(ncol(m)), function(k) norvo:::rank_normal(m[, k]),
                                   numeric(n)), n),
                     info = nm)
  }
  # lmFit's least-squares path taken directly gives limma's t and
  # coefficients to the last bit: groups, several levels, one sample
  # group, a constant gene, integer data and missing values (limma itself).
  set.seed(6)
  x <- matrix(rnorm(600, 8), 100, 6)
  x[7, ] <- 5
  cond3 <- factor(c("a", "a", "b", "b", "c", "c"))
  with_na <- x
  with_na[3, 2] <- NA
  designs <- list(two = list(x, stats::model.matrix(~ rep(c("a", "b"), each = 3))),
                  three = list(x, stats::model.matrix(~ cond3)),
                  one = list(x - 8, matrix(1, 6, 1)),
                  integer = list(round(x * 10) + 0L, stats::model.matrix(~ cond3)),
                  missing = list(with_na, stats::model.matrix(~ cond3)))
  for (nm in names(designs)) {
    dd <- designs[[nm]]
    want <- suppressWarnings(limma::eBayes(limma::lmFit(dd[[1]], dd[[2]])))
    got <- suppressWarnings(norvo:::limma_t(dd[[1]], dd[[2]]))
    expect_identical(unname(got$t), unname(want$t), info = nm)
    expect_identical(unname(got$coefficients), unname(want$coefficients), info = nm)
  }
})

test_that("the result does not depend on the units of the data", {
  d <- nv_sim()
  run <- function(s, transform = "rank") {
    nv_quiet(norvo(d$expr * s, d$condition, d$network, regulator_expr = d$regulator_expr * s,
                   iterations = 200, burnin = 20, thin = 2, seed = 4, chains = 1,
                   transform = transform))
  }
  for (tr in c("rank", "none")) {
    expect_equal(run(0.02, tr)$prob, run(1, tr)$prob, tolerance = 1e-6)
  }
})

test_that("contrasts: every level against the reference, replicates of one level, or columns", {
  d <- nv_sim()
  cond3 <- factor(c("A", "B", "A", "C"), levels = c("A", "B", "C"))
  short <- function(...) {
    nv_quiet(norvo(..., network = d$network, iterations = 100, burnin = 10, seed = 1, chains = 1,
                   runs = norvo_runs(keep_response = TRUE)))
  }
  expect_identical(short(d$expr, cond3)$conditions, c("B", "C"))
  one <- short(d$expr[, 3:4], condition = c("B", "B"))
  expect_identical(one$conditions, "B")
  t1 <- limma::eBayes(limma::lmFit(d$expr[, 3:4], matrix(1, 2, 1)))$t[, 1]
  expect_equal(unname(one$response[, 1]), unname(norvo:::rank_normal(t1)))
  cols <- short(d$expr[, 3:4], condition = NULL)
  expect_identical(cols$conditions, c("b1", "b2"))
  expect_equal(unname(cols$response[, "b2"]), unname(norvo:::rank_normal(d$expr[, 4])))
})

test_that("weights are tempered, scaled to root-mean-square 1, then to the prior scale g", {
  net <- data.frame(source = c("a", "a", "b", "b", "b"), target = c("g1", "g2", "g1", "g2", "g3"),
                    mor = c(4, -9, 0.1, 0.1, -0.1), type = "tf")
  genes <- c("g1", "g2", "g3")
  nw <- norvo:::build_network(net, genes)
  expect_equal(nw$weights$T, list(c(4, -9) / sqrt(48.5), c(1, 1, -1)))
  tempered <- norvo:::build_network(net, genes, weight_power = 0.5)
  expect_equal(tempered$weights$T, list(c(2, -3) / sqrt(6.5), c(1, 1, -1)))
  signs <- norvo:::build_network(net, genes, weight_power = 0)
  expect_equal(signs$weights$T[[1]], c(1, -1))
  scaled <- norvo:::prior_scale(tempered, 30)
  expect_equal(vapply(scaled$weights$T, function(w) sum(w^2), 1), c(30, 30))
  expect_equal(scaled$coef_scale, sqrt(30 / c(2, 3)))
  # Regulators whose weights all have one magnitude skip mean(): the same
  # numbers as w / sqrt(mean(w^2)), for magnitudes that do and do not add
  # up exactly in double precision, and beyond 2048 targets.
  sizes <- c(1, 3, 5, 2049, 3000)
  mags <- c(1, 0.7, 3, 1e-3, 0.1)
  genes <- sprintf("g%d", seq_len(3000))
  big <- do.call(rbind, lapply(seq_along(sizes), function(k) {
    data.frame(source = sprintf("r%d", k), target = genes[seq_len(sizes[k])],
               mor = mags[k] * rep_len(c(1, -1, -1), sizes[k]), type = "tf")
  }))
  big$mor[big$source == "r5"][7] <- 0.2   # one regulator of unequal weights
  nw <- norvo:::build_network(big, genes)
  want <- lapply(split(big$mor, factor(big$source, unique(big$source))),
                 function(w) w / sqrt(mean(w^2)))
  expect_identical(nw$weights$T, unname(want))
})

test_that("a prior of 0 or 1 is kept exactly", {
  fit <- nv_fit(prior = c(tf1 = 0, tf2 = 1, tf3 = 0.05, tf4 = 0.05, mir1 = 0.05, mir2 = 0.05))
  expect_identical(fit$prob["tf1", "B"], 0)
  expect_identical(fit$post["tf1", "B"], 0)
  expect_identical(fit$prob["tf2", "B"], 1)
  expect_identical(fit$post["tf2", "B"], 1)
  expect_identical(fit$score["tf1", "B"], -Inf)
})

test_that("a seed makes a run reproducible and leaves the caller's RNG state and kind alone", {
  d <- nv_sim()
  fit <- function(...) {
    nv_quiet(norvo(d$expr, d$condition, d$network, regulator_expr = d$regulator_expr,
                   iterations = 300, burnin = 50, thin = 2, seed = 3, chains = 2, ...))
  }
  old_kind <- RNGkind()
  on.exit(RNGkind(old_kind[[1]], old_kind[[2]], old_kind[[3]]), add = TRUE)
  RNGkind("Mersenne-Twister", "Inversion", "Rejection")
  set.seed(99)
  before <- .Random.seed
  f1 <- fit()
  expect_identical(.Random.seed, before)
  expect_identical(RNGkind(), c("Mersenne-Twister", "Inversion", "Rejection"))
  RNGkind("L'Ecuyer-CMRG")
  f2 <- fit()
  expect_identical(RNGkind()[[1]], "L'Ecuyer-CMRG")
  expect_identical(f1$trace, f2$trace)
  expect_identical(f1$prob, f2$prob)
  expect_false(identical(fit(prior = 0.2)$trace, f1$trace))
})

test_that("verbose = FALSE keeps the console quiet, verbose = TRUE shows progress", {
  d <- nv_sim()
  run <- function(verbose) {
    capture.output(fit <- nv_quiet(norvo(d$expr, d$condition, d$network, iterations = 150,
                                         burnin = 0, seed = 1, chains = 1, verbose = verbose)))
  }
  expect_identical(run(FALSE), character())
  # One line per chain in the fit's terms, not the native routine's.
  loud <- run(TRUE)
  expect_identical(length(loud), 1L)
  expect_match(loud, "^norvo: contrast B, chain 1: 150 iterations after a burn-in of 0, 150 samples recorded \\(every 1 iterations\\); log-likelihood at the samples from -?[0-9.]+ to -?[0-9.]+; [0-9]+ regulator\\(s\\) with prob > 0.5$")
  expect_false(any(grepl("Effective sample size|#TFs|Q_cnt", loud)))
})

test_that("chains that disagree are reported with the contrast, regulators and setting", {
  d <- data.frame(contrast = c("x", "y"), rhat = c(1.5, NA), ess_bulk = 100,
                  max_prob_diff = c(0.05, NA))
  regs <- list(c("tf1", "tf2"), c("x", "y"))
  calm <- matrix(c(0.05, 0.1, 0.02, NA), 2, dimnames = regs)
  steady <- matrix(c(1.01, NA, 1.05, 1.02), 2, dimnames = regs)
  # A large R-hat of the log-likelihood alone is not warned on.
  expect_false(norvo:::warn_disagreement(d, calm, steady))
  cases <- list(
    list(spread = c(0.05, 0.1, 0.4, 0.3), rhat = steady,
         msg = "\\(contrast y: prob differs between chains by up to 0.40 for tf1, tf2\\)"),
    list(spread = calm, rhat = c(1.01, 1.3, 1.05, 1.02),
         msg = "\\(contrast x: R-hat above 1.1 for tf2 \\(up to 1.30\\)\\)"),
    list(spread = c(0.25, 0.1, 0.02, NA), rhat = c(1.2, 1.3, 1.05, 1.02),
         msg = "contrast x: prob differs between chains by up to 0.25 for tf1; R-hat above 1.1 for tf2, tf1"))
  for (k in cases) {
    spread <- matrix(k$spread, 2, dimnames = regs)
    rhat <- matrix(k$rhat, 2, dimnames = regs)
    expect_warning(norvo:::warn_disagreement(d, spread, rhat), k$msg)
    expect_warning(norvo:::warn_disagreement(d, spread, rhat),
                   "raise 'iterations' \\(or 'chains'\\) for a firmer answer")
  }
})

test_that("a fit whose chains each keep one of two twins warns, naming both", {
  d <- nv_sim()
  twin <- transform(d$network[d$network$source == "tf1", ], source = "tf1_twin")
  net <- rbind(d$network, twin)
  # Without swaps a short chain stays with the twin it found first. (The
  # chains are not extended here: with the extension the twins end
  # unresolved, with a warning of their own, see test-run-extend.R.)
  expect_warning(
    nv_quiet(norvo(d$expr, d$condition, net, swaps = FALSE, iterations = 200, chains = 4,
                   seed = 1, control = norvo_control(prob_tolerance = 1))),
    "contrast B: prob differs between chains by up to [0-9.]+ for tf1, tf1_twin; R-hat above 1.1 for")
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
  a$iterations <- 40
  set.seed(5)
  expect_identical(run_get_states(a), r1)
  expect_error(run_get_states(a[-1]), "list of the 59 arguments")
  a$T_prior[1] <- 2
  expect_error(run_get_states(a), "T_prior")
})

test_that("print, summary and plot run and show the top regulators", {
  fit <- nv_fit(chains = 2)
  out <- capture.output(print(fit, top = 2))
  expect_true(any(grepl("^  B: tf1 \\(", out)))
  expect_true(any(grepl("against A", out)))
  s <- summary(fit, top = 3)
  expect_s3_class(s, "summary.norvo_fit")
  expect_identical(nrow(s$top), 3L)
  expect_identical(s$top$regulator[[1]], "tf1")
  out <- capture.output(print(s))
  expect_true(any(grepl("Agreement of the chains", out)))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_identical(plot(fit), fit)
  expect_identical(plot(fit, which = "activity", top = 3), fit)
  expect_identical(plot(fit, which = "trace", contrast = "B"), fit)
  expect_error(plot(fit, contrast = "A"), "'contrast' must be one of the contrasts \\(B\\)")
})

test_that("regulator_scores() gives decoupleR's long statistic/source/condition/score table", {
  fit <- nv_fit()
  sc <- regulator_scores(fit)
  expect_named(sc, c("statistic", "source", "condition", "score"))
  expect_identical(unique(sc$statistic), c("norvo_activity", "norvo_prob"))
  expect_type(sc$condition, "character")
  p <- sc[sc$statistic == "norvo_prob" & sc$source == "tf1", "score"]
  expect_identical(p, fit$prob["tf1", "B"])
  # The signed activity: in the table and the long layout, never exactly 0,
  # and with the sign of the planted shift of tf1's targets (+2 mor).
  a <- sc[sc$statistic == "norvo_activity", "score"]
  expect_identical(a, as.vector(fit$signed_activity))
  expect_identical(fit$activity$activity, a)
  expect_true(all(a != 0))
  expect_gt(fit$signed_activity["tf1", "B"], 0)
  expect_identical(regulator_scores(fit, "score")$score, as.vector(fit$score))
  expect_identical(regulator_scores(fit, "coef")$score, as.vector(fit$coef))
  expect_error(regulator_scores(list()), "must be a norvo_fit")
})

test_that("as.mcmc() and as.mcmc.list() give coda objects of the recorded samples", {
  skip_if_not_installed("coda")
  fit <- nv_fit(chains = 2, runs = norvo_runs(record_states = TRUE))
  m <- coda::as.mcmc(fit)
  expect_s3_class(m, "mcmc")
  expect_identical(dim(m), c(150L, 1L))
  expect_identical(coda::mcpar(m), c(51, 349, 2))
  expect_identical(as.vector(m), fit$trace$B[, 1])
  mc <- coda::as.mcmc(fit, chain = 2, coef = TRUE)
  expect_identical(ncol(mc), 7L)
  expect_equal(mean(mc[, "coef[tf1]"]), mean(norvo:::chain_samples(fit, 2, 1, TRUE)[, 2]))
  expect_gt(mean(mc[, "coef[tf1]"] != 0), 0.9)
  expect_error(coda::as.mcmc(nv_fit(chains = 1), coef = TRUE), "record_states = TRUE")
  ml <- coda::as.mcmc.list(fit)
  expect_s3_class(ml, "mcmc.list")
  expect_length(ml, 2L)
  expect_error(coda::as.mcmc(fit, chain = 3), "between 1 and 2")
})

test_that("a call made through do.call() keeps no data in the fit", {
  d <- nv_sim()
  fit <- nv_quiet(do.call(norvo, list(d$expr, d$condition, d$network, iterations = 100,
                                      burnin = 2, chains = 1, seed = 1)))
  expect_identical(fit$call[[2]], as.name("<60 x 4 matrix>"))
  expect_identical(fit$call[[4]], as.name("<72 x 4 data.frame>"))
  expect_identical(fit$call[[1]], as.name("norvo"))
  expect_identical(fit$call$seed, 1)
  expect_lt(as.numeric(object.size(fit$call)), 2000)
})
