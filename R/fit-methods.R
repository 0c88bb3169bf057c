# The methods of a norvo_fit: printing, summaries, the table, coda's objects.

# Top regulators per contrast, by score.
top_table <- function(fit, top) {
  act <- fit$activity
  parts <- lapply(split(act, act$contrast), function(d) {
    d <- d[order(-d$score, -d$prob), , drop = FALSE]
    d <- utils::head(d, top)
    if (nrow(d)) d$rank <- seq_len(nrow(d))
    d
  })
  out <- do.call(rbind, parts)
  rownames(out) <- NULL
  out[c("contrast", "rank", "regulator", "type", "prob", "score", "coef", "call")]
}

fit_header <- function(fit) {
  reg <- fit$regulators
  lev <- c("tf", "mirna", "other")
  n_type <- table(factor(reg$type, levels = lev))
  n_data <- tapply(reg$has_expr, factor(reg$type, levels = lev), sum)
  n_data[is.na(n_data)] <- 0L
  s <- fit$settings
  against <- if (!is.na(fit$reference)) sprintf(" (against %s)", fit$reference) else ""
  cat(sprintf("norvo fit: %d genes, %d samples, %d contrast(s)%s: %s\n",
              fit$n_genes, length(fit$samples), length(fit$conditions), against,
              name_list(fit$conditions, 8L)))
  cat(sprintf("Regulators: %d TFs (%d with expression data), %d miRNAs (%d), %d other (%d)\n",
              n_type[["tf"]], n_data[["tf"]], n_type[["mirna"]], n_data[["mirna"]],
              n_type[["other"]], n_data[["other"]]))
  cat(sprintf("Sampler: %d chain(s) x %d iterations per contrast (burn-in %d, thin %d), %d samples per chain\n",
              s$chains, s$iterations, s$burnin, s$thin, fit$n_recorded))
  calls <- tapply(fit$activity$call, fit$activity$contrast, sum)
  rule <- if (is.null(s$control$fdr)) "prob > 0.5" else sprintf("qvalue <= %s", format(s$control$fdr))
  cat(sprintf("Active (%s): %s\n", rule,
              paste(sprintf("%s %d", names(calls), calls), collapse = ", ")))
  unresolved_line(fit)
  inflation_line(fit)
}

# The contrasts whose chains were extended, and the regulators they still
# disagree on (unresolved: not called).
unresolved_line <- function(fit) {
  d <- fit$diagnostics
  ext <- d$extensions
  if (!is.null(ext) && any(ext > 0)) {
    cat(sprintf("Chains extended as they disagreed: %s\n",
                paste(sprintf("%s %d time%s", d$contrast[ext > 0], ext[ext > 0],
                              ifelse(ext[ext > 0] == 1, "", "s")), collapse = ", ")))
  }
  u <- fit$unresolved
  if (is.null(u) || !any(u)) return(invisible(NULL))
  ks <- which(colSums(u) > 0)
  cat(sprintf("Unresolved, not called (the chains disagree on them): %s\n",
              paste(vapply(ks, function(k) {
                sprintf("%s: %s", colnames(u)[[k]], name_list(rownames(u)[u[, k]], 8L))
              }, ""), collapse = "; ")))
  invisible(NULL)
}

# One line of the fit's header: the pooled inflation and the learning rate
# of every contrast, and how the inflation was obtained.
inflation_line <- function(fit) {
  d <- fit$diagnostics
  if (is.null(d$inflation)) return(invisible(NULL))
  how <- c(rotations = "measured on the residuals", given = "given", off = "correction off",
           `not measured` = "not measured")[[fit$inflation$source]]
  cat(sprintf("Inflation of the evidence (learning rate), %s: %s\n", how,
              paste(sprintf("%s %.2f (%.2f)", d$contrast, d$inflation, d$learning_rate),
                    collapse = ", ")))
  if (!is.null(d$activity_rate) && !all(is.na(d$activity_rate))) {
    cat(sprintf("Prior activity rate learned from the data (prior mean %s): %s%s\n",
                format(fit$settings$prior), paste(sprintf("%s %.3g", d$contrast, d$activity_rate),
                                                 collapse = ", "),
                if (isTRUE(fit$settings$control$rate_mix)) "; prob averaged over the rate's posterior" else ""))
  }
  invisible(NULL)
}

#' Print, summarise and tabulate a norvo fit
#'
#' `print()` shows the fit's size, the top regulators of every contrast and
#' the credible sets (see [norvo()]); `summary()` adds the agreement of the
#' chains and a longer top list; `as.data.frame()` returns the tidy table of
#' all regulators and contrasts (columns `regulator`, `type`, `contrast`,
#' `prob`, `score`, `coef`, `call`, `set`, `unresolved`, ...). Both
#' `print()` and `summary()` name the regulators left unresolved because
#' their chains still disagree (see `extend` in [norvo_control()]).
#'
#' @md
#' @param x,object A `norvo_fit`.
#' @param top Number of regulators listed per contrast, by `score`.
#' @param ... Ignored.
#' @return `print()` returns `x` invisibly; `summary()` an object of class
#'   `summary.norvo_fit` (the top table, the chain diagnostics and the
#'   settings); `as.data.frame()` a data frame.
#' @seealso [norvo()]
#' @examples
#' data(norvo_example)
#' fit <- norvo(norvo_example$expr, norvo_example$condition,
#'              norvo_example$network, seed = 1)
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
  cat("Top regulators per contrast (probability of activity, score):\n")
  for (cond in x$conditions) {
    d <- tt[tt$contrast == cond, , drop = FALSE]
    cat(sprintf("  %s: %s\n", cond,
                paste(sprintf("%s (%.2f, %.1f)", d$regulator, d$prob, d$score), collapse = ", ")))
  }
  print_sets(x)
  invisible(x)
}

#' @rdname norvo_fit-methods
#' @export
summary.norvo_fit <- function(object, top = 10, ...) {
  structure(list(fit = object, top = top_table(object, top),
                 diagnostics = object$diagnostics, settings = object$settings),
            class = "summary.norvo_fit")
}

#' @rdname norvo_fit-methods
#' @export
print.summary.norvo_fit <- function(x, ...) {
  fit_header(x$fit)
  cat("\nAgreement of the chains per contrast:\n")
  print(x$diagnostics, row.names = FALSE, digits = 3)
  cat("\nTop regulators per contrast:\n")
  tt <- x$top
  tt$prob <- round(tt$prob, 3)
  tt$score <- round(tt$score, 2)
  tt$coef <- round(tt$coef, 3)
  print(tt, row.names = FALSE)
  print_sets(x$fit)
  invisible(x)
}

#' @rdname norvo_fit-methods
#' @param row.names,optional Ignored (for compatibility with the generic).
#' @export
as.data.frame.norvo_fit <- function(x, row.names = NULL, optional = FALSE, ...) {
  x$activity
}

# fit$activity (and fit[["activity"]]) build the table; every other
# element is the stored one, matched as for any list.
#' @export
`$.norvo_fit` <- function(x, name) {
  if (identical(name, "activity") && is.null(.subset2(x, "activity"))) return(activity_table(x))
  .subset2(x, name, exact = FALSE)
}

#' @export
`[[.norvo_fit` <- function(x, i, ...) {
  if (identical(i, "activity") && is.null(.subset2(x, "activity"))) return(activity_table(x))
  .subset2(x, i, ...)
}

contrast_index <- function(fit, contrast) {
  n <- length(fit$conditions)
  if (is.character(contrast) && length(contrast) == 1L && contrast %in% fit$conditions) {
    return(match(contrast, fit$conditions))
  }
  if (is_whole(contrast) && contrast >= 1 && contrast <= n) return(as.integer(contrast))
  stop_input(sprintf("'contrast' must be one of the contrasts (%s) or a number from 1 to %d, not %s.",
                     name_list(fit$conditions), n, describe_value(contrast)))
}

# Recorded samples of one chain of one contrast as a matrix: the
# log-likelihood and, optionally, every regulator's coefficient (rebuilt
# from the recorded states: 0 where a regulator is inactive).
chain_samples <- function(fit, chain, k, coef) {
  tr <- fit$trace[[k]][, chain]
  out <- matrix(tr, ncol = 1L, dimnames = list(NULL, "log_lik"))
  if (coef) {
    st <- if (!is.null(fit$chains)) fit$chains[[k]][[chain]]
    if (is.null(st)) {
      stop_input("coef = TRUE needs the coefficients of every recorded sample, which the fit keeps only when run with runs = norvo_runs(record_states = TRUE).")
    }
    m <- matrix(0, length(tr), nrow(fit$regulators))
    m[cbind(rep(seq_along(tr), diff(st$ptr)), st$active)] <- st$coef
    colnames(m) <- sprintf("coef[%s]", fit$regulators$regulator)
    out <- cbind(out, m)
  }
  out
}

#' Recorded samples of a norvo fit as coda objects
#'
#' `as.mcmc()` returns one chain of one contrast, `as.mcmc.list()` all
#' chains of one contrast: the log-likelihood of every recorded sample and,
#' with `coef = TRUE`, the coefficient of every regulator (0 in samples
#' where it is inactive; the fit must have been run with
#' `runs = norvo_runs(record_states = TRUE)`), for coda's diagnostics and
#' plots.
#'
#' @md
#' @param x A `norvo_fit`.
#' @param chain The chain to convert.
#' @param contrast The contrast (label or number).
#' @param coef Include the coefficients.
#' @param ... Ignored.
#' @return An `mcmc` or `mcmc.list` object.
#' @examples
#' if (requireNamespace("coda", quietly = TRUE)) {
#'   data(norvo_example)
#'   fit <- norvo(norvo_example$expr, norvo_example$condition,
#'                norvo_example$network, chains = 2, seed = 1)
#'   coda::effectiveSize(coda::as.mcmc.list(fit))
#' }
#' @name as.mcmc.norvo_fit
#' @exportS3Method coda::as.mcmc
as.mcmc.norvo_fit <- function(x, chain = 1, contrast = 1, coef = FALSE, ...) {
  if (!requireNamespace("coda", quietly = TRUE)) {
    stop_input("as.mcmc() of a norvo fit needs the coda package.")
  }
  k <- contrast_index(x, contrast)
  if (!is_whole(chain) || chain < 1 || chain > ncol(x$trace[[k]])) {
    stop_input(sprintf("'chain' must be a chain number between 1 and %d.", ncol(x$trace[[k]])))
  }
  s <- x$settings
  rec <- recorded_iterations(s$iterations, s$burnin, s$thin)
  coda::mcmc(chain_samples(x, chain, k, coef), start = rec[[1]] + 1, thin = s$thin)
}

#' @rdname as.mcmc.norvo_fit
#' @exportS3Method coda::as.mcmc.list
as.mcmc.list.norvo_fit <- function(x, contrast = 1, coef = FALSE, ...) {
  if (!requireNamespace("coda", quietly = TRUE)) {
    stop_input("as.mcmc.list() of a norvo fit needs the coda package.")
  }
  k <- contrast_index(x, contrast)
  coda::mcmc.list(lapply(seq_len(ncol(x$trace[[k]])), function(i) as.mcmc.norvo_fit(x, i, k, coef)))
}
