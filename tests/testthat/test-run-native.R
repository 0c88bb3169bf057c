# getPosterior: the sampler of the posterior over activity states and its
# Rao-Blackwellised activity probabilities and signed activities, checked
# against the exact posterior of tiny models (helper-exact.R).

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

# getPosterior on the 59 arguments and `options` (fields of the request), one
# chain on the L'Ecuyer stream of `seed` unless `seeds` are given; returns
# the first chain's result unless `all`.
gp_seeds <- function(seed, chains = 1L) {
  old <- RNGkind()
  on.exit(RNGkind(old[[1]], old[[2]], old[[3]]))
  RNGkind("L'Ecuyer-CMRG")
  set.seed(seed)
  s <- .Random.seed
  out <- matrix(0L, 6L, chains)
  for (k in seq_len(chains)) {
    out[, k] <- s[2:7]
    s <- parallel::nextRNGStream(s)
  }
  out
}

gp_request <- function(args, options = NULL, seed = 1L, seeds = gp_seeds(seed)) {
  request <- c(args, list(record_states = TRUE, quiet = TRUE, chains = ncol(seeds), seeds = seeds,
                       threads = 1L))
  request[names(options)] <- options
  request
}

call_gp <- function(args, options = NULL, seed = 1L, all = FALSE, ...) {
  res <- .Call("getPosterior", gp_request(args, options, seed, ...), PACKAGE = "norvo")
  if (all) res else res$chains[[1]]
}

# Per-sample values of each regulator from the recorded states: the
# indicator of activity, or with `coef` its coefficient (0 when inactive).
pp_samples <- function(res, coef = FALSE) {
  n <- res$n_recorded
  K <- nrow(res$prob)
  out <- matrix(0, K, n)
  sample_of <- rep(seq_len(n), diff(res$active_ptr))
  out[cbind(res$active, sample_of)] <- if (coef) res$active_coef else 1
  out
}

# Standard error of the mean of each row of v (regulators x samples), by
# batch means.
pp_se <- function(v, batches = 50L) {
  n <- ncol(v)
  b <- rep(seq_len(batches), each = n %/% batches)[seq_len(n)]
  b[is.na(b)] <- batches
  apply(v, 1, function(x) stats::sd(tapply(x, b, mean)) / sqrt(batches))
}

test_that("frequencies, Rao-Blackwellised probabilities and activities match the exact posterior", {
  m <- pp_model
  cases <- list(
    list(name = "interior priors", p = c(0.3, 0.6, 0.4, 0.5), init = c(1L, 0L, 0L, 1L)),
    list(name = "skewed priors", p = c(0.05, 0.9, 0.7, 0.2), init = c(0L, 1L, 1L, 0L))
  )
  cases[[3]] <- c(cases[[1]], list(t_swaps = list(2L, 1L)))
  cases[[3]]$name <- "interior priors, the two TFs swap partners"
  for (k in cases) {
    want <- exact_marginals(m, k$p)
    res <- call_gp(pp_args(m, k$p, k$init, 40000L, no_swaps = as.integer(is.null(k$t_swaps)),
                           t_swaps = k$t_swaps), seed = 31)
    expect_named(res, c("prob", "score", "activity", "post", "map", "coef_mean", "log_lik",
                        "n_recorded", "nan_scores", "messages", "final_state", "rng_state",
                        "active", "active_ptr", "active_coef"))
    expect_identical(dim(res$prob), dim(res$post))
    expect_identical(dim(res$activity), dim(res$post))
    expect_identical(res$nan_scores, 0)
    expect_length(res$log_lik, 40000L)
    ind <- pp_samples(res)
    se <- pp_se(ind)
    post <- as.numeric(res$post)
    prob <- as.numeric(res$prob)
    info <- paste(k$name, "| exact", paste(round(want, 4), collapse = " "),
                  "| post", paste(round(post, 4), collapse = " "),
                  "| prob", paste(round(prob, 4), collapse = " "),
                  "| se", paste(signif(se, 2), collapse = " "))
    expect_equal(post, rowMeans(ind), tolerance = 1e-12)
    expect_true(all(abs(post - want) < 4.5 * se + 1e-3), info = info)
    # The conditional probabilities vary less than the indicators.
    expect_true(all(abs(prob - want) < 4.5 * se + 1e-3), info = info)
    # The signed activity is E[beta_j]: the per-sample coefficients (0 when
    # inactive) bound its error; their mean is coef_mean.
    b <- pp_samples(res, coef = TRUE)
    act <- as.numeric(res$activity)
    want_act <- attr(want, "activity")
    expect_equal(as.numeric(res$coef_mean)[-1], rowMeans(b), tolerance = 1e-10)
    expect_true(all(abs(act - want_act) < 4.5 * pp_se(b) + 1e-3),
                info = paste(k$name, "| activity", paste(round(act, 4), collapse = " "),
                             "| exact", paste(round(want_act, 4), collapse = " ")))
    expect_true(all(act != 0))
  }
  # getStates' own rule (log prior of the new state) gives other
  # frequencies on the skewed priors: the check above can tell them apart.
  p <- cases[[2]]$p
  set.seed(31)
  gs <- NULL
  utils::capture.output(gs <- call_gs(pp_args(m, p, cases[[2]]$init, 40000L)))
  expect_gt(max(abs(as.numeric(gs$post) - exact_marginals(m, p))), 0.05)
})

test_that("learning rates, one or one per regulator, give the tempered target exactly", {
  m <- pp_model
  p <- c(0.3, 0.6, 0.4, 0.5)
  cases <- list(
    list(name = "one rate, whole evidence", eta = 0.3, fit_only = FALSE),
    list(name = "one rate, fit only", eta = 0.3, fit_only = TRUE),
    list(name = "per regulator, fit only", eta = c(0.2, 1, 0.5, 0.35), fit_only = TRUE),
    list(name = "per regulator, whole evidence", eta = c(0.2, 1, 0.5, 0.35), fit_only = FALSE),
    list(name = "per regulator, the TFs swap", eta = c(0.25, 0.9, 1, 0.6), fit_only = TRUE,
         t_swaps = list(2L, 1L))
  )
  for (k in cases) {
    want <- exact_marginals(m, p, eta = k$eta, fit_only = k$fit_only)
    expect_gt(max(abs(want - exact_marginals(m, p))), 0.02)  # the check can tell them apart
    if (length(k$eta) > 1L) {  # ... and from one rate, the mean
      expect_gt(max(abs(want - exact_marginals(m, p, eta = mean(k$eta), fit_only = k$fit_only))), 0.01)
    }
    res <- call_gp(pp_args(m, p, c(1L, 0L, 0L, 1L), 40000L,
                           no_swaps = as.integer(is.null(k$t_swaps)), t_swaps = k$t_swaps),
                   options = list(learning_rate = k$eta, temper_fit_only = k$fit_only), seed = 34)
    ind <- pp_samples(res)
    se <- pp_se(ind)
    prob <- as.numeric(res$prob)
    post <- as.numeric(res$post)
    info <- paste(k$name, "|", paste(round(prob, 4), collapse = " "), "|",
                  paste(round(want, 4), collapse = " "))
    expect_true(all(abs(prob - want) < 4.5 * se + 1e-3), info = info)
    expect_true(all(abs(post - want) < 4.5 * se + 1e-3), info = info)
    b <- pp_samples(res, coef = TRUE)
    expect_true(all(abs(as.numeric(res$activity) - attr(want, "activity")) < 4.5 * pp_se(b) + 1e-3),
                info = info)
    # The recorded states: one entry per sample, and their frequencies are post.
    n <- res$n_recorded
    expect_length(res$active_ptr, n + 1)
    rows <- rep(seq_len(n), diff(res$active_ptr))
    expect_equal(rowMeans(ind), post, tolerance = 1e-12)
    expect_true(all(diff(res$active_ptr) >= 0) && !anyDuplicated(paste(rows, res$active)))
  }
  # A matrix of one column is the same as the vector.
  args <- pp_args(m, p, c(1L, 0L, 0L, 1L), 300L)
  eta <- c(0.2, 1, 0.5, 0.35)
  expect_identical(call_gp(args, list(learning_rate = eta), seed = 3),
                   call_gp(args, list(learning_rate = matrix(eta)), seed = 3))
})

test_that("lists of vectors reach the native routines in their storage, unnamed", {
  ns <- asNamespace("norvo")
  cases <- list(
    list(v = list(1:3, 4:5), mode = "integer", want = list(1:3, 4:5)),
    list(v = list(a = 1:2, b = c(3, 4)), mode = "integer", want = list(a = 1:2, b = 3:4)),
    list(v = list(1:2, c(x = 5L)), mode = "integer", want = list(1:2, 5L)),
    list(v = list(TRUE, 2L), mode = "integer", want = list(1L, 2L)),
    list(v = list(c(0.5, 1), 2L), mode = "double", want = list(c(0.5, 1), 2)),
    list(v = list(c(0.5, 1), c(w = 2)), mode = "double", want = list(c(0.5, 1), 2)),
    list(v = list(), mode = "double", want = list())
  )
  for (k in cases) {
    expect_identical(ns$coerce_list(k$v, k$mode), k$want, info = deparse(k$v))
  }
})

test_that("the request is checked", {
  m <- pp_model
  p <- c(0.3, 0.6, 0.4, 0.5)
  args <- pp_args(m, p, c(0L, 0L, 0L, 0L), 10L)
  bad <- list(
    list(o = list(learning_rate = 0), msg = "learning_rate must hold numbers in \\(0, 1\\]"),
    list(o = list(learning_rate = 1.5), msg = "learning_rate must hold numbers in \\(0, 1\\]"),
    list(o = list(learning_rate = c(1, 1)), msg = "learning_rate must be one number or one per"),
    list(o = list(learning_rate = NA_real_), msg = "learning_rate must hold numbers"),
    list(o = list(record_states = NA), msg = "record_states must be TRUE or FALSE"),
    list(o = list(thinning = 2), msg = "unknown field request\\$thinning"),
    list(o = list(threads = 0L), msg = "threads must be one whole number >= 1"),
    list(o = list(chains = 2L), msg = "seeds must be an integer matrix of 6 rows and one column per chain"),
    list(o = list(seeds = matrix(1, 6, 1)), msg = "seeds must be an integer matrix"),
    list(o = list(T_prior = c(0.5, 1.5)), msg = "^getPosterior: request\\$T_prior"),
    list(o = list(C_cnt = -1L), msg = "^getPosterior: request\\$C_cnt")
  )
  for (k in bad) {
    expect_error(call_gp(args, options = k$o), k$msg, info = deparse(k$o))
  }
  # The threads of a call start before its requests are checked: a refusal
  # stops them, of a request alone or of the second request of a list.
  seeds3 <- gp_seeds(1, 3)
  threaded <- list(
    list(q = gp_request(args, list(threads = 3L, T_prior = c(0.5, 1.5)), seeds = seeds3),
         msg = "^getPosterior: request\\$T_prior"),
    list(q = list(gp_request(args, list(threads = 3L), seeds = seeds3),
                  gp_request(args, list(threads = 3L, learning_rate = 0), seeds = seeds3)),
         msg = "^getPosterior: request 2: request\\$learning_rate must hold numbers")
  )
  for (k in threaded) expect_error(.Call("getPosterior", k$q, PACKAGE = "norvo"), k$msg)
  request <- gp_request(args)
  request$T_prior <- NULL
  expect_error(.Call("getPosterior", request, PACKAGE = "norvo"),
               "^getPosterior: request lacks the field 'T_prior'")
  expect_error(.Call("getPosterior", list(1), PACKAGE = "norvo"), "^getPosterior: 'request' must be a named list")
  # The memory estimate takes the same request and grows with the chains.
  one <- .Call("posteriorMemory", gp_request(args), PACKAGE = "norvo")
  four <- .Call("posteriorMemory", gp_request(args, seeds = gp_seeds(1, 4)), PACKAGE = "norvo")
  expect_true(is.double(one) && one > 0 && four > one)
})

test_that("priors of exactly 0 and 1 are honoured exactly", {
  m <- pp_model
  # TF 1 may never be active but starts active; the other regulator must
  # always be active but starts inactive.
  p <- c(0, 0.6, 0.4, 1)
  res <- call_gp(pp_args(m, p, c(1L, 0L, 0L, 0L), 20000L, burnin = 200L), seed = 32)
  post <- as.numeric(res$post)
  prob <- as.numeric(res$prob)
  expect_identical(post[c(1, 4)], c(0, 1))
  expect_identical(prob[c(1, 4)], c(0, 1))
  expect_identical(as.numeric(res$score[c(1, 4), 1]), c(-Inf, Inf))
  expect_false(any(is.nan(res$score)))
  want <- exact_marginals(m, p)
  se <- pp_se(pp_samples(res))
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
    res <- call_gp(pp_args(m1, p, 0L, 500L, burnin = 10L), seed = 33)
    L <- exact_loglik(m1, 1L) - exact_loglik(m1, 0L) + log(p / (1 - p))
    expect_equal(as.numeric(res$score), L, tolerance = 1e-10)
    expect_equal(as.numeric(res$score), stats::qlogis(as.numeric(res$prob)), tolerance = 1e-10)
    want <- exact_marginals(m1, p)
    expect_equal(as.numeric(res$prob), as.numeric(want), tolerance = 1e-10)
    # With nothing else to change, the activity is prob times the coefficient.
    b1 <- exact_parts(m1, 1L)$coef
    expect_equal(as.numeric(res$activity), as.numeric(want) * b1, tolerance = 1e-10)
    expect_equal(as.numeric(res$activity), attr(want, "activity"), tolerance = 1e-10)
  }
})

test_that("getPosterior counts NaN scores and keeps the problem lines per chain", {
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
  expect_true(any(grepl("Warning: lok_lik_diff \\(doSwitch\\) is NA!", res$messages)))
  # Not quiet: every console line of the chain comes back, none is printed.
  out <- utils::capture.output(loud <- call_gp(args, list(quiet = FALSE)))
  expect_true(all(c("sampling ...", "finished.") %in% loud$messages))
  expect_false(any(grepl("finished", out)))
  # getStates keeps its five elements.
  utils::capture.output(gs <- call_gs(args))
  expect_identical(names(gs), c("post", "map", "log_lik_trace", "eff_sample_size", "coef"))
})

test_that("chains on threads give the same results as one at a time, on R's L'Ecuyer streams", {
  m <- pp_model
  p <- c(0.3, 0.6, 0.4, 0.5)
  args <- pp_args(m, p, c(1L, 0L, 0L, 1L), 3000L, no_swaps = 0L, t_swaps = list(2L, 1L))
  seeds <- gp_seeds(7, 4)
  runs <- lapply(c(1L, 2L, 4L, 9L), function(th) {
    call_gp(args, list(threads = th, learning_rate = c(0.5, 1, 0.7, 0.4)), all = TRUE,
            seeds = seeds)
  })
  for (r in runs[-1]) expect_identical(r, runs[[1]])
  chains <- runs[[1]]$chains
  expect_length(chains, 4L)
  expect_false(identical(chains[[1]]$prob, chains[[2]]$prob))
  # Chain 3 of the call is the one-chain run on its seed.
  alone <- call_gp(args, list(learning_rate = c(0.5, 1, 0.7, 0.4)), seeds = seeds[, 3, drop = FALSE])
  expect_identical(alone, chains[[3]])
  # rng_state is R's L'Ecuyer-CMRG state after as many draws: continuing
  # from it, R draws what the stream would draw next.
  expect_length(chains[[1]]$rng_state, 6L)
  old <- RNGkind()
  on.exit(RNGkind(old[[1]], old[[2]], old[[3]]), add = TRUE)
  RNGkind("L'Ecuyer-CMRG")
  assign(".Random.seed", c(.Random.seed[1], seeds[, 1]), envir = globalenv())
  first <- stats::runif(1)
  state1 <- .Random.seed[2:7]
  tiny <- pp_args(m, p, c(1L, 0L, 0L, 1L), 0L, burnin = 0L)
  r0 <- call_gp(tiny, seeds = seeds[, 1, drop = FALSE])
  expect_identical(r0$rng_state, seeds[, 1])  # no iteration: no draw
  expect_false(identical(state1, seeds[, 1]))
})

test_that("a list of requests runs all their chains in one pool, each contrast as alone", {
  m <- pp_model
  # Two contrasts that differ in priors, initial state, chains and rates.
  reqs <- list(
    gp_request(pp_args(m, c(0.3, 0.6, 0.4, 0.5), c(1L, 0L, 0L, 1L), 2000L, no_swaps = 0L,
                       t_swaps = list(2L, 1L)),
               list(learning_rate = c(0.5, 1, 0.7, 0.4)), seeds = gp_seeds(7, 3)),
    gp_request(pp_args(m, c(0.2, 0.2, 0.7, 0.4), c(0L, 1L, 1L, 0L), 1500L),
               list(record_states = FALSE, learning_rate = 0.8), seeds = gp_seeds(8, 2))
  )
  alone <- lapply(reqs, function(r) .Call("getPosterior", r, PACKAGE = "norvo"))
  expect_false(identical(alone[[1]]$chains[[1]]$prob, alone[[2]]$chains[[1]]$prob))
  for (th in c(1L, 3L, 5L, 16L)) {
    batch <- lapply(reqs, function(r) { r$threads <- th; r })
    expect_identical(.Call("getPosterior", batch, PACKAGE = "norvo"), alone)
  }
  # A refusal names the request of the list; run_job() turns it into the
  # contrast and chain.
  bad <- reqs
  bad[[2]]$T_prior <- bad[[2]]$T_prior[-1]
  err <- tryCatch(.Call("getPosterior", bad, PACKAGE = "norvo"), error = function(e) e)
  expect_match(conditionMessage(err), "^getPosterior: request 2: request\\$T_prior")
  job <- list(names = c("X", "Y", "Z"), chains = 1:3)
  expect_match(norvo:::chain_error(err, job, 2:3)$message, "^contrast Z, chain 1 failed: getPosterior: request\\$T_prior")
  fail <- simpleError("getPosterior: request 1: chain 3: out of range")
  expect_identical(norvo:::chain_error(fail, job, 2:3)$message,
                   "contrast Y, chain 3 failed: getPosterior: chain 3: out of range")
  expect_error(.Call("getPosterior", list(), PACKAGE = "norvo"), "list of requests is empty")
  # The memory of a list: every contrast's data and results, and the
  # working states of the chains alive at once.
  mem <- function(x) .Call("posteriorMemory", x, PACKAGE = "norvo")
  one <- reqs[[1]]
  one$threads <- 1L
  two <- list(one, one)
  expect_gt(mem(two), mem(one))
  expect_lt(mem(two), 2 * mem(one))
  two[[1]]$threads <- 6L
  expect_gt(mem(two), mem(list(one, one)))
  expect_identical(mem(list(one)), mem(one))
})

test_that("an interrupt or an error while chains run on threads cancels them and stays what it was", {
  m <- pp_model
  p <- c(0.3, 0.6, 0.4, 0.5)
  args <- pp_args(m, p, c(1L, 0L, 0L, 1L), 200000000L)
  args$thin <- 100000L
  run <- function(action) {
    tryCatch({
      .Call("setCheckHook", 3L, action, PACKAGE = "norvo")
      call_gp(args, list(threads = 2L), seeds = gp_seeds(1, 3))
      NULL
    }, error = function(e) e, interrupt = function(e) e,
    finally = .Call("setCheckHook", 0L, NULL, PACKAGE = "norvo"))
  }
  cond <- run("interrupt")
  expect_s3_class(cond, "interrupt")
  cond <- run(function() stop("stopped by the test"))
  expect_s3_class(cond, "error")
  expect_match(conditionMessage(cond), "stopped by the test")
  # The next call runs normally.
  res <- call_gp(pp_args(m, p, c(1L, 0L, 0L, 1L), 100L), list(threads = 2L), seeds = gp_seeds(1, 2))
  expect_identical(res$n_recorded, 100L)
})

test_that("the memory check takes the native estimate of a call times the calls alive at once", {
  d <- nv_sim()
  y <- matrix(norvo:::rank_normal(d$expr[, 3]), nrow(d$expr), 3,
              dimnames = list(rownames(d$expr), c("A", "B", "C")))
  ctl <- norvo_control()
  net <- nv_quiet(norvo:::fit_network(d$network, rownames(y), NULL, ctl$g, ctl$weight_power))
  src <- norvo:::contrast_source(y, NULL, net, norvo:::build_priors(0.05, NULL, net$by_kind),
                                 norvo:::build_swaps(FALSE, net$by_kind, net$targets,
                                                     ctl$swap_threshold),
                                 NULL, ctl, list(iterations = 2000L, burnin = 5L, thin = 1L))
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  each <- norvo:::check_posterior_memory(src, 4L, norvo_runs())
  expect_gt(norvo:::check_posterior_memory(src, 4L, norvo_runs(), record_states = TRUE), each)
  expect_gt(each, norvo:::check_posterior_memory(src, 1L, norvo_runs()))
  old <- options(norvo.memory_limit_gb = 1.5 * each / 1e9)
  on.exit(options(old), add = TRUE)
  expect_identical(norvo:::check_posterior_memory(src, 4L, norvo_runs()), each)
  future::plan(future::multisession, workers = 2)
  alive <- norvo:::runs_at_once(3L, 4L, norvo_runs())$alive
  expect_identical(alive, 2L)
  expect_error(norvo:::check_posterior_memory(src, 4L, norvo_runs(), alive = alive),
               "would hold .* GB at once \\(2 at a time")
})
