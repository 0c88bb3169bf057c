# Swap partners from the cosines of the design columns, credible sets from
# the recorded states, and the effective sample sizes of the indicators.

test_that("swap partners are the pairs whose columns have a large |cosine|", {
  # Five regulators over six genes: 1 and 2 share all targets with
  # proportional weights (cos 1), 3 is 1 with one sign flipped (cos 1/2 after
  # the flip of a quarter of the weight), 4 shares one target with 1, 5
  # shares none.
  targets <- list(1:4, 1:4, 1:4, c(4L, 5L, 6L), 5:6)
  weights <- list(c(1, 1, 1, 1), c(2, 2, 2, 2), c(1, 1, 1, -1), c(1, 1, 1), c(1, -1))
  x <- matrix(0, 6, 5)
  for (j in 1:5) x[targets[[j]], j] <- weights[[j]]
  cs <- abs(crossprod(x) / tcrossprod(sqrt(colSums(x^2))))
  diag(cs) <- 0
  for (thr in c(0.25, 0.5, 0.9)) {
    want <- lapply(1:5, function(j) which(cs[, j] >= thr - 1e-12))
    got <- norvo:::cosine_partners(targets, weights, thr, Inf)
    expect_identical(got, lapply(want, as.integer), info = paste("threshold", thr))
  }
  # A negative cosine counts like a positive one: the coefficients are free in sign.
  got <- norvo:::cosine_partners(list(1:3, 1:3), list(c(1, 2, 3), -c(1, 2, 3)), 0.9, Inf)
  expect_identical(got, list(2L, 1L))
  # The cap keeps each regulator's best partners, then makes the relation symmetric.
  fam <- rep(list(1:5), 4)
  w <- list(c(1, 1, 1, 1, 1), c(1, 1, 1, 1, 1.1), c(1, 1, 1, 1.5, 1), c(3, 1, 1, 1, 1))
  got <- norvo:::cosine_partners(fam, w, 0.5, 1)
  x <- sapply(w, identity)
  cs <- crossprod(x) / tcrossprod(sqrt(colSums(x^2)))
  diag(cs) <- -1
  best <- apply(cs, 2, which.max)
  for (j in 1:4) {
    expect_true(best[[j]] %in% got[[j]])
    expect_true(all(vapply(got[[j]], function(q) j %in% got[[q]], logical(1))))
  }
  expect_lt(sum(lengths(got)), 12)
})

test_that("the partner search is sparse: 10^5 regulators need no K x K matrix", {
  set.seed(5)
  K <- 1e5
  targets <- lapply(seq_len(K), function(i) c(i, K + i))   # pairwise disjoint
  weights <- rep(list(c(1, -1)), K)
  targets[[K]] <- targets[[1]]                               # one exact duplicate
  got <- norvo:::cosine_partners(targets, weights, 0.5, 10)
  expect_length(got, K)
  expect_identical(got[[1]], as.integer(K))
  expect_identical(got[[K]], 1L)
  expect_identical(sum(lengths(got)), 2L)
})

test_that("norvo() swaps by default and checks the swap settings", {
  expect_identical(formals(norvo)$swaps, TRUE)
  bad <- list(list(swap_cosine = 1.5, "'swap_cosine' is a \\|cosine\\|"),
              list(swap_cosine = 0, "'swap_cosine' must be one positive"),
              list(swap_partners = 2.5, "'swap_partners' must be a whole number"),
              list(set_level = 1, "'set_level' must lie in \\(0, 1\\)"),
              list(informed = 1.5, "'informed' must be one number in \\[0, 1\\]"))
  for (b in bad) expect_error(do.call(norvo_control, b[1]), b[[2]])
})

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
  expect_named(sets, c("condition", "set", "set_prob", "regulator", "prob"))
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

test_that("the default schedule records more samples for small networks", {
  cases <- list(c(n_reg = 14, iterations = 10000, thin = 10),
                c(n_reg = 250, iterations = 10000, thin = 10),
                c(n_reg = 500, iterations = 20000, thin = 40),
                c(n_reg = 2000, iterations = 80000, thin = 320))
  for (k in cases) {
    s <- norvo:::default_schedule(k[["n_reg"]])
    expect_identical(c(s$iterations, s$burnin, s$thin),
                     as.integer(c(k[["iterations"]], k[["iterations"]] / 5, k[["thin"]])),
                     info = paste(k[["n_reg"]], "regulators"))
  }
})

test_that("the ESS of an indicator is NA for a constant state and near the draws for iid states", {
  set.seed(9)
  chain <- function(n) {
    on <- runif(n) < 0.5
    sticky <- rep(c(TRUE, FALSE), each = n / 2)      # one switch per chain
    as_run(lapply(seq_len(n), function(s) c(if (on[[s]]) 1L, 2L, if (sticky[[s]]) 4L)))
  }
  results <- list(list(chain(500), chain(500)))
  ess <- norvo:::prob_ess(results, c("a", "b", "c", "d"), "k")
  expect_identical(dimnames(ess), list(c("a", "b", "c", "d"), "k"))
  expect_identical(is.na(ess[, 1]), c(a = FALSE, b = TRUE, c = TRUE, d = FALSE))
  expect_gt(ess["a", 1], 700)
  expect_lt(ess["d", 1], 20)
  w <- norvo:::worst_ess(ess, matrix(c(0.5, 1, 0, 0.5), 4))
  expect_identical(w$ess_prob_worst, "d")
  # A regulator outside 0.05-0.95 is not the worst, however small its ESS.
  expect_identical(norvo:::worst_ess(ess, matrix(c(0.5, 1, 0, 0.01), 4))$ess_prob_worst, "a")
})
