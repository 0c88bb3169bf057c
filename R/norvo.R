#' Infer the active regulators of each contrast
#'
#' `norvo()` takes gene expression, the conditions of the samples and a
#' regulator-target network, and infers which regulators (transcription
#' factors, microRNAs and other regulators) are active in every contrast.
#' For each contrast it samples the posterior of a Bayesian linear
#' regression of the contrast's gene-level statistic on an intercept plus
#' one column per active regulator (its signed target weights), with a term
#' for each regulator's own expression where given and a prior probability
#' of activity. All regulators are fitted jointly, so a regulator that only
#' shares targets with an active one is not called for it.
#'
#' @md
#' @section Contrasts and responses:
#' * Two or more conditions: every condition other than the reference (the
#'   first level of `condition`) is one contrast against the reference. Its
#'   response is limma's moderated t of that comparison for every gene.
#' * One condition with several samples: the samples are replicates of one
#'   contrast (log fold changes, say), and the response is the one-sample
#'   moderated t.
#' * `condition = NULL`: every column of `expr` is a contrast of its own,
#'   already a gene-level statistic or log fold change (as for decoupleR),
#'   and is its own response. So is the column of an `expr` with a single
#'   sample, whatever its condition (a message says so).
#'
#' A contrast whose statistics carry no signal (constant expression, or
#' groups of identical samples: effects at the level of rounding) is an
#' error naming it, as is a response constant over the genes.
#'
#' The reference condition is not a contrast. With `transform = "rank"` (the
#' default) every response goes through a rank-based inverse-normal
#' transform: each gene's value is replaced by the normal quantile of its
#' rank among all genes. The regression then sees a response on a fixed
#' scale, whatever the units of the data, and heavy-tailed noise or a few
#' extreme genes do not dominate it. `transform = "z"` keeps the strength of
#' strong genes instead: each moderated t becomes the normal z of the same
#' tail probability under its degrees of freedom (limma's `zscoreT()`),
#' capped at |z| = 5 so that no single gene can carry a regulator, then
#' scaled to unit standard deviation (statistics without degrees of
#' freedom, given ones or differences of means, are scaled and capped
#' alike). It suits regulators whose evidence rests on a few very strong
#' targets; on the real-data benchmark it ranks the known regulators a
#' little better, on heavy-tailed simulations it makes more false calls
#' than the rank transform. `transform = "none"` only scales each response
#' to unit standard deviation.
#'
#' Every weight first enters as `sign(w) * abs(w)^weight_power`: with the
#' default `weight_power = 0.5` the square root of its magnitude, which
#' narrows the gaps between large and small weights and so changes the
#' result (1 keeps the weights as given, 0 keeps their signs only; see
#' [norvo_control()]). Then the weights of every regulator are scaled to a
#' root-mean-square of 1 (signs and the tempered relative sizes kept), so a
#' regulator's coefficient is its effect on a typical target in response
#' units, and regulators with large and small weights are treated alike by
#' the prior.
#'
#' @section Counts and single-cell data:
#' `expr` must be on the log scale, or hold raw counts. Counts are detected
#' (with `counts = "auto"`) as non-negative whole numbers reaching beyond
#' 30, which log-scale values do not. Genes are kept when they have a count
#' in at least as many samples as the smallest condition has; the libraries are normalised with edgeR's TMM factors, and the counts go
#' through limma's `voom()`: log-CPM with a precision weight for every
#' observation, which the moderated t uses (`lmFit(weights = )`). With
#' `counts = "logcpm"` they become log-CPM with a prior count of 2 and no
#' weights instead. A message says which was used; the measurement of the
#' inflation reads the transformed log-expression. Counts need two or more
#' conditions and a replicate (`bench/counts.R` compares the transforms).
#'
#' A `SingleCellExperiment` or Seurat object is fitted as pseudobulk: the
#' counts of the cells of every cell type and sample are summed (see
#' [pseudobulk()]; sparse counts stay sparse), and every cell type's
#' pseudobulk samples are compared between conditions as counts are. Every
#' sample must belong to one condition; the reference is the first level
#' of the condition column. In a cell type, conditions with fewer than 2
#' samples are left out, and a cell type without 2 samples in the reference
#' and in another condition is not fitted; a message names them and their
#' numbers of samples. The fits are joined in one result whose contrasts
#' are labelled `"<cell type>: <condition>"`, with a `cell_type` column in
#' the activity table, `cell_types` (per cell type: its contrasts and
#' numbers of samples, cells, genes tested and regulators) and `pseudobulk`
#' (the table of pseudobulk samples). Every cell type keeps the genes it
#' can test, so a regulator without a tested target in a cell type has no
#' row there (and `NA` in the regulators x contrasts matrices). The first
#' cell type's chains use `seed`, the others seeds derived from it; the
#' messages of each cell type's fit start with its name in brackets.
#'
#' @section What is reported:
#' * `prob`: the posterior probability that the regulator is active in the
#'   contrast. At every recorded sample of the chain, norvo computes the
#'   regulator's exact conditional probability of activity given the states
#'   of all other regulators, and `prob` is the average of these over the
#'   samples and chains (a Rao-Blackwellised estimate: continuous, and with
#'   far less Monte Carlo error than the fraction of samples in which the
#'   regulator was active).
#' * `score`: the average conditional log posterior odds of activity, a
#'   continuous statistic that also ranks the regulators whose `prob` is
#'   near 0 or 1. Positive values favour activity.
#' * `activity`: the signed activity, the posterior mean of the regulator's
#'   coefficient, Rao-Blackwellised like `prob`: the average over the
#'   samples of its conditional probability of activity times the posterior
#'   mean of its coefficient given it is active and the rest. Signed like
#'   the effect on targets of positive weight, and never exactly 0 for a
#'   regulator that can be active, so it ranks the inactive ones too.
#' * `coef`: the posterior-mean regression coefficient of the recorded
#'   samples (samples in which the regulator is inactive count as 0), signed
#'   like `activity`.
#' * `call`: `prob > 0.5`, or `qvalue <= fdr` with `norvo_control(fdr = )`,
#'   and not `unresolved`.
#' * `unresolved`: the chains still disagree on the regulator's `prob` after
#'   the extensions (see the Sampler section).
#' * `lfdr`: `1 - prob`; `qvalue`: the posterior expected share of false
#'   calls among the regulators of the contrast whose `prob` is at least this
#'   one's (a Bayesian FDR).
#' * `inflation`: the variance inflation of the regulator's evidence by genes
#'   that move together, measured on the contrast's residuals (see
#'   [norvo_control()]): the regulator's gene evidence counts 1 / inflation
#'   of what it would with independent genes.
#'
#' @section Regulator expression:
#' `regulator_expr` adds, for each regulator with data, its own change in
#' every contrast: its moderated t (or, with `condition = NULL`, the given
#' value). An active regulator is expected to have changed by `delta` in the
#' observed direction, an inactive one not at all, and the observation is
#' scored by a robust Student-t term around the expected value. `delta` is
#' `shift_scale` (see [norvo_control()]) times the spread of the changes of
#' all regulators of that kind. The own data can therefore support a
#' regulator's activity, or speak against it when the regulator did not
#' move, but by a bounded amount: a regulator whose level moves while its
#' targets do not is not called on its own data. A regulator needs a finite
#' change in a contrast to use data there; rows that are not regulators of
#' the network are ignored.
#'
#' @section Network:
#' `network` follows the usual layout of regulator-target tables: columns
#' `source` (the regulator), `target` (a gene ID of `expr`), an optional
#' weight column `mor` or `weight` (`mor` wins when both exist; default 1)
#' and `type`, one of `"tf"`, `"mirna"` or `"other"` (case-insensitive; a
#' network without `type` is taken as all TFs, with a message). Duplicated
#' source-target pairs keep their first row. Targets that are not genes of
#' `expr` are dropped, and so are the regulators left without a target and
#' the regulators whose weights are all 0 (their design column would be 0);
#' each drop is reported in one message with the counts.
#'
#' @section Sampler, chains and random numbers:
#' By default every contrast runs `chains = 4` chains of at least 10,000
#' iterations (40 per regulator from 250 regulators on), a fifth of that as
#' burn-in, with 1,000
#' recorded samples per chain for up to 250 regulators, falling to 250 from
#' 1,000 regulators on (`vignette("defaults", package = "norvo")` says how
#' this was chosen). By default every contrast is one future
#' ([future::future()], labelled `"contrast:chains"`) that runs its
#' chains side by side on threads (as many as the cores the plan leaves
#' free); with many contrasts a future takes a chunk of them, and
#' [norvo_runs()] sets other groupings and the threads.
#' Choose where they run with
#' [future::plan()], for example `plan(multisession)` on one machine or a
#' `future.batchtools` plan on a cluster, with no change to the call. On the
#' sequential plan (the default) the same work runs in the session itself,
#' without futures, with the same result.
#' Wrap the call in `progressr::with_progress()` to see progress, one step
#' per chain as it finishes, also from parallel workers. Each run gets its own random-number stream derived
#' from `seed`, so a seed gives the same result on any plan; with a seed the
#' caller's random-number state is the same after the call as before.
#' Without one the session's generator seeds the streams.
#'
#' The chains of each contrast are compared by the rank-normalised split
#' R-hat and bulk effective sample size of their log-likelihood traces
#' (as in package posterior, Vehtari et al. 2021) and by the largest difference in `prob` between
#' chains; a warning names the contrasts whose chains disagree. Where the
#' chains' `prob` of a regulator differ by more than
#' `norvo_control(prob_tolerance = )`, all chains of the contrast run on
#' from where they stopped, each time for as many iterations again, at most
#' `norvo_control(extend = )` times; a regulator they still disagree on is
#' marked `unresolved` and not called, and a warning names it. The
#' effective sample size of every regulator's activity indicator over the
#' recorded samples of all chains is in `fit$ess` (regulators x contrasts; `NA`
#' where a regulator's state never changed or its `prob` is firm, below 0.02
#' or above 0.98), and its smallest value among the
#' uncertain regulators (`prob` between 0.05 and 0.95) with that regulator's
#' name in `diagnostics`: where it is small, more iterations would help.
#'
#' @section Credible sets:
#' When regulators explain the same part of the response (identical or
#' near-identical target sets, say), the data can say that one of them is
#' active but not which: each gets part of the probability (near
#' 1 / (their number) when only one is active at a time, so none may be
#' called; more when they are sometimes active together, so all may be), and
#' the chance that at least one is active is high. norvo
#' reports such groups as credible sets, found from the recorded states of
#' the chains: a set is grown from its most probable member by adding, one at
#' a time, the regulator that most raises the fraction of samples with at
#' least one active member, among those that are active together with the
#' set at most half as often as if they were independent. Only regulators
#' with `prob` of at least 0.05 and below the level take part, and a set is
#' reported when that fraction reaches `control$set_level` (0.95 by default,
#' see [norvo_control()]) and it has two members or more (a regulator that
#' reaches the level alone is a single call).
#'
#' A set means: at least one of its members is active, with the set's
#' probability, and the data do not tell which (they are active in turn, not
#' together). It does not mean that the members are active together, that
#' exactly one is, that they are related biologically, or that each member is
#' likely: the member probabilities say how the set's probability is shared.
#' A set's probability is a fraction of recorded samples, so it carries the
#' chains' Monte Carlo error; regulators that are not interchangeable are not
#' grouped, however similar their targets.
#'
#' @param expr Gene expression: a numeric genes x samples matrix with gene
#'   IDs as row names (numbers are taken as written, without scientific
#'   notation; dense or sparse matrices of the Matrix package are
#'   converted), a `SummarizedExperiment` (the assay chosen by `assay`,
#'   default the first) or an `ExpressionSet`. No missing values. Values on
#'   the log scale (log2 intensities or log-CPM, say), or raw counts, which
#'   are detected and transformed (see `counts` and the section Counts and
#'   single-cell data). With `condition = NULL`, a genes x contrasts matrix
#'   of statistics. Or single-cell data: a `SingleCellExperiment` or a
#'   Seurat object with raw counts, fitted as pseudobulk per cell type.
#' @param condition One label per sample column of `expr`, or the name of a
#'   column of the sample annotation of a `SummarizedExperiment` or
#'   `ExpressionSet`. A vector named by sample is matched to the column
#'   names of `expr` (its names must be exactly those samples). A factor
#'   keeps its levels: the first is the reference and must have samples
#'   (so must a second level: a factor left with one level by a subset is
#'   an error), and other levels without a sample are dropped with a
#'   message; a classed vector such as a `Date` keeps its labels as printed
#'   (`as.character()`), ordered by value; anything else goes through
#'   [factor()], whose levels sort alphabetically. Numbers are group labels
#'   only as whole numbers that repeat (a continuous covariate is an error).
#'   A label may not be `NA` (also as a factor level), empty, blank, or text
#'   that stands for a missing value (`"NA"`, `"N/A"`, ...). One level on
#'   purpose: its samples are replicates of one contrast against 0 (a
#'   message says so). `NULL`: every column is a contrast. With single-cell data, the
#'   name of the column of the cells' annotation that gives each cell's
#'   condition (`NULL`: `"condition"`).
#' @param network A data frame with columns `source`, `target`, optionally
#'   `mor` or `weight`, and `type` (see the Network section).
#' @param regulator_expr Optional regulators x samples matrix of the
#'   regulators' own expression, with regulator names as row names and the
#'   same sample columns as `expr` (matched by column names when both have
#'   them, by position otherwise). `NA` marks a missing value.
#' @param prior Prior probability of activity: one number for every
#'   regulator, or a vector named by regulator covering all of them (a name
#'   that is not a regulator of `network` is an error). The
#'   default, 0.05, expects a few of many regulators to be active. A prior of
#'   0 keeps a regulator inactive and a prior of 1 keeps it active. One
#'   number is the prior mean of each contrast's activity rate, which is
#'   learned from the contrast's evidence (`norvo_control(learn_prior = )`):
#'   a null contrast of many regulators gets a lower rate (never a higher
#'   one), so that the chance of a false call does not grow with the size of
#'   the network. A vector named by regulator is used as given.
#' @param other_prior Optional informative prior for the regulators of type
#'   `"other"` (for example regulator interactions): a list with `table`, a
#'   square matrix of probabilities, and `cell`, a data frame with columns
#'   `source`, `row` and `col` giving each other regulator's cell of the
#'   table. It replaces `prior` for those regulators.
#' @param swaps Swap moves, which hand activity from a regulator to a
#'   partner of the same kind in one step: `TRUE` (the default: partners are
#'   regulators of the same kind whose design columns, the weights of their
#'   targets as the regression uses them, have a |cosine| of at least
#'   `control$swap_cosine`, each keeping its `control$swap_partners` best;
#'   see [norvo_control()]), `FALSE` (none), or a list named by regulator
#'   giving each one's partners. Partner relations are made symmetric.
#' @param init Optional initial states: a 0/1 matrix with regulators as row
#'   names (each once) and one column per contrast (named by the contrast
#'   labels, or in contrast order). Regulators not listed start inactive, as
#'   do all regulators by default.
#' @param transform `"rank"` (rank-based inverse-normal transform of every
#'   response), `"z"` (the z of every moderated t, capped at 5) or `"none"`
#'   (unit standard deviation only); see the section Contrasts and responses.
#' @param assay Name or number of the assay of a `SummarizedExperiment`;
#'   with single-cell data, the assay of raw counts (default `"counts"`, or
#'   a Seurat object's default assay).
#' @param counts What `expr` holds: `"auto"` (the default) detects raw
#'   counts (non-negative whole numbers reaching beyond 30) and transforms
#'   them with `"voom"`; `"voom"` or `"logcpm"` insist on counts and choose
#'   the transform; `"none"` takes `expr` as it is. See Counts and
#'   single-cell data.
#' @param cell_type,sample With single-cell data, the columns of the cells'
#'   annotation (`colData()` or the Seurat meta data) that give each cell's
#'   cell type and sample (the biological replicate, such as the donor).
#'   For a Seurat object, `"ident"` names the cells' identities (`Idents()`).
#' @param control Hyperparameters, from [norvo_control()].
#' @param iterations Iterations per chain and contrast after the burn-in;
#'   `NULL` chooses 40 per regulator, at least 10,000. Each iteration
#'   proposes one change of one regulator. A schedule that records fewer
#'   than 100 samples per chain is an error.
#' @param burnin Burn-in iterations; `NULL` is a fifth of `iterations`.
#' @param thin Thinning interval: iterations after the burn-in that are
#'   multiples of `thin` are recorded; `NULL` keeps 1,000 samples for up to
#'   250 regulators, falling to 250 from 1,000 regulators on.
#' @param chains Number of chains per contrast.
#' @param seed Optional seed (one whole number) for reproducible results.
#' @param verbose If `TRUE`, print one line per chain as it finishes: its
#'   schedule, the samples it recorded, the range of its log-likelihood and
#'   the number of regulators it finds active. Either way the console stays
#'   otherwise quiet; problems the sampler reports become R warnings.
#' @param runs How the chains are grouped into futures and what the fit
#'   keeps beyond its summaries, from [norvo_runs()].
#'
#' @return An object of class `norvo_fit`, a list with
#'   * `activity`: the tidy table, one row per regulator and contrast, with
#'     columns `regulator`, `type`, `contrast`, `prob`,
#'     `score`, `activity`, `coef`, `call`, `lfdr`, `qvalue`, `inflation` (see What
#'     is reported), `set` (the regulator's credible set in that
#'     contrast, `NA` outside sets) and `unresolved`;
#'   * `sets`: the credible sets (see Credible sets), one row per member:
#'     `contrast`, `set` (numbered within the contrast), `set_prob` (the
#'     probability that at least one member is active), `regulator` and its
#'     `prob`; `set_coactivation`: per set (named "contrast:set") the
#'     fraction of recorded samples in which each pair of members is active
#'     together, each member's own fraction on the diagonal;
#'   * `prob`, `score`, `coef`: the same as regulators x contrasts matrices,
#'     and `signed_activity` for `activity`;
#'     `post`: the fraction of recorded samples in which each regulator was
#'     active; `map`: the states of the best recorded sample;
#'     `intercept`: the posterior-mean intercept per contrast;
#'   * `response`: the genes x contrasts matrix of responses the regression
#'     explained, kept only with `runs = norvo_runs(keep_response = TRUE)`
#'     (`NULL` otherwise);
#'   * `trace`: per contrast, the log-likelihood at the recorded samples
#'     (after the iterations in `recorded`), one column per chain;
#'     `n_recorded`: the number of recorded samples per chain;
#'     `diagnostics`: per contrast the R-hat, bulk effective sample size and
#'     largest difference in `prob` between chains, computed by the workers,
#'     the number of `extensions` of its chains,
#'     and the smallest effective sample size of an uncertain regulator's
#'     activity indicator (`ess_prob_min`, of `ess_prob_worst`);
#'     `ess`: that effective sample size for every regulator and contrast;
#'     the pooled `inflation`, the `learning_rate` and the learned
#'     `activity_rate` (`NA` where the prior was not learned);
#'     `inflation`: that measurement per contrast and regulator;
#'   * `regulators`: one row per regulator with its type, number of targets
#'     and whether it has expression data;
#'   * `conditions` (the contrast labels), `reference`, `samples`, `n_genes`,
#'     `chains` (with `norvo_runs(record_states = TRUE)`, the recorded
#'     states per contrast and chain; `NULL` otherwise), `settings` and
#'     `call`.
#'
#'   Methods: `print()`, `summary()`, `plot()`, `as.data.frame()`,
#'   [regulator_scores()], and `coda::as.mcmc()` / `coda::as.mcmc.list()`.
#'
#' @seealso [norvo_control()], [regulator_scores()], [plot.norvo_fit()],
#'   [norvo_args()] and [run_get_states()] for the joint model of all
#'   conditions in one run.
#' @examples
#' data(norvo_example)
#' fit <- norvo(norvo_example$expr, norvo_example$condition,
#'              norvo_example$network,
#'              regulator_expr = norvo_example$regulator_expr, seed = 1)
#' fit
#' head(as.data.frame(fit))
#' @export
norvo <- function(expr, condition = NULL, network, regulator_expr = NULL,
                  prior = 0.05, other_prior = NULL, swaps = TRUE, init = NULL,
                  transform = c("rank", "z", "none"), assay = NULL,
                  counts = "auto", cell_type = "cell_type", sample = "sample",
                  control = norvo_control(),
                  iterations = NULL, burnin = NULL, thin = NULL,
                  chains = 4, seed = NULL, verbose = FALSE,
                  runs = norvo_runs()) {
  call <- match.call()
  held <- hold_cores()
  on.exit(release_cores(held), add = TRUE)
  control <- as_control(control)
  runs <- as_runs(runs)
  set_front_threads(held, runs$threads)
  check_run_options(chains, seed, verbose)
  transform <- match_choice(transform, c("rank", "z", "none"), "transform")
  counts <- check_counts_choice(counts)
  if (!missing(expr) && is_single_cell(expr)) {
    groups <- single_cell_groups(expr, condition, cell_type, sample, assay, counts, regulator_expr)
    args <- as.list(environment())[setdiff(names(formals()), c("expr", "condition", "assay",
                                                             "counts", "cell_type", "sample"))]
    # One schedule for every cell type, from the regulators of all genes.
    n_reg <- nrow(suppressMessages(fit_network(network, groups$genes, NULL, control$g,
                                               control$weight_power))$regulators)
    args[c("iterations", "burnin", "thin")] <- default_schedule(n_reg, iterations, burnin, thin)[
      c("iterations", "burnin", "thin")]
    fits <- lapply(seq_along(groups$groups), function(k) {
      g <- groups$groups[[k]]
      args$seed <- cell_type_seed(seed, k)
      with_cell_type(g$label, do.call(norvo, c(list(expr = g$counts, condition = g$condition,
                                                    counts = groups$counts), args)))
    })
    return(combine_cell_type_fits(fits, groups, call, seed))
  }

  inputs <- read_inputs(expr, condition, regulator_expr, assay)
  contrasts <- define_contrasts(inputs$condition, inputs$samples)
  inputs <- transform_counts(inputs, contrasts, counts)
  response <- gene_responses(inputs$expr, contrasts, transform, inputs$weights)
  reg_obs <- regulator_responses(inputs$regulator_expr, contrasts)
  net <- fit_network(network, rownames(inputs$expr), reg_obs, control$g, control$weight_power)
  schedule <- default_schedule(nrow(net$regulators), iterations, burnin, thin)
  check_recorded_floor(schedule)
  priors <- build_priors(prior, other_prior, net$by_kind)
  # The partner search runs on threads of its own during the calibration.
  swap_partners <- start_swaps(swaps, net$by_kind, net$targets, control$swap_threshold,
                               net$weights, control$swap_cosine, control$swap_partners)
  calibration <- calibrate_contrasts(inputs$expr, contrasts, transform, response, net, priors,
                                     prior, control)
  inputs$expr <- NULL  # the responses replace the data from here on
  contrast_data <- contrast_source(
    response, reg_obs, net,
    priors = priors,
    partners = swap_partners(),
    init = init, control = control, schedule = schedule
  )
  contrast_data <- calibrated_source(contrast_data, calibration)
  # The posterior of the learned rates forms while the memory is checked.
  rate_posterior <- start_rate_posterior(calibration$mix)
  check_posterior_memory(contrast_data, as.integer(chains), runs,
                         isTRUE(runs$record_states) || !is.null(control$set_level),
                         alive = runs_at_once(ncol(response), as.integer(chains), runs)$alive,
                         layout = call_layout(ncol(response), as.integer(chains), runs))
  calibration$rate_posterior <- collect_rate_posterior(rate_posterior)
  results <- run_contrasts(contrast_data, as.integer(chains), seed, verbose, runs,
                           sampler = list(set_level = control$set_level,
                                          extend = list(extend = control$extend,
                                                        prob_tolerance = control$prob_tolerance,
                                                        min_ess = control$min_ess)))
  check_scores(results, contrasts$labels)

  settings <- c(schedule, list(chains = as.integer(chains), seed = seed, prior = prior,
                               transform = transform, contrast_kind = contrasts$kind,
                               counts = inputs$counts,
                               swaps = if (isTRUE(swaps) || isFALSE(swaps)) swaps else "user",
                               control = control, runs = runs))
  add_calibration(build_fit(results, net, contrasts, response, inputs, settings, call),
                  calibration)
}

# The most chains per contrast: each has its own stream and summary, and
# beyond a few dozen more iterations serve better than more chains.
max_chains <- 1000L

check_run_options <- function(chains, seed, verbose) {
  if (!is_whole(chains) || chains < 1) {
    stop_input("'chains' must be a whole number >= 1, not ", describe_value(chains), ".")
  }
  if (chains > max_chains) {
    stop_input(sprintf("'chains' is too large: at most %d chains per contrast, not %s.",
                       max_chains, format(chains, big.mark = ",", scientific = FALSE)))
  }
  if (!is.null(seed) && (!is_whole(seed) || abs(seed) > .Machine$integer.max)) {
    stop_input(sprintf("'seed' must be NULL or one whole number between -%d and %d, not %s.",
                       .Machine$integer.max, .Machine$integer.max, describe_value(seed)))
  }
  if (!is.logical(verbose) || length(verbose) != 1L || is.na(verbose)) {
    stop_input("'verbose' must be TRUE or FALSE.")
  }
  invisible(TRUE)
}

# A run whose scores were not numbers is a failed run, not a result.
check_scores <- function(results, labels) {
  nan <- vapply(results, function(r) as.double(r$nan_scores), numeric(1))
  if (any(nan > 0)) {
    stop_input(sprintf("the sampler's scores were not numbers (NaN) in contrast(s) %s: an input is out of range. Check 'regulator_expr' (and 'expr') for extreme values, and rescale them.",
                       name_list(labels[nan > 0])))
  }
  invisible(TRUE)
}
