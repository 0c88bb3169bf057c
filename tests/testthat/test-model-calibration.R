# The correction for genes that move together: measured by rotations of
# the residuals, none with independent genes, a learning rate that reaches
# the sampler, the switch, given inflations, and the Bayesian error rates.

infl_sim <- function(h, seed, n_active = 0, design = "two_condition") {
  simulate_norvo(n_genes = 800, n_tf = 15, n_mirna = 10, n_active = n_active,
                 n_rep = 4, n_targets = c(30, 80), heterogeneity = h,
                 gene_cor = if (h > 0) 0.3 else 0, missing = 0, design = design,
                 seed = seed)
}
# Replicate fold changes are one condition of several samples.
# Settings that only the benchmarks vary go in `.internal`.
infl_fit <- function(sim, ..., cond = replicates(sim), .internal = list()) {
  norvo(sim$expr, cond, sim$network, iterations = 1500, chains = 2, seed = 1,
        control = norvo_control(..., .internal = .internal),
        runs = norvo_runs(keep_response = TRUE))
}
replicates <- function(sim) {
  if (is.null(sim$condition)) rep("treated", ncol(sim$expr)) else sim$condition
}

test_that("independent genes get no correction; co-varying genes get one", {
  cases <- data.frame(h = c(0, 0, 0, 0.5, 0.5), seed = c(1, 2, 3, 1, 2),
                      design = c("two_condition", "two_condition", "lfc",
                                 "two_condition", "lfc"))
  for (i in seq_len(nrow(cases))) {
    sim <- infl_sim(cases$h[i], cases$seed[i], design = cases$design[i])
    fit <- infl_fit(sim)
    d <- fit$diagnostics
    label <- paste("case", i)
    expect_identical(fit$inflation$source, "rotations", label = label)
    if (cases$h[i] == 0) {
      expect_identical(d$inflation, 1, label = label)
      expect_identical(d$learning_rate, 1, label = label)
    } else {
      expect_gt(d$inflation, 2, label = label)
      expect_equal(d$learning_rate, max(norvo_control()$min_learning_rate, 1 / d$inflation),
                   label = label)
      # Per regulator: shrunk toward a target by size, never below 1.
      expect_true(all(fit$activity$inflation >= 1), label = label)
      expect_gt(stats::sd(fit$activity$inflation), 0, label = label)
    }
  }
})

test_that("the learning rate tempers the evidence in the sampler", {
  sim <- infl_sim(0.5, 4)
  on <- infl_fit(sim, .internal = list(inflation_scope = "contrast"))
  off <- infl_fit(sim, correct_inflation = FALSE)
  expect_identical(off$diagnostics$learning_rate, 1)
  expect_identical(off$inflation$source, "off")
  expect_true(all(off$activity$inflation == 1))
  # Null data with co-varying targets: the plain posterior calls footprints,
  # the tempered one is far less sure of them.
  expect_gt(max(off$prob), 0.9)
  expect_lt(sum(on$prob), sum(off$prob) / 2)
  # print() and summary() show what was used.
  shown <- capture.output(print(summary(on)))
  line <- sprintf("measured on the residuals: treated %.2f (%.2f)",
                  on$diagnostics$inflation, on$diagnostics$learning_rate)
  expect_true(any(grepl(line, shown, fixed = TRUE)))
  expect_true(any(grepl("correction off: treated 1.00 (1.00)", capture.output(print(off)),
                        fixed = TRUE)))
  # Tempering the whole evidence tempers the penalty for the model's size
  # too: at the same learning rate it believes the footprints more than
  # tempering the fit term alone (the default).
  whole <- infl_fit(sim, .internal = list(inflation_scope = "contrast", temper = "evidence"))
  expect_identical(whole$diagnostics$learning_rate, on$diagnostics$learning_rate)
  expect_lt(sum(on$prob), sum(whole$prob))
  # With the same seed the rotations, and so the fit, repeat.
  again <- infl_fit(sim, .internal = list(inflation_scope = "contrast"))
  expect_identical(on$prob, again$prob)
  expect_identical(on$activity$inflation, again$activity$inflation)
})

test_that("the scopes give the regulators inflated most a learning rate of their own", {
  sim <- infl_sim(0.5, 4)
  contrast <- infl_fit(sim, .internal = list(inflation_scope = "contrast"))
  # (Chains may disagree on which of two twins to keep: not the point here.)
  regulator <- suppressWarnings(infl_fit(sim, .internal = list(inflation_scope = "regulator")))
  relative <- suppressWarnings(infl_fit(sim, .internal = list(inflation_scope = "relative")))
  expect_identical(regulator$diagnostics$learning_rate, contrast$diagnostics$learning_rate)
  expect_lt(sum(regulator$prob), sum(contrast$prob))
  expect_lt(sum(relative$prob), sum(contrast$prob))
  # The rate of a regulator: for "regulator" 1 / v where its inflation v
  # exceeds 1 / learning rate, for "relative" eta P / v where v exceeds the
  # pooled inflation P, and the contrast's rate for all others. The priors
  # stay as given.
  ns <- asNamespace("norvo")
  net <- ns$fit_network(sim$network, rownames(sim$expr), NULL, 30, 0.5)
  priors <- ns$build_priors(0.05, NULL, net$by_kind)
  eta <- contrast$diagnostics$learning_rate
  pooled <- contrast$diagnostics$inflation
  v <- contrast$inflation$regulator[, 1]
  cases <- list(regulator = list(rate = pmin(eta, 1 / v), kept = v <= 1 / eta),
                relative = list(rate = eta * pmin(1, pooled / v), kept = v <= pooled),
                contrast = list(rate = rep(eta, length(v)), kept = rep(TRUE, length(v))))
  expect_identical(contrast$inflation$temper, "fit")
  for (temper in c("fit", "evidence")) for (scope in names(cases)) {
    label <- paste(temper, scope)
    infl <- contrast$inflation
    infl$temper <- temper
    ctl <- norvo_control(learn_prior = FALSE, .internal = list(inflation_scope = scope))
    cal <- ns$contrast_calibration(infl, contrast$response, net, priors, 0.05, ctl)[[1]]
    expect_equal(cal$regulator_rates, unname(cases[[scope]]$rate), label = label)
    expect_true(all(cal$regulator_rates[cases[[scope]]$kept] == eta), label = label)
    if (scope != "contrast") expect_true(any(cal$regulator_rates < eta), label = label)
    expect_true(all(c(cal$priors$T, cal$priors$S) == 0.05), label = label)
    expect_identical(cal[c("learning_rate", "fit_only")],
                     list(learning_rate = eta, fit_only = temper == "fit"), label = label)
  }
  # With g = NULL a regulator's column has the sum of squares of its
  # weights at root-mean-square 1: its number of targets.
  cols <- ns$regulator_columns(ns$fit_network(sim$network, rownames(sim$expr), NULL, NULL, 0.5))
  expect_equal(ns$column_ss(cols), lengths(cols$targets))
  # Independent genes: nothing to correct in any scope.
  plain <- infl_sim(0, 4)
  expect_identical(infl_fit(plain, .internal = list(inflation_scope = "regulator"))$prob,
                   infl_fit(plain, .internal = list(inflation_scope = "contrast"))$prob)
  expect_identical(infl_fit(plain)$prob, infl_fit(plain, .internal = list(inflation_scope = "contrast"))$prob)
})

test_that("given statistics have no residuals: a given inflation or none", {
  sim <- infl_sim(0, 5, n_active = 3, design = "lfc")
  stat <- sim$expr[, 1:2]
  expect_message(plain <- infl_fit(list(expr = stat, network = sim$network), cond = NULL),
                 "no inflation .* was measured")
  expect_identical(plain$inflation$source, "not measured")
  expect_identical(plain$diagnostics$learning_rate, c(1, 1))
  given <- infl_fit(list(expr = stat, network = sim$network), cond = NULL, inflation = c(2.5, 1))
  expect_identical(given$inflation$source, "given")
  expect_equal(given$diagnostics$learning_rate, c(1 / 2.5, 1))
  expect_true(all(given$activity$inflation[given$activity$contrast == colnames(stat)[1]] == 2.5))
  # The tempered contrast believes its planted regulators less.
  planted <- sim$truth$source[sim$truth$active]
  expect_lt(sum(given$prob[planted, 1]), sum(plain$prob[planted, 1]))
  expect_equal(given$prob[, 2], plain$prob[, 2], tolerance = 1e-12)
  expect_error(infl_fit(list(expr = stat, network = sim$network), cond = NULL, inflation = c(2, 2, 2)),
               "one per contrast")
})

test_that("lfdr and qvalue are the Bayesian error rates within a contrast", {
  prob <- c(0.99, 0.2, 0.9, 0.9, 0.5)
  # Sorted: 0.99, 0.9, 0.9, 0.5, 0.2; lfdr 0.01, 0.1, 0.1, 0.5, 0.8.
  expect_equal(bayes_qvalue(prob), c(0.01, (0.01 + 0.1 + 0.1 + 0.5 + 0.8) / 5,
                                     0.21 / 3, 0.21 / 3, 0.71 / 4))
  sim <- infl_sim(0, 6, n_active = 4)
  fit <- infl_fit(sim)
  act <- fit$activity
  expect_equal(act$lfdr, 1 - act$prob)
  expect_true(all(act$qvalue >= 0 & act$qvalue <= 1))
  expect_identical(act$call, act$prob > 0.5)
  strict <- infl_fit(sim, fdr = 0.05)
  expect_identical(strict$activity$call, strict$activity$qvalue <= 0.05)
  # Expected false calls among the calls stay within the chosen rate.
  called <- strict$activity$call
  if (any(called)) expect_lte(mean(strict$activity$lfdr[called]), 0.05)
})

test_that("settings of the correction are checked", {
  bad <- list(list(correct_inflation = NA, msg = "correct_inflation"),
              list(inflation = 0.5, msg = "'inflation' must be NULL or numbers >= 1"),
              list(rotations = 1, msg = "'rotations'"),
              list(min_learning_rate = 0, msg = "'min_learning_rate'"),
              list(fdr = 1, msg = "'fdr'"),
              list(.internal = list(inflation_scope = "gene"), msg = "'inflation_scope'"),
              list(.internal = list(temper = "all"),
                   msg = "'temper' must be \"fit\" or \"evidence\""),
              list(.internal = list(temper = NA_character_), msg = "'temper'"),
              list(.internal = list(scope = "regulator"), msg = "'.internal' has unknown setting"),
              list(.internal = list(penalty = "half"), msg = "'penalty' must be"),
              list(.internal = list(penalty = "occam", temper = "evidence"),
                   msg = "needs temper = \"fit\""),
              list(.internal = list(inflation_pool = 2), msg = "'inflation_pool'"),
              list(.internal = list(inflation_cap = 0.5), msg = "'inflation_cap'"),
              list(.internal = list(inflation_own = 1.5), msg = "'inflation_own'"),
              list(.internal = list(own_unpooled = NA), msg = "'own_unpooled'"),
              list(learn_prior = "yes", msg = "'learn_prior' must be TRUE or FALSE"),
              list(prior_weight = 0, msg = "'prior_weight' must be one positive number"))
  for (b in bad) {
    msg <- b$msg
    b$msg <- NULL
    expect_error(do.call(norvo_control, b), msg)
  }
})

test_that("the calibration view draws the inflation of a contrast", {
  sim <- infl_sim(0.5, 7)
  fit <- infl_fit(sim)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(withVisible(plot(fit, "calibration", top = 5))$value, fit)
  expect_identical(withVisible(plot(fit, c("activity", "calibration")))$value, fit)
  expect_error(plot(fit, "calibration", contrast = 3), "'contrast'")
  expect_error(plot(fit, "inflation"),
               "'which' must be one or more of \"trace\", \"activity\", \"calibration\", \"sets\", not \"inflation\"")
})

test_that("the activity rate is learned from the contrast's evidence", {
  rate_of <- asNamespace("norvo")$activity_rate
  # No evidence for any regulator, for every one, and for 8 of 80: the rate
  # is the share of regulators with evidence plus the prior's pseudo-count
  # (weight 20 at 0.05: one regulator), over 80 + 20.
  cases <- list(list(lbf = rep(-60, 80), want = 1 / 100),
                list(lbf = rep(60, 80), want = 81 / 100),
                list(lbf = c(rep(60, 8), rep(-60, 72)), want = 9 / 100))
  for (i in seq_along(cases)) {
    expect_equal(rate_of(cases[[i]]$lbf, 0.05, 20), cases[[i]]$want, tolerance = 1e-8,
                 label = paste("case", i))
  }
  # Mixed evidence: the rate is the fixed point of its own update.
  set.seed(3)
  lbf <- stats::rnorm(200, -2, 3)
  r <- rate_of(lbf, 0.05, 20)
  expect_equal(r, (sum(stats::plogis(stats::qlogis(r) + lbf)) + 1) / 220, tolerance = 1e-8)
  # The rates of many contrasts at once, natively, are those of the R
  # iteration to the last bit: extreme and infinite evidence, a column cut
  # short by max_iter, one regulator.
  L <- unname(cbind(lbf, rev(lbf) * 10, rep(-60, 200), rep(800, 200), c(Inf, lbf[-1]),
                    c(-Inf, lbf[-1]), lbf / 100))
  for (it in c(1000L, 3L)) {
    expect_identical(norvo:::activity_rates(L, 0.05, 20, max_iter = it),
                     apply(L, 2, rate_of, p0 = 0.05, weight = 20, max_iter = it), info = it)
  }
  expect_identical(norvo:::activity_rates(L[1, , drop = FALSE], 0.2, 3),
                   apply(L[1, , drop = FALSE], 2, rate_of, p0 = 0.2, weight = 3))

  # On data: a null contrast learns a rate below the prior; one with many
  # planted regulators keeps the prior, the rate's cap. The learned rate is
  # the prior the sampler runs with (the same fit with that prior given and
  # learning off), before the probabilities are averaged over the rate's
  # posterior; the average is what the chains found at that rate, mixed.
  sim <- infl_sim(0, 8)
  null <- infl_fit(sim)
  plug <- infl_fit(sim, .internal = list(rate_mix = FALSE))
  rate <- null$diagnostics$activity_rate
  expect_lt(rate, 0.05)
  expect_identical(plug$diagnostics$activity_rate, rate)
  given <- norvo(sim$expr, replicates(sim), sim$network, prior = rate, iterations = 1500,
                 chains = 2, seed = 1, control = norvo_control(learn_prior = FALSE))
  expect_identical(given$diagnostics$activity_rate, NA_real_)
  expect_equal(given$prob, plug$prob, tolerance = 1e-12)
  expect_lt(sum(plug$prob), sum(infl_fit(sim, learn_prior = FALSE)$prob))
  expect_false(isTRUE(all.equal(null$prob, plug$prob)))
  expect_equal(sign(null$activity$activity), sign(plug$activity$activity))
  sim <- infl_sim(0, 8, n_active = 8)
  dense <- infl_fit(sim)
  expect_identical(dense$diagnostics$activity_rate, 0.05)
  # A prior per regulator is the caller's: it is not learned.
  regs <- rownames(dense$prob)
  own <- norvo(sim$expr, replicates(sim), sim$network, iterations = 1500, chains = 2, seed = 1,
               prior = stats::setNames(rep(0.05, length(regs)), regs))
  expect_identical(own$diagnostics$activity_rate, NA_real_)
  expect_true(any(grepl("activity rate", capture.output(print(dense)), fixed = TRUE)))
  expect_true(any(grepl("averaged over the rate's posterior", capture.output(print(null)), fixed = TRUE)))
  expect_false(any(grepl("averaged over", capture.output(print(plug)), fixed = TRUE)))
})

test_that("probabilities averaged over the rate's posterior match the integral", {
  # For regulators whose evidence is independent, P(j active) is the
  # integral over the rate g of g BF_j / (1 - g + g BF_j), weighted by the
  # beta prior times prod_i (1 - g + g BF_i). Starting from the
  # probabilities at any rate, the average over the grid posterior must
  # give it. Cases: a null of 900 regulators with one normal maximum, the
  # same with a clear one, a dense contrast whose rate is well determined
  # (a narrow posterior far above the prior's mean), and a small network.
  ns <- asNamespace("norvo")
  set.seed(11)
  null_bf <- function(n) 0.5 * stats::rnorm(n)^2 * 0.99 - log(101) / 2
  cases <- list(
    list(lbf = c(null_bf(899), 6.2), p0 = 0.05, weight = 50 * (100 / 900)^2),
    list(lbf = c(null_bf(899), 12), p0 = 0.05, weight = 50 * (100 / 900)^2),
    list(lbf = c(null_bf(600), rep(15, 300)), p0 = 0.05, weight = 50 * (100 / 900)^2),
    list(lbf = c(null_bf(20), 3, 5), p0 = 0.05, weight = 50))
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    n <- length(cs$lbf)
    bf <- exp(cs$lbf)
    a <- cs$weight * cs$p0
    b <- cs$weight * (1 - cs$p0)
    lo <- cs$weight * cs$p0 / (n + cs$weight)
    r <- 0.01
    at_r <- stats::plogis(stats::qlogis(r) + cs$lbf)
    res <- ns$rate_posterior_mix(matrix(cs$lbf), matrix(at_r), r, cs$p0, cs$weight)
    post <- list(g = res$g[, 1], w = res$w[, 1])
    # The log density of log g, and its integrand scaled by its largest
    # value on the grid.
    logd <- function(u) {
      g <- exp(u)
      sum(log1p(g * (bf - 1))) + a * u + (b - 1) * log1p(-g)
    }
    shift <- max(vapply(log(post$g), logd, 0))
    dens <- function(x, j = NULL) {
      vapply(x, function(u) {
        g <- exp(u)
        f <- if (is.null(j)) 1 else g * bf[[j]] / (1 - g + g * bf[[j]])
        exp(logd(u) - shift) * f
      }, numeric(1))
    }
    rng <- c(log(lo), log(0.999))
    z <- stats::integrate(dens, rng[1], rng[2], rel.tol = 1e-8, subdivisions = 2000L)$value
    top <- order(-cs$lbf)[1:3]
    want <- vapply(top, function(j) {
      stats::integrate(dens, rng[1], rng[2], j = j, rel.tol = 1e-8, subdivisions = 2000L)$value / z
    }, numeric(1))
    expect_equal(res$prob[top, 1], want, tolerance = 2e-3, label = paste("case", i))
    # The averaging in R (used for the credible sets) agrees.
    expect_equal(ns$mix_probabilities(at_r[top], r, post), res$prob[top, 1], tolerance = 1e-12)
  }
  # Probabilities of exactly 0 and 1 stay there, and so do columns of
  # any number of contrasts (each its own).
  lbf <- cbind(cases[[1]]$lbf, cases[[2]]$lbf)
  p <- stats::plogis(stats::qlogis(0.01) + lbf)
  p[1:2, 1] <- c(0, 1)
  two <- ns$rate_posterior_mix(lbf, p, c(0.01, 0.01), 0.05, 0.6)
  expect_identical(two$prob[1:2, 1], c(0, 1))
  expect_identical(two$prob[, 2], ns$rate_posterior_mix(lbf[, 2, drop = FALSE], p[, 2, drop = FALSE],
                                                        0.01, 0.05, 0.6)$prob[, 1])
})

test_that("the rate posterior is the same on any number of threads", {
  # One contrast shares its rates and probabilities out among the threads;
  # several take a thread each.
  ns <- asNamespace("norvo")
  set.seed(14)
  lbf <- matrix(c(rnorm(600, -3, 2), 8, 12, 5), ncol = 3)
  p <- stats::plogis(stats::qlogis(0.02) + lbf)
  p[1:2, 1] <- c(0, 1)
  for (cols in list(1L, 1:3)) {
    one <- .Call(ns$ratePosteriorMix, lbf[, cols, drop = FALSE], p[, cols, drop = FALSE],
                 rep(0.02, length(cols)), 0.05, 1, 64L, 1L)
    for (th in c(2L, 5L)) {
      expect_identical(.Call(ns$ratePosteriorMix, lbf[, cols, drop = FALSE], p[, cols, drop = FALSE],
                             rep(0.02, length(cols)), 0.05, 1, 64L, th), one,
                       info = paste(length(cols), th))
    }
    # Formed on a thread of its own while R goes on, then averaged: the
    # same rates, weights and probabilities.
    for (th in c(1L, 2L, 5L)) {
      run <- .Call(ns$ratePosteriorStart, lbf[, cols, drop = FALSE], 0.05, 1, 64L, th)
      post <- .Call(ns$ratePosteriorCollect, run)
      expect_identical(post, one[c("g", "w")], info = paste("started", length(cols), th))
      expect_error(.Call(ns$ratePosteriorCollect, run), "not collected yet")
      expect_identical(.Call(ns$mixRateProbabilities, p[, cols, drop = FALSE], rep(0.02, length(cols)),
                             post$g, post$w, th), one$prob, info = paste("mixed", length(cols), th))
    }
  }
  # What norvo() takes: the posterior of the calibration's rates, started
  # early, gives the fit of the posterior formed at the end.
  mix <- list(log_bf = matrix(lbf, ncol = 3, dimnames = list(NULL, c("a", "b", "c"))), p0 = 0.05,
              weight = 1)
  post <- ns$collect_rate_posterior(ns$start_rate_posterior(mix, 64L))
  expect_identical(post$labels, c("a", "b", "c"))
  expect_identical(ns$mix_rate_probabilities(p, rep(0.02, 3), post),
                   ns$rate_posterior_mix(lbf, p, rep(0.02, 3), 0.05, 1, 64L)$prob)
  expect_null(ns$start_rate_posterior(NULL))
  # A run never collected is waited for and freed with its pointer.
  run <- .Call(ns$ratePosteriorStart, lbf, 0.05, 1, 64L, 3L)
  rm(run)
  invisible(gc())
  expect_error(.Call(ns$ratePosteriorStart, lbf, 0.05, 1, 1L, 2L), "'n_grid'")
  expect_error(.Call(ns$mixRateProbabilities, p, 0.02, post$g, post$w, 1L), "'rate'")
  expect_error(.Call(ns$mixRateProbabilities, p, rep(0.02, 3), post$g[, 1:2], post$w, 1L), "'g' and 'w'")
})

test_that("the one-regulator z is the same on any number of threads", {
  # One response shares its regulators out among the threads; several
  # take a thread each.
  set.seed(15)
  targets <- lapply(1:50, function(j) sort(sample.int(400, sample(1:30, 1))))
  weights <- lapply(targets, function(t) rnorm(length(t)))
  X <- norvo:::sparse_columns(unlist(targets), rep.int(1:50, lengths(targets)), unlist(weights),
                              400L, 50L)
  v <- vapply(weights, function(w) sum(w^2) - sum(w)^2 / 400, numeric(1))
  zero <- as.integer(lengths(targets) < 2L)
  for (m in c(1L, 3L)) {
    y <- matrix(rnorm(400 * m), 400, m)
    z <- function(th) .Call(norvo:::regulatorZ, X$p, X$i, X$x, X$n_row, y, colMeans(y), v, zero, th)
    one <- z(1L)
    for (th in c(2L, 6L)) expect_identical(z(th), one, info = paste(m, th))
  }
})

test_that("the one-regulator z is the same natively and in R", {
  # Regulators with many targets, one, none, equal weights on every gene
  # (no spread about their mean) and signed weights; responses random,
  # constant, with a missing value, huge and whole.
  set.seed(8)
  n <- 60
  cols <- list(targets = list(sort(sample(n, 20)), 7L, integer(), seq_len(n), c(2L, 9L, 30L)),
               weights = list(rnorm(20), 1, numeric(), rep(1, n), c(1, -1, 0.5)))
  y <- cbind(rnorm(n), rep(3, n), c(NA, rnorm(n - 1)), rnorm(n) * 1e150, round(rnorm(n) * 5))
  colnames(y) <- paste0("c", seq_len(ncol(y)))
  z <- norvo:::regulator_z(cols, y)
  expect_identical(z, norvo:::regulator_z_columns(cols, y))
  expect_identical(dimnames(z), list(NULL, colnames(y)))
  expect_true(all(z[2:4, ] == 0) && all(z[, 2:3] == 0) && all(z[c(1, 5), c(1, 4, 5)] != 0))
})

test_that("an inflation measured on few degrees of freedom is raised for the t's tails", {
  tail_factor <- asNamespace("norvo")$tail_factor
  # A z over the root of an inflation estimated on nu df is t on nu df: the
  # factor makes its 0.001 tail the normal's.
  cases <- data.frame(nu = c(3, 6, 12, 50, Inf))
  f <- vapply(cases$nu, tail_factor, numeric(1), level = 0.001)
  expect_equal(f[[5]], 1)
  expect_true(all(diff(f) < 0))
  for (i in 1:4) {
    t_tail <- 2 * stats::pt(-sqrt(f[[i]] * stats::qchisq(0.999, 1)), cases$nu[[i]])
    expect_equal(t_tail, 0.001, tolerance = 1e-8, label = paste("nu", cases$nu[[i]]))
  }
  expect_identical(tail_factor(5, NULL), 1)
  # With co-varying genes the fit reports the raised inflation; without the
  # correction for the tails it is lower, and the learning rate follows.
  sim <- infl_sim(0.5, 4)
  raised <- infl_fit(sim)
  plain <- infl_fit(sim, .internal = list(tail_level = NULL))
  expect_gt(raised$diagnostics$inflation, plain$diagnostics$inflation)
  expect_true(all(raised$inflation$regulator >= plain$inflation$regulator))
  # tail_df = "directions" raises only the excess over 1, on the residual
  # degrees of freedom alone.
  d <- ncol(sim$expr) - length(unique(replicates(sim)))
  excess <- infl_fit(sim, .internal = list(tail_df = "directions"))
  expect_equal(excess$diagnostics$inflation,
               1 + (plain$diagnostics$inflation - 1) * tail_factor(d, 0.001))
  expect_error(norvo_control(.internal = list(tail_df = "all")), "'tail_df' must be")
})

test_that("the one-regulator evidence of the learned rate follows the sampler's tempering", {
  # The learned activity rate weighs every regulator by a closed form of
  # its one-regulator log Bayes factor under the learning rate; the sampler
  # scores the same flip exactly (unknown noise variance). With a lone
  # regulator the sampler's score is that log Bayes factor plus the prior
  # log odds, so the two must agree up to the closed form's approximation
  # of the noise variance (about 1% of the evidence). A mirror that tempered
  # the size penalty in the wrong mode, or not at all, is off by far more
  # (0.85 at effect 0.5 and rate 0.5).
  withr_seed <- function(seed, code) {
    old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
    old_kind <- RNGkind()
    on.exit({
      RNGkind(old_kind[[1]], old_kind[[2]], old_kind[[3]])
      if (!is.null(old)) assign(".Random.seed", old, globalenv())
    })
    set.seed(seed)
    code
  }
  ctl <- norvo_control()
  lone <- function(effect) withr_seed(3, {
    n <- 3000
    genes <- paste0("g", seq_len(n))
    tg <- sample(genes, 60)
    y <- stats::setNames(rnorm(n), genes)
    y[tg] <- y[tg] + effect
    y <- matrix(norvo:::rank_normal(y), n, 1, dimnames = list(genes, "A"))
    net <- nv_quiet(norvo:::fit_network(data.frame(source = "r1", target = tg, weight = 1,
                                                   type = "tf"),
                                        genes, NULL, ctl$g, ctl$weight_power))
    src <- norvo:::contrast_source(y, NULL, net, norvo:::build_priors(0.05, NULL, net$by_kind),
                                   norvo:::build_swaps(FALSE, net$by_kind, net$targets,
                                                       ctl$swap_threshold),
                                   NULL, ctl, list(iterations = 500L, burnin = 0L, thin = 5L))
    cols <- norvo:::regulator_columns(net)
    list(args = c(src$part(1), src$shared)[norvo:::get_states_arg_names],
         z = norvo:::regulator_z(cols, y)[1, 1], s = norvo:::column_ss(cols))
  })
  cases <- expand.grid(effect = c(0.15, 0.5, 1), eta = c(1, 0.5, 0.1), fit_only = c(TRUE, FALSE))
  fixtures <- lapply(c(0.15, 0.5, 1), lone)
  names(fixtures) <- c("0.15", "0.5", "1")
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    fx <- fixtures[[as.character(cs$effect)]]
    res <- withr_seed(1, {
      RNGkind("L'Ecuyer-CMRG")
      set.seed(1)
      norvo:::run_posterior(fx$args, options = list(learning_rate = cs$eta,
                                                    temper_fit_only = cs$fit_only))
    })
    native <- res$chains[[1]]$score[1, 1] - stats::qlogis(0.05)
    mirror <- norvo:::regulator_log_bf(fx$z, fx$s, cs$eta, 0, if (cs$fit_only) "fit" else "evidence")
    # The approximation's error scales with the untempered evidence.
    whole <- abs(norvo:::regulator_log_bf(fx$z, fx$s, 1, 0, "fit"))
    expect_lt(abs(native - mirror), 0.012 * whole + 0.02,
              label = sprintf("effect %.2f, eta %.1f, fit only %s: native %.4f, mirror %.4f",
                              cs$effect, cs$eta, cs$fit_only, native, mirror))
  }
})

test_that("the size penalty of a tempered regulator can follow its effective genes", {
  # "effective" scales every tempered regulator's design column to the
  # rate times its sum of squares: with one inflation given for all, a fit
  # with g = 30 and rate 1/4 is the default fit with g = 30/4 at that rate.
  # "occam" raises the rate to (1 + rate g) / (1 + g) on the same columns.
  sim <- infl_sim(0, 6, n_active = 3, design = "lfc")
  stat <- list(expr = sim$expr[, 1, drop = FALSE], network = sim$network)
  fit <- function(..., .internal = list()) {
    nv_quiet(infl_fit(stat, cond = NULL, ..., .internal = .internal))
  }
  cases <- list(effective = list(rate = 1 / 4), occam = list(rate = (1 + 30 / 4) / 31))
  for (pen in names(cases)) {
    variant <- fit(inflation = 4, .internal = list(penalty = pen))
    same <- fit(inflation = 1 / cases[[pen]]$rate, g = 30 / 4)
    expect_equal(variant$prob, same$prob, tolerance = 1e-6, label = pen)
    expect_equal(variant$diagnostics$activity_rate, same$diagnostics$activity_rate,
                 tolerance = 1e-8, label = pen)
    expect_false(isTRUE(all.equal(variant$prob, fit(inflation = 4)$prob)), label = pen)
  }
  # Untempered regulators keep their columns: independent genes, no change.
  plain <- infl_sim(0, 4)
  expect_identical(infl_fit(plain, .internal = list(penalty = "occam"))$prob, infl_fit(plain)$prob)
  # The columns are scaled in the fit's row order (TFs, miRNAs, others).
  ns <- asNamespace("norvo")
  net <- ns$fit_network(sim$network, rownames(sim$expr), NULL, 30, 0.5)
  ss <- ns$column_ss(ns$regulator_columns(net))
  scale <- seq_along(ss) / length(ss)
  w <- ns$scaled_weights(net$weights[c("T", "S", "Q")], scale)
  expect_equal(ns$column_ss(list(weights = c(w$T, w$S, w$Q))), ss * scale)
})

test_that("the regulators' inflations can be drawn toward the pooled one", {
  ns <- asNamespace("norvo")
  v <- matrix(c(1, 1.5, 2, 8, 1, 3), 3, 2, dimnames = list(c("a", "b", "c"), c("x", "y")))
  pooled <- c(x = 1.5, y = 2)
  ctl <- function(...) norvo_control(.internal = list(...))
  expect_identical(ns$bounded_inflation(v, pooled, ctl()), v)
  half <- ns$bounded_inflation(v, pooled, ctl(inflation_pool = 0.5))
  expect_equal(half, matrix(c(1, 1.5, 1.5 * sqrt(2 / 1.5), 2 * sqrt(4), 1, 2 * sqrt(1.5)), 3, 2,
                            dimnames = dimnames(v)))
  expect_equal(ns$bounded_inflation(v, pooled, ctl(inflation_pool = 0))[, "y"],
               c(a = 2, b = 1, c = 2))
  expect_equal(ns$bounded_inflation(v, pooled, ctl(inflation_cap = 1.2)),
               matrix(c(1, 1.5, 1.8, 2.4, 1, 2.4), 3, 2, dimnames = dimnames(v)))
})

test_that("in a network of more than 100 regulators the rate's prior weighs less", {
  # The prior's weight is prior_weight * (100 / K)^weight_decay for K > 100
  # learnable regulators: with 200, the default fit (a decay of 2) is the
  # fit with a fixed weight of 12.5 (25 with a decay of 1), and a null
  # contrast's rate falls below that of a weight of 50.
  sim <- simulate_norvo(n_genes = 800, n_tf = 150, n_mirna = 50, n_active = 0, n_rep = 4,
                        n_targets = c(20, 60), missing = 0, design = "two_condition", seed = 9)
  # (Chains may disagree on a regulator or two of this short run.)
  fit <- function(...) suppressWarnings(infl_fit(sim, ...))
  default <- fit()
  expect_identical(default$prob, fit(prior_weight = 12.5, .internal = list(weight_size = NULL))$prob)
  expect_identical(fit(.internal = list(weight_decay = 1))$prob,
                   fit(prior_weight = 25, .internal = list(weight_size = NULL))$prob)
  fixed <- fit(.internal = list(weight_size = NULL))
  expect_lt(default$diagnostics$activity_rate, fixed$diagnostics$activity_rate)
  # Up to 100 regulators the weight is prior_weight.
  small <- infl_sim(0, 8)
  expect_identical(infl_fit(small)$prob, infl_fit(small, .internal = list(weight_size = NULL))$prob)
  expect_error(norvo_control(.internal = list(weight_size = 0)), "'weight_size'")
  expect_error(norvo_control(.internal = list(weight_decay = -1)), "'weight_decay'")
})

test_that("a regulator's own measured inflation keeps the least weight asked for", {
  ns <- asNamespace("norvo")
  # Ratios that spread as chi-square noise on 4 df around 1.3 (the
  # moderation finds infinite prior df, capped at every weight), and ratios
  # that spread far more (about 4 prior df: capped only at the weight 0.6).
  # w = 0 is the moderation alone, w = 1 the raw values.
  set.seed(3)
  df <- 4
  noise <- 1.3 * stats::rchisq(60, df) / df
  wide <- noise * exp(stats::rnorm(60, 0, 1))
  target <- rep(c(1.2, 2), 30)
  has <- rep(TRUE, 60)
  for (ratio in list(noise, wide)) {
    raw <- ratio * target
    today <- ns$shrink_inflation(raw, target, has, df)
    d0 <- attr(today, "df_prior")
    expect_identical(ns$shrink_inflation(raw, target, has, df, 0), today)
    expect_equal(as.vector(ns$shrink_inflation(raw, target, has, df, 1)), raw)
    for (w in c(0.05, 0.2, 0.6)) {
      got <- ns$shrink_inflation(raw, target, has, df, w)
      cap <- df * (1 - w) / w
      expect_equal(attr(got, "df_prior"), min(d0, cap), label = paste("prior df at", w))
      if (d0 <= cap) expect_equal(got, today, label = paste("uncapped at", w))
      # Linear blend of the own ratio and the moderation's prior value.
      s0 <- if (is.finite(d0)) (as.vector(today) / target * (df + d0) - df * ratio) / d0
            else as.vector(today) / target
      own <- df / (df + min(d0, cap))
      expect_equal(as.vector(got), target * (own * ratio + (1 - own) * s0),
                   label = paste("blend at", w))
    }
  }
  expect_true(is.infinite(attr(ns$shrink_inflation(noise * target, target, has, df), "df_prior")))
})

test_that("the column sums of the weights are those of sum(), natively and in R", {
  ns <- asNamespace("norvo")
  in_r <- function(w) list(ss = vapply(w, function(x) sum(x^2), numeric(1)),
                           sum = vapply(w, function(x) sum(x), numeric(1)))
  set.seed(17)
  cases <- list(
    plain = lapply(1:40, function(j) rnorm(sample(0:30, 1))),
    # Sums that a double accumulator would round away: long double keeps them.
    cancelling = list(c(1e16, 1, 1, -1e16), c(2^60, 3, -2^60), c(1, 1e-17, 1e-17, -1)),
    named = list(a = c(0.5, -2), b = numeric(), c = 3),
    overflowing = list(c(1e300, 1e300), c(-1e200, -1e200, 1e10)),
    # Not finite or not double: the steps in R.
    missing = list(c(1, NA), c(Inf, 1), 1:3)
  )
  for (nm in names(cases)) {
    w <- cases[[nm]]
    expect_identical(ns$weight_sums(w), in_r(w), info = nm)
  }
  expect_null(.Call(ns$columnSums, cases$missing, .Machine$longdouble.digits))
  expect_false(is.null(.Call(ns$columnSums, cases$plain, .Machine$longdouble.digits)))
  # The variance about the mean of column_design() follows from them.
  cols <- list(targets = lapply(cases$plain, seq_along), weights = cases$plain)
  expect_identical(ns$column_design(cols, 50L)$v,
                   vapply(cases$plain, function(x) sum(x^2) - sum(x)^2 / 50L, numeric(1)))
})
