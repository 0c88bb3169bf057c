# The activity table of a fit, its Bayesian error rates, and decoupleR's
# long layout.

# The tidy table of a fit, one row per regulator and contrast. A regulator
# whose chains still disagree after the extensions is `unresolved` and not
# called. The fit does
# not store it: at 1,000 regulators it would be most of the fit's size, and
# everything in it follows from the matrices, the sets and the inflation.
# It is built when asked for, as fit$activity or as.data.frame(fit).
activity_table <- function(fit) {
  reg <- .subset2(fit, "regulators")
  labels <- .subset2(fit, "conditions")
  n_reg <- nrow(reg)
  prob <- .subset2(fit, "prob")
  act <- data.frame(
    regulator = rep(reg$regulator, length(labels)),
    type = rep(reg$type, length(labels)),
    contrast = factor(rep(labels, each = n_reg), levels = labels),
    prob = as.vector(prob),
    score = as.vector(.subset2(fit, "score")),
    activity = as.vector(.subset2(fit, "signed_activity")),
    coef = as.vector(.subset2(fit, "coef")),
    call = as.vector(prob) > 0.5,
    stringsAsFactors = FALSE
  )
  act$set <- activity_sets(act, .subset2(fit, "sets"))
  act <- inflation_columns(act, fit)
  unresolved <- .subset2(fit, "unresolved")
  act$unresolved <- if (is.null(unresolved)) logical(nrow(act)) else as.vector(unresolved)
  act$call <- act$call & !act$unresolved
  act
}

# Bayesian error rates of every regulator and contrast: lfdr = 1 - prob, and
# qvalue, the posterior expected share of false calls among the regulators
# of the contrast whose prob is at least this one's.
bayes_qvalue <- function(prob) {
  lfdr <- 1 - prob
  o <- order(prob, decreasing = TRUE)
  cum <- cumsum(lfdr[o]) / seq_along(o)
  # Ties share the value of the last of them: all are called together.
  q <- numeric(length(prob))
  q[o] <- cum
  ends <- stats::ave(seq_along(o), prob[o], FUN = max)
  q[o] <- cum[ends]
  pmin(q, 1)
}

# The columns `lfdr`, `qvalue` and `inflation` of a fit's activity table,
# with `call` at the chosen Bayesian FDR when control$fdr is set.
inflation_columns <- function(act, fit) {
  inflation <- .subset2(fit, "inflation")
  if (is.null(inflation)) return(act)
  act$lfdr <- 1 - act$prob
  act$qvalue <- stats::ave(act$prob, act$contrast, FUN = bayes_qvalue)
  act$inflation <- as.vector(inflation$regulator[.subset2(fit, "regulators")$regulator,
                                                 .subset2(fit, "conditions"), drop = FALSE])
  fdr <- .subset2(fit, "settings")$control$fdr
  if (!is.null(fdr)) act$call <- act$qvalue <= fdr
  act
}

#' Regulator scores in the long layout of decoupleR
#'
#' One row per statistic, regulator and contrast, with the columns
#' `statistic`, `source`, `condition` and `score`, as decoupleR's methods
#' return them, so norvo's results can be stacked with theirs.
#'
#' @md
#' @param fit A `norvo_fit`.
#' @param statistic Which scores: `"activity"`, the signed activity, the
#'   posterior mean of the regulator's coefficient (`norvo_activity`, the
#'   signed score decoupleR's methods give), `"prob"`, the posterior
#'   probability of activity (`norvo_prob`), `"score"`, the conditional log
#'   posterior odds of activity, the evidence for ranking (`norvo_score`),
#'   and/or `"coef"`, the posterior-mean coefficient of the recorded samples
#'   (`norvo_coef`).
#' @return A data frame.
#' @examples
#' data(norvo_example)
#' fit <- norvo(norvo_example$expr, norvo_example$condition,
#'              norvo_example$network, seed = 1)
#' head(regulator_scores(fit))
#' @export
regulator_scores <- function(fit, statistic = c("activity", "prob")) {
  if (!inherits(fit, "norvo_fit")) stop_input("'fit' must be a norvo_fit, as norvo() returns.")
  statistic <- match.arg(statistic, c("activity", "prob", "score", "coef"), several.ok = TRUE)
  act <- fit$activity
  parts <- lapply(statistic, function(s) {
    data.frame(statistic = paste0("norvo_", s), source = act$regulator,
               condition = as.character(act$contrast), score = act[[s]],
               stringsAsFactors = FALSE)
  })
  out <- do.call(rbind, parts)
  rownames(out) <- NULL
  out
}
