# The activity rate of every contrast, learned from the data.
#
# A fixed prior probability of activity does not adapt to the number of
# regulators: with a prior of 0.05 and independent genes, every regulator
# of a null contrast has the same small chance of a call, so the expected
# number of false calls grows with the size of the network (about 0.2 per
# contrast for 80 regulators, 2 for 1,000). Learning the rate from the
# contrast's own evidence corrects for that multiplicity: when nothing is
# active the rate falls, and with it the chance of each call.
#
# The rate is the fixed point of the expectation step of a two-group model
# whose rate has a beta prior of mean `prior` worth `weight` regulators:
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
# about 0.004, against 0.005 with a weight of 20).

# The learned rate of every contrast (named by contrast), or NULL when it
# is not learned: the setting is off, or `prior` is not one number strictly
# between 0 and 1 (a prior per regulator is the caller's own knowledge).
# `z`: the one-regulator z of every regulator and contrast (regulator_z() of
# the responses, contrasts as column names).
learn_activity_rates <- function(z, net, priors, prior, inflation, scope, control) {
  if (!isTRUE(control$learn_prior) || length(prior) != 1L || !is.null(names(prior))) return(NULL)
  p0 <- as.double(prior)
  if (!(p0 > 0 && p0 < 1)) return(NULL)
  learnable <- regulator_kinds(net) != "Q" | priors$K_cnt == 0L
  if (!any(learnable)) return(NULL)
  s <- column_ss(regulator_columns(net))
  measured <- isTRUE(inflation$measured)
  rates <- vapply(seq_len(ncol(z)), function(k) {
    eta <- unname(inflation$learning_rate[[k]])
    share <- if (measured && inflation$pooled[[k]] > 1) {
      excess_share(inflation$regulator[, k], eta, inflation$pooled[[k]], scope)
    } else 0
    log_bf <- regulator_log_bf(z[, k], s, eta, share, inflation$temper)
    min(p0, activity_rate(log_bf[learnable], p0, control$prior_weight))
  }, numeric(1))
  stats::setNames(rates, colnames(z))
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

# A contrast's argument list with the inner priors of its learnable
# regulators at `rate` (see map_inner_priors()).
set_activity_rate <- function(a, rate) {
  map_inner_priors(a, function(p, rows) rep(rate, length(p)))
}
