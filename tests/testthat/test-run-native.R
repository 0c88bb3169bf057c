# getPosterior: the sampler of the posterior over activity states and its
# Rao-Blackwellised activity probabilities, checked against the exact
# posterior of tiny models (helper-exact.R).

# One condition, eight genes, two gene replicates; two TFs, one miRNA with
# its own expression data, one other regulator.
pp_model <- list(
  n_gene = 8L,
  y = cbind(c(1.79, 1.37, -0.14, 0.83, 1.23, 1.33, 0.73, 0.20),
            c(0.02, 0.10, -1.39, 1.38, 0.97, 0.53, -2.32, 0.18)),
  alpha = 2, beta = 1, alpha_S = 1, beta_S = 0.5,
  targets = list(1:4, 3:6, 5:8, c(1L, 8L)),           # TF 1, TF 2, miRNA, other
  weights = list(c(1, 1, -0.5, 1), c(1, -1, 1, 0.5), c(-1, -1, -1, -0.5), c(0.5, 1)),
  kind = c("T", "T", "S", "Q"),
  mir_expr = c(0.6, 1.1), mir_delta = 1.0
)

pp_args <- function(m, p, init, iterations, burnin = 500L, no_swaps = 1L,
                    t_swaps = NULL) {
  by <- function(k) which(m$kind == k)
  ints <- function(l) lapply(l, as.integer)
  nt <- length(by("T"))
  gs_args(
    C_cnt = 1L, O_cnt = m$n_gene, S_cnt = length(by("S")), T_cnt = nt,
    Q_cnt = length(by("Q")),
    nrep = matrix(c(if (length(by("S"))) 2L else 0L, ncol(m$y), 0L, 0L), nrow = 1),
    O_expr = m$y,
    S_expr = if (length(by("S"))) matrix(m$mir_expr, 1) else matrix(numeric(0), 0, 0),
    S_has_expr = as.integer(length(by("S")) > 0),
    S_var = rep(1, length(by("S"))), S_mu0 = rep(0, length(by("S"))),
    S_delta = rep(m$mir_delta, length(by("S"))),
    Q_expr = matrix(numeric(0), length(by("Q")), 0), Q_has_expr = 0L,
    O_var = rep(1, m$n_gene),
    S2O = ints(m$targets[by("S")]), T2O = ints(m$targets[by("T")]),
    Q2O = ints(m$targets[by("Q")]),
    alpha = m$alpha, beta = m$beta, alpha_S = m$alpha_S, beta_S = m$beta_S,
    iterations = as.integer(iterations), burnin = as.integer(burnin), thin = 1L,
    no_swaps = as.integer(no_swaps),
    T_potential_swaps = if (is.null(t_swaps)) rep(list(integer(0)), nt) else ints(t_swaps),
    S_potential_swaps = rep(list(integer(0)), length(by("S"))),
    Q_potential_swaps = rep(list(integer(0)), length(by("Q"))),
    T_prior = p[by("T")], S_prior = p[by("S")], Q_prior = p[by("Q")],
    S_state = matrix(as.integer(init[by("S")]), 1),
    T_state = matrix(as.integer(init[by("T")]), 1),
    Q_state = matrix(as.integer(init[by("Q")]), 1),
    T_weight = m$weights[by("T")], S_weight = m$weights[by("S")],
    Q_weight = m$weights[by("Q")]
  )
}

call_gp <- function(args, options = NULL) {
  res <- NULL
  utils::capture.output(res <- do.call(.Call, c(list("getPosterior"), unname(args),
                                                 list(options, PACKAGE = "norvo"))))
  res
}

# Standard error of the mean of each regulator's activity indicator, by
# batch means. The indicator of a sample is read from its coefficients: an
# inactive regulator's coefficient is exactly 0.
pp_se <- function(res, batches = 50L) {
  cf <- res$coef[[1]][-1, , drop = FALSE] != 0
  n <- ncol(cf)
  b <- rep(seq_len(batches), each = n %/% batches)[seq_len(n)]
  b[is.na(b)] <- batches
  apply(cf, 1, function(v) stats::sd(tapply(v, b, mean)) / sqrt(batches))
}

test_that("frequencies and Rao-Blackwellised probabilities match the exact posterior", {
  m <- pp_model
  cases <- list(
    list(name = "interior priors", p = c(0.3, 0.6, 0.4, 0.5), init = c(1L, 0L, 0L, 1L)),
    list(name = "skewed priors", p = c(0.05, 0.9, 0.7, 0.2), init = c(0L, 1L, 1L, 0L))
  )
  cases[[3]] <- c(cases[[1]], list(t_swaps = list(2L, 1L)))
  cases[[3]]$name <- "interior priors, the two TFs swap partners"
  for (k in cases) {
    want <- exact_marginals(m, k$p)
    set.seed(31)
    res <- call_gp(pp_args(m, k$p, k$init, 40000L, no_swaps = as.integer(is.null(k$t_swaps)),
                           t_swaps = k$t_swaps))
    expect_identical(names(res), c("post", "map", "log_lik_trace", "eff_sample_size", "coef",
                                   "prob", "score", "nan_scores", "messages"))
    expect_identical(dim(res$prob), dim(res$post))
    expect_identical(res$nan_scores, 0)
    se <- pp_se(res)
    post <- as.numeric(res$post)
    prob <- as.numeric(res$prob)
    info <- paste(k$name, "| exact", paste(round(want, 4), collapse = " "),
                  "| post", paste(round(post, 4), collapse = " "),
                  "| prob", paste(round(prob, 4), collapse = " "),
                  "| se", paste(signif(se, 2), collapse = " "))
    expect_true(all(abs(post - want) < 4.5 * se + 1e-3), info = info)
    # The conditional probabilities vary less than the indicators.
    expect_true(all(abs(prob - want) < 4.5 * se + 1e-3), info = info)
  }
  # getStates' own rule (log prior of the new state) gives other
  # frequencies on the skewed priors: the check above can tell them apart.
  p <- cases[[2]]$p
  set.seed(31)
  gs <- NULL
  utils::capture.output(gs <- call_gs(pp_args(m, p, cases[[2]]$init, 40000L)))
  expect_gt(max(abs(as.numeric(gs$post) - exact_marginals(m, p))), 0.05)
})

test_that("a learning rate gives the tempered posterior, and recorded states match post", {
  m <- pp_model
  p <- c(0.3, 0.6, 0.4, 0.5)
  cases <- list(list(eta = 0.3, fit_only = FALSE), list(eta = 2, fit_only = FALSE),
                list(eta = 0.3, fit_only = TRUE))
  for (k in cases) {
    eta <- k$eta
    want <- exact_marginals(m, p, eta = eta, fit_only = k$fit_only)
    expect_gt(max(abs(want - exact_marginals(m, p))), 0.02)  # the check can tell them apart
    if (k$fit_only) expect_gt(max(abs(want - exact_marginals(m, p, eta = eta))), 0.02)
    set.seed(34)
    res <- call_gp(pp_args(m, p, c(1L, 0L, 0L, 1L), 40000L),
                   options = list(learning_rate = eta, record_states = TRUE,
                                  temper_fit_only = k$fit_only))
    se <- pp_se(res)
    prob <- as.numeric(res$prob)
    expect_true(all(abs(prob - want) < 4.5 * se + 1e-3),
                info = paste(eta, k$fit_only, "|", paste(round(prob, 4), collapse = " "), "|",
                             paste(round(want, 4), collapse = " ")))
    # The recorded states: one entry per sample, and their frequencies are post.
    n <- res$eff_sample_size
    expect_length(res$active_ptr, n + 1)
    rows <- rep(seq_len(n), diff(res$active_ptr))
    freq <- tabulate(res$active, nbins = 4) / n
    expect_equal(freq, as.numeric(res$post), tolerance = 1e-12)
    expect_true(all(diff(res$active_ptr) >= 0) && !anyDuplicated(paste(rows, res$active)))
  }
  # Options are checked.
  bad <- list(list(learning_rate = 0), list(learning_rate = c(1, 1)),
              list(learning_rate = NA_real_), list(record_states = NA),
              list(thinning = 2), list(1))
  for (o in bad) expect_error(call_gp(pp_args(m, p, c(0L, 0L, 0L, 0L), 10L), options = o),
                              "^getPosterior: ")
})

test_that("priors of exactly 0 and 1 are honoured exactly", {
  m <- pp_model
  # TF 1 may never be active but starts active; the other regulator must
  # always be active but starts inactive.
  p <- c(0, 0.6, 0.4, 1)
  set.seed(32)
  res <- call_gp(pp_args(m, p, c(1L, 0L, 0L, 0L), 20000L, burnin = 200L))
  post <- as.numeric(res$post)
  prob <- as.numeric(res$prob)
  expect_identical(post[c(1, 4)], c(0, 1))
  expect_identical(prob[c(1, 4)], c(0, 1))
  expect_identical(as.numeric(res$score[c(1, 4), 1]), c(-Inf, Inf))
  expect_false(any(is.nan(res$score)))
  want <- exact_marginals(m, p)
  se <- pp_se(res)
  expect_true(all(abs(post[2:3] - want[2:3]) < 4.5 * se[2:3] + 1e-3),
              info = paste(round(post, 4), round(want, 4), collapse = " "))
})

test_that("score is the log odds of prob when the chain cannot change the conditionals", {
  # A single regulator: its conditional log odds do not depend on any other
  # state, so every sample gives the same L.
  m <- pp_model
  keep <- 2L
  m1 <- m
  m1$targets <- m$targets[keep]
  m1$weights <- m$weights[keep]
  m1$kind <- m$kind[keep]
  for (p in c(0.2, 0.7)) {
    set.seed(33)
    res <- call_gp(pp_args(m1, p, 0L, 500L, burnin = 10L))
    L <- exact_loglik(m1, 1L) - exact_loglik(m1, 0L) + log(p / (1 - p))
    expect_equal(as.numeric(res$score), L, tolerance = 1e-10)
    expect_equal(as.numeric(res$score), stats::qlogis(as.numeric(res$prob)), tolerance = 1e-10)
    expect_equal(as.numeric(res$prob), exact_marginals(m1, p), tolerance = 1e-10)
  }
})

test_that("getPosterior checks its arguments like getStates and counts NaN scores", {
  # The same boundary checks.
  bad <- gs_args(C_cnt = -1L)
  expect_error(call_gp(bad), "^getPosterior: argument 1 'C_cnt'")
  expect_error(call_gs(bad), "^getStates: argument 1 'C_cnt'")
  expect_error(call_gp(gs_args(T_prior = c(0.5, 1.5))), "getPosterior: argument 48 'T_prior'")
  # Gene expression whose squares overflow is refused; a finite but huge
  # regulator observation overflows its own-data term instead: the scores
  # come out NaN, are replaced by 0 and are counted.
  args <- pp_args(pp_model, c(0.3, 0.6, 0.4, 0.5), c(1L, 0L, 0L, 1L), 50L, burnin = 0L)
  huge <- args
  huge$O_expr[1, 1] <- 1e200
  expect_error(call_gp(huge), "sum of squares over genes of Inf")
  args$S_expr[1, 1] <- 1e200
  res <- call_gp(args)
  expect_gt(res$nan_scores, 0)
  # getStates keeps its five elements.
  utils::capture.output(gs <- call_gs(args))
  expect_identical(names(gs), c("post", "map", "log_lik_trace", "eff_sample_size", "coef"))
})
