# Methods of the norvo_fit object.

# Top regulators per condition, by posterior probability.
top_table <- function(fit, top) {
  act <- fit$activity
  parts <- lapply(split(act, act$condition), function(d) {
    d <- d[order(-d$prob, -abs(d$coef)), , drop = FALSE]
    d <- utils::head(d, top)
    if (nrow(d)) d$rank <- seq_len(nrow(d))
    d
  })
  out <- do.call(rbind, parts)
  rownames(out) <- NULL
  out[c("condition", "rank", "regulator", "type", "prob", "map", "coef")]
}

fit_header <- function(fit) {
  reg <- fit$regulators
  n_type <- table(factor(reg$type, levels = c("tf", "mirna", "other")))
  n_data <- tapply(reg$has_expr, factor(reg$type, levels = c("tf", "mirna", "other")), sum)
  n_data[is.na(n_data)] <- 0L
  s <- fit$settings
  cat(sprintf("norvo fit: %d genes, %d samples, %d condition(s): %s\n",
              fit$n_genes, length(fit$samples), length(fit$conditions),
              paste(fit$conditions, collapse = ", ")))
  cat(sprintf("Regulators: %d TFs (%d with expression data), %d miRNAs (%d), %d other (%d)\n",
              n_type[["tf"]], n_data[["tf"]], n_type[["mirna"]], n_data[["mirna"]],
              n_type[["other"]], n_data[["other"]]))
  cat(sprintf("Sampler: %d chain(s) x %d iterations (burn-in %d, thin %d), %s recorded samples%s\n",
              s$chains, s$iterations, s$burnin, s$thin,
              paste(unique(fit$eff_sample_size), collapse = "/"),
              if (s$chains > 1L) " per chain" else ""))
  if (s$chains > 1L) {
    cat(sprintf("R-hat of the log-likelihood traces: %s\n",
                if (is.na(fit$rhat)) "NA (constant traces)" else format(round(fit$rhat, 3), nsmall = 3)))
  }
}

#' Methods for norvo fits
#'
#' Printing, summarising and converting the result of [norvo()].
#'
#' @md
#' @param x,object A `norvo_fit`.
#' @param top Number of regulators listed per condition.
#' @param ... Ignored.
#' @return `print()` returns `x` invisibly; `summary()` returns an object of
#'   class `summary.norvo_fit` with elements `top` (the top regulators per
#'   condition), `chains` (one row per chain: recorded samples, final and
#'   mean log-likelihood after the burn-in), `rhat` and `settings`;
#'   `as.data.frame()` returns the activity table (`x$activity`).
#' @seealso [norvo()], [plot.norvo_fit()], [regulator_scores()]
#' @examples
#' data(norvo_example)
#' fit <- norvo(norvo_example$expr, norvo_example$condition,
#'              norvo_example$network, iterations = 200, burnin = 50, seed = 1)
#' print(fit, top = 3)
#' summary(fit)
#' head(as.data.frame(fit))
#' @name norvo_fit-methods
NULL

#' @rdname norvo_fit-methods
#' @export
print.norvo_fit <- function(x, top = 5, ...) {
  fit_header(x)
  tt <- top_table(x, top)
  cat("Top regulators per condition (posterior probability of activity):\n")
  for (cond in x$conditions) {
    d <- tt[tt$condition == cond, , drop = FALSE]
    cat(sprintf("  %s: %s\n", cond,
                paste(sprintf("%s (%s, %.2f)", d$regulator, d$type, d$prob), collapse = ", ")))
  }
  invisible(x)
}

#' @rdname norvo_fit-methods
#' @export
summary.norvo_fit <- function(object, top = 10, ...) {
  s <- object$settings
  post_burn <- object$trace[seq(s$burnin + 2L, length.out = s$iterations), , drop = FALSE]
  chains <- data.frame(
    chain = seq_len(ncol(object$trace)),
    eff_sample_size = object$eff_sample_size,
    final_log_lik = object$trace[nrow(object$trace), ],
    mean_log_lik = colMeans(post_burn)
  )
  structure(list(fit = object, top = top_table(object, top), chains = chains,
                 rhat = object$rhat, settings = s),
            class = "summary.norvo_fit")
}

#' @rdname norvo_fit-methods
#' @export
print.summary.norvo_fit <- function(x, ...) {
  fit_header(x$fit)
  cat("\nChains:\n")
  print(x$chains, row.names = FALSE, digits = 6)
  cat("\nTop regulators per condition:\n")
  tt <- x$top
  tt$prob <- round(tt$prob, 3)
  tt$coef <- round(tt$coef, 3)
  print(tt, row.names = FALSE)
  invisible(x)
}

#' @md
#' @rdname norvo_fit-methods
#' @param row.names,optional Ignored (for compatibility with the generic).
#' @export
as.data.frame.norvo_fit <- function(x, row.names = NULL, optional = FALSE, ...) {
  x$activity
}

#' Plot a norvo fit
#'
#' Draws, with base graphics, the log-likelihood trace of every chain (the
#' burn-in marked by a dashed line) and a bar chart of the posterior
#' probability of activity of the top regulators in each condition.
#'
#' @md
#' @param x A `norvo_fit`.
#' @param which Which panels: `"trace"`, `"activity"` or both.
#' @param top Number of regulators in the activity chart: those with the
#'   highest posterior probability in any condition.
#' @param ... Passed on to the plotting functions.
#' @return `x`, invisibly.
#' @seealso [norvo()]
#' @examples
#' data(norvo_example)
#' fit <- norvo(norvo_example$expr, norvo_example$condition,
#'              norvo_example$network, iterations = 200, burnin = 50, seed = 1)
#' plot(fit)
#' plot(fit, which = "activity", top = 5)
#' @export
plot.norvo_fit <- function(x, which = c("trace", "activity"), top = 10, ...) {
  which <- match.arg(which, several.ok = TRUE)
  if (length(which) == 2L) {
    old <- graphics::par(mfrow = c(1, 2))
    on.exit(graphics::par(old), add = TRUE)
  }
  if ("trace" %in% which) {
    tr <- x$trace
    it <- seq_len(nrow(tr)) - 1L
    graphics::matplot(it, tr, type = "l", lty = 1, col = seq_len(ncol(tr)),
                      xlab = "iteration", ylab = "marginal log-likelihood",
                      main = "Log-likelihood trace", ...)
    graphics::abline(v = x$settings$burnin, lty = 2, col = "grey40")
    if (ncol(tr) > 1L) {
      graphics::legend("bottomright", legend = colnames(tr), col = seq_len(ncol(tr)),
                       lty = 1, bty = "n", cex = 0.8)
    }
  }
  if ("activity" %in% which) {
    post <- x$post
    score <- apply(post, 1, max)
    keep <- utils::head(order(-score), min(top, nrow(post)))
    m <- t(post[rev(keep), , drop = FALSE])
    cols <- grDevices::hcl.colors(max(2L, nrow(m)), "Dark 2")[seq_len(nrow(m))]
    graphics::barplot(m, beside = TRUE, horiz = TRUE, las = 1, xlim = c(0, 1),
                      col = cols, xlab = "posterior probability of activity",
                      main = "Top regulators", cex.names = 0.7, ...)
    if (nrow(m) > 1L) {
      graphics::legend("bottomright", legend = rownames(m), fill = cols, bty = "n", cex = 0.8)
    }
  }
  invisible(x)
}

#' Regulator scores in the long layout of activity-inference benchmarks
#'
#' Returns the results of a fit as one long table with the columns `source`,
#' `condition`, `score` and `statistic`, the layout in which regulator
#' activity methods are usually compared, so norvo results can join existing
#' benchmarking code.
#'
#' @md
#' @param fit A `norvo_fit`.
#' @param statistic Which scores: `"prob"`, the posterior probability of
#'   activity (statistic `"norvo_prob"`), and/or `"coef"`, the signed
#'   posterior-mean regression coefficient (statistic `"norvo_coef"`; samples
#'   in which the regulator is inactive count as 0).
#' @return A data frame with one row per regulator, condition and statistic;
#'   `condition` holds the condition labels as character strings.
#' @seealso [norvo()]
#' @examples
#' data(norvo_example)
#' fit <- norvo(norvo_example$expr, norvo_example$condition,
#'              norvo_example$network, iterations = 200, burnin = 50, seed = 1)
#' head(regulator_scores(fit))
#' @export
regulator_scores <- function(fit, statistic = c("prob", "coef")) {
  if (!inherits(fit, "norvo_fit")) stop_input("'fit' must be a norvo_fit, as norvo() returns.")
  statistic <- match.arg(statistic, several.ok = TRUE)
  act <- fit$activity
  parts <- lapply(statistic, function(s) {
    data.frame(source = act$regulator, condition = as.character(act$condition),
               score = if (s == "prob") act$prob else act$coef,
               statistic = paste0("norvo_", s), stringsAsFactors = FALSE)
  })
  out <- do.call(rbind, parts)
  rownames(out) <- NULL
  out
}

# Recorded samples of one chain as a matrix: the log-likelihood and,
# optionally, the coefficient of every regulator in every condition
# (averaged over replicates).
chain_samples <- function(fit, chain, coef) {
  s <- fit$settings
  res <- fit$chains[[chain]]
  rec <- recorded_iterations(s$iterations, s$burnin, s$thin)
  out <- matrix(fit$trace[rec + 2, chain], ncol = 1L, dimnames = list(NULL, "log_lik"))
  if (coef) {
    reg <- fit$regulators$regulator
    ess <- length(rec)
    blocks <- lapply(seq_along(fit$conditions), function(c) {
      nrep <- sum(vapply(res$coef[c, ], function(m) length(m) > 0L, logical(1)))
      acc <- matrix(0, ess, length(reg))
      for (r in seq_len(nrep)) acc <- acc + t(res$coef[[c, r]][-1, seq_len(ess), drop = FALSE])
      acc <- acc / max(nrep, 1L)
      colnames(acc) <- sprintf("coef[%s|%s]", reg, fit$conditions[[c]])
      acc
    })
    out <- cbind(out, do.call(cbind, blocks))
  }
  out
}

#' Convert a norvo fit to coda objects
#'
#' `as.mcmc()` returns the recorded samples of one chain, `as.mcmc.list()`
#' those of all chains, for the diagnostics of the coda package. Each sample
#' holds the marginal log-likelihood and, with `coef = TRUE`, the regression
#' coefficient of every regulator in every condition (0 while the regulator
#' is inactive).
#'
#' @md
#' @param x A `norvo_fit`.
#' @param chain The chain to convert.
#' @param coef Include the coefficients.
#' @param ... Ignored.
#' @return A `coda::mcmc` object, or a `coda::mcmc.list`.
#' @examples
#' if (requireNamespace("coda", quietly = TRUE)) {
#'   data(norvo_example)
#'   fit <- norvo(norvo_example$expr, norvo_example$condition,
#'                norvo_example$network, iterations = 200, burnin = 50,
#'                chains = 2, seed = 1)
#'   coda::effectiveSize(coda::as.mcmc.list(fit))
#' }
#' @name as.mcmc.norvo_fit
#' @exportS3Method coda::as.mcmc
as.mcmc.norvo_fit <- function(x, chain = 1, coef = FALSE, ...) {
  if (!requireNamespace("coda", quietly = TRUE)) {
    stop_input("as.mcmc() of a norvo fit needs the coda package.")
  }
  if (!is_whole(chain) || chain < 1 || chain > length(x$chains)) {
    stop_input(sprintf("'chain' must be a chain number between 1 and %d.", length(x$chains)))
  }
  s <- x$settings
  rec <- recorded_iterations(s$iterations, s$burnin, s$thin)
  coda::mcmc(chain_samples(x, chain, coef), start = rec[[1]] + 1, thin = s$thin)
}

#' @rdname as.mcmc.norvo_fit
#' @exportS3Method coda::as.mcmc.list
as.mcmc.list.norvo_fit <- function(x, coef = FALSE, ...) {
  if (!requireNamespace("coda", quietly = TRUE)) {
    stop_input("as.mcmc.list() of a norvo fit needs the coda package.")
  }
  coda::mcmc.list(lapply(seq_along(x$chains), function(i) as.mcmc.norvo_fit(x, i, coef)))
}
