#' Hyperparameters of a norvo fit
#'
#' `norvo_control()` collects the noise hyperparameters of the model and two
#' tuning constants of the preparation of the data. Pass its result as
#' `control` to [norvo()] or [norvo_args()].
#'
#' The gene-expression regression of each condition has a noise variance with
#' an inverse-gamma prior of shape `alpha` and scale `beta`. The regression
#' coefficients have a normal prior whose variance equals the noise variance,
#' so the defaults mostly matter through the ratio of the residual sum of
#' squares to `beta`; with thousands of genes the data dominate both.
#'
#' Each observation of a regulator's own expression is scored as a normal
#' value around its expected level whose variance has an inverse-gamma prior
#' (shape `alpha_S`, `alpha_T` or `alpha_Q`, scale `beta_S`, `beta_T` or
#' `beta_Q` for miRNAs, TFs and other regulators) and is integrated out: a
#' Student-t term with `2 * alpha_k` degrees of freedom and scale
#' `sqrt(beta_k / alpha_k)`. A `NULL` scale is set from the data as
#' `alpha_k * s_k^2`, where `s_k` is the noise standard deviation of the
#' kind's regulator data (see [norvo()], "Regulator expression"), so that the
#' t scale equals that standard deviation whatever the units of the data.
#'
#' @md
#' @section How the defaults were chosen:
#' The defaults were chosen on data made by [simulate_norvo()] with the
#' design of the shipped example ([norvo_example]): 2,000 genes, 40 TFs and
#' 30 miRNAs with overlapping signed targets, two conditions with three
#' replicates and six planted regulators, active in the second condition.
#' Besides the example itself (effect 1, noise 0.5) the target signal was
#' made weak (effect 0.3, noise 0.7) so that the regulators' own expression
#' weighs, in scenarios where every planted regulator shifts its own level,
#' half of them do, none does, four inactive decoys shift as well, the
#' regulator data are noisy with 30\% missing values, there are two
#' replicates, or there is one condition of log fold changes; and on data
#' without any signal. Each fit ran 5,000 iterations after 1,000 of burn-in
#' and was scored by the AUROC of the posterior probabilities against the
#' planted truth over all regulators and conditions (script
#' `bench/tune-defaults.R` in the package sources).
#'
#' * `alpha` and `beta` hardly matter with thousands of genes: over
#'   `alpha` in 0.5 to 5 and `beta` in 0.01 to 10 the AUROC did not change
#'   (mean 0.914 over six scenarios, three seeds each); `beta = 100`, of the
#'   order of half the residual sum of squares, lowered it to 0.887. The
#'   defaults stay `alpha = 1`, `beta = 1`.
#' * For the regulator data, the shapes `alpha_S = alpha_T = alpha_Q` were
#'   tried at 0.5, 1, 2, 5 and 20, the scale at 0.5, 1 and 2 times the
#'   data-derived value and `shift_scale` at 1.5 to 4. The data-derived
#'   scale was best at the smaller values of `shift_scale`, and
#'   `shift_scale` mattered most: with shape 2 and `shift_scale = 3` the
#'   mean AUROC was 0.914 (worst scenario 0.810), with shape 1 and
#'   `shift_scale = 1.5` it was 0.971 (worst 0.925), because a planted regulator whose own level does not
#'   change is then penalised less. Large shapes (5, 20: nearly normal
#'   terms) raised the posteriors of inactive regulators whose level moves
#'   by chance. A refined grid (shapes 0.5, 1, 2; `shift_scale` 1 to 2.5;
#'   five seeds, nine scenarios) gave a mean AUROC of 0.956 for shape 1 with
#'   `shift_scale = 1.5`, within 0.003 of the best setting, with
#'   inactive regulators at a mean posterior of 0.018 on data without signal.
#'   Hence `alpha_S = alpha_T = alpha_Q = 1` (Student-t terms with two
#'   degrees of freedom, robust to outlying replicates) and
#'   `shift_scale = 1.5`.
#'
#' @param alpha,beta Shape and scale of the inverse-gamma prior of the
#'   gene-expression noise variance. Positive numbers.
#' @param alpha_S,beta_S Shape and scale for the miRNA expression data.
#' @param alpha_T,beta_T Shape and scale for the TF expression data.
#' @param alpha_Q,beta_Q Shape and scale for the expression data of the other
#'   regulators.
#'   A scale of `NULL` is derived from the data (see Details).
#' @param shift_scale The smallest shift of a regulator's expression that a
#'   change of its activity is taken to cause, in units of the noise standard
#'   deviation of its kind. The estimated shift of a regulator is its observed
#'   shift, but at least `shift_scale` standard deviations in the observed
#'   direction; a regulator's own data therefore favour a change of activity
#'   only when the observed shift exceeds about half of that.
#' @param swap_threshold With `swaps = TRUE` in [norvo()], two regulators of
#'   the same kind are candidate swap partners when the Jaccard index of their
#'   target sets (shared targets divided by all targets of either) is at least
#'   this value. A number in (0, 1].
#'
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
                          shift_scale = 1.5, swap_threshold = 0.5,
                          g = NULL, shift_rule = c("typical", "observed"), ...) {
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
              g = g, shift_rule = shift_rule)
  nullable <- c("beta_S", "beta_T", "beta_Q", "g")
  for (nm in setdiff(names(ctl), c("g", "shift_rule"))) {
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
