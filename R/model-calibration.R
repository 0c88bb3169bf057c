# The calibration step: per contrast, the learning rate of the gene
# evidence, the learned activity rate and the priors of the sampler, from
# the inflation measured by model-inflation.R.
#
# The activity rate is learned from the data. A fixed prior probability of activity does not adapt to the number of
# regulators: with a prior of 0.05 and independent genes, every regulator
# of a null contrast has the same small chance of a call, so the expected
# number of false calls grows with the size of the network (about 0.2 per
# contrast for 80 regulators, 2 for 1,000). Learning the rate from the
# contrast's own evidence corrects for that multiplicity: when nothing is
# active the rate falls, and with it the chance of each call.
#
# The rate is the fixed point of the expectation step of a two-group model
# whose rate has a beta prior of mean `prior` worth `weight` regulators
# (prior_weight_of(): `prior_weight`, times (100 / K)^2 for K > 100
# learnable regulators):
#   rate = (sum_j r_j + weight * prior) / (K + weight),
#   r_j  = the posterior probability of regulator j alone at that rate,
# from every learnable regulator's one-regulator Bayes factor: its evidence
# as the sampler weighs it (learning rate, the fit share the coefficient's
# shrinkage keeps, the excess of its inflation taken off) less the penalty
# for its coefficient. The rate then replaces the prior of those
# regulators in the contrast's run; it never reaches 0 (at least
# weight * prior / (K + weight)), so no regulator is ruled out. It never
# exceeds `prior` either. The one-regulator evidence counts regulators that
# share targets with an active one as active too, and a higher rate makes
# two regulators with the same targets active together rather than in
# turn: a rate free to rise made 0.50 false calls per data set with planted
# regulators on bench/accuracy.R (0.39 capped at twice the prior, 0.26
# with the prior fixed, 0.24 capped at the prior). The cap biases the rate
# low on data as dense as the prior says; a prior worth 50 regulators keeps
# that small (expected calibration error on data drawn from the model
# about 0.004, against 0.005 with a weight of 20). In a large network the
# data pin the rate down and the prior's pseudo-regulators mostly set the
# floor of a null contrast's rate (weight * prior / (K + weight)), so the
# weight falls as (100 / K)^2: on bench/real.R (350 to 900 regulators) the
# recall at one null call per split rose from 0.115 to 0.327 (0.231 with
# 100 / K) with fewer null calls (0.125 against 0.167 per split with the TF
# targets), and on data drawn from the model with 914 regulators the
# expected calibration error stayed at 0.003 to 0.004.
#
# The learned rate is a point estimate, and where the data leave the rate
# uncertain it is too firm: a null contrast of 900 regulators whose top one
# has |z| of 4.5 (a normal maximum) settles on a rate of about 1 / 900 that
# makes that regulator likely (prob 0.7), although the rates near 0 fit the
# data as well. So every probability is averaged over the rate's posterior
# (rate_posterior_mix()): that top falls to about 0.3,
# while a contrast with many active regulators, whose rate is well
# determined, keeps its probabilities. On bench/real.R the null calls per
# split fell from 0.125 to 0.042 with the TF targets and the recall at one
# null call per split rose from 0.327 to 0.404; on data drawn from the
# model the expected calibration error fell from 0.0050 to 0.0039 (84
# regulators) and from 0.0028 to 0.0024 (914); see
# bench/results/calibration-rate-posterior.txt.

# The calibration of a fit, in one pass: the inflation of every contrast
# and regulator (measured on the residuals, contrast_inflation()), then, per
# contrast, the learning rate of the gene evidence, the learned activity
# rate and the priors the sampler uses. `expr` is the genes x samples
# matrix, `response` the genes x contrasts responses, `priors` the priors of
# build_priors() and `prior` the user's `prior`.
#
# Returns `inflation` (the measurement) and `contrasts`, one entry per
# contrast (named by it) with explicit fields: `priors` (T, S, Q: the
# priors of its run), `learning_rate` (the contrast's), `regulator_rates`
# (one per regulator, the rates the sampler weighs each regulator's fit term
# with), `activity_rate` (NA where none was learned) and `fit_only` (TRUE:
# the learning rates weigh the fit term of the gene evidence only).
#
# The regulators inflated more than the contrast's learning rate corrects
# take a rate of their own (v the regulator's inflation, eta the contrast's
# rate); the sampler then weighs the fit term of an active set by the mean
# rate of its regulators, each weighted by the fit it gains alone (so one
# that adds little fit barely moves the rate of the set it joins; the plain
# mean lost 0.01 of AUROC on bench/calibration.R), which for one regulator
# alone is its own rate:
# * "regulator" (the default): min(eta, 1 / v), every regulator above
#   1 / eta tempered by its own 1 / v (the regulators inflated less keep the
#   contrast's learning rate: raising their evidence by what they have short
#   made more false calls on bench/calibration.R);
# * "relative": eta min(1, P / v) for P the pooled inflation;
# * "contrast": eta for all.
# The one-regulator evidence the activity rate is learned from takes the
# same share off (excess_share()).
calibrate_contrasts <- function(expr, contrasts, transform, response, net, priors, prior,
                                control) {
  # The rotations come from a fixed stream: the measurement depends on the
  # data alone, not on the sampler's seed (a seed must not move the target
  # of the chains), and the caller's random-number state is left alone.
  inflation <- with_seed(rotation_seed, contrast_inflation(expr, contrasts, transform, net,
                                                           control))
  per <- contrast_calibration(inflation, response, net, priors, prior, control)
  mix <- attr(per, "mix")
  attr(per, "mix") <- NULL
  list(inflation = inflation, contrasts = per, mix = mix)
}

# The per-contrast fields of calibrate_contrasts() from the inflation
# measured (contrast_inflation()).
contrast_calibration <- function(inflation, response, net, priors, prior, control) {
  scope <- control$inflation_scope
  cols <- regulator_columns(net)
  z <- regulator_z(cols, response)
  s <- column_ss(cols)
  rates <- learn_activity_rates(z, net, priors, prior, inflation, scope, control, s)
  base <- list(T_prior = priors$T, S_prior = priors$S, Q_prior = priors$Q, K_cnt = priors$K_cnt)
  labels <- colnames(response)
  n_reg <- nrow(net$regulators)
  per <- lapply(seq_along(labels), function(k) {
    eta <- unname(inflation$learning_rate[[k]])
    a <- base
    if (!is.null(rates)) a <- set_activity_rate(a, rates[[k]])
    pen <- penalty_terms(regulator_rates(inflation, k, scope, n_reg), s, control$penalty)
    list(priors = list(T = as.double(a$T_prior), S = as.double(a$S_prior),
                       Q = as.double(a$Q_prior)),
         learning_rate = eta,
         regulator_rates = pen$rate,
         column_scale = pen$scale,
         activity_rate = if (is.null(rates)) NA_real_ else unname(rates[[k]]),
         fit_only = identical(inflation$temper, "fit"))
  })
  names(per) <- labels
  structure(per, mix = attr(rates, "mix"))
}

# The source of norvo()'s runs (contrast_source()) with the calibration: the
# priors of every contrast travel in its own part (the shared list holds
# none), and its learning rate as the attribute "norvo_options".
calibrated_source <- function(source, calibration) {
  base_part <- source$part
  source$shared[c("T_prior", "S_prior", "Q_prior")] <- NULL
  # The first contrast's part is asked for twice (the memory check, then
  # the run): it is built once.
  first <- NULL
  source$part <- function(k) {
    if (isTRUE(k == 1L) && !is.null(first)) return(first)
    a <- base_part(k)
    cal <- calibration$contrasts[[k]]
    a$T_prior <- cal$priors$T
    a$S_prior <- cal$priors$S
    a$Q_prior <- cal$priors$Q
    if (!is.null(cal$column_scale)) a[c("T_weight", "S_weight", "Q_weight")] <-
      scaled_weights(source$shared[c("T_weight", "S_weight", "Q_weight")], cal$column_scale)
    opts <- list(learning_rate = cal$regulator_rates)
    if (isTRUE(cal$fit_only)) opts$temper_fit_only <- TRUE
    a <- structure(a, norvo_options = opts)
    if (isTRUE(k == 1L)) first <<- a
    a
  }
  source
}

# The learned rate of every contrast (named by contrast), or NULL when it
# is not learned: the setting is off, or `prior` is not one number strictly
# between 0 and 1 (a prior per regulator is the caller's own knowledge).
# `z`: the one-regulator z of every regulator and contrast (regulator_z() of
# the responses, contrasts as column names); `s` the sum of squares of every
# regulator's design column (column_ss()).
learn_activity_rates <- function(z, net, priors, prior, inflation, scope, control, s) {
  if (!isTRUE(control$learn_prior) || length(prior) != 1L || !is.null(names(prior))) return(NULL)
  p0 <- as.double(prior)
  if (!(p0 > 0 && p0 < 1)) return(NULL)
  learnable <- regulator_kinds(net) != "Q" | priors$K_cnt == 0L
  if (!any(learnable)) return(NULL)
  measured <- isTRUE(inflation$measured)
  log_bf <- vapply(seq_len(ncol(z)), function(k) {
    eta <- unname(inflation$learning_rate[[k]])
    share <- if (measured && regulators_count(inflation, k)) {
      excess_share(inflation$regulator[, k], eta, inflation$pooled[[k]], scope)
    } else 0
    log_bf <- if (identical(control$penalty, "whole")) {
      regulator_log_bf(z[, k], s, eta, share, inflation$temper)
    } else {
      pen <- penalty_terms(regulator_rates(inflation, k, scope, length(s)), s, control$penalty)
      scaled_log_bf(z[, k], s * (if (is.null(pen$scale)) 1 else pen$scale), pen$rate)
    }
    log_bf[learnable]
  }, numeric(sum(learnable)))
  log_bf <- matrix(log_bf, sum(learnable), dimnames = list(NULL, colnames(z)))
  weight <- prior_weight_of(control, sum(learnable))
  rates <- stats::setNames(pmin(p0, activity_rates(log_bf, p0, weight)), colnames(z))
  if (isTRUE(control$rate_mix)) {
    attr(rates, "mix") <- list(log_bf = log_bf, p0 = p0, weight = weight, learnable = learnable)
  }
  rates
}

# The posterior of a contrast's activity rate g is found on a grid
# log-spaced between the learned rate's floor, weight * p0 / (K + weight),
# and 0.999: the beta prior of mean p0 worth `weight` regulators, times the
# likelihood of the rate when the K regulators' evidence is independent,
# prod_j (1 - g + g BF_j), from their one-regulator log Bayes factors. The
# learned rate is the fixed point next to the prior's mean, capped there;
# the posterior is not capped: on data drawn from the model, where the
# rate is the prior's mean, the cap would leave only the rates below it. A
# coarse grid over the whole range finds where the posterior lies, and a
# fine one of `n_grid` rates covers that (a well-determined rate of a large
# network has a posterior a few percent wide). Natively, a contrast at a
# time on threads (with fewer contrasts than threads, the rates and
# probabilities of one contrast shared out among them); with the
# probabilities averaged over it
# (mix_probabilities()). Returns `prob` (the averaged probabilities), `g`
# and `w` (the rates and their weights, n_grid x contrasts).
rate_posterior_mix <- function(log_bf, prob, rate, p0, weight, n_grid = 256L) {
  storage.mode(log_bf) <- "double"
  storage.mode(prob) <- "double"
  .Call(ratePosteriorMix, log_bf, prob, as.double(rate), as.double(p0), as.double(weight),
        as.integer(n_grid), front_threads(max(dim(log_bf))))
}

# rate_posterior_mix() in steps, for norvo(): start_rate_posterior() starts
# the posterior of every contrast's rate (from the calibration's `mix`;
# NULL without one) on threads of its own, while the calling thread goes
# on; collect_rate_posterior() waits for it and returns its `g` and `w`
# with the contrasts' `labels`; mix_rate_probabilities() then averages the
# chains' probabilities over it, the `prob` of rate_posterior_mix().
start_rate_posterior <- function(mix, n_grid = 256L) {
  if (is.null(mix)) return(NULL)
  log_bf <- mix$log_bf
  storage.mode(log_bf) <- "double"
  list(labels = colnames(log_bf),
       run = .Call(ratePosteriorStart, log_bf, as.double(mix$p0), as.double(mix$weight),
                   as.integer(n_grid), front_threads(max(dim(log_bf)))))
}

collect_rate_posterior <- function(started) {
  if (is.null(started)) return(NULL)
  c(list(labels = started$labels), .Call(ratePosteriorCollect, started$run))
}

mix_rate_probabilities <- function(prob, rate, post) {
  storage.mode(prob) <- "double"
  .Call(mixRateProbabilities, prob, as.double(rate), post$g, post$w, front_threads(max(dim(prob))))
}

# Probabilities `prob` found by chains run at the rate `rate`, averaged
# over the rate's posterior `post` (g and w of rate_posterior_mix()): at rate g a
# regulator's posterior odds are its odds at `rate` times the ratio of the
# prior odds. That is exact for regulators whose evidence is independent of
# the others', and the first-order change otherwise.
mix_probabilities <- function(prob, rate, post) {
  lp <- stats::qlogis(pmin(pmax(prob, 1e-300), 1 - 1e-16))
  shift <- stats::qlogis(post$g) - stats::qlogis(rate)
  out <- as.vector(stats::plogis(outer(lp, shift, `+`)) %*% post$w)
  out[prob <= 0] <- 0
  out[prob >= 1] <- 1
  out
}

# A fit's probabilities averaged over the posterior of every contrast's
# learned activity rate (rate_posterior_mix()), for the regulators whose
# rate is learned: `prob`; `signed_activity` (the probability times the
# coefficient's mean when active) in proportion; the credible sets'
# probabilities (a set's, of at least one member active, moved the same
# way) and their members'. `score` stays the conditional evidence at the
# learned rate: within a contrast the averaging keeps the order of `prob`.
mix_rate_posterior <- function(fit, calibration) {
  mix <- calibration$mix
  if (is.null(mix)) return(fit)
  labels <- colnames(fit$prob)
  rate <- vapply(calibration$contrasts[labels], `[[`, 1, "activity_rate", USE.NAMES = FALSE)
  rows <- which(mix$learnable)
  p <- fit$prob[rows, , drop = FALSE]
  post <- calibration$rate_posterior
  res <- if (!is.null(post) && identical(post$labels, labels)) {
    list(prob = mix_rate_probabilities(p, rate, post), g = post$g, w = post$w)
  } else {
    rate_posterior_mix(mix$log_bf[, labels, drop = FALSE], p, rate, mix$p0, mix$weight)
  }
  fit$prob[rows, ] <- res$prob
  ratio <- ifelse(p > 0, res$prob / p, 1)
  fit$signed_activity[rows, ] <- fit$signed_activity[rows, , drop = FALSE] * ratio
  s <- fit$sets
  for (k in which(labels %in% as.character(s$contrast))) {
    in_k <- which(as.character(s$contrast) == labels[[k]])
    fit$sets$prob[in_k] <- fit$prob[match(s$regulator[in_k], rownames(fit$prob)), k]
    fit$sets$set_prob[in_k] <- mix_probabilities(s$set_prob[in_k], rate[[k]],
                                                 list(g = res$g[, k], w = res$w[, k]))
  }
  fit
}

# One-regulator log Bayes factors as the sampler weighs the evidence: the
# fit term z^2 / 2 times the share s / (1 + s) the coefficient's shrinkage
# keeps and the learning rate `eta`, less the `share` of it taken off by
# the prior (whole when the whole evidence is tempered), and the penalty
# log(1 + s) / 2 for the coefficient (tempered too in that case).
regulator_log_bf <- function(z, s, eta, share, temper) {
  whole <- !identical(temper, "fit")
  f_excess <- if (whole) 1 else s / (1 + s)
  fit <- (eta * s / (1 + s) - share * f_excess) * z^2 / 2
  fit - log1p(s) / 2 * (if (whole) eta else 1)
}

# The size penalty of a regulator's coefficient under its learning rate
# `rate` (one per regulator; `s` the sums of squares of the design
# columns). "whole": the penalty log(1 + s) / 2 of all genes, whatever the
# rate. Tempered by rate eta, the gene evidence is worth that of eta times
# the genes, whose unit-information prior has the coefficient's prior
# variance shrunk by eta: the design columns are scaled by sqrt(eta), so
# the sum of squares is eta s and the penalty log(1 + eta s) / 2:
# "effective" keeps the rate, so the fit share the shrinkage keeps falls to
# eta s / (1 + eta s) too; "occam" raises the rate to
# (1 + eta s) / (1 + s), which keeps the fit term of a regulator alone at
# eta s / (1 + s) z^2 / 2 and takes only the penalty down. Returns `rate`
# and `scale` (the factor of every column's sum of squares; NULL: none).
penalty_terms <- function(rate, s, penalty) {
  if (identical(penalty, "whole") || all(rate >= 1)) return(list(rate = rate, scale = NULL))
  scale <- rate
  if (identical(penalty, "occam")) rate <- pmin(1, (1 + rate * s) / (1 + s))
  list(rate = rate, scale = scale)
}

# One-regulator log Bayes factors of the fit term tempered by `rate`, for
# design columns of sums of squares `s` (the penalty whole).
scaled_log_bf <- function(z, s, rate) {
  rate * s / (1 + s) * z^2 / 2 - log1p(s) / 2
}

# The weight lists of the network (T, S, Q; regulators in the fit's row
# order) with every regulator's column scaled to `scale` times its sum of
# squares.
scaled_weights <- function(weights, scale) {
  f <- sqrt(scale)
  offset <- 0L
  for (kd in names(weights)) {
    w <- weights[[kd]]
    rows <- offset + seq_along(w)
    offset <- offset + length(w)
    weights[[kd]] <- Map(function(x, a) x * a, w, f[rows])
  }
  weights
}

# How many regulators the prior mean of the activity rate is worth, for
# `n` learnable regulators: `prior_weight`, or with `weight_size` K0 that
# weight times min(1, K0 / n), so that in a large network, where the data
# determine the rate well, the prior's pseudo-regulators count for less
# (that ratio to the power `weight_decay`).
prior_weight_of <- function(control, n) {
  k0 <- control$weight_size
  if (is.null(k0) || n <= 0) return(control$prior_weight)
  control$prior_weight * min(1, k0 / n)^control$weight_decay
}

# The fixed point of the rate for log Bayes factors `log_bf`, prior mean
# `p0` and prior weight `weight`. The update is monotone in the rate, so
# the iteration from p0 converges to the fixed point next to it.
activity_rate <- function(log_bf, p0, weight, tol = 1e-10, max_iter = 1000L) {
  n <- length(log_bf)
  rate <- p0
  for (i in seq_len(max_iter)) {
    r <- stats::plogis(stats::qlogis(rate) + log_bf)
    new <- (sum(r) + weight * p0) / (n + weight)
    if (abs(new - rate) < tol) return(new)
    rate <- new
  }
  rate
}

# activity_rate() of every column of `log_bf` (regulators x contrasts),
# natively on threads, the same iteration with the same sums; a column
# with a value that is not finite goes through activity_rate() itself.
activity_rates <- function(log_bf, p0, weight, tol = 1e-10, max_iter = 1000L) {
  if (!ncol(log_bf)) return(numeric())
  storage.mode(log_bf) <- "double"
  rates <- .Call(activityRates, log_bf, as.double(p0), as.double(weight), as.double(tol),
                 as.integer(max_iter), front_threads(ncol(log_bf)))
  for (k in which(colSums(!is.finite(log_bf)) > 0)) {
    rates[[k]] <- activity_rate(log_bf[, k], p0, weight, tol, max_iter)
  }
  rates
}

# A contrast's argument list with the inner priors of its learnable
# regulators at `rate` (see map_inner_priors()).
set_activity_rate <- function(a, rate) {
  map_inner_priors(a, function(p, rows) rep(rate, length(p)))
}



# The sum of squares of every regulator's design column.
column_ss <- function(cols) weight_sums(cols$weights)$ss

# The share of a regulator's fit term taken off beyond the contrast's
# learning rate (see calibrate_contrasts()).
excess_share <- function(v, eta, pooled, scope) {
  switch(scope,
         relative = eta * pmax(0, 1 - pooled / v),
         regulator = pmax(0, eta - 1 / v),
         rep(0, length(v)))
}


# The kind of every regulator of the fit's table: "T", "S" or "Q".
regulator_kinds <- function(net) {
  rep(c("T", "S", "Q"), lengths(net$by_kind[c("T", "S", "Q")]))
}


# Applies `fun(p, rows)` to the inner priors (strictly between 0 and 1) of
# the learnable regulators of contrast arguments `a`: those of miRNAs and
# TFs, and of other regulators unless an informative table sets theirs; p
# are the priors, rows their regulators' rows in the fit's table (TFs,
# miRNAs, then other regulators). Priors of 0 or 1 stay.
map_inner_priors <- function(a, fun) {
  offset <- 0L
  for (kd in c("T", "S", "Q")) {
    nm <- paste0(kd, "_prior")
    p <- a[[nm]]
    rows <- offset + seq_along(p)
    offset <- offset + length(p)
    if (!length(p) || (kd == "Q" && a$K_cnt > 0L)) next
    inner <- p > 0 & p < 1
    p[inner] <- fun(p[inner], rows[inner])
    a[[nm]] <- p
  }
  a
}

# Whether the regulators' own inflations weigh in contrast k: where its
# pooled inflation is above 1, or everywhere with `own_unpooled`.
regulators_count <- function(inflation, k) {
  inflation$pooled[[k]] > 1 || isTRUE(inflation$own_unpooled)
}

# The learning rate of every regulator of contrast k: the contrast's rate
# less the share excess_share() takes off, where the inflation was measured
# above 1 (see calibrate_contrasts()).
regulator_rates <- function(inflation, k, scope, n_reg) {
  eta <- unname(inflation$learning_rate[[k]])
  if (!isTRUE(inflation$measured) || !regulators_count(inflation, k)) return(rep(eta, n_reg))
  unname(eta - excess_share(inflation$regulator[, k], eta, inflation$pooled[[k]], scope))
}
