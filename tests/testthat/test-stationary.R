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
# order): the ridge-regression evidence of every gene replicate with
# lambda = 1 and an inverse-gamma noise prior, plus the miRNA data term of a
# single condition (expected value delta when active, 0 when inactive).
st_loglik <- function(m, x) {
  regs <- st_regulators(m)
  n <- m$n_gene
  X <- matrix(1, n, 1)
  for (j in which(x == 1)) {
    v <- numeric(n)
    v[regs$targets[[j]]] <- regs$weights[[j]]
    X <- cbind(X, v)
  }
  G <- crossprod(X) + diag(ncol(X))
  logdet <- as.numeric(determinant(G, logarithm = TRUE)$modulus)
  total <- 0
  for (r in seq_len(ncol(m$y))) {
    yr <- m$y[, r]
    xty <- crossprod(X, yr)
    s_r <- sum(yr^2) - sum(xty * solve(G, xty))
    total <- total + m$alpha * log(m$beta) + lgamma(n / 2 + m$alpha) - lgamma(m$alpha) -
      0.5 * logdet - (n / 2 + m$alpha) * log(m$beta + s_r / 2)
  }
  e <- m$mir$expr - m$mir$delta * x[regs$kind == "S"]
  total - sum((m$alpha_S + 0.5) * log(1 + e^2 / (2 * m$beta_S)))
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

test_that("a seed fixes the run, and each iteration draws two uniforms", {
  args <- st_args(st_model, 300L, 20L, c(0L, 1L, 0L, 0L))
  set.seed(7)
  a <- st_run(args)
  after <- .Random.seed
  set.seed(7)
  b <- st_run(args)
  expect_identical(a, b)
  set.seed(7)
  stats::runif(2 * 320)
  expect_identical(after, .Random.seed)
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
