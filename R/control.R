#' Hyperparameters of a norvo fit
#'
#' `norvo_control()` collects the hyperparameters of the model and the
#' tuning constants of the preparation of the data. Pass its result as
#' `control` to [norvo()] or [norvo_args()].
#'
#' The gene regression of each contrast has a noise variance with an
#' inverse-gamma prior of shape `alpha` and scale `beta`, and the
#' coefficients have a normal prior whose variance equals the noise
#' variance. In [norvo()], every regulator's design column (its targets'
#' weights) is scaled so that its sum of squares is `g`: a Zellner-type prior
#' under which a regulator's evidence depends on how well its targets follow
#' the response, not on how many targets it has. Coefficients are reported
#' for the weights scaled to root-mean-square 1 whatever `g` is. Before
#' that scaling, the magnitudes of the weights are tempered
#' (`weight_power`): the signs of a network's weights are usually more
#' reliable than their sizes, and a few large weights that are wrong should
#' not dominate a regulator's column.
#'
#' Each observation of a regulator's own data is scored by a Student-t term
#' around its expected value (0 when inactive, `delta` when active), with
#' `2 * alpha_k` degrees of freedom and scale `sqrt(beta_k / alpha_k)` for
#' miRNAs, TFs and other regulators (`k` = `S`, `T`, `Q`). A `NULL` scale is
#' set from the data as `alpha_k * s_k^2`, where `s_k` is the spread of the
#' kind's observations, so that the t scale equals that spread whatever the
#' units. With `shift_rule = "typical"` (the default) the expected change of
#' an active regulator is `shift_scale * s_k` in the observed direction: the
#' own data then support activity by at most a bounded amount, however far
#' a regulator moves, so a regulator whose level moves while its activity
#' does not (a decoy) is not called on its own data. `"observed"` takes the
#' observed change instead, when it is larger, as [norvo_args()] always does
#' for the joint model.
#'
#' @md
#' @section Genes that move together:
#' The model takes genes as independent given the active regulators; in real
#' data a regulator's targets co-vary from sample to sample, so its evidence
#' counts the same variation many times. norvo measures this per contrast
#' on the residuals of limma's linear model: every direction of the
#' residual space holds no contrast and keeps the genes' correlation, and
#' gives a null moderated t of every gene (with the response's transform).
#' Over the directions (all of them when the residual degrees of freedom d
#' are at most `rotations`, else that many random ones), a regulator's
#' mean squared one-regulator z is 1 with independent genes; it is the
#' regulator's variance inflation. With d of 3 or 4 one value is noisy, so
#' each regulator's is moderated, as limma moderates gene variances, toward
#' a target that spreads the pooled inflation over the regulators by their
#' numbers of targets (1 + (m - 1) rho, CAMERA's variance inflation factor),
#' and then raised so that its z, a t on d plus the prior's degrees of
#' freedom, reaches the normal's 0.001 tail as often (`tail_level`). Where
#' the pooled excess over 1 is within three standard errors of sampling
#' noise, nothing is corrected: data with independent genes keep their
#' calibration.
#'
#' The correction then weighs each regulator's gene evidence by 1 / its
#' inflation: the contrast's fit term by the learning rate 1 / pooled
#' inflation (at least `min_learning_rate`; `temper = "fit"` leaves the
#' penalty for the model's size whole), and the prior odds of every
#' regulator inflated beyond it lowered by the evidence it has in excess
#' (`inflation_scope = "regulator"`).
#'
#' The prior's activity rate is learned per contrast (`learn_prior`): the
#' expected share of active regulators, from their one-regulator Bayes
#' factors as the sampler weighs them, with a beta prior of mean `prior`
#' worth `prior_weight` regulators, and at most `prior`. A fixed prior gives
#' every regulator of a null contrast the same chance of a call, so the
#' false calls grow with the network; the learned rate falls when nothing
#' is active. It does not rise above `prior` where many regulators have
#' evidence: one-regulator evidence counts the regulators that share targets
#' with an active one as active too, and a higher rate makes regulators with
#' the same targets active together rather than in turn.
#'
#' On `bench/calibration.R` of the package sources (3,000 genes, PROGENy's
#' footprints beside 70 synthetic regulators, a misspecified network; two
#' groups of 3, 6 or 12 samples or 4 replicate fold changes; heterogeneity
#' of the regulators' activity from none to severe; 20 seeds per cell) the
#' defaults made 0.065 false calls per null data set (0 to 0.20 per cell,
#' the most with 4 replicate fold changes, 3 residual degrees of freedom),
#' against 10.3 with the correction off and the prior fixed, 0.110 with the
#' prior fixed, 0.092 without the raise for the tails and 0.120 with the
#' learning rate alone (`ulm` 13.3, `mlm` 12.6 at BH 5%); no null data set
#' had a call at prob >= 0.99 (57% with the correction off). Planted
#' regulators kept their ranking (mean AUROC 0.714, 0.715 off; `ulm` and
#' `mlm` 0.706), and the power at an equal false-call rate stayed at or
#' above `mlm`'s at every level but moderate (0.322 against 0.323). On data
#' drawn from the model with independent genes the inflation was 1 in every
#' data set and the expected calibration error 0.0051 for given statistics
#' and 0.0053 for 4 replicates (0.0027 and 0.0024 with the prior fixed; on
#' 160 other data sets of each 0.0023 and 0.0039).
#' On the FOXA2 knock-out of decoupleR's bulk data with PROGENy (3 against
#' 3 samples) the pooled inflation is 65, and no pathway is called: MAPK
#' ranks first with prob 0.07 (0.80 without the raise for the tails, 1 with
#' the correction off); its replicates vary about as much as the groups
#' differ (see the vignette). On the three 2-against-1 splits of its wild
#' types no pathway is called (4 to 6 with the correction off; `mlm` 5 to 8).
#' With 1,000 regulators on 8,000 independent genes (3 against 3 samples),
#' the learned rate made no false call per null data set against 2.2 with
#' the prior fixed; with 15 weakly planted regulators 0.3 false and 0.65
#' true calls against 1.7 and 1.95, at the same AUROC (0.841, 0.842).
#'
#' @section How the defaults were chosen:
#' On the benchmark `bench/accuracy.R` of the package sources: data sets made
#' by [simulate_norvo()] with 3,000 genes, PROGENy's pathway footprints beside
#' synthetic TFs and miRNAs with overlapping targets, a misspecified network
#' (weight noise, sign flips, missing and spurious targets), one contrast of
#' 1, 3 or 6 replicate log fold changes or two conditions of raw expression,
#' Gaussian, heavy-tailed or gene-specific noise, weak or strong effects,
#' with and without regulator data holding decoys, and null data sets;
#' decoupleR's `ulm` and `mlm` given limma's t for comparison. Screening on 4
#' seeds of the 48 regimes with planted regulators:
#' * `g`: the mean AUROC was 0.848 with the weights at root-mean-square 1
#'   (`g = NULL`) and 0.854 for `g` of 10, 30 or 100.
#' * `shift_rule`: the observed-shift rule made 1.08 false calls per null
#'   data set (the decoys), the typical-shift rule 0.16; `shift_scale` 2.5
#'   or 3 gave 0.858 against 0.854 at 1.5.
#' * `weight_power`: on the regimes without regulator data (6 seeds), 0.848
#'   with the weights as given, 0.862 at 0.5 and 0.866 with signs only
#'   (`ulm`: 0.839). 0.5 keeps part of the information in the magnitudes,
#'   for networks whose weights are better than these.
#' * A prior of 0.1 instead of 0.05 tripled the false calls on null data
#'   sets; doubling the iterations changed nothing.
#'
#' With the defaults, over 15 seeds (1,080 data sets): mean AUROC 0.870
#' (`ulm` 0.837, `mlm` 0.830), precision among the top 10 0.541 (0.487,
#' 0.482), 0.26 false calls per data set (0.85, 0.31) and 0.23 per null data
#' set; multiplying the data by 0.02 left every AUROC unchanged. Learning
#' the activity rate (6 seeds, 432 data sets) kept the AUROC at 0.873
#' (`ulm` 0.839, `mlm` 0.834) and the precision at 0.542, and brought the
#' false calls to 0.25 per data set with planted regulators (0.26 with the
#' prior fixed; 0.50 with the rate free to rise above the prior, 0.39 up to
#' twice the prior) and to 0.10 per null data set (0.21). `alpha` and
#' `beta` hardly matter with thousands of genes, and the shapes
#' `alpha_k = 1` keep the regulator terms robust to outlying values.
#'
#' Swaps, their partners and the schedule were chosen on `bench/mixing.R`.
#' With the defaults before (no swaps, at least 2,000 iterations, 250
#' samples), two regulators with identical targets, one planted, differed in
#' `prob` by up to 0.23 over 8 seeds (4 chains), and NFkB's `prob` on the
#' FOXA2 knock-out with PROGENy at prior 0.01 spread by 0.25 between one-chain
#' fits. At least 10,000 iterations with 1,000 samples for small networks
#' brought these to 0.29 and 0.058 without swaps; swaps between partners of
#' |cosine| >= 0.5 to 0.030 and 0.029 (0.3: 0.030 and 0.032; 0.7 as 0.5;
#' partners by a Jaccard index >= 0.5, the rule before, find none among
#' PROGENy's pathways: 0.058), with both twins in one credible set of
#' probability >= 0.985 in every run. On families of near-identical targets
#' (8 problems of 12 TFs x 3 seeds, exact marginals by enumeration) the
#' worst |prob - exact| was 0.207 before, 0.019 with the new schedule alone
#' and 0.016 with swaps (mean 0.025, 0.006 and 0.004), and swaps raised the
#' median effective sample size of the worst uncertain regulator from 103
#' (567 with the new schedule alone) to 2,094 (1,645 with partners of
#' |cosine| >= 0.7). A network of 2,000 TFs in families took 1.64 s per
#' chain against 1.66 s before. On
#' `bench/accuracy.R` (2 seeds) the mean AUROC was 0.873 before and after,
#' the precision among the top 10 0.532 and 0.533, the false calls 0.333 and
#' 0.344 per data set (one more: the twin of a planted miRNA, both in one
#' credible set) and 0.23 per null data set in both.
#'
#' Informed moves (`informed`) were weighed on the same benchmark: with 5%
#' (20%) of the iterations informed, the median effective sample size of the
#' worst uncertain regulator on the families was 2,067 (2,227) against 2,094,
#' at 13,058 (11,037) effective samples per second against 14,588; the twins
#' (largest |p1 - p2| 0.027, 0.033 against 0.030) and NFkB's spread on FOXA2
#' (0.031, 0.035 against 0.029) did not gain, and the network of 2,000 TFs
#' took 35 s instead of 1.6 s: each informed move scores every regulator
#' twice. They are off by default.
#'
#' @section The sampler's schedule:
#' [norvo()] runs, per contrast, 4 chains of 40 iterations per regulator
#' (at least 10,000), a fifth of that as burn-in, and records
#' \eqn{\min(1000, \max(250, 250000 / K))} samples per chain for K
#' regulators. The iterations and chains were chosen on `bench/schedule.R` of the package
#' sources: data sets of [simulate_norvo()] with 10,000 genes and 1,000
#' regulators (600 TFs, 400 miRNAs, 20 to 300 targets; 30% of the regulators
#' are paralogs sharing 80% of their targets, which makes mixing hard), a
#' misspecified network, 15 planted regulators, one contrast of 1 or 3 fold
#' changes or two conditions of 3 samples, weak or strong effects, with and
#' without regulator data with decoys, and null data sets; every data set
#' fitted with every schedule and with a reference run of 160 iterations per
#' regulator, 500 samples and 4 chains. On seeds 1 to 4 (56 data sets, 8
#' null), single-core seconds per fit, mean AUROC, precision among the top
#' 10, false calls per data set, per null data set, the mean over data sets
#' of the largest difference in `prob` between chains, and the calls (of
#' 56,000) that differ from the reference's:
#' \tabular{lrrrrrrr}{
#'   schedule \tab s \tab AUROC \tab top 10 \tab false \tab null \tab chains \tab vs ref \cr
#'   40/regulator, 250 samples, 4 chains \tab 5.00 \tab 0.866 \tab 0.567 \tab 2.21 \tab 2.50 \tab 0.065 \tab 4 \cr
#'   40/regulator, 100 samples, 4 chains \tab 3.10 \tab 0.866 \tab 0.567 \tab 2.21 \tab 2.50 \tab 0.065 \tab 4 \cr
#'   30/regulator, 100 samples, 4 chains \tab 2.34 \tab 0.866 \tab 0.567 \tab 2.23 \tab 2.50 \tab 0.070 \tab 3 \cr
#'   20/regulator, 100 samples, 4 chains \tab 2.19 \tab 0.866 \tab 0.565 \tab 2.17 \tab 2.50 \tab 0.085 \tab 6 \cr
#'   10/regulator, 100 samples, 4 chains \tab 1.91 \tab 0.866 \tab 0.567 \tab 2.21 \tab 2.50 \tab 0.117 \tab 8 \cr
#'   20/regulator, 100 samples, 2 chains \tab 1.26 \tab 0.865 \tab 0.562 \tab 2.17 \tab 2.50 \tab 0.051 \tab 6 \cr
#'   10/regulator, 50 samples, 2 chains \tab 0.86 \tab 0.865 \tab 0.562 \tab 2.15 \tab 2.50 \tab 0.077 \tab 13 \cr
#' }
#' (Two chains can differ less than four, so their chain column is not
#' comparable.) On seeds 5 to 8, 20 iterations per regulator gave the same
#' figures with 100 and with 250 samples (AUROC 0.866, top 10 0.560, 2.27
#' false calls, 4 calls off the reference), against 8 calls off with 10 per
#' regulator. The number of recorded samples beyond 100 therefore changed
#' nothing, while fewer iterations per regulator made the chains agree less
#' and moved calls; two chains with 10,000 iterations and 50 samples were
#' fastest but moved the most calls. The default keeps the iterations and
#' the 4 chains. These timings predate the Gram-form computation of the
#' conditionals, after which a recorded sample costs about 0.1 ms at 1,000
#' regulators and 20,000 genes; so the samples are no longer worth saving,
#' and small networks record up to 1,000 of them, where `bench/mixing.R`
#' shows that the error of `prob` is set by their number (see above). On
#' `bench/accuracy.R` (84 regulators, 216 data sets, 3 seeds) 100 samples
#' per chain gave a mean AUROC of 0.8713 (250 samples: 0.8714), precision
#' among the top 10 0.534 (0.533), 0.313 false calls per data set with
#' planted regulators (0.306) and 0.25 per null data set (0.25).
#'
#' @param alpha,beta Shape and scale of the inverse-gamma prior of the
#'   gene-expression noise variance. Positive numbers.
#' @param alpha_S,beta_S Shape and scale for the miRNA expression data.
#' @param alpha_T,beta_T Shape and scale for the TF expression data.
#' @param alpha_Q,beta_Q Shape and scale for the expression data of the other
#'   regulators.
#'   A scale of `NULL` is derived from the data (see Details).
#' @param shift_scale The change of a regulator's own data that a change of
#'   its activity is taken to cause, in units of the spread of its kind's
#'   data (see `shift_rule`).
#' @param swap_threshold With `swaps = TRUE` in [norvo_args()], two regulators of
#'   the same kind are candidate swap partners when the Jaccard index of their
#'   target sets (shared targets divided by all targets of either) is at least
#'   this value. A number in (0, 1].
#' @param swap_cosine With `swaps = TRUE` in [norvo()], two regulators of the
#'   same kind are candidate swap partners when their design columns (the
#'   weights of their targets, tempered and scaled as the regression uses
#'   them) have a |cosine| of at least this value: such regulators explain
#'   nearly the same part of the response, and a swap moves activity between
#'   them in one step. A number in (0, 1]; only regulators sharing a target
#'   have a non-zero cosine, so the search is sparse.
#' @param swap_partners Each regulator keeps at most this many partners, those
#'   of largest |cosine| (the relation is then made symmetric), which bounds
#'   the cost of a swap in large families.
#' @param set_level In [norvo()], a credible set is reported when the
#'   probability that at least one of its members is active reaches this
#'   level. A number in (0, 1).
#' @param informed In [norvo()], the fraction of the sampler's iterations
#'   that make an informed move instead of a flip or swap: a locally
#'   balanced proposal (Zanella 2020) that picks the flip of every regulator
#'   with weight sqrt(posterior ratio) and accepts it so that the chain
#'   keeps the exact posterior. Each such move scores every regulator twice,
#'   so it costs as much as two recorded samples. A number from 0 to 1; 0
#'   (the default) makes none.
#'
#' @param g The sum of squares of every regulator's design column in
#'   [norvo()] (see Details); `NULL` keeps the weights at root-mean-square 1.
#' @param weight_power In [norvo()], every weight enters as
#'   `sign(w) * abs(w)^weight_power` before the scaling to root-mean-square
#'   1: 1 keeps the weights, 0 keeps only their signs, and the default 0.5
#'   tempers the magnitudes (see Details).
#' @param shift_rule `"typical"` or `"observed"`: how [norvo()] sets the
#'   expected change of an active regulator's own data (see Details).
#' @param correct_inflation `TRUE` (the default) measures how much genes that
#'   move together inflate the evidence and tempers the gene evidence by the
#'   learning rate that follows (section Genes that move together); `FALSE`
#'   switches the correction off.
#' @param inflation `NULL` (measure it) or the inflation to use, one number
#'   of at least 1 or one per contrast (for `condition = NULL`, which has no
#'   residuals).
#' @param rotations The most directions of the residual space the
#'   inflation is measured on: with at most this many residual degrees of
#'   freedom all are used and the measurement is exact; with more, this many
#'   random orthonormal directions.
#' @param min_learning_rate The smallest learning rate of the gene evidence.
#' @param inflation_scope `"regulator"` (the default: the learning rate,
#'   and the prior odds of every regulator inflated beyond 1 / learning rate
#'   lowered so that its evidence is weighed by 1 / its own inflation),
#'   `"relative"` (only those inflated beyond the pooled value, the same
#'   unless the floor `min_learning_rate` binds) or `"contrast"` (the
#'   learning rate only).
#' @param temper What the learning rate weighs: `"fit"` (the default: the
#'   fit term of the gene evidence only, the penalty for the model's size
#'   kept whole, as a noise variance inflated by 1 / learning rate would) or
#'   `"evidence"` (the whole log marginal likelihood).
#' @param fdr `NULL` (`call` is `prob > 0.5`) or a Bayesian FDR: `call` is
#'   then `qvalue <= fdr`.
#' @param tail_level The tail probability at which an inflation measured on
#'   few degrees of freedom is raised for the heavier tails of the t (see
#'   Genes that move together); `NULL` leaves it as measured.
#' @param learn_prior `TRUE` (the default) learns every contrast's activity
#'   rate from its evidence when `prior` is one number, which is then the
#'   rate's prior mean; `FALSE` uses `prior` as given.
#' @param prior_weight How many regulators the prior mean of the activity
#'   rate is worth against the contrast's evidence.
#' @param ... Not used: a misspelt setting is an error that lists the
#'   settings.
#' @return A list of class `"norvo_control"` with one element per argument.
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
                          informed = 0,
                          g = 30, weight_power = 0.5,
                          shift_rule = c("typical", "observed"),
                          correct_inflation = TRUE, inflation = NULL,
                          rotations = 32, min_learning_rate = 0.02,
                          inflation_scope = c("regulator", "relative", "contrast"),
                          temper = c("fit", "evidence"), fdr = NULL,
                          tail_level = 0.001, learn_prior = TRUE, prior_weight = 50, ...) {
  extra <- list(...)
  if (length(extra)) {
    nms <- names(extra)
    nms <- if (is.null(nms)) rep("", length(extra)) else nms
    known <- names(formals(sys.function()))
    known <- known[known != "..."]
    stop(sprintf("norvo_control(): unknown setting(s) %s; the settings are: %s.",
                 paste(ifelse(nzchar(nms), sQuote(nms, FALSE), "(unnamed)"), collapse = ", "),
                 paste(known, collapse = ", ")), call. = FALSE)
  }
  if (!is.character(shift_rule) || !length(shift_rule) || !shift_rule[[1]] %in% c("typical", "observed")) {
    stop(sprintf("norvo_control(): 'shift_rule' must be \"typical\" or \"observed\", not %s.",
                 describe_value(shift_rule)), call. = FALSE)
  }
  shift_rule <- shift_rule[[1]]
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
              informed = informed,
              g = g, weight_power = weight_power, shift_rule = shift_rule,
              correct_inflation = correct_inflation, inflation = inflation,
              rotations = rotations, min_learning_rate = min_learning_rate,
              inflation_scope = inflation_scope, temper = temper, fdr = fdr,
              tail_level = tail_level, learn_prior = learn_prior, prior_weight = prior_weight)
  if (identical(inflation_scope, c("regulator", "relative", "contrast"))) {
    ctl$inflation_scope <- "regulator"
  }
  if (identical(temper, c("fit", "evidence"))) ctl$temper <- "fit"
  check_inflation_settings(ctl)
  own <- c("correct_inflation", "inflation", "rotations", "min_learning_rate",
           "inflation_scope", "temper", "fdr", "tail_level", "learn_prior", "prior_weight")
  nullable <- c("beta_S", "beta_T", "beta_Q", "g", "tail_level")
  if (!is.numeric(weight_power) || length(weight_power) != 1L || !is.finite(weight_power) ||
      weight_power < 0) {
    stop(sprintf("norvo_control(): 'weight_power' must be one finite number >= 0, not %s.",
                 describe_value(weight_power)), call. = FALSE)
  }
  for (nm in setdiff(names(ctl), c("g", "shift_rule", "weight_power", "informed", own))) {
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

#' @export
print.norvo_control <- function(x, ...) {
  cat("norvo control settings\n")
  for (nm in names(x)) {
    v <- x[[nm]]
    cat(sprintf("  %-15s %s\n", nm, if (is.null(v)) "from the data" else format(v)))
  }
  invisible(x)
}

# A short description of a value for error messages.
describe_value <- function(v) {
  if (is.null(v)) return("NULL")
  if (!is.atomic(v)) return(paste("an object of class", class(v)[[1]]))
  if (length(v) != 1L) return(sprintf("a %s vector of length %d", typeof(v), length(v)))
  if (is.character(v)) return(sprintf("\"%s\"", v))
  format(v)
}

# The control list of a fit: a norvo_control() result, or a plain list of
# its settings.
as_control <- function(control) {
  if (inherits(control, "norvo_control")) return(control)
  if (is.list(control)) return(do.call(norvo_control, control))
  stop_input("'control' must come from norvo_control(), not ", describe_value(control), ".")
}
