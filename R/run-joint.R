# The joint model of all conditions in one run of getStates: norvo_args()
# builds its arguments, run_get_states() runs it.

# Responses of the joint model of all conditions (norvo_args()): the samples
# in condition order, genes centred on the reference condition's mean, on
# the mean of all samples, or not at all.
joint_responses <- function(expr, cond, center) {
  if (is.null(cond)) {
    n_cond <- 1L
    sample_order <- seq_len(ncol(expr))
    cond_idx <- rep(0L, ncol(expr))
    labels <- if (ncol(expr) == 1L && !is.null(colnames(expr))) colnames(expr) else "relative"
  } else {
    n_cond <- nlevels(cond)
    sample_order <- order(as.integer(cond))
    cond_idx <- as.integer(cond)[sample_order] - 1L
    labels <- levels(cond)
  }
  if (!is.null(cond) && n_cond == 1L) {
    message("'condition' has a single level: the values are taken as relative changes, as with condition = NULL.")
  }
  y <- expr[, sample_order, drop = FALSE]
  if (n_cond >= 2L) {
    if (center == "reference") {
      y <- y - rowMeans(y[, cond_idx == 0L, drop = FALSE])
    } else if (center == "mean") {
      y <- y - rowMeans(y)
    }
  }
  list(y = y, labels = labels, cond_idx = cond_idx, sample_order = sample_order,
       nrep = tabulate(cond_idx + 1L, n_cond))
}

# Everything norvo_args() needs for the joint model of all conditions in one
# run: the samples of every condition are replicates of that condition,
# genes are centred as `center` says, and weights are used as given.
prepare_joint <- function(expr, condition, network, regulator_expr, prior, other_prior,
                          swaps, init, regulator_mu0, regulator_delta, center, assay,
                          control, iterations, burnin, thin) {
  control <- as_control(control)
  check_schedule(iterations, burnin, thin)
  inp <- read_inputs(expr, condition, regulator_expr, assay)
  center <- match_choice(center, c("reference", "mean", "none"), "center")
  joint <- joint_responses(inp$expr, inp$condition, center)
  n_cond <- length(joint$labels)
  cond_idx <- joint$cond_idx

  reg_expr <- inp$regulator_expr
  if (!is.null(reg_expr) && n_cond > 2L) {
    warning("'regulator_expr' is used only with one or two conditions; it is ignored for ",
            n_cond, " conditions.", call. = FALSE)
    reg_expr <- NULL
  }
  rx <- NULL
  has_data <- NULL
  if (!is.null(reg_expr)) {
    # A regulator needs observed values in every condition.
    rx <- reg_expr[, joint$sample_order, drop = FALSE]
    has_data <- vapply(seq_len(nrow(rx)), function(i) {
      all(vapply(seq_len(n_cond) - 1L, function(c) any(!is.na(rx[i, cond_idx == c])), logical(1)))
    }, logical(1))
    names(has_data) <- rownames(rx)
  }
  net <- build_network(network, rownames(inp$expr), has_data, scale_weights = FALSE)
  if (!is.null(rx)) {
    report_regulator_data(has_data, net$regulators$regulator,
                          if (n_cond == 2L) "observed values in one of the conditions"
                          else "observed values in every sample")
    rx <- rx[net$regulators$regulator[net$regulators$has_expr], , drop = FALSE]
  }
  by_kind <- net$by_kind
  ordered <- net$regulators$regulator
  flag <- net$has_data

  mu0 <- setNames(rep(0, length(ordered)), ordered)
  delta <- mu0
  noise_sd <- c(T = NA_real_, S = NA_real_, Q = NA_real_)
  for (k in kinds) {
    with_data <- by_kind[[k]][flag[by_kind[[k]]]]
    if (!length(with_data)) next
    est <- estimate_baselines(rx[with_data, , drop = FALSE], cond_idx, n_cond,
                              control$shift_scale)
    mu0[with_data] <- est$mu0
    delta[with_data] <- est$delta
    noise_sd[[k]] <- est$s
  }
  mu0 <- override_baseline(mu0, regulator_mu0, "regulator_mu0", flag)
  delta <- override_baseline(delta, regulator_delta, "regulator_delta", flag)
  beta_k <- kind_scales(control, noise_sd)

  args <- native_args(
    y = joint$y, nrep = joint$nrep, net = net, reg_obs = rx, mu0 = mu0, delta = delta,
    beta_k = beta_k, priors = build_priors(prior, other_prior, by_kind, exact = FALSE),
    partners = build_swaps(swaps, by_kind, net$targets, control$swap_threshold),
    states = build_init(init, by_kind, joint$labels), control = control,
    iterations = iterations, burnin = burnin, thin = thin
  )
  reg <- net$regulators
  reg$mu0 <- ifelse(reg$has_expr, unname(mu0), NA_real_)
  reg$delta <- ifelse(reg$has_expr, unname(delta), NA_real_)
  design <- list(
    regulators = reg,
    conditions = joint$labels,
    samples = inp$samples[joint$sample_order],
    nrep = joint$nrep,
    n_genes = nrow(joint$y),
    center = if (n_cond >= 2L) center else "none",
    noise_sd = noise_sd
  )
  list(args = args, design = design, control = control)
}

#' Arguments of the native sampler
#'
#' `norvo_args()` validates the inputs as [norvo()] does and returns the
#' named list of the 59 arguments of the native routine `getStates` for the
#' joint model of all conditions in one run: every sample is a replicate of
#' its condition (the reference included), genes are centred as `center`
#' says, and the weights are used as given. [run_get_states()] runs the
#' sampler on such a list, so arguments can be inspected or changed before a
#' run. (`norvo()` itself runs one contrast at a time, on the moderated t of
#' the genes, with a sampler of the posterior.) Priors of exactly 0 or 1 are
#' refused here, since `getStates` treats them as strong preferences only.
#'
#' The list's attribute `"norvo_design"` holds the regulator table (names,
#' types, target counts, baselines of the regulator data, in the row order of
#' the native results: TFs, then miRNAs, then other regulators), the condition
#' labels and the sample order.
#'
#' @md
#' @inheritParams norvo
#' @param expr Gene expression on the log scale: a numeric genes x samples
#'   matrix with gene IDs as row names (dense or sparse matrices of the
#'   Matrix package are converted), a `SummarizedExperiment` (the assay
#'   chosen by `assay`, default the first) or an `ExpressionSet`. No missing
#'   values. With `condition = NULL`, a genes x contrasts matrix of
#'   statistics.
#' @param condition One label per sample column of `expr`, or the name of a
#'   column of the sample annotation of a `SummarizedExperiment` or
#'   `ExpressionSet`, as for [norvo()]. `NULL`: every column is a contrast.
#' @param assay Name or number of the assay of a `SummarizedExperiment`.
#' @param regulator_mu0,regulator_delta Optional named numeric vectors of
#'   baseline means and shifts of regulators with expression data; they
#'   replace the estimates (the reference mean, and the observed shift but at
#'   least `shift_scale` noise standard deviations).
#' @param center How genes are centred with two or more conditions:
#'   `"reference"` (on the reference condition's mean), `"mean"` (on the
#'   mean of all samples) or `"none"`.
#' @param iterations,burnin,thin The sampler's schedule: iterations after
#'   the burn-in, burn-in iterations, and the thinning interval.
#' @return A named list of length 59 with attribute `"norvo_design"`.
#' @seealso [run_get_states()], [norvo()]
#' @examples
#' data(norvo_example)
#' a <- norvo_args(norvo_example$expr, norvo_example$condition,
#'                 norvo_example$network, iterations = 100, burnin = 10)
#' a$nrep
#' head(attr(a, "norvo_design")$regulators)
#' @export
norvo_args <- function(expr, condition = NULL, network, regulator_expr = NULL,
                       prior = 0.05, other_prior = NULL, swaps = FALSE, init = NULL,
                       regulator_mu0 = NULL, regulator_delta = NULL,
                       center = c("reference", "mean", "none"), assay = NULL,
                       control = norvo_control(),
                       iterations = 5000, burnin = 1000, thin = 5) {
  prep <- prepare_joint(expr, condition, network, regulator_expr, prior, other_prior,
                        swaps, init, regulator_mu0, regulator_delta, center, assay,
                        control, iterations, burnin, thin)
  structure(prep$args, norvo_design = prep$design)
}

#' Run the native sampler on prepared arguments
#'
#' Calls the native routine `getStates` once with a list of its 59
#' arguments, such as [norvo_args()] returns. A named list is matched by
#' name, an unnamed one by position. Integer and double storage is coerced
#' where the routine needs it; everything else is checked by the routine,
#' whose errors name the argument.
#'
#' The random numbers come from R's generator: call [set.seed()] first for a
#' reproducible run.
#'
#' @md
#' @param args A list of the 59 arguments.
#' @param verbose If `TRUE`, the sampler's progress lines are printed. If
#'   `FALSE` they are suppressed; lines reporting a problem ("Error: ...",
#'   "Warning: ...") then become R warnings.
#' @return The raw result: a list with `post` and `map` (regulators x
#'   conditions, rows TFs, then miRNAs, then other regulators),
#'   `log_lik_trace` (a one-column matrix with the log-likelihood before the
#'   first and after every iteration), `eff_sample_size` (the number of
#'   recorded samples) and `coef` (a conditions x replicates list-matrix of
#'   coefficient matrices, row 1 the intercept, one column per recorded
#'   sample).
#' @seealso [norvo_args()]
#' @examples
#' data(norvo_example)
#' a <- norvo_args(norvo_example$expr, norvo_example$condition,
#'                 norvo_example$network, iterations = 50, burnin = 10, thin = 1)
#' set.seed(1)
#' res <- run_get_states(a)
#' names(res)
#' @export
run_get_states <- function(args, verbose = FALSE) {
  call_sampler(getStates, complete_args(args), verbose)
}
