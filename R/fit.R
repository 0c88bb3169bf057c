# The fit step: the runs of every contrast pooled into one norvo_fit, and
# its methods.

# Assembles the fit from the pooled summaries of every contrast
# (pool_chains()): regulators x contrasts matrices, the log-likelihood of
# every chain at its recorded samples, the chain diagnostics the workers
# computed, and (if recorded) the states of every chain. No per-iteration record reaches the fit.
build_fit <- function(results, net, contrasts, response, inputs, settings, call) {
  reg <- net$regulators
  labels <- contrasts$labels
  n_reg <- nrow(reg)
  dn <- list(reg$regulator, labels)
  gather <- function(field, type = numeric(n_reg)) {
    m <- vapply(results, function(r) r[[field]], type)
    matrix(m, length(type), length(labels), dimnames = if (length(type) == n_reg) dn)
  }
  prob <- gather("prob")
  score <- gather("score")
  post <- gather("post")
  map <- gather("map", integer(n_reg))
  scale <- c(1, net$coef_scale)
  coefs <- gather("coef", numeric(n_reg + 1L)) * scale
  coef <- matrix(coefs[-1, ], n_reg, length(labels), dimnames = dn)
  intercept <- setNames(coefs[1, ], labels)

  rec <- recorded_iterations(settings$iterations, settings$burnin, settings$thin)
  trace <- lapply(results, function(r) r$trace)
  names(trace) <- labels
  diagnostics <- data.frame(
    condition = labels,
    rhat = vapply(results, function(r) r$diagnostics[["rhat"]], numeric(1)),
    ess_bulk = vapply(results, function(r) r$diagnostics[["ess_bulk"]], numeric(1)),
    max_prob_diff = vapply(results, function(r) r$diagnostics[["max_prob_diff"]], numeric(1)),
    stringsAsFactors = FALSE
  )
  warn_disagreement(diagnostics)
  ess <- matrix(vapply(results, function(r) {
    if (is.null(r$ess)) rep(NA_real_, n_reg) else as.double(r$ess)
  }, numeric(n_reg)), n_reg, length(labels), dimnames = dn)
  diagnostics <- cbind(diagnostics, worst_ess(ess, prob))
  sets <- gather_sets(results, reg$regulator, labels)
  coactivation <- gather_coactivation(results, reg$regulator, labels)
  chains <- if (!is.null(results[[1]]$states)) {
    unname(lapply(results, function(r) {
      lapply(r$states, function(st) {
        st$coef <- st$coef * net$coef_scale[st$active]
        st
      })
    }))
  }

  structure(list(
    prob = prob, score = score, coef = coef, post = post, map = map,
    intercept = intercept,
    response = if (isTRUE(settings$runs$keep_response)) response,
    trace = trace, recorded = as.integer(rec + 1), eff_sample_size = length(rec),
    diagnostics = diagnostics,
    ess = ess, sets = sets, set_coactivation = coactivation,
    regulators = reg,
    conditions = labels,
    reference = contrasts$reference,
    samples = inputs$samples,
    n_genes = nrow(response),
    chains = chains,
    settings = settings,
    call = compact_call(call)
  ), class = "norvo_fit")
}

# The call as the fit keeps it. A call made through do.call() holds the
# data themselves (a genes x contrasts matrix would then dominate the fit's
# size), and the function itself; such arguments are replaced by a name
# describing them, e.g. `<20000 x 1000 matrix>`, the function by `norvo`.
compact_call <- function(call, max_bytes = 1024) {
  if (is.function(call[[1]])) call[[1]] <- as.name("norvo")
  if (length(call) < 2L) return(call)
  for (i in seq_along(call)[-1]) {
    a <- call[[i]]
    if (is.name(a) || is.null(a) || (is.call(a) && utils::object.size(a) <= max_bytes)) next
    if (utils::object.size(a) <= max_bytes) next
    d <- dim(a)
    what <- if (!is.null(d)) sprintf("<%s %s>", paste(d, collapse = " x "), class(a)[[1]])
            else sprintf("<%s of length %d>", class(a)[[1]], length(a))
    call[[i]] <- as.name(what)
  }
  call
}

# Chains that disagree on the reported probabilities are worth a warning:
# their pooled answer is less certain than it looks. (The R-hat of the
# log-likelihood traces is reported but not warned on: a posterior with one
# dominant state gives near-constant traces, whose R-hat is unstable.)
warn_disagreement <- function(diagnostics, max_diff = 0.2) {
  bad <- !is.na(diagnostics$max_prob_diff) & diagnostics$max_prob_diff > max_diff
  if (!any(bad)) return(invisible(FALSE))
  d <- diagnostics[bad, , drop = FALSE]
  warning(sprintf("the chains disagree for contrast(s) %s: the largest difference in prob between chains is %s; run more iterations (or chains) for a firmer answer.",
                  name_list(d$condition), format(round(max(d$max_prob_diff), 2))), call. = FALSE)
  invisible(TRUE)
}

# Top regulators per contrast, by score.
top_table <- function(fit, top) {
  act <- fit$activity
  parts <- lapply(split(act, act$condition), function(d) {
    d <- d[order(-d$score, -d$prob), , drop = FALSE]
    d <- utils::head(d, top)
    if (nrow(d)) d$rank <- seq_len(nrow(d))
    d
  })
  out <- do.call(rbind, parts)
  rownames(out) <- NULL
  out[c("condition", "rank", "regulator", "type", "prob", "score", "coef", "call")]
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
              s$chains, s$iterations, s$burnin, s$thin, fit$eff_sample_size))
  calls <- tapply(fit$activity$call, fit$activity$condition, sum)
  rule <- if (is.null(s$control$fdr)) "prob > 0.5" else sprintf("qvalue <= %s", format(s$control$fdr))
  cat(sprintf("Active (%s): %s\n", rule,
              paste(sprintf("%s %d", names(calls), calls), collapse = ", ")))
  inflation_line(fit)
}

#' Print, summarise and tabulate a norvo fit
#'
#' `print()` shows the fit's size, the top regulators of every contrast and
#' the credible sets (see [norvo()]); `summary()` adds the agreement of the
#' chains and a longer top list; `as.data.frame()` returns the tidy table of
#' all regulators and contrasts (columns `regulator`, `type`, `condition`,
#' `prob`, `score`, `coef`, `call`, `set`).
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
    d <- tt[tt$condition == cond, , drop = FALSE]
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

# The tidy table of a fit, one row per regulator and contrast. The fit does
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
    condition = factor(rep(labels, each = n_reg), levels = labels),
    prob = as.vector(prob),
    score = as.vector(.subset2(fit, "score")),
    coef = as.vector(.subset2(fit, "coef")),
    call = as.vector(prob) > 0.5,
    stringsAsFactors = FALSE
  )
  act$set <- activity_sets(act, .subset2(fit, "sets"))
  inflation_columns(act, fit)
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

#' Plot a norvo fit
#'
#' Two panels: the log-likelihood of the chains of one contrast at their
#' recorded samples (after the burn-in), and the probabilities of activity
#' of the top regulators in every contrast. `which = "sets"` draws instead
#' the co-activation within one credible set: for every pair of members the
#' fraction of recorded samples in which both are active, and on the
#' diagonal each member's own fraction. Interchangeable members show a full
#' diagonal and an empty rest.
#'
#' @md
#' @param x A `norvo_fit`.
#' @param which Which panels: any of `"trace"`, `"activity"` and
#'   `"calibration"` (the inflation of the evidence per regulator, the
#'   pooled inflation and the learning rate of one contrast); or `"sets"`,
#'   the co-activation within one credible set.
#' @param top Number of regulators in the activity chart: those with the
#'   highest score in any contrast.
#' @param contrast The contrast whose traces (or set) are drawn (label or
#'   number).
#' @param set With `which = "sets"`: the number of the set within the
#'   contrast (see `fit$sets`).
#' @param ... Passed on to the plotting functions.
#' @return `x`, invisibly.
#' @examples
#' data(norvo_example)
#' fit <- norvo(norvo_example$expr, norvo_example$condition,
#'              norvo_example$network, seed = 1)
#' plot(fit)
#' plot(fit, "calibration")
#' @export
plot.norvo_fit <- function(x, which = c("trace", "activity"), top = 10, contrast = 1,
                           set = 1, ...) {
  which <- match.arg(which, c("trace", "activity", "calibration", "sets"), several.ok = TRUE)
  k <- contrast_index(x, contrast)
  if ("sets" %in% which) {
    plot_set(x, k, set, ...)
    return(invisible(x))
  }
  if (length(which) >= 2L) {
    old <- graphics::par(mfrow = c(1, length(which)))
    on.exit(graphics::par(old), add = TRUE)
  }
  if ("trace" %in% which) {
    tr <- x$trace[[k]]
    it <- x$recorded
    graphics::matplot(it, tr, type = "l", lty = 1, col = seq_len(ncol(tr)),
                      xlab = "iteration", ylab = "marginal log-likelihood",
                      main = sprintf("Traces at the recorded samples: %s", x$conditions[[k]]), ...)
    if (ncol(tr) > 1L) {
      graphics::legend("bottomright", legend = colnames(tr), col = seq_len(ncol(tr)),
                       lty = 1, bty = "n", cex = 0.8)
    }
  }
  if ("activity" %in% which) {
    prob <- x$prob
    best <- apply(x$score, 1, max)
    keep <- utils::head(order(-best), min(top, nrow(prob)))
    m <- t(prob[rev(keep), , drop = FALSE])
    cols <- grDevices::hcl.colors(max(2L, nrow(m)), "Dark 2")[seq_len(nrow(m))]
    graphics::barplot(m, beside = TRUE, horiz = TRUE, las = 1, xlim = c(0, 1),
                      col = cols, xlab = "probability of activity",
                      main = "Top regulators", cex.names = 0.7, ...)
    if (nrow(m) > 1L) {
      graphics::legend("bottomright", legend = rownames(m), fill = cols, bty = "n", cex = 0.8)
    }
  }
  if ("calibration" %in% which) plot_inflation(x, k, top, ...)
  invisible(x)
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

#' Regulator scores in the long layout of decoupleR
#'
#' One row per statistic, regulator and contrast, with the columns
#' `statistic`, `source`, `condition` and `score`, as decoupleR's methods
#' return them, so norvo's results can be stacked with theirs.
#'
#' @md
#' @param fit A `norvo_fit`.
#' @param statistic Which scores: `"score"`, the conditional log posterior
#'   odds of activity (`norvo_score`), `"prob"`, the posterior probability
#'   of activity (`norvo_prob`), and/or `"coef"`, the posterior-mean
#'   coefficient (`norvo_coef`).
#' @return A data frame.
#' @examples
#' data(norvo_example)
#' fit <- norvo(norvo_example$expr, norvo_example$condition,
#'              norvo_example$network, seed = 1)
#' head(regulator_scores(fit))
#' @export
regulator_scores <- function(fit, statistic = c("score", "prob")) {
  if (!inherits(fit, "norvo_fit")) stop_input("'fit' must be a norvo_fit, as norvo() returns.")
  statistic <- match.arg(statistic, c("score", "prob", "coef"), several.ok = TRUE)
  act <- fit$activity
  parts <- lapply(statistic, function(s) {
    data.frame(statistic = paste0("norvo_", s), source = act$regulator,
               condition = as.character(act$condition), score = act[[s]],
               stringsAsFactors = FALSE)
  })
  out <- do.call(rbind, parts)
  rownames(out) <- NULL
  out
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
