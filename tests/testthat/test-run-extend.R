# Chains that disagree: continued within the budget, pooled by part, and the
# regulators still in disagreement marked unresolved.

# One chain's summary over three regulators (and an intercept), `n`
# recorded samples with log-likelihoods `ll` and, optionally, states.
ext_chain <- function(prob, n = 2, ll = seq_len(n), states = NULL, tag = 0) {
  list(prob = prob, score = prob * 10, post = prob, coef_mean = c(0.5, prob),
       log_lik = as.double(ll), n_recorded = n, nan_scores = 0,
       map = as.integer(prob > 0.5), final_state = as.integer(prob > 0.5),
       rng_state = c(10407L, rep(as.integer(tag), 6)), states = states)
}

test_that("chains disagree on a regulator only beyond the tolerance", {
  cases <- list(
    list(probs = list(c(0.1, 0.9, 0.5)), want = c(FALSE, FALSE, FALSE)),
    list(probs = list(c(0.1, 0.9, 0.5), c(0.1, 0.2, 0.7)), want = c(FALSE, TRUE, FALSE)),
    list(probs = list(c(0.1, 0.9, 0.5), c(0.31, 0.9, 0.5), c(0.1, 0.9, 0.29)),
         want = c(TRUE, FALSE, TRUE)),
    list(probs = list(c(0, 0.5, 1), c(0.2, 0.5, 1)), want = c(FALSE, FALSE, FALSE))
  )
  for (cs in cases) {
    chains <- lapply(cs$probs, ext_chain)
    expect_identical(norvo:::chains_disagree(chains, 0.2), cs$want)
  }
})

test_that("parts of a chain pool by their recorded samples", {
  a <- ext_chain(c(0.2, 0.4, 1), n = 1, ll = 5,
                 states = list(active = 3L, ptr = c(0L, 1L), coef = 0.7), tag = 1)
  b <- ext_chain(c(0.8, 0.1, 1), n = 3, ll = c(1, 2, 3),
                 states = list(active = c(1L, 3L, 1L), ptr = c(0L, 2L, 2L, 3L),
                               coef = c(0.1, 0.2, 0.3)), tag = 2)
  p <- norvo:::pool_chain_parts(a, b)
  expect_equal(p$prob, c(0.65, 0.175, 1))
  expect_equal(p$coef_mean, c(0.5, 0.65, 0.175, 1))
  expect_identical(p$log_lik, c(5, 1, 2, 3))
  expect_identical(p$n_recorded, 4)
  # The best sample (log-likelihood 5) was in the first part; the chain
  # ended where the second part ended.
  expect_identical(p$map, a$map)
  expect_identical(p$final_state, b$final_state)
  expect_identical(p$rng_state, b$rng_state)
  expect_identical(p$states, list(active = c(3L, 1L, 3L, 1L), ptr = c(0L, 1L, 3L, 3L, 4L),
                                  coef = c(0.7, 0.1, 0.2, 0.3)))
  b$log_lik <- c(1, 9, 3)
  expect_identical(norvo:::pool_chain_parts(a, b)$map, b$map)
  b$n_recorded <- NULL
  expect_error(norvo:::pool_chain_parts(a, b), "n_recorded")
})

test_that("chains run on while they disagree, within the budget", {
  base <- list(ext_chain(c(0.1, 0.9, 0.5)), ext_chain(c(0.1, 0.2, 0.5)))
  # A fake continuation: every chain's next part has the given prob, and
  # the iterations asked for are logged.
  fake <- function(next_probs) {
    asked <- numeric(0)
    list(continue = function(chains, extra) {
      asked <<- c(asked, extra)
      step <- length(asked)
      expect_identical(vapply(chains, function(ch) ch$n_recorded, 1), rep(2^step, 2))
      lapply(seq_along(chains), function(j) {
        ext_chain(next_probs[[min(step, length(next_probs))]][[j]], n = 2 * 2^(step - 1))
      })
    }, asked = function() asked)
  }
  cases <- list(
    # Agreeing chains are never continued.
    list(chains = list(ext_chain(c(0.1, 0.9, 0.5)), ext_chain(c(0.2, 0.8, 0.5))), extend = 2,
         nxt = list(), asked = numeric(0), unresolved = c(FALSE, FALSE, FALSE)),
    # One extension settles them: its part (2 samples) weighs as much as the first.
    list(chains = base, extend = 2, nxt = list(list(c(0.1, 0.3, 0.5), c(0.1, 0.8, 0.5))),
         asked = 1000, unresolved = c(FALSE, FALSE, FALSE), prob2 = c(0.1, 0.5, 0.5)),
    # They keep disagreeing: two extensions, each doubling the iterations.
    list(chains = base, extend = 2, nxt = list(list(c(0.1, 0.9, 0.5), c(0.1, 0.2, 0.5))),
         asked = c(1000, 2000), unresolved = c(FALSE, TRUE, FALSE)),
    # No budget: marked at once.
    list(chains = base, extend = 0, nxt = list(), asked = numeric(0),
         unresolved = c(FALSE, TRUE, FALSE))
  )
  for (cs in cases) {
    f <- fake(cs$nxt)
    out <- norvo:::extend_chains(cs$chains, f$continue, 1000, cs$extend, 0.2)
    expect_identical(f$asked(), cs$asked)
    expect_identical(out$extensions, length(cs$asked))
    expect_identical(out$unresolved, cs$unresolved)
    expect_identical(length(out$chains[[1]]$log_lik), as.integer(2 * 2^length(cs$asked)))
    if (!is.null(cs$prob2)) expect_equal(out$chains[[2]]$prob, cs$prob2)
  }
  expect_error(norvo:::extend_chains(base, function(chains, extra) chains[1], 100, 2, 0.2),
               "returned 1 chain\\(s\\) for 2")
})

test_that("a continuation starts from the given state of every kind, without burn-in", {
  args <- list(T_cnt = 2L, S_cnt = 1L, Q_cnt = 3L, T_state = matrix(0L, 1, 2),
               S_state = matrix(0L, 1, 1), Q_state = matrix(0L, 1, 3),
               iterations = 100L, burnin = 20L, thin = 5L)
  a <- norvo:::continued_args(args, c(1, 0, 1, 0, 1, 1), 400)
  expect_identical(a$T_state, matrix(c(1L, 0L), 1))
  expect_identical(a$S_state, matrix(1L, 1))
  expect_identical(a$Q_state, matrix(c(0L, 1L, 1L), 1))
  expect_identical(a[c("iterations", "burnin", "thin")], list(iterations = 400L, burnin = 0L, thin = 5L))
})

# Two TFs with the same targets and weights, one of them planted, and no
# swap moves: short chains settle on one twin or the other and disagree.
ext_twins <- function() {
  d <- nv_sim()
  twin <- d$network[d$network$source == "tf1", ]
  twin$source <- "tf1twin"
  d$network <- rbind(d$network, twin)
  d
}

test_that("a fit extends the chains that disagree and does not call what stays unresolved", {
  d <- ext_twins()
  run <- function(control, chunk = 1) {
    nv_quiet(norvo(d$expr, d$condition, d$network, iterations = 100, burnin = 5, thin = 1,
                   chains = 4, seed = 3, swaps = FALSE, control = control,
                   runs = norvo_runs(chunk = chunk)))
  }
  expect_warning(fit <- run(norvo_control(extend = 2)),
                 "still disagree after 2 extensions.*contrast\\(s\\) B \\(tf1, tf1twin\\)")
  act <- fit$activity
  expect_identical(act$regulator[act$unresolved], c("tf1", "tf1twin"))
  expect_false(any(act$call[act$unresolved]))
  expect_true(any(act$prob[act$unresolved] > 0.5))
  expect_identical(fit$diagnostics$extensions, 2L)
  # 100 iterations, then 100 and 200 more, one sample each.
  expect_identical(dim(fit$trace$B), c(400L, 4L))
  out <- capture.output(print(fit))
  expect_true(any(grepl("Chains extended as they disagreed: B 2 times", out)))
  expect_true(any(grepl("Unresolved, not called .*B: tf1, tf1twin", out)))
  expect_true(any(grepl("Unresolved, not called", capture.output(print(summary(fit))))))
  # The same result with one future per chain (extended in the session).
  other <- suppressWarnings(run(norvo_control(extend = 2), chunk = "chain"))
  expect_identical(other$activity, act)
  expect_identical(other$trace, fit$trace)

  # Without a budget the twins are marked at once; with a tolerance of 1
  # nothing is, and the fit is the plain one.
  expect_warning(none <- run(norvo_control(extend = 0)), "after 0 extensions")
  expect_identical(none$diagnostics$extensions, 0L)
  expect_identical(nrow(none$trace$B), 100L)
  expect_identical(none$activity$unresolved, act$unresolved)
  expect_warning(off <- run(norvo_control(prob_tolerance = 1)), "the chains disagree \\(contrast B: prob differs between chains by up to 0.93 for tf1twin, tf1")
  expect_false(any(off$activity$unresolved))
  expect_identical(off$prob, none$prob)
  expect_false(any(grepl("Unresolved", capture.output(print(off)))))
})

test_that("the budget's settings are checked", {
  cases <- list(
    list(list(extend = -1), "'extend' must be a whole number from 0 to 10"),
    list(list(extend = 1.5), "'extend' must be a whole number"),
    list(list(prob_tolerance = 0), "'prob_tolerance' must be one number in \\(0, 1\\]"),
    list(list(prob_tolerance = NA_real_), "'prob_tolerance'")
  )
  for (cs in cases) expect_error(do.call(norvo_control, cs[[1]]), cs[[2]])
  expect_identical(norvo_control(extend = 0, prob_tolerance = 1)[c("extend", "prob_tolerance")],
                   list(extend = 0, prob_tolerance = 1))
})

test_that("an early stop needs agreeing chains whose uncertain regulators have sampled enough", {
  # Recorded states of 40 samples in which regulator 1 is active by the
  # pattern `on` (logical per sample) and regulator 3 always.
  states_of <- function(on) {
    act <- lapply(on, function(o) c(if (o) 1L, 3L))
    list(active = unlist(act), ptr = c(0L, cumsum(lengths(act))))
  }
  mixing <- rep(c(TRUE, FALSE), 20)
  stuck <- rep(c(TRUE, FALSE), each = 20)
  chain <- function(on) ext_chain(c(0.5, 0.01, 1), n = 40, states = states_of(on))
  expect_true(norvo:::chains_settled(list(chain(mixing), chain(mixing)), 20))
  expect_false(norvo:::chains_settled(list(chain(stuck), chain(stuck)), 20))
  expect_true(norvo:::chains_settled(list(chain(stuck), chain(stuck)), 1))
  firm <- lapply(1:2, function(i) ext_chain(c(0.01, 0.01, 1), n = 40, states = states_of(stuck)))
  expect_true(norvo:::chains_settled(firm, 1e6))
  expect_false(norvo:::chains_settled(list(ext_chain(c(0.5, 0.01, 1))), 1))

  # The first part of 500 iterations; the rest (500) runs unless settled.
  agree <- list(ext_chain(c(0.5, 0.1, 1)), ext_chain(c(0.45, 0.1, 1)))
  split <- list(ext_chain(c(0.5, 0.1, 1)), ext_chain(c(0.1, 0.1, 1)))
  cases <- list(
    list(chains = agree, settled = TRUE, asked = numeric(0), early = TRUE),
    list(chains = agree, settled = FALSE, asked = 500, early = FALSE),
    # Disagreeing chains run the rest, then extend by all they ran (1,000).
    list(chains = split, settled = TRUE, asked = c(500, 1000), early = FALSE)
  )
  for (cs in cases) {
    asked <- numeric(0)
    cont <- function(chains, extra) {
      asked <<- c(asked, extra)
      lapply(chains, function(ch) ext_chain(ch$prob))
    }
    out <- norvo:::extend_chains(cs$chains, cont, 500, extend = 1, tolerance = 0.2, rest = 500,
                                 settled = function(chains) cs$settled)
    expect_identical(asked, cs$asked)
    expect_identical(out$stopped_early, cs$early)
    expect_identical(out$extensions, as.integer(length(cs$asked) == 2))
  }
})

test_that("with an early stop, a fit whose chains settle records the first half only", {
  d <- nv_sim()
  run <- function(min_ess, chunk = 1) {
    nv_quiet(norvo(d$expr, d$condition, d$network, iterations = 300, burnin = 50, thin = 2,
                   chains = 2, seed = 3, runs = norvo_runs(chunk = chunk),
                   control = norvo_control(.internal = list(min_ess = min_ess))))
  }
  early <- run(1)
  expect_identical(dim(early$trace$B), c(75L, 2L))
  expect_identical(run(1, chunk = "chain")$trace, early$trace)
  full <- run(NULL)
  expect_identical(dim(full$trace$B), c(150L, 2L))
  # The first half is the full run's first half, draw for draw.
  expect_identical(early$trace$B, full$trace$B[1:75, ])
  expect_error(norvo_control(.internal = list(min_ess = -1)), "'min_ess' must be NULL or one positive number")
})
