# The contract of the native routine getStates, called directly: refusal of
# bad arguments, the console messages of the decoding, the shape of the
# result list, and chains that sample the exact stationary law of tiny
# models, reproducibly under a seed.

# Runs getStates with its console output swallowed and returns the result.
run_gs <- function(args) {
  res <- NULL
  utils::capture.output(res <- call_gs(args))
  res
}

# Gene expression matrix of the default model with one entry replaced.
o_expr_with <- function(row, col, value) {
  m <- gs_args()$O_expr
  m[row, col] <- value
  m
}

# Arguments with miRNA, TF or other-regulator expression data switched on
# (one replicate per condition and kind, one TF with data).
with_regulator_data <- function(...) {
  base <- list(
    nrep = matrix(1L, 2, 4),
    S_has_expr = 1L, S_expr = matrix(c(0.5, NA, 0.7, 0.1), 2),
    S_var = c(1, 1), S_mu0 = c(0, 0), S_delta = c(1, 1),
    T_expr_cnt = 1L, T_expr = matrix(c(0.2, 0.4), 1),
    T_var = 1, T_mu0 = 0, T_delta = 1,
    Q_has_expr = 1L, Q_expr = matrix(c(1, 2), 1),
    Q_var = 1, Q_mu0 = 0, Q_delta = 1
  )
  over <- list(...)
  base[names(over)] <- over
  do.call(gs_args, base)
}

informative <- list(K_cnt = 2L, K_prior = matrix(c(0.1, 0.2, 0.3, 0.4), 2),
                    Q_pair = matrix(c(0L, 1L), 1))

test_that("getStates refuses each kind of bad argument with a message naming it", {
  # Each row: overrides that break exactly one argument, then the message.
  cases <- list(
    # storage types are never coerced
    list(list(C_cnt = 2), "argument 1 'C_cnt': has storage type double, expected integer"),
    list(list(nrep = matrix(c(0, 0, 1, 1, 0, 0, 0, 0), 2)), "argument 6 'nrep': has storage type double"),
    list(list(O_expr = matrix(1L, 6, 2)), "argument 7 'O_expr': has storage type integer, expected double"),
    list(list(T2O = c(2L, 4L)), "argument 23 'T2O': has storage type integer, expected a list"),
    list(list(T2O = list(c(2, 4, 5), 6L)), "argument 23 'T2O': element 1 has storage type double"),
    list(list(T_weight = list(c(1L, 1L, 1L), 1)), "argument 57 'T_weight': element 1 has storage type integer"),
    list(list(alpha = 1L), "argument 25 'alpha': has storage type integer, expected double"),
    list(list(S_prior = c("a", "b")), "argument 49 'S_prior': has storage type character"),
    # scalars: one value, not NA
    list(list(thin = c(1L, 2L)), "argument 43 'thin': has length 2, expected a single value"),
    list(list(iparam_e = integer(0)), "argument 40 'iparam_e': has length 0"),
    list(list(iterations = NA_integer_), "argument 41 'iterations': is NA"),
    list(list(dparam_c = NA_real_), "argument 27 'dparam_c': is NA"),
    # matrices and vectors against the counts
    list(list(O_expr = matrix(0, 5, 2)), "argument 7 'O_expr': has 5 rows, expected O_cnt = 6"),
    list(list(O_expr = matrix(0, 6, 1)), "argument 7 'O_expr': has 1 columns, expected at least the sum of nrep\\[, 2\\] = 2"),
    list(list(O_expr = rep(0, 10)), "argument 7 'O_expr': has length 10 and no dim attribute, expected at least 6 x 2"),
    list(list(O_expr = array(0, c(6, 2, 1))), "argument 7 'O_expr': has 3 dimensions, expected a matrix"),
    list(list(nrep = matrix(1L, 2, 3)), "argument 6 'nrep': has 3 columns, expected at least 4"),
    list(list(S_state = matrix(0L, 3, 2)), "argument 54 'S_state': has 3 rows, expected C_cnt = 2"),
    list(list(O_var = rep(1, 5)), "argument 12 'O_var': has length 5, expected at least O_cnt = 6"),
    # lists hold one vector per regulator
    list(list(T2O = list(1L, 2L, 3L)), "argument 23 'T2O': has 3 elements, expected T_cnt = 2"),
    list(list(S_weight = list(c(1, 1))), "argument 58 'S_weight': has 1 elements, expected S_cnt = 2"),
    # index ranges
    list(list(T2O = list(c(2L, 4L, 5L), 7L)), "argument 23 'T2O': element 2 holds target 7, outside 1..6"),
    list(list(S2O = list(c(0L, 2L), 3L)), "argument 22 'S2O': element 1 holds target 0, outside 1..6"),
    list(list(Q2O = list(c(1L, NA))), "argument 24 'Q2O': element 1 holds NA, expected targets in 1..6"),
    list(list(T_potential_swaps = list(3L, 1L)), "argument 45 'T_potential_swaps': element 1 holds partner 3, outside 1..2"),
    list(c(informative[c("K_cnt", "K_prior")], list(Q_pair = matrix(c(0L, 2L), 1))),
         "argument 53 'Q_pair': entry \\(1, 2\\) is 2, expected a 0-based row or column of K_prior in 0..1"),
    # weights: one finite weight per target
    list(list(T_weight = list(c(1, 1), 1)),
         "argument 57 'T_weight': element 1 holds 2 weights for 3 targets in argument 23 'T2O'"),
    list(list(S_weight = list(c(-1, NaN), -0.5)), "argument 58 'S_weight': element 1, weight 2 is NaN, expected a finite number"),
    # value ranges
    list(list(nrep = matrix(c(-1L, 0L, 1L, 1L, 0L, 0L, 0L, 0L), 2)),
         "argument 6 'nrep': entry \\(1, 1\\) is -1, expected a replicate count >= 0"),
    list(list(T_state = matrix(c(1L, 2L, 0L, 0L), 2)), "argument 55 'T_state': entry \\(2, 1\\) is 2, expected 0 or 1"),
    list(list(T_prior = c(0.5, 1.5)), "argument 48 'T_prior': element 2 is 1.5, expected a probability in \\[0, 1\\]"),
    list(list(S_prior = c(NA, 0.5)), "argument 49 'S_prior': element 1 is NA, expected a probability"),
    list(list(Q_prior = -0.1), "argument 50 'Q_prior': element 1 is -0.1"),
    list(c(informative[c("K_cnt", "Q_pair")], list(K_prior = matrix(c(0.1, 0.2, 1.2, 0.4), 2))),
         "argument 51 'K_prior': entry \\(1, 2\\) is 1.2, expected a probability in \\[0, 1\\]"),
    list(list(T_expr_cnt = 3L), "argument 11 'T_expr_cnt': is 3, expected at most T_cnt = 2"),
    list(list(O_cnt = -1L), "argument 2 'O_cnt': is -1, expected a count >= 0"),
    list(list(iterations = -1L), "argument 41 'iterations': is -1, expected a number of iterations >= 0"),
    list(list(burnin = -5L), "argument 42 'burnin': is -5"),
    list(list(thin = 0L), "argument 43 'thin': is 0, expected a thinning interval >= 1"),
    list(list(iterations = .Machine$integer.max - 1L, burnin = 1L),
         "argument 42 'burnin': .*expected iterations \\+ burnin < 2147483647"),
    list(list(K_cnt = -1L), "argument 52 'K_cnt': is -1 while Q_cnt = 1"),
    # gene expression must be finite; regulators' own data may be NA, not Inf
    list(list(O_expr = o_expr_with(3, 2, NA)),
         "argument 7 'O_expr': gene row 3, column 2 \\(condition 2, replicate 1\\) is NA; .*drop or impute"),
    list(list(O_expr = o_expr_with(1, 1, NaN)), "argument 7 'O_expr': gene row 1, column 1 .* is NaN"),
    list(list(O_expr = o_expr_with(6, 1, Inf)), "argument 7 'O_expr': gene row 6, column 1 .* is Inf"),
    list(with_regulator_data(S_expr = matrix(c(0.5, -Inf, 0.7, 0.1), 2)),
         "argument 8 'S_expr': row 2, column 1 \\(condition 1, replicate 1\\) is -Inf; regulator expression may be NA"),
    list(with_regulator_data(T_expr = matrix(c(0.2, Inf), 1)), "argument 9 'T_expr': row 1, column 2 .* is Inf"),
    # hyperparameters
    list(list(alpha = 0), "argument 25 'alpha': is 0, expected a finite number > 0"),
    list(list(beta = Inf), "argument 26 'beta': is Inf, expected a finite number > 0"),
    list(with_regulator_data(alpha_S = -1), "argument 28 'alpha_S': is -1, expected a finite number > 0 \\(miRNA expression data are used\\)"),
    list(with_regulator_data(beta_T = 0), "argument 31 'beta_T': is 0, expected a finite number > 0 \\(TF"),
    list(with_regulator_data(alpha_Q = NaN), "argument 32 'alpha_Q': is NaN"),
    list(with_regulator_data(S_mu0 = c(0, NA)), "argument 34 'S_mu0': element 2 is NA, expected a finite number"),
    list(with_regulator_data(Q_delta = Inf), "argument 39 'Q_delta': element 1 is Inf, expected a finite number"),
    list(with_regulator_data(T_var = numeric(0)), "argument 14 'T_var': has length 0, expected at least T_expr_cnt = 1")
  )
  for (case in cases) {
    # A row holds either overrides or a complete argument list.
    args <- if (length(case[[1]]) == 59L) case[[1]] else do.call(gs_args, case[[1]])
    expect_error(call_gs(args), paste0("^getStates: ", case[[2]]), info = case[[2]])
  }
})

test_that("arguments the decoding does not read are not checked", {
  junk <- "not read"
  cases <- list(
    list(S_expr = junk, S_var = junk, S_mu0 = junk, S_delta = junk, alpha_S = -1, beta_S = 0),
    list(T_expr = junk, T_var = junk, T_mu0 = junk, T_delta = junk),
    c(informative, list(Q_prior = junk)),
    list(K_prior = junk, Q_pair = junk),
    list(no_swaps = 1L, T_potential_swaps = junk, S_potential_swaps = list(99L)),
    list(Q_cnt = 0L, K_cnt = -1L, Q2O = junk, Q_weight = junk, Q_prior = junk,
         Q_state = junk, Q_potential_swaps = junk)
  )
  for (over in cases) {
    res <- run_gs(do.call(gs_args, over))
    expect_named(res, c("post", "map", "log_lik_trace", "eff_sample_size", "coef"))
  }
})

test_that("missing regulator observations and self-partners are accepted", {
  # NA in the miRNA data (a missing observation) and a TF naming itself.
  args <- with_regulator_data(T_potential_swaps = list(c(1L, 2L), c(2L, 1L, 1L)))
  expect_true(anyNA(args$S_expr))
  res <- run_gs(args)
  expect_true(all(is.finite(res$log_lik_trace)))
})

test_that("58 or 60 arguments are refused by R before the routine runs", {
  args <- unname(gs_args())
  expect_error(do.call(.Call, c(list("getStates"), args[-59], PACKAGE = "norvo")),
               "Incorrect number of arguments \\(58\\), expecting 59")
  expect_error(do.call(.Call, c(list("getStates"), args, list(0L), PACKAGE = "norvo")),
               "Incorrect number of arguments \\(60\\), expecting 59")
})

test_that("the decoding prints its messages in order, then the run's frame", {
  args <- gs_args(Q_cnt = 2L, Q2O = list(1L, 2L), Q_weight = list(1, 1),
                  Q_potential_swaps = list(2L, 1L), Q_state = matrix(0L, 2, 2),
                  K_cnt = 3L, K_prior = matrix(0.5, 3, 3),
                  Q_pair = matrix(c(0L, 2L, 1L, 0L), 2))
  expect_output(call_gs(args),
                paste0("^Using informative prior for regulator states\nK_cnt = 3\nQ_cnt = 2\n",
                       "sampling \\.\\.\\.\n(?s).*\nfinished\\.$"),
                perl = TRUE)
  expect_output(call_gs(gs_args()), "^Q_cnt = 1\nsampling \\.\\.\\.\n", perl = TRUE)
  expect_output(call_gs(gs_args(Q_cnt = 0L, K_cnt = 3L)), "^Q_cnt = 0\nsampling", perl = TRUE)
})

test_that("the result list has the documented names, types and shapes", {
  res <- run_gs(gs_args())
  expect_named(res, c("post", "map", "log_lik_trace", "eff_sample_size", "coef"))
  expect_true(is.matrix(res$post) && is.double(res$post))
  expect_equal(dim(res$post), c(5L, 2L))  # 2 TFs + 2 miRNAs + 1 other, 2 conditions
  expect_equal(dim(res$map), c(5L, 2L))
  expect_true(all(res$map %in% c(0, 1)))
  expect_true(all(res$post >= 0 & res$post <= 1))
  expect_equal(dim(res$log_lik_trace), c(31L, 1L))  # 20 + 10 + 1
  expect_identical(res$eff_sample_size, 20)
  expect_true(is.list(res$coef))
  expect_identical(dim(res$coef), c(2L, 1L))
  expect_equal(dim(res$coef[[1, 1]]), c(6L, 20L))  # intercept + 5 regulators
})

test_that("edge cases of the result shapes", {
  # no iterations at all: the trace holds the start only
  res <- run_gs(gs_args(iterations = 0L, burnin = 0L))
  expect_equal(dim(res$log_lik_trace), c(1L, 1L))
  expect_true(is.double(res$log_lik_trace))
  expect_identical(res$eff_sample_size, 0)

  # gene replicates (2, 1): a 2 x 2 list-matrix whose [2, 2] is 0 x 0
  o <- gs_args()$O_expr
  res <- run_gs(gs_args(nrep = matrix(c(0L, 0L, 2L, 1L, 0L, 0L, 0L, 0L), 2),
                        O_expr = cbind(o, o[, 2] + 0.3), iterations = 8L, burnin = 2L))
  expect_identical(dim(res$coef), c(2L, 2L))
  for (cell in list(c(1, 1), c(1, 2), c(2, 1))) {
    expect_equal(dim(res$coef[[cell[1], cell[2]]]), c(6L, 8L))
  }
  expect_identical(res$coef[[2, 2]], matrix(numeric(0), 0, 0))

  # no gene replicates anywhere, or no conditions: an empty list-matrix
  res <- run_gs(gs_args(nrep = matrix(0L, 2, 4), O_expr = matrix(numeric(0), 6, 0)))
  expect_length(res$coef, 0)
  expect_identical(dim(res$coef), c(2L, 0L))
  res <- run_gs(gs_args(C_cnt = 0L, nrep = matrix(0L, 0, 4), iterations = 3L, burnin = 0L))
  expect_identical(dim(res$coef), c(0L, 0L))
  expect_equal(dim(res$post), c(5L, 0L))

  # no regulators: post and map have no rows
  res <- run_gs(gs_args(S_cnt = 0L, T_cnt = 0L, Q_cnt = 0L))
  expect_equal(dim(res$post), c(0L, 2L))
  expect_equal(dim(res$map), c(0L, 2L))
})

test_that("iparam_e has no effect and calls share nothing but the RNG", {
  set.seed(11)
  first <- run_gs(gs_args())
  set.seed(11)
  second <- run_gs(gs_args(iparam_e = 12345L))
  expect_identical(first, second)
})

test_that("a time limit during the run ends the call as an R error", {
  args <- gs_args(iterations = 5000000L, burnin = 0L, thin = 10000L)
  outcome <- local({
    # The sampler's progress and R's report of the time limit go to the null device.
    messages <- file(nullfile(), "w")
    sink(nullfile())
    sink(messages, type = "message")
    on.exit({
      setTimeLimit(elapsed = Inf)
      sink(type = "message")
      sink()
      close(messages)
    })
    tryCatch({
      # Once the elapsed-time limit passes, R's interrupt check raises the
      # error, which reaches this handler after the run has unwound.
      setTimeLimit(elapsed = 0.5, transient = TRUE)
      call_gs(args)
      "finished"
    }, error = function(e) conditionMessage(e), interrupt = function(e) "interrupted")
  })
  expect_match(outcome, "reached elapsed time limit")
  # Nothing of the abandoned run is left behind.
  expect_identical(run_gs(gs_args())$eff_sample_size, 20)
})

# ---------------------------------------------------------------------------
# Distribution of the sampler on tiny models. The exact transition matrix of
# the chain is built in R from an independent computation of the marginal
# log-likelihood of every activity configuration; its stationary vector gives
# the activity probabilities that a long run must reproduce.

# One condition, eight genes, two gene replicates. Regulators of each kind
# have targets, weights and a prior; the miRNAs have their own expression
# data (one row per miRNA, two replicates). `cand` holds the candidate swap
# partners of each kind, 1-based within the kind.
st_model <- list(
  n_gene = 8L,
  y = cbind(c(1.79, 1.37, -0.14, 0.83, 1.23, 1.33, 0.73, 0.20),
            c(0.02, 0.10, -1.39, 1.38, 0.97, 0.53, -2.32, 0.18)),
  alpha = 2, beta = 1, alpha_S = 1, beta_S = 0.5,
  tf = list(targets = list(1:4, 3:6), weights = list(c(1, 1, -0.5, 1), c(1, -1, 1, 0.5)),
            prior = c(0.3, 0.6), cand = list(integer(0), integer(0))),
  mir = list(targets = list(5:8), weights = list(c(-1, -1, -1, -0.5)), prior = 0.4,
             expr = matrix(c(0.6, 1.1), 1), delta = 1.0, cand = list(integer(0))),
  oth = list(targets = list(c(1L, 8L)), weights = list(c(0.5, 1)), prior = 0.5,
             cand = list(integer(0)))
)

# The regulators in the row order of "post": TFs, then miRNAs, then others.
st_regulators <- function(m) {
  kinds <- list(T = m$tf, S = m$mir, Q = m$oth)
  n <- vapply(kinds, function(k) length(k$targets), integer(1))
  offset <- c(0L, cumsum(n))[1:3]
  list(
    targets = do.call(c, lapply(kinds, `[[`, "targets")),
    weights = do.call(c, lapply(kinds, `[[`, "weights")),
    prior = unlist(lapply(kinds, `[[`, "prior"), use.names = FALSE),
    kind = rep(names(kinds), n),
    # Candidate partners as row numbers.
    cand = do.call(c, Map(function(k, o) lapply(k$cand, function(v) v + o), kinds, offset))
  )
}

# Log marginal likelihood of one configuration (0/1 per regulator, in row
# order), from the shared exact computation (helper-exact.R).
st_loglik <- function(m, x) {
  regs <- st_regulators(m)
  exact_loglik(list(n_gene = m$n_gene, y = m$y, alpha = m$alpha, beta = m$beta,
                    alpha_S = m$alpha_S, beta_S = m$beta_S, targets = regs$targets,
                    weights = regs$weights, kind = regs$kind, mir_expr = m$mir$expr,
                    mir_delta = m$mir$delta), x)
}

st_configs <- function(k) as.matrix(expand.grid(rep(list(0:1), k))) + 0L
st_key <- function(x) sum(x * 2^(seq_along(x) - 1)) + 1

# Log prior of the state a flip leads to, with the sampler's 1e-10 margin.
st_log_prior_new <- function(p, new) ifelse(new == 1, log(p + 1e-10), log(1 - p + 1e-10))

# Partners of regulator r: with symmetric candidate lists they are its
# candidates in the opposite state.
st_partners <- function(regs, x, r) {
  cand <- regs$cand[[r]]
  cand[x[cand] != x[r]]
}

# Transition matrix of the chain. Each iteration proposes a switch of one
# of the k states (each with probability 1 / total) or a swap (each open
# regulator with probability 1 / total, then one of its partners), where
# total = k + the number of open regulators. A switch is accepted with
# probability min(1, exp(change of the log-likelihood + log prior of the new
# state + log(total after / total before))), a swap without the last term.
# `rule` "ratio" puts the textbook prior ratio in place of the prior of the
# new state, "uncorrected" drops the proposal correction.
st_matrix <- function(cfg, ll, regs, rule = "new") {
  k <- ncol(cfg)
  n <- nrow(cfg)
  open_cnt <- function(x) sum(vapply(seq_len(k), function(r) length(st_partners(regs, x, r)) > 0, logical(1)))
  log_prior <- function(j, new) {
    lp <- st_log_prior_new(regs$prior[j], new)
    if (rule == "ratio") lp <- lp - st_log_prior_new(regs$prior[j], 1L - new)
    lp
  }
  P <- matrix(0, n, n)
  for (i in seq_len(n)) {
    x <- cfg[i, ]
    total <- k + open_cnt(x)
    for (j in seq_len(k)) {
      x2 <- x
      x2[j] <- 1L - x2[j]
      t <- st_key(x2)
      corr <- if (rule == "uncorrected") 0 else log((k + open_cnt(x2)) / total)
      P[i, t] <- P[i, t] + min(1, exp(ll[t] - ll[i] + log_prior(j, x2[j]) + corr)) / total
    }
    for (r1 in seq_len(k)) {
      pr <- st_partners(regs, x, r1)
      for (r2 in pr) {
        x2 <- x
        x2[c(r1, r2)] <- 1L - x2[c(r1, r2)]
        t <- st_key(x2)
        lp <- log_prior(r1, x2[r1]) + log_prior(r2, x2[r2])
        P[i, t] <- P[i, t] + min(1, exp(ll[t] - ll[i] + lp)) / total / length(pr)
      }
    }
    P[i, i] <- 1 - sum(P[i, ])
  }
  P
}

st_stationary <- function(P) {
  n <- nrow(P)
  A <- rbind(t(P) - diag(n), rep(1, n))
  as.numeric(qr.solve(A, c(rep(0, n), 1)))
}

# Marginal activity probabilities under the stationary law of P.
st_marginals <- function(cfg, P) colSums(cfg * st_stationary(P))

# Standard deviation of the running mean of each activity indicator over
# `iterations` steps of the chain, from its asymptotic variance.
st_sd <- function(cfg, P, iterations) {
  n <- nrow(P)
  pi <- st_stationary(P)
  Z <- solve(diag(n) - P + matrix(pi, n, n, byrow = TRUE))
  v <- apply(cfg, 2, function(f) {
    fc <- f - sum(pi * f)
    sum(pi * fc * (2 * (Z %*% fc) - fc))
  })
  sqrt(v / iterations)
}

st_args <- function(m, iterations, burnin, init, no_swaps = 1L) {
  regs <- st_regulators(m)
  ns <- length(m$mir$targets)
  nt <- length(m$tf$targets)
  nq <- length(m$oth$targets)
  ints <- function(l) lapply(l, as.integer)
  gs_args(
    C_cnt = 1L, O_cnt = m$n_gene, S_cnt = ns, T_cnt = nt, Q_cnt = nq,
    nrep = matrix(c(ncol(m$mir$expr), ncol(m$y), 0L, 0L), nrow = 1),
    O_expr = m$y,
    S_expr = m$mir$expr, S_has_expr = 1L,
    S_var = rep(1, ns), S_mu0 = rep(0, ns), S_delta = rep(m$mir$delta, length.out = ns),
    Q_expr = matrix(numeric(0), nq, 0), Q_has_expr = 0L,
    O_var = rep(1, m$n_gene),
    S2O = ints(m$mir$targets), T2O = ints(m$tf$targets), Q2O = ints(m$oth$targets),
    alpha = m$alpha, beta = m$beta, alpha_S = m$alpha_S, beta_S = m$beta_S,
    iterations = as.integer(iterations), burnin = as.integer(burnin), thin = 1L,
    no_swaps = as.integer(no_swaps),
    T_potential_swaps = ints(m$tf$cand), S_potential_swaps = ints(m$mir$cand),
    Q_potential_swaps = ints(m$oth$cand),
    T_prior = m$tf$prior, S_prior = m$mir$prior, Q_prior = m$oth$prior,
    S_state = matrix(as.integer(init[regs$kind == "S"]), 1),
    T_state = matrix(as.integer(init[regs$kind == "T"]), 1),
    Q_state = matrix(as.integer(init[regs$kind == "Q"]), 1),
    T_weight = m$tf$weights, S_weight = m$mir$weights, Q_weight = m$oth$weights
  )
}

st_run <- function(args) {
  res <- NULL
  utils::capture.output(res <- call_gs(args))
  res
}

st_report <- function(post, want, sd) {
  paste("post", paste(round(post, 4), collapse = " "),
        "| exact", paste(round(want, 4), collapse = " "),
        "| sd", paste(signif(sd, 2), collapse = " "))
}

test_that("the switch chain samples the stationary law of its acceptance rule", {
  m <- st_model
  regs <- st_regulators(m)
  cfg <- st_configs(length(regs$prior))
  ll <- apply(cfg, 1, function(x) st_loglik(m, x))
  P <- st_matrix(cfg, ll, regs)
  pi <- st_stationary(P)
  expect_lt(max(abs(pi %*% P - pi)), 1e-12)
  want <- st_marginals(cfg, P)
  iterations <- 60000L
  burnin <- 500L
  sd <- st_sd(cfg, P, iterations)

  # The model separates the sampler's rule from the textbook one and from a
  # flat prior by far more than the tolerance, so neither could pass.
  flat <- regs
  flat$prior[] <- 0.5
  expect_gt(max(abs(st_marginals(cfg, st_matrix(cfg, ll, regs, "ratio")) - want) / sd), 20)
  expect_gt(max(abs(st_marginals(cfg, st_matrix(cfg, ll, flat, "ratio")) - want) / sd), 20)

  init <- c(1L, 0L, 0L, 1L)
  set.seed(20240601)
  res <- st_run(st_args(m, iterations, burnin, init))
  expect_equal(res$eff_sample_size, iterations)
  post <- as.numeric(res$post)
  expect_true(all(abs(post - want) < 4.5 * sd), info = st_report(post, want, sd))

  # The trace starts at the initial configuration and only ever holds the
  # log-likelihood of some configuration.
  trace <- as.numeric(res$log_lik_trace)
  expect_length(trace, iterations + burnin + 1L)
  expect_equal(trace[1], ll[st_key(init)], tolerance = 1e-10)
  nearest <- vapply(trace, function(v) min(abs(v - ll)), numeric(1))
  expect_lt(max(nearest), 1e-8)
  # The configuration in "map" is the best one among the recorded samples.
  recorded <- trace[-seq_len(burnin + 1L)]
  expect_equal(ll[st_key(as.numeric(res$map))], max(recorded), tolerance = 1e-8)
})

test_that("a seed fixes the run", {
  args <- st_args(st_model, 300L, 20L, c(0L, 1L, 0L, 0L))
  set.seed(7)
  a <- st_run(args)
  set.seed(7)
  b <- st_run(args)
  expect_identical(a, b)
  # A different seed gives a different chain.
  set.seed(8)
  expect_false(identical(st_run(args)$log_lik_trace, a$log_lik_trace))
})

test_that("with swaps of every kind the chain samples the law of its moves", {
  # Symmetric candidate lists: TF 1 with TFs 2 and 3, the two miRNAs, the two
  # other regulators. A weaker signal lets the proposal correction matter.
  m <- st_model
  m$y <- 0.3 * m$y
  m$tf <- list(targets = list(1:4, 3:6, c(2L, 7L, 8L)),
               weights = list(c(1, 1, -0.5, 1), c(1, -1, 1, 0.5), c(-1, 0.5, 1)),
               prior = c(0.3, 0.6, 0.5), cand = list(c(2L, 3L), 1L, 1L))
  m$mir <- list(targets = list(5:8, c(1L, 3L)), weights = list(c(-1, -1, -1, -0.5), c(1, 1)),
                prior = c(0.4, 0.3), expr = rbind(c(0.6, 1.1), c(-0.2, 0.3)), delta = 1.0,
                cand = list(2L, 1L))
  m$oth <- list(targets = list(c(1L, 8L), c(4L, 6L)), weights = list(c(0.5, 1), c(1, 1)),
                prior = c(0.5, 0.35), cand = list(2L, 1L))
  regs <- st_regulators(m)
  cfg <- st_configs(length(regs$prior))
  ll <- apply(cfg, 1, function(x) st_loglik(m, x))
  P <- st_matrix(cfg, ll, regs)
  want <- st_marginals(cfg, P)
  iterations <- 150000L
  sd <- st_sd(cfg, P, iterations)

  # Without the proposal correction the law differs by far more than the
  # tolerance.
  expect_gt(max(abs(st_marginals(cfg, st_matrix(cfg, ll, regs, "uncorrected")) - want) / sd), 15)

  init <- c(1L, 0L, 0L, 0L, 1L, 1L, 0L)
  set.seed(99)
  res <- st_run(st_args(m, iterations, 500L, init, no_swaps = 0L))
  post <- as.numeric(res$post)
  expect_true(all(abs(post - want) < 4.5 * sd), info = st_report(post, want, sd))
  nearest <- vapply(as.numeric(res$log_lik_trace), function(v) min(abs(v - ll)), numeric(1))
  expect_lt(max(nearest), 1e-8)
})
