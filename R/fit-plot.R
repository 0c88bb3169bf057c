# The plots of a norvo_fit.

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
  views <- c("trace", "activity", "calibration", "sets")
  if (!is.character(which) || !length(which) || anyNA(which) || !all(which %in% views)) {
    bad <- if (is.character(which)) setdiff(which, views) else which
    stop_input(sprintf("'which' must be one or more of %s, not %s.",
                       paste0("\"", views, "\"", collapse = ", "),
                       if (is.character(bad) && length(bad)) paste0("\"", bad, "\"", collapse = ", ")
                       else describe_value(bad)))
  }
  which <- unique(which)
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
    best <- apply(x$score, 1, max, na.rm = TRUE)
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

# The co-activation matrix of one credible set, drawn with its numbers.
plot_set <- function(fit, k, set, ...) {
  sets <- fit$sets
  d <- sets[sets$contrast == fit$conditions[[k]], , drop = FALSE]
  if (!nrow(d)) {
    message(sprintf("contrast %s has no credible set (no group of regulators shares its activity between them), so there is nothing to plot; see fit$sets.",
                    fit$conditions[[k]]))
    return(invisible(NULL))
  }
  ids <- unique(d$set)
  if (!is_whole(set) || !set %in% ids) {
    stop_input(sprintf("'set' must be one of the sets of contrast %s (%s), not %s.",
                       fit$conditions[[k]], name_list(ids), describe_value(set)))
  }
  co <- fit$set_coactivation[[paste(fit$conditions[[k]], set, sep = ":")]]
  members <- rownames(co)
  n <- length(members)
  graphics::image(seq_len(n), seq_len(n), co[, rev(seq_len(n)), drop = FALSE],
                  zlim = c(0, 1), col = grDevices::hcl.colors(20, "Blues 3", rev = TRUE),
                  axes = FALSE, xlab = "", ylab = "",
                  main = sprintf("Set %d of %s: P(any active) = %.2f", set,
                                 fit$conditions[[k]], d$set_prob[d$set == set][[1]]), ...)
  graphics::axis(1, seq_len(n), members, las = 2, cex.axis = 0.8)
  graphics::axis(2, seq_len(n), rev(members), las = 1, cex.axis = 0.8)
  graphics::text(rep(seq_len(n), n), rep(seq_len(n), each = n),
                 sprintf("%.2f", co[, rev(seq_len(n))]), cex = 0.8)
  invisible(co)
}

# The calibration view of plot(): the inflation of the `top` regulators
# with the largest inflation in contrast `k`, the pooled value, and the
# learning rate that weighed the contrast's gene evidence.
plot_inflation <- function(fit, k, top, ...) {
  infl <- fit$inflation
  if (is.null(infl)) stop_input("this fit has no inflation measurement (it predates the correction).")
  v <- infl$regulator[, k]
  v <- v[!is.na(v)]  # regulators absent from this contrast (a cell type's fit)
  keep <- utils::head(order(-v), min(top, length(v)))
  vals <- rev(v[keep])
  pooled <- infl$pooled[[k]]
  graphics::barplot(vals, horiz = TRUE, las = 1, names.arg = names(vals),
                    xlim = c(0, max(vals, pooled, 1) * 1.05), col = "grey70", border = NA,
                    xlab = "variance inflation of the evidence", cex.names = 0.7,
                    main = sprintf("Calibration: %s (%s)", fit$conditions[[k]], infl$source), ...)
  graphics::abline(v = 1, lty = 3)
  graphics::abline(v = pooled, lty = 2, col = "firebrick")
  graphics::legend("bottomright", bg = "white", box.col = NA, cex = 0.8, lty = c(3, 2),
                   col = c("black", "firebrick"),
                   legend = c("independent genes",
                              sprintf("pooled %.2f: learning rate %.2f", pooled,
                                      infl$learning_rate[[k]])))
}
