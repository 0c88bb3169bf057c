# Credible sets from the recorded states, and the effective sample sizes of
# the indicators.

# Recorded states in the layout of the runs: "active" rows, "active_ptr" offsets.
as_run <- function(states) {
  list(active = as.integer(unlist(states)), active_ptr = c(0L, cumsum(lengths(states))))
}

test_that("credible sets group regulators that are active in turn", {
  set.seed(8)
  n <- 400
  # A and B alternate (never together, one always active); C and D are
  # independent coins; E is always active; F is rare.
  ab <- sample(c(1L, 2L), n, TRUE)
  states <- lapply(seq_len(n), function(s) {
    c(ab[[s]], if (runif(1) < 0.5) 3L, if (runif(1) < 0.5) 4L, 5L, if (runif(1) < 0.01) 6L)
  })
  chains <- list(as_run(states[1:200]), as_run(states[201:400]))
  prob <- c(A = 0.5, B = 0.5, C = 0.5, D = 0.5, E = 1, F = 0.01)
  s <- norvo:::sets_from_states(chains, prob)
  expect_identical(sort(s$regulator), c("A", "B"))
  expect_identical(unique(s$set), 1L)
  expect_equal(unique(s$set_prob), 1)
  # Below the level no set is reported; a level it reaches reports it.
  states2 <- lapply(seq_len(n), function(s) if (s <= 60) integer() else ab[[s]])
  prob2 <- c(A = 0.42, B = 0.43, C = 0, D = 0, E = 0, F = 0)
  expect_identical(nrow(norvo:::sets_from_states(list(as_run(states2)), prob2)), 0L)
  s2 <- norvo:::sets_from_states(list(as_run(states2)), prob2, level = 0.8)
  expect_identical(sort(s2$regulator), c("A", "B"))
  expect_equal(unique(s2$set_prob), 340 / 400)
  # Two regulators always active together are not interchangeable.
  states3 <- lapply(seq_len(n), function(s) if (s %% 2) c(1L, 2L) else 3L)
  prob3 <- c(A = 0.5, B = 0.5, C = 0.5, D = 0, E = 0, F = 0)
  s3 <- norvo:::sets_from_states(list(as_run(states3)), prob3)
  expect_identical(unique(s3$set), 1L)
  expect_identical(length(s3$regulator), 2L)
  expect_true("C" %in% s3$regulator)
  expect_false(all(c("A", "B") %in% s3$regulator))
})

test_that("the native credible sets are those of the R steps", {
  # Groups of regulators active in turn (one of each group per sample, or
  # none), independent coins and rare ones, over few and over more than
  # 2048 samples, at several levels and lifts.
  states_of <- function(n, groups, coins, seed) {
    set.seed(seed)
    base <- 0L
    picks <- list()
    for (g in groups) {
      pick <- sample(c(NA, seq_len(g)), n, TRUE, prob = c(0.03, rep(1, g)))
      picks[[length(picks) + 1L]] <- as.integer(base + pick)
      base <- base + as.integer(g)
    }
    for (p in coins) {
      base <- base + 1L
      picks[[length(picks) + 1L]] <- ifelse(runif(n) < p, base, NA_integer_)
    }
    lapply(seq_len(n), function(s) {
      v <- vapply(picks, `[[`, 1L, s)
      sort(v[!is.na(v)])
    })
  }
  cases <- list(
    list(n = 300, groups = c(2, 3), coins = c(0.5, 0.3, 0.02), level = 0.95, lift = 0.5),
    list(n = 1000, groups = c(2, 2, 4), coins = c(0.6, 0.1), level = 0.9, lift = 0.5),
    list(n = 2500, groups = c(3, 2), coins = c(0.5, 0.5, 0.07), level = 0.95, lift = 0.5),
    list(n = 600, groups = c(5), coins = c(0.4, 0.45), level = 0.8, lift = 1.2))
  for (k in seq_along(cases)) {
    cs <- cases[[k]]
    states <- states_of(cs$n, cs$groups, cs$coins, 20 + k)
    n_reg <- sum(cs$groups) + length(cs$coins)
    half <- cs$n %/% 2
    chains <- list(as_run(states[seq_len(half)]), as_run(states[-seq_len(half)]))
    on <- tabulate(unlist(states), n_reg) / cs$n
    prob <- setNames(pmin(on, 0.9), paste0("R", seq_len(n_reg)))
    native <- norvo:::sets_from_states(chains, prob, cs$level, max_lift = cs$lift)
    plain <- norvo:::sets_from_states(chains, prob, cs$level, max_lift = cs$lift, native = FALSE)
    expect_identical(native, plain, info = k)
    expect_gt(nrow(native), 0L)
  }
  z <- matrix(c(TRUE, FALSE, NA, TRUE), 2, 2)
  expect_error(.Call(norvo:::credibleSets, z, c(0.5, 0.5), 0.95, 0.5, .Machine$longdouble.digits),
               "must not hold NA")
  expect_error(.Call(norvo:::credibleSets, z + 0, c(0.5, 0.5), 0.95, 0.5, .Machine$longdouble.digits),
               "logical matrix")
})

test_that("a fit reports the set of two duplicated regulators, with the ESS of the indicators", {
  d <- nv_sim()
  net <- d$network
  twin <- net[net$source == "tf1", ]
  twin$source <- "tf1twin"
  net <- rbind(net, twin)
  # At the prior as given, the twins are the only uncertain regulators.
  fit <- nv_quiet(norvo(d$expr, d$condition, net, seed = 2, chains = 2,
                        iterations = 4000, control = norvo_control(learn_prior = FALSE)))
  sets <- fit$sets
  expect_named(sets, c("contrast", "set", "set_prob", "regulator", "prob"))
  expect_identical(sort(sets$regulator), c("tf1", "tf1twin"))
  expect_gte(min(sets$set_prob), 0.95)
  expect_equal(sets$prob, fit$prob[sets$regulator, "B"], ignore_attr = TRUE)
  act <- as.data.frame(fit)
  expect_identical(act$set, ifelse(act$regulator %in% c("tf1", "tf1twin"), 1L, NA_integer_))
  expect_output(print(fit), "Credible sets.*\\{tf1")
  expect_output(print(summary(fit)), "Credible sets")
  # The ESS per regulator; the worst uncertain one is a twin.
  expect_identical(dim(fit$ess), c(7L, 1L))
  expect_true(fit$diagnostics$ess_prob_worst %in% c("tf1", "tf1twin"))
  expect_gt(fit$diagnostics$ess_prob_min, 10)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  co <- fit$set_coactivation[["B:1"]]
  expect_identical(sort(rownames(co)), c("tf1", "tf1twin"))
  expect_equal(unname(diag(co)), unname(fit$post[rownames(co), "B"]))
  expect_lt(co[1, 2], 0.5 * prod(diag(co)))
  expect_identical(plot(fit, "sets"), fit)
  expect_error(plot(fit, "sets", set = 2), "'set' must be one of the sets of contrast B")
})

test_that("the ESS of an indicator is NA for a constant state and near the draws for iid states", {
  set.seed(9)
  chain <- function(n) {
    on <- runif(n) < 0.5
    sticky <- rep(c(TRUE, FALSE), each = n / 2)      # one switch per chain
    as_run(lapply(seq_len(n), function(s) c(if (on[[s]]) 1L, 2L, if (sticky[[s]]) 4L)))
  }
  ess <- matrix(norvo:::contrast_ess(list(chain(500), chain(500)), 4L), 4L, 1L,
                dimnames = list(c("a", "b", "c", "d"), "k"))
  expect_identical(dimnames(ess), list(c("a", "b", "c", "d"), "k"))
  expect_identical(is.na(ess[, 1]), c(a = FALSE, b = TRUE, c = TRUE, d = FALSE))
  expect_gt(ess["a", 1], 700)
  expect_lt(ess["d", 1], 20)
  w <- norvo:::worst_ess(ess, matrix(c(0.5, 1, 0, 0.5), 4))
  expect_identical(w$ess_prob_worst, "d")
  # A regulator outside 0.05-0.95 is not the worst, however small its ESS.
  expect_identical(norvo:::worst_ess(ess, matrix(c(0.5, 1, 0, 0.01), 4))$ess_prob_worst, "a")
})

test_that("the indicator diagnostics from the sparse states are those of the dense draws", {
  set.seed(10)
  # Chains of unequal length (the shortest counts, odd: its middle draw is
  # dropped from the split chains) over 6 regulators: 1 sticky, 2 iid,
  # 3 always active (degenerate), 4 never, 5 active only at the dropped
  # middle draw, 6 always active in one chain and never in the other (no
  # chain moves: not measured). Entries may repeat within a sample.
  n <- c(201L, 260L)
  chains <- lapply(1:2, function(c) {
    sticky <- as.numeric(stats::filter(rnorm(n[[c]]), 0.95, method = "recursive")) > 0
    as_run(lapply(seq_len(n[[c]]), function(s) {
      x <- c(if (sticky[[s]]) 1L, if (runif(1) < 0.4) c(2L, 2L), 3L, if (s == 101L) 5L,
             if (c == 1L) 6L)
      sample(x)
    }))
  })
  z <- lapply(chains, function(r) norvo:::state_matrix(list(r), 1:6)[seq_len(min(n)), ] + 0)
  draws <- matrix(aperm(array(unlist(z), c(min(n), 6L, 2L)), c(1L, 3L, 2L)), min(n))
  ess <- norvo:::diag_ess_basic(draws, 2L)
  rhat <- norvo:::diag_rhat_basic(draws, 2L)
  ess[6] <- rhat[6] <- NA
  # The R batch gives the dense values exactly, the native routine to
  # rounding.
  for (native in c(FALSE, TRUE)) {
    got <- norvo:::indicator_diagnostics(chains, 6L, native = native)
    if (native) {
      expect_equal(got, list(ess = ess, rhat = rhat), tolerance = 1e-12)
    } else {
      expect_identical(got, list(ess = ess, rhat = rhat))
    }
    expect_identical(is.na(got$ess), c(FALSE, FALSE, TRUE, TRUE, TRUE, TRUE))
    # Measured only where prob lies in [0.02, 0.98].
    part <- norvo:::indicator_diagnostics(chains, 6L, prob = c(0.5, 0.99, 1, 0, 0, 0.5),
                                          native = native)
    expect_equal(part$ess, c(ess[1], rep(NA, 5)), tolerance = 1e-12)
  }
})

test_that("the native indicator diagnostics are those of the R batch on every kind of chain", {
  # Chains of two-state Markov indicators: each regulator switches with its
  # own probability per sample (0: constant; near 1: antithetic, whose ESS
  # is capped). Regulator 1 is active in every sample of every chain; 2 is
  # constant within each chain but differs between them (when there are
  # several); 11 is listed twice in some samples; 13 is never active.
  flip <- c(0, 0, 0.002, 0.01, 0.05, 0.2, 0.5, 0.8, 0.95, 1, 0.3, 0.6)
  markov_chain <- function(n, start) {
    on <- matrix(FALSE, n, length(flip))
    s <- start
    for (t in seq_len(n)) {
      s <- xor(s, runif(length(flip)) < flip)
      on[t, ] <- s
    }
    as_run(lapply(seq_len(n), function(t) {
      rows <- which(on[t, ])
      sample(c(rows, if (on[t, 11] && t %% 3 == 0) 11L))
    }))
  }
  cases <- list(
    one_chain = list(seed = 1, n = 250L),
    four_chains = list(seed = 2, n = rep(250L, 4)),
    odd_unequal = list(seed = 3, n = c(251L, 300L, 127L)),
    two_short = list(seed = 4, n = c(9L, 12L)),
    four_draws = list(seed = 5, n = c(4L, 4L)),
    five_draws = list(seed = 6, n = c(5L, 7L, 6L)),
    long = list(seed = 7, n = c(1001L, 1200L)),
    word_edges = list(seed = 8, n = c(128L, 129L, 130L, 131L))
  )
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    set.seed(cs$seed)
    chains <- lapply(seq_along(cs$n), function(c) {
      start <- runif(length(flip)) < 0.5
      start[1:2] <- c(TRUE, c %% 2 == 1)
      markov_chain(cs$n[[c]], start)
    })
    capture <- function(native) {
      n_warn <- 0L
      d <- withCallingHandlers(norvo:::indicator_diagnostics(chains, 13L, native = native),
                               warning = function(w) {
                                 n_warn <<- n_warn + 1L
                                 invokeRestart("muffleWarning")
                               })
      c(d, warnings = n_warn)
    }
    want <- capture(FALSE)
    got <- capture(TRUE)
    # Measured on a thread of its own while R goes on: the same values and
    # warnings.
    for (th in c(1L, 3L)) {
      n_warn <- 0L
      d <- withCallingHandlers(
        norvo:::finish_indicators(norvo:::start_indicators(chains, 13L, threads = th)),
        warning = function(w) {
          n_warn <<- n_warn + 1L
          invokeRestart("muffleWarning")
        })
      expect_identical(c(d, warnings = n_warn), got, info = paste(nm, th))
    }
    for (f in c("ess", "rhat")) {
      # The same missing and infinite values, the finite ones to 1e-10.
      finite <- is.finite(want[[f]])
      expect_identical(got[[f]][!finite], want[[f]][!finite], info = paste(nm, f))
      err <- max(0, abs(got[[f]] - want[[f]])[finite] / want[[f]][finite])
      expect_lt(err, 1e-10, label = paste("relative difference of", f, "in", nm))
    }
    expect_identical(got$warnings, want$warnings, info = nm)
    expect_true(is.na(got$ess[[1]]) && is.na(got$ess[[13]]), info = nm)
  }
})

test_that("malformed recorded states give a clear error from the native diagnostics", {
  call <- function(active = list(1:3), ptr = list(c(0L, 1L, 2L, 3L, 3L)), rows = 1:2, n = 4L) {
    .Call(norvo:::indicatorDiagnostics, active, ptr, rows, n)
  }
  expect_identical(call()$capped, 0L)
  expect_error(call(ptr = list(c(0L, 2L, 1L, 3L, 3L))), "must not decrease")
  expect_error(call(ptr = list(c(0L, 1L, 2L, 3L, 9L))), "run past")
  expect_error(call(ptr = list(c(NA, 1L, 2L, 3L, 3L))), "start at 0")
  expect_error(call(ptr = list(c(0L, 1L, 2L))), "fewer samples")
  expect_error(call(n = 3L), "fewer than 4 samples")
  expect_error(call(n = NA_integer_), "one whole number")
  expect_error(call(ptr = list(c(0, 1, 2, 3, 3))), "lists of integer vectors")
  expect_error(call(active = list(1:3, 1:3)), "lists of integer vectors")
  expect_error(call(rows = c(1L, 1L)), "distinct")
  expect_error(call(rows = c(0L, 1L)), "positive")
})

test_that("co-activation fractions from counts are those of colMeans()", {
  set.seed(13)
  for (n in c(7L, 1000L, 2047L, 2048L, 3001L)) {
    z <- matrix(runif(n * 5) < c(0.1, 0.3, 0.5, 0.7, 0.05), n, 5, byrow = TRUE)
    any_on <- runif(n) < 0.4
    expect_identical(norvo:::co_counter(z)(c(1L, 3L, 5L), any_on),
                     colMeans(z[, c(1L, 3L, 5L)] & any_on), info = n)
    # One counter asked along a growing set, then for rows that are not a
    # superset of the last ones, and again for the same rows.
    counts <- norvo:::co_counter(z)
    grown <- any_on
    for (step in 1:3) {
      grown <- grown | z[, step]
      expect_identical(counts(1:5, grown), colMeans(z & grown), info = c(n, step))
    }
    other <- runif(n) < 0.2
    expect_identical(counts(c(2L, 4L), other), colMeans(z[, c(2L, 4L)] & other), info = n)
    expect_identical(counts(5L, other), mean(z[, 5L] & other), info = n)
  }
})

test_that("the state matrix is formed natively as in R", {
  set.seed(23)
  chains <- lapply(c(30L, 0L, 12L), function(n) {
    on <- lapply(seq_len(n), function(s) sample.int(25, rpois(1, 5)))
    list(active = as.integer(unlist(on)), active_ptr = c(0L, cumsum(lengths(on))))
  })
  for (cols in list(c(3L, 7L, 1L, 24L, 7L), c(26L, 30L), integer())) {
    # Double columns take the steps in R.
    expect_identical(norvo:::state_matrix(chains, cols), norvo:::state_matrix(chains, as.double(cols)),
                     info = length(cols))
  }
})
