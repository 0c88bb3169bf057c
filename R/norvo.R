#' Infer the active regulators of each condition
#'
#' `norvo()` takes gene expression, the conditions of the samples and a
#' regulator-target network, and samples the activity states of the
#' regulators (transcription factors, microRNAs and other regulators) in
#' every condition with a Markov chain Monte Carlo sampler. Each condition's
#' score is the marginal likelihood of a Bayesian linear regression of every
#' replicate's expression profile over all genes on an intercept plus one
#' column per active regulator (its signed target weights), a term for each
#' regulator's own expression where given, and the prior probability of
#' activity.
#'
#' @md
#' @section What the regression sees:
#' The response of the regression is a relative quantity, one profile per
#' sample.
#' * `condition = NULL`: one condition whose values are relative changes, such
#'   as log fold changes, used as given. Every column is a replicate.
#' * Two or more conditions, `center = "reference"` (the default): every gene
#'   is centred on its mean over the samples of the reference condition (the
#'   first level). The reference samples then hold replicate noise around 0
#'   and the samples of every other condition hold log fold changes against
#'   the reference. A regulator that shifts its targets in a condition is
#'   found active there, and regulators are normally inactive in the
#'   reference.
#' * `center = "mean"`: every gene is centred on its mean over all samples. A
#'   shift between two conditions then appears with opposite signs in both,
#'   so the regulator tends to be found active in both.
#' * `center = "none"`: no centring, for data that are relative already.
#'
#' The values are not scaled. Samples are reordered by condition (reference
#' first); results refer to the condition labels, so the order does not
#' matter to the user.
#'
#' @section Regulator expression:
#' `regulator_expr` adds, for every regulator with data, a term that compares
#' its observations with an expected level. With one condition (relative
#' changes) the expected value is `delta` when the regulator is active and 0
#' when it is inactive. With two conditions it is `mu0` in the reference and
#' `mu0 + delta` in the other condition when the regulator's state differs
#' between the two conditions, `mu0` otherwise. With more than two conditions
#' regulator expression is not used (with a warning).
#'
#' Unless given in `regulator_mu0` and `regulator_delta`, they are estimated:
#' * `mu0`: the regulator's mean over the reference samples (two conditions);
#' * the observed shift `d`: its mean in the second condition minus `mu0`
#'   (two conditions), or its mean (one condition);
#' * `delta = sign(d) * max(|d|, shift_scale * s)`, with `s` the noise
#'   standard deviation of the regulator data of that kind (TFs, miRNAs or
#'   other regulators): the pooled within-condition standard deviation over
#'   the regulators of the kind, or, without replicates, the median absolute
#'   deviation of their observed shifts. So a change of activity is expected
#'   to move the regulator by at least `shift_scale` (see [norvo_control()])
#'   standard deviations, and the regulator's data favour a change only when
#'   the observed shift exceeds about half of that.
#'
#' Missing values (`NA`) are missing observations and are skipped. A
#' regulator needs at least one observed value in each of the two conditions
#' (or one value at all, with one condition) to count as having data. Rows of
#' `regulator_expr` that are not regulators of the network are ignored.
#'
#' @section Network:
#' `network` follows the usual layout of regulator-target tables: columns
#' `source` (the regulator), `target` (a gene ID of `expr`), an optional
#' weight column `mor` or `weight` (`mor` wins when both exist; default 1)
#' and `type`, one of `"tf"`, `"mirna"` or `"other"` (case-insensitive; a
#' network without `type` is taken as all TFs, with a message). Duplicated
#' source-target pairs keep their first row. Targets that are not genes of
#' `expr` are dropped, and so are the regulators left without a target; each
#' drop is reported in one message with the counts.
#'
#' @section Chains and random numbers:
#' With `chains = 1` and a `seed`, the run starts from `set.seed(seed)`. With
#' `chains > 1` the
#' chains run through [future.apply::future_lapply()] with one independent
#' (L'Ecuyer-CMRG) random-number stream per chain derived from `seed`, so
#' the result for a given seed is the same whether the chains run
#' sequentially or in parallel; choose where they run with [future::plan()]
#' (sequential by default). The chains share the data and the initial
#' states. Their results are pooled: posterior probabilities and
#' coefficients are averaged over all recorded samples, the MAP state is that
#' of the chain whose best recorded log-likelihood is highest, and the R-hat
#' of the log-likelihood traces after the burn-in is reported. When a `seed`
#' is given, the caller's random-number state is the same after the call as
#' before it; without one, the run draws from (and advances) the session's
#' generator.
#'
#' @param expr Gene expression: a numeric genes x samples matrix with gene
#'   IDs as row names, a `SummarizedExperiment` (the assay chosen by `assay`,
#'   default the first) or an `ExpressionSet`. No missing values.
#' @param condition One label per sample column of `expr`, or the name of a
#'   column of the sample annotation of a `SummarizedExperiment` or
#'   `ExpressionSet`. A factor keeps its levels (the first level is the
#'   reference); anything else goes through [factor()], whose levels sort
#'   alphabetically. `NULL`, or a single level: one condition of relative
#'   changes.
#' @param network A data frame with columns `source`, `target`, optionally
#'   `mor` or `weight`, and `type` (see the Network section).
#' @param regulator_expr Optional regulators x samples matrix of the
#'   regulators' own expression, with regulator names as row names and the
#'   same sample columns as `expr` (matched by column names when both have
#'   them). `NA` marks a missing value.
#' @param prior Prior probability of activity: one number for every
#'   regulator, or a vector named by regulator covering all of them. The
#'   default, 0.05, expects a few of many regulators to be active.
#' @param other_prior Optional informative prior for the regulators of type
#'   `"other"` (for example regulator interactions): a list with `table`, a
#'   square matrix of probabilities, and `cell`, a data frame with columns
#'   `source`, `row` and `col` giving each other regulator's cell of the
#'   table. It replaces `prior` for those regulators.
#' @param swaps Swap moves, which hand activity from a regulator to a
#'   partner of the same kind in one step: `FALSE` (none), `TRUE` (partners
#'   are regulators of the same kind whose target sets overlap with a Jaccard
#'   index of at least `control$swap_threshold`, see [norvo_control()]), or a
#'   list named by regulator giving each one's partners. Partner relations
#'   are made symmetric.
#' @param init Optional initial states: a 0/1 matrix with regulators as row
#'   names and one column per condition (named by the condition labels, or
#'   in level order). Regulators not listed start inactive, as do all
#'   regulators by default.
#' @param regulator_mu0,regulator_delta Optional named numeric vectors of
#'   baseline means and shifts of regulators with expression data; they
#'   replace the estimates (see the Regulator expression section).
#' @param center How genes are centred with two or more conditions:
#'   `"reference"`, `"mean"` or `"none"` (see the section What the regression
#'   sees). Ignored when `condition` is `NULL`.
#' @param assay Name or number of the assay of a `SummarizedExperiment`.
#' @param control Hyperparameters, from [norvo_control()].
#' @param iterations Number of iterations after the burn-in. Each iteration
#'   proposes one change of one regulator in one condition, so plan for tens
#'   of iterations per regulator and condition (e.g. 70 regulators x 2
#'   conditions: 5,000 or more), and compare chains with `chains > 1`.
#' @param burnin Number of burn-in iterations.
#' @param thin Thinning interval: iterations after the burn-in that are
#'   multiples of `thin` are recorded.
#' @param chains Number of chains.
#' @param seed Optional seed (one number) for reproducible results.
#' @param verbose If `TRUE`, print the sampler's progress. If `FALSE` the
#'   console stays quiet; problems the sampler reports become R warnings.
#'
#' @return An object of class `norvo_fit`, a list with
#'   * `activity`: the tidy table, one row per regulator and condition, with
#'     columns `regulator`, `type`, `condition`, `prob` (posterior
#'     probability of activity), `map` (state in the best recorded sample,
#'     0 or 1) and `coef` (posterior-mean regression coefficient over the
#'     recorded samples, averaged over the replicates; samples in which the
#'     regulator is inactive count as 0);
#'   * `post`, `map`, `coef`: the same as regulators x conditions matrices;
#'     `intercept`: the posterior-mean intercept per condition;
#'   * `trace`: the log-likelihood before the first and after every
#'     iteration, one column per chain; `eff_sample_size`: the number of
#'     recorded samples per chain; `rhat`: the R-hat of the traces after the
#'     burn-in (`NA` with one chain);
#'   * `regulators`: one row per regulator with its type, number of targets,
#'     whether it has expression data and the baselines `mu0` and `delta`;
#'   * `conditions`, `samples`, `n_genes`, `chains` (the raw result of each
#'     chain), `settings` and `call`.
#'
#'   Methods: `print()`, `summary()`, `plot()`, `as.data.frame()`,
#'   [regulator_scores()], and `coda::as.mcmc()` / `coda::as.mcmc.list()`.
#'
#' @seealso [norvo_control()], [regulator_scores()], [plot.norvo_fit()],
#'   [norvo_args()] and [run_get_states()] for the low-level interface.
#' @examples
#' data(norvo_example)
#' fit <- norvo(norvo_example$expr, norvo_example$condition,
#'              norvo_example$network,
#'              regulator_expr = norvo_example$regulator_expr,
#'              iterations = 500, burnin = 100, seed = 1)
#' fit
#' head(as.data.frame(fit))
#' @export
norvo <- function(expr, condition = NULL, network, regulator_expr = NULL,
                  prior = 0.05, other_prior = NULL, swaps = FALSE, init = NULL,
                  regulator_mu0 = NULL, regulator_delta = NULL,
                  center = c("reference", "mean", "none"), assay = NULL,
                  control = norvo_control(),
                  iterations = 5000, burnin = 1000, thin = 5,
                  chains = 1, seed = NULL, verbose = FALSE) {
  call <- match.call()
  if (!is_whole(chains) || chains < 1) {
    stop_input("'chains' must be a whole number >= 1, not ", describe_value(chains), ".")
  }
  if (!is.null(seed) && (!is.numeric(seed) || length(seed) != 1L || !is.finite(seed))) {
    stop_input("'seed' must be NULL or one number, not ", describe_value(seed), ".")
  }
  if (!is.logical(verbose) || length(verbose) != 1L || is.na(verbose)) {
    stop_input("'verbose' must be TRUE or FALSE.")
  }
  prep <- prepare_norvo(expr, condition, network, regulator_expr, prior, other_prior,
                        swaps, init, regulator_mu0, regulator_delta, center, assay,
                        control, iterations, burnin, thin)
  results <- run_chains(prep$args, as.integer(chains), seed, verbose)
  settings <- list(iterations = as.integer(iterations), burnin = as.integer(burnin),
                   thin = as.integer(thin), chains = as.integer(chains), seed = seed,
                   prior = prior, center = prep$design$center,
                   swaps = if (isTRUE(swaps) || isFALSE(swaps)) swaps else "user",
                   control = prep$control)
  build_fit(results, prep$design, settings, call)
}

# One chain, as run on a future worker.
run_chain <- function(i, args, verbose) run_get_states(args, verbose = verbose)

run_chains <- function(args, chains, seed, verbose) {
  genv <- globalenv()
  old_kind <- RNGkind()
  had_seed <- exists(".Random.seed", envir = genv, inherits = FALSE)
  old_seed <- if (had_seed) get(".Random.seed", envir = genv, inherits = FALSE)
  on.exit({
    # Several chains switch the session to L'Ecuyer-CMRG streams; the
    # caller's generator kind comes back in every case, and with a seed the
    # caller's random-number state as well.
    if (!identical(RNGkind(), old_kind)) RNGkind(old_kind[[1]], old_kind[[2]], old_kind[[3]])
    if (!is.null(seed)) {
      if (had_seed) assign(".Random.seed", old_seed, envir = genv)
      else if (exists(".Random.seed", envir = genv, inherits = FALSE)) rm(".Random.seed", envir = genv)
    }
  }, add = TRUE)
  if (chains == 1L) {
    # A seed fixes the generator too, so a fit does not depend on the
    # session's RNGkind().
    if (!is.null(seed)) {
      set.seed(seed, kind = "Mersenne-Twister", normal.kind = "Inversion",
               sample.kind = "Rejection")
    }
    return(list(run_chain(1L, args, verbose)))
  }
  future.apply::future_lapply(seq_len(chains), run_chain, args = args, verbose = verbose,
                              future.seed = if (is.null(seed)) TRUE else as.integer(seed))
}

# Posterior-mean coefficients of one chain: (1 + regulators) x conditions,
# averaged over the recorded samples and over the gene replicates.
chain_coef <- function(res, n_reg, nrep) {
  ess <- as.integer(res$eff_sample_size)
  out <- matrix(0, n_reg + 1L, length(nrep))
  for (c in seq_along(nrep)) {
    if (nrep[[c]] == 0L || ess == 0L) next
    per_rep <- vapply(seq_len(nrep[[c]]), function(r) {
      m <- res$coef[[c, r]]
      rowMeans(m[, seq_len(ess), drop = FALSE])
    }, numeric(n_reg + 1L))
    out[, c] <- rowMeans(matrix(per_rep, n_reg + 1L))
  }
  out
}

# Gelman-Rubin potential scale reduction factor of the columns of x (one
# chain per column).
rhat <- function(x) {
  n <- nrow(x)
  m <- ncol(x)
  if (m < 2L || n < 2L) return(NA_real_)
  w <- mean(apply(x, 2, stats::var))
  b <- n * stats::var(colMeans(x))
  if (!is.finite(w) || w <= 0) return(NA_real_)
  sqrt(((n - 1) / n * w + b / n) / w)
}

build_fit <- function(results, design, settings, call) {
  reg <- design$regulators
  labels <- design$conditions
  n_reg <- nrow(reg)
  n_cond <- length(labels)
  ess <- vapply(results, function(r) as.integer(r$eff_sample_size), integer(1))
  wts <- ess / sum(ess)
  dn <- list(reg$regulator, labels)
  as_mat <- function(x) matrix(as.double(x), n_reg, n_cond, dimnames = dn)
  post <- Reduce(`+`, Map(function(r, w) w * as_mat(r$post), results, wts))
  rec <- recorded_iterations(settings$iterations, settings$burnin, settings$thin)
  trace <- vapply(results, function(r) as.double(r$log_lik_trace),
                  numeric(settings$iterations + settings$burnin + 1L))
  trace <- matrix(trace, ncol = length(results),
                  dimnames = list(NULL, paste0("chain", seq_along(results))))
  best <- apply(trace[rec + 2, , drop = FALSE], 2, max)
  best_chain <- if (all(is.na(best))) 1L else which.max(best)
  map <- as_mat(results[[best_chain]]$map)
  storage.mode(map) <- "integer"
  coefs <- Reduce(`+`, Map(function(r, w) w * chain_coef(r, n_reg, design$nrep), results, wts))
  coef <- matrix(coefs[-1, , drop = FALSE], n_reg, n_cond, dimnames = dn)
  intercept <- setNames(coefs[1, ], labels)
  post_burn <- trace[seq(settings$burnin + 2L, length.out = settings$iterations), , drop = FALSE]

  activity <- data.frame(
    regulator = rep(reg$regulator, n_cond),
    type = rep(reg$type, n_cond),
    condition = factor(rep(labels, each = n_reg), levels = labels),
    prob = as.vector(post),
    map = as.vector(map),
    coef = as.vector(coef),
    stringsAsFactors = FALSE
  )
  structure(list(
    activity = activity,
    post = post, map = map, coef = coef, intercept = intercept,
    trace = trace, eff_sample_size = ess,
    rhat = if (length(results) > 1L) rhat(post_burn) else NA_real_,
    regulators = reg,
    conditions = labels,
    samples = design$samples,
    n_genes = design$n_genes,
    chains = results,
    settings = settings,
    call = call
  ), class = "norvo_fit")
}
