#' Hyperparameters of a norvo fit
#'
#' `norvo_control()` collects the hyperparameters of the model and the
#' tuning constants of the preparation of the data. Pass its result as
#' `control` to [norvo()] or [norvo_args()]. How the defaults were chosen,
#' with the benchmark figures, is in `vignette("defaults", package = "norvo")`.
#'
#' The gene regression of each contrast has a noise variance with an
#' inverse-gamma prior (`alpha`, `beta`) and coefficients with a normal prior
#' whose variance equals the noise variance. In [norvo()] every regulator's
#' design column is scaled to a sum of squares of `g` (a Zellner-type prior:
#' the evidence depends on how well the targets follow the response, not on
#' how many there are), after its weights were tempered by `weight_power`.
#'
#' A regulator's own data are scored by a Student-t term around 0 (inactive)
#' or `delta` (active) with `2 * alpha_k` degrees of freedom and scale
#' `sqrt(beta_k / alpha_k)`, `k` = `S` (miRNAs), `T` (TFs), `Q` (others).
#' `delta` is `shift_scale` times the spread of the kind's data, in the
#' observed direction: the own data support activity by a bounded amount.
#'
#' @md
#' @section Genes that move together:
#' Genes are independent in the model; in real data a regulator's targets
#' co-vary from sample to sample, which inflates its evidence. norvo measures
#' this inflation per contrast and regulator on the null directions of the
#' residuals of limma's linear model (all of them when there are at most
#' `rotations`, else that many random ones), moderates it across regulators
#' (each keeping at least a fifth of the weight on its own measurement)
#' and raises it where few replicates leave it uncertain. Each regulator's
#' gene evidence is then weighed by 1 / its inflation: the contrast's fit
#' term by the learning rate 1 / pooled inflation (at least
#' `min_learning_rate`), and the regulators inflated more by a rate of
#' their own, 1 / their inflation; the sampler weighs the fit of a set of
#' active regulators by the mean rate of its members, each weighted by the
#' fit it gains alone. With independent
#' genes the inflation is 1 and nothing changes.
#'
#' The prior's activity rate is learned per contrast (`learn_prior`): the
#' expected share of active regulators, with a beta prior of mean `prior`
#' worth `prior_weight` regulators (fewer in networks of more than 100), at
#' most `prior`. A null contrast then
#' gets a lower rate, so false calls do not grow with the network. The
#' chains run at that rate, and every `prob` is then averaged over the
#' rate's posterior, so that where the data leave the rate uncertain (a
#' null contrast with one or two strong regulators among hundreds) every
#' rate they allow counts, not only the most likely one.
#'
#' @param alpha,beta Shape and scale of the inverse-gamma prior of the
#'   gene-expression noise variance. Positive numbers; defaults 1 and 1.
#' @param alpha_S,beta_S,alpha_T,beta_T,alpha_Q,beta_Q Shape and scale of the
#'   Student-t terms of the miRNAs', TFs' and other regulators' own data.
#'   Shapes default to 1; a scale of `NULL` (the default) is
#'   `alpha_k * s_k^2`, `s_k` the spread of the kind's data, so the t scale
#'   follows the units of the data.
#' @param shift_scale The expected change of an active regulator's own data, in units of the
#'   spread of its kind's data. Default 2.5.
#' @param swap_threshold With `swaps = TRUE` in [norvo_args()], regulators of
#'   one kind are swap partners when the Jaccard index of their target sets
#'   is at least this. In (0, 1]; default 0.5.
#' @param swap_cosine With `swaps = TRUE` in [norvo()], regulators of one kind
#'   are swap partners when their design columns have a |cosine| of at least
#'   this. In (0, 1]; default 0.5.
#' @param swap_partners Each regulator keeps at most this many partners (of largest |cosine|). Default 10.
#' @param set_level A credible set is reported when the probability that at
#'   least one member is active reaches this level. In (0, 1); default 0.95.
#' @param g The sum of squares of every regulator's design column in
#'   [norvo()]; `NULL` keeps the weights at root-mean-square 1. Default 30.
#' @param weight_power In [norvo()], every weight enters as
#'   `sign(w) * abs(w)^weight_power` before it is scaled: 1 keeps the
#'   weights, 0 keeps only the signs; the default 0.5 takes square roots of
#'   the magnitudes, which changes their relative sizes.
#' @param correct_inflation `TRUE` (the default) measures the inflation by
#'   genes that move together and weighs the evidence by it; `FALSE`
#'   switches the correction off.
#' @param inflation `NULL` (the default: measure it) or the inflation to use,
#'   one number >= 1 or one per contrast (for `condition = NULL`, which has
#'   no residuals to measure it on).
#' @param rotations The most directions of the residual space the inflation is measured on. Default 32.
#' @param min_learning_rate The smallest learning rate of the gene evidence. In (0, 1]; default 0.02.
#' @param fdr `NULL` (the default: `call` is `prob > 0.5`) or a Bayesian FDR: `call` is then `qvalue <= fdr`.
#' @param learn_prior `TRUE` (the default) learns every contrast's activity
#'   rate when `prior` is one number; `FALSE` uses `prior` as given.
#' @param prior_weight How many regulators the prior mean of the activity
#'   rate is worth in a network of up to 100 regulators whose rate is
#'   learned; with K > 100 of them, `prior_weight * (100 / K)^2`, as the
#'   data then determine the rate well. Default 50.
#' @param extend,prob_tolerance Chains of a contrast whose `prob` of a regulator differ by more
#'   than `prob_tolerance` run on, each time as long again, at most `extend` times (0: never);
#'   a regulator they still disagree on is `unresolved`, not called. Defaults 2 and 0.2.
#' @param .internal Not for use in analyses: variants of the defaults that
#'   the package's benchmarks compare (a list).
#' @param ... Not used: a misspelt setting is an error that lists the
#'   settings.
#' @return A list of class `"norvo_control"` with one element per setting.
#' @seealso [norvo()]
#' @examples
#' norvo_control()
#' norvo_control(alpha_T = 3, swap_threshold = 0.3)
#' @export
norvo_control <- function(alpha = 1, beta = 1,
                          alpha_S = 1, beta_S = NULL,
                          alpha_T = 1, beta_T = NULL,
                          alpha_Q = 1, beta_Q = NULL,
                          shift_scale = 2.5, swap_threshold = 0.5,
                          swap_cosine = 0.5, swap_partners = 10, set_level = 0.95,
                          g = 30, weight_power = 0.5,
                          correct_inflation = TRUE, inflation = NULL,
                          rotations = 32, min_learning_rate = 0.02, fdr = NULL,
                          learn_prior = TRUE, prior_weight = 50, extend = 2,
                          prob_tolerance = 0.2, .internal = list(), ...) {
  extra <- list(...)
  if (length(extra)) {
    nms <- names(extra)
    nms <- if (is.null(nms)) rep("", length(extra)) else nms
    known <- names(formals(sys.function()))
    known <- known[!known %in% c("...", ".internal")]
    stop(sprintf("norvo_control(): unknown setting(s) %s; the settings are: %s.",
                 paste(ifelse(nzchar(nms), sQuote(nms, FALSE), "(unnamed)"), collapse = ", "),
                 paste(known, collapse = ", ")), call. = FALSE)
  }
  internal <- internal_settings(.internal)
  if (!is.null(g) && (!is.numeric(g) || length(g) != 1L || !is.finite(g) || g <= 0)) {
    stop(sprintf("norvo_control(): 'g' must be one positive finite number or NULL, not %s.",
                 describe_value(g)), call. = FALSE)
  }
  ctl <- list(alpha = alpha, beta = beta,
              alpha_S = alpha_S, beta_S = beta_S,
              alpha_T = alpha_T, beta_T = beta_T,
              alpha_Q = alpha_Q, beta_Q = beta_Q,
              shift_scale = shift_scale, swap_threshold = swap_threshold,
              swap_cosine = swap_cosine, swap_partners = swap_partners, set_level = set_level,
              g = g, weight_power = weight_power,
              correct_inflation = correct_inflation, inflation = inflation,
              rotations = rotations, min_learning_rate = min_learning_rate, fdr = fdr,
              learn_prior = learn_prior, prior_weight = prior_weight, extend = extend,
              prob_tolerance = prob_tolerance)
  ctl <- c(ctl, internal)
  check_inflation_settings(ctl)
  own <- c("correct_inflation", "inflation", "rotations", "min_learning_rate",
           "inflation_scope", "temper", "fdr", "tail_level", "learn_prior", "prior_weight",
           "extend", "prob_tolerance", "min_ess", "penalty", "inflation_pool", "inflation_cap", "weight_size", "weight_decay",
           "tail_df", "inflation_own", "own_unpooled", "rate_mix")
  nullable <- c("beta_S", "beta_T", "beta_Q", "g")
  if (!is.numeric(weight_power) || length(weight_power) != 1L || !is.finite(weight_power) ||
      weight_power < 0) {
    stop(sprintf("norvo_control(): 'weight_power' must be one finite number >= 0, not %s.",
                 describe_value(weight_power)), call. = FALSE)
  }
  for (nm in setdiff(names(ctl), c("g", "weight_power", own))) {
    v <- ctl[[nm]]
    if (is.null(v) && nm %in% nullable) next
    if (!is.numeric(v) || length(v) != 1L || !is.finite(v) || v <= 0) {
      stop(sprintf("norvo_control(): '%s' must be one positive finite number%s, not %s.",
                   nm, if (nm %in% nullable) " or NULL" else "", describe_value(v)),
           call. = FALSE)
    }
  }
  if (ctl$swap_threshold > 1) {
    stop(sprintf("norvo_control(): 'swap_threshold' is a Jaccard index and must lie in (0, 1], not %s.",
                 format(ctl$swap_threshold)), call. = FALSE)
  }
  check_swap_settings(ctl)
  structure(ctl, class = "norvo_control")
}

# The settings that only the benchmarks vary, with the defaults every fit
# uses: `inflation_scope` ("regulator", "relative" or "contrast": which
# regulators take a learning rate below the contrast's), `temper`
# ("fit": the learning rate weighs the fit term of the gene evidence only;
# "evidence": the whole log marginal likelihood) and `tail_level` (the tail
# probability of the raise of an inflation measured on few degrees of
# freedom; NULL: no raise) and `min_ess` (NULL, or an early stop: the chains
# run half their iterations first and stop there when they agree and every
# uncertain regulator's indicator has this effective sample size),
# `penalty` ("whole", "effective" or "occam": the size penalty of a
# tempered regulator, penalty_terms()), `inflation_pool` and
# `inflation_cap` (NULL, or how far the regulators' inflations are drawn
# toward the pooled one, bounded_inflation()) and `weight_size` (the
# network size above which the prior weight falls, prior_weight_of(); NULL:
# it never falls) and `weight_decay` (the power of that fall), and
# `tail_df` ("regulators": the tail raise multiplies the whole inflation,
# on the degrees of freedom of the null directions plus the prior degrees
# of freedom of its moderation; "directions": it multiplies the excess of
# the inflation over 1, on those of the null directions alone;
# measure_inflation()), `inflation_own` (NULL: none, or the least weight
# in [0, 1] a regulator's own measured inflation keeps in its moderation,
# shrink_inflation(); default 0.2) with `own_unpooled` (TRUE: the
# regulators' own inflations weigh also where the pooled inflation is 1;
# FALSE, the default, leaves those contrasts as with independent genes),
# and `rate_mix` (TRUE: the probabilities of the regulators whose rate is
# learned are averaged over the rate's posterior, mix_rate_posterior();
# FALSE: they are those at the learned rate).
internal_defaults <- list(inflation_scope = "regulator", temper = "fit", tail_level = 0.001,
                          min_ess = NULL, penalty = "whole", inflation_pool = NULL,
                          inflation_cap = NULL, weight_size = 100, weight_decay = 2,
                          tail_df = "regulators", inflation_own = 0.2, own_unpooled = FALSE,
                          rate_mix = TRUE)

internal_settings <- function(x) {
  if (!is.list(x) || (length(x) && (is.null(names(x)) || any(!nzchar(names(x)))))) {
    stop("norvo_control(): '.internal' must be a named list.", call. = FALSE)
  }
  unknown <- setdiff(names(x), names(internal_defaults))
  if (length(unknown)) {
    stop(sprintf("norvo_control(): '.internal' has unknown setting(s) %s; they are: %s.",
                 name_list(unknown), name_list(names(internal_defaults))), call. = FALSE)
  }
  out <- internal_defaults
  for (nm in names(x)) out[nm] <- list(x[[nm]])
  out
}

#' @export
print.norvo_control <- function(x, ...) {
  cat("norvo control settings\n")
  for (nm in setdiff(names(x), names(internal_defaults))) {
    v <- x[[nm]]
    cat(sprintf("  %-15s %s\n", nm, if (is.null(v)) "from the data" else format(v)))
  }
  invisible(x)
}

# The control list of a fit: a norvo_control() result, or a plain list of
# its settings.
as_control <- function(control) {
  if (inherits(control, "norvo_control")) return(control)
  if (is.list(control)) {
    inner <- names(control) %in% names(internal_defaults)
    if (!any(inner)) return(do.call(norvo_control, control))
    return(do.call(norvo_control, c(control[!inner], list(.internal = control[inner]))))
  }
  stop_input("'control' must come from norvo_control(), not ", describe_value(control), ".")
}

# The correction's settings of norvo_control(), checked; `ctl` is the
# control list.
check_inflation_settings <- function(ctl) {
  bad <- function(what) stop(sprintf("norvo_control(): %s", what), call. = FALSE)
  if (!is.logical(ctl$correct_inflation) || length(ctl$correct_inflation) != 1L ||
      is.na(ctl$correct_inflation)) {
    bad(sprintf("'correct_inflation' must be TRUE or FALSE, not %s.", describe_value(ctl$correct_inflation)))
  }
  inf <- ctl$inflation
  if (!is.null(inf) && (!is.numeric(inf) || !length(inf) || any(!is.finite(inf)) || any(inf < 1))) {
    bad(sprintf("'inflation' must be NULL or numbers >= 1 (one, or one per contrast), not %s.",
                describe_value(inf)))
  }
  r <- ctl$rotations
  if (!is_whole(r) || r < 2 || r > 1e4) {
    bad(sprintf("'rotations' must be a whole number between 2 and 10000, not %s.", describe_value(r)))
  }
  m <- ctl$min_learning_rate
  if (!is.numeric(m) || length(m) != 1L || !is.finite(m) || m <= 0 || m > 1) {
    bad(sprintf("'min_learning_rate' must be one number in (0, 1], not %s.", describe_value(m)))
  }
  if (!is.character(ctl$inflation_scope) || length(ctl$inflation_scope) != 1L ||
      !ctl$inflation_scope %in% c("relative", "contrast", "regulator")) {
    bad(sprintf("'inflation_scope' must be \"relative\", \"contrast\" or \"regulator\", not %s.",
                describe_value(ctl$inflation_scope)))
  }
  if (!is.character(ctl$temper) || length(ctl$temper) != 1L || is.na(ctl$temper) ||
      !ctl$temper %in% temper_choices) {
    bad(sprintf("'temper' must be \"fit\" or \"evidence\", not %s.", describe_value(ctl$temper)))
  }
  if (!is.logical(ctl$rate_mix) || length(ctl$rate_mix) != 1L || is.na(ctl$rate_mix)) {
    bad(sprintf("'rate_mix' must be TRUE or FALSE, not %s.", describe_value(ctl$rate_mix)))
  }
  td <- ctl$tail_df
  if (!is.character(td) || length(td) != 1L || is.na(td) || !td %in% c("directions", "regulators")) {
    bad(sprintf("'tail_df' must be \"directions\" or \"regulators\", not %s.", describe_value(td)))
  }
  if (!is.logical(ctl$learn_prior) || length(ctl$learn_prior) != 1L || is.na(ctl$learn_prior)) {
    bad(sprintf("'learn_prior' must be TRUE or FALSE, not %s.", describe_value(ctl$learn_prior)))
  }
  tl <- ctl$tail_level
  if (!is.null(tl) && (!is.numeric(tl) || length(tl) != 1L || !is.finite(tl) || tl <= 0 || tl >= 0.5)) {
    bad(sprintf("'tail_level' must be NULL or one number in (0, 0.5), not %s.", describe_value(tl)))
  }
  w <- ctl$prior_weight
  if (!is.numeric(w) || length(w) != 1L || !is.finite(w) || w <= 0) {
    bad(sprintf("'prior_weight' must be one positive number, not %s.", describe_value(w)))
  }
  e <- ctl$extend
  if (!is_whole(e) || e < 0 || e > 10) {
    bad(sprintf("'extend' must be a whole number from 0 to 10, not %s.", describe_value(e)))
  }
  pt <- ctl$prob_tolerance
  if (!is.numeric(pt) || length(pt) != 1L || !is.finite(pt) || pt <= 0 || pt > 1) {
    bad(sprintf("'prob_tolerance' must be one number in (0, 1], not %s.", describe_value(pt)))
  }
  me <- ctl$min_ess
  if (!is.null(me) && (!is.numeric(me) || length(me) != 1L || !is.finite(me) || me <= 0)) {
    bad(sprintf("'min_ess' must be NULL or one positive number, not %s.", describe_value(me)))
  }
  if (!is.character(ctl$penalty) || length(ctl$penalty) != 1L || is.na(ctl$penalty) ||
      !ctl$penalty %in% c("whole", "effective", "occam")) {
    bad(sprintf("'penalty' must be \"whole\", \"effective\" or \"occam\", not %s.",
                describe_value(ctl$penalty)))
  }
  if (!identical(ctl$penalty, "whole") && !identical(ctl$temper, "fit")) {
    bad("'penalty' other than \"whole\" needs temper = \"fit\".")
  }
  ip <- ctl$inflation_pool
  if (!is.null(ip) && (!is.numeric(ip) || length(ip) != 1L || !is.finite(ip) || ip < 0 || ip > 1)) {
    bad(sprintf("'inflation_pool' must be NULL or one number in [0, 1], not %s.", describe_value(ip)))
  }
  io <- ctl$inflation_own
  if (!is.null(io) && (!is.numeric(io) || length(io) != 1L || !is.finite(io) || io < 0 || io > 1)) {
    bad(sprintf("'inflation_own' must be NULL or one number in [0, 1], not %s.", describe_value(io)))
  }
  if (!is.logical(ctl$own_unpooled) || length(ctl$own_unpooled) != 1L || is.na(ctl$own_unpooled)) {
    bad(sprintf("'own_unpooled' must be TRUE or FALSE, not %s.", describe_value(ctl$own_unpooled)))
  }
  ic <- ctl$inflation_cap
  if (!is.null(ic) && (!is.numeric(ic) || length(ic) != 1L || !is.finite(ic) || ic < 1)) {
    bad(sprintf("'inflation_cap' must be NULL or one number >= 1, not %s.", describe_value(ic)))
  }
  ws <- ctl$weight_size
  if (!is.null(ws) && (!is.numeric(ws) || length(ws) != 1L || !is.finite(ws) || ws < 1)) {
    bad(sprintf("'weight_size' must be NULL or one number >= 1, not %s.", describe_value(ws)))
  }
  wd <- ctl$weight_decay
  if (!is.numeric(wd) || length(wd) != 1L || !is.finite(wd) || wd < 0) {
    bad(sprintf("'weight_decay' must be one number >= 0, not %s.", describe_value(wd)))
  }
  f <- ctl$fdr
  if (!is.null(f) && (!is.numeric(f) || length(f) != 1L || !is.finite(f) || f <= 0 || f >= 1)) {
    bad(sprintf("'fdr' must be NULL or one number in (0, 1), not %s.", describe_value(f)))
  }
  invisible(TRUE)
}

# What the learning rate weighs: "fit", the fit (residual) term of the gene
# evidence only, the penalty for the model's size (its log-determinant)
# kept whole, as a noise variance inflated by 1 / learning rate would;
# "evidence", the whole log marginal likelihood, penalty included.
temper_choices <- c("fit", "evidence")

# The settings of norvo_control() that shape the swap partners of norvo().
check_swap_settings <- function(ctl) {
  if (ctl$swap_cosine > 1) {
    stop(sprintf("norvo_control(): 'swap_cosine' is a |cosine| and must lie in (0, 1], not %s.",
                 format(ctl$swap_cosine)), call. = FALSE)
  }
  if (!is_whole(ctl$swap_partners)) {
    stop(sprintf("norvo_control(): 'swap_partners' must be a whole number >= 1, not %s.",
                 format(ctl$swap_partners)), call. = FALSE)
  }
  if (ctl$set_level >= 1) {
    stop(sprintf("norvo_control(): 'set_level' must lie in (0, 1), not %s.",
                 format(ctl$set_level)), call. = FALSE)
  }
  invisible(TRUE)
}
