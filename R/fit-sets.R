# The credible sets of a fit: gathered from the contrasts, tabulated and printed.

# The set of every row of the activity table (NA outside sets).
activity_sets <- function(activity, sets) {
  key <- paste(activity$contrast, activity$regulator, sep = "\r")
  at <- match(key, paste(sets$contrast, sets$regulator, sep = "\r"))
  sets$set[at]
}

# The sets of every contrast's summary, with regulator names and contrast
# labels, as one table.
gather_sets <- function(results, regs, labels) {
  parts <- lapply(seq_along(labels), function(k) {
    s <- results[[k]]$sets
    if (is.null(s) || !nrow(s)) return(NULL)
    s$regulator <- regs[as.integer(s$regulator)]
    cbind(data.frame(contrast = labels[[k]], stringsAsFactors = FALSE), s)
  })
  out <- do.call(rbind, parts)
  if (is.null(out)) {
    out <- data.frame(contrast = character(), set = integer(), set_prob = numeric(),
                      regulator = character(), prob = numeric(), stringsAsFactors = FALSE)
  }
  out$contrast <- factor(out$contrast, levels = labels)
  rownames(out) <- NULL
  out
}

# The co-activation matrices of every set, named "contrast:set".
gather_coactivation <- function(results, regs, labels) {
  out <- list()
  for (k in seq_along(labels)) {
    co <- results[[k]]$coactivation
    for (id in names(co)) {
      m <- co[[id]]
      members <- results[[k]]$sets$regulator[results[[k]]$sets$set == as.integer(id)]
      dimnames(m) <- list(regs[as.integer(members)], regs[as.integer(members)])
      out[[paste(labels[[k]], id, sep = ":")]] <- m
    }
  }
  out
}

# The worst regulator of every contrast by the ESS of its indicator, among
# the uncertain ones (0.05 <= prob <= 0.95): a regulator that is almost
# never (or almost always) active flips rarely, so its indicator has a small
# ESS, yet its prob is firm.
worst_ess <- function(ess, prob) {
  ess[prob < 0.05 | prob > 0.95] <- NA
  j <- apply(ess, 2, function(e) if (all(is.na(e))) NA_integer_ else which.min(e))
  data.frame(ess_prob_min = vapply(seq_along(j), function(k) {
    if (is.na(j[[k]])) NA_real_ else ess[j[[k]], k]
  }, numeric(1)),
  ess_prob_worst = ifelse(is.na(j), NA_character_, rownames(ess)[j]),
  stringsAsFactors = FALSE)
}

# Console lines of the sets of a fit ("" when there are none).
format_sets <- function(sets, digits = 2) {
  if (is.null(sets) || !nrow(sets)) return(character())
  key <- paste(sets$contrast, sets$set)
  vapply(split(sets, factor(key, levels = unique(key))), function(d) {
    sprintf("  %s: {%s} %.*f", d$contrast[[1]],
            paste(sprintf("%s %.*f", d$regulator, digits, d$prob), collapse = ", "),
            digits, d$set_prob[[1]])
  }, character(1), USE.NAMES = FALSE)
}

print_sets <- function(fit) {
  lines <- format_sets(fit$sets)
  if (!length(lines)) return(invisible(fit))
  cat(sprintf("Credible sets (at least one member active with probability >= %s; the data cannot tell which):\n",
              format(fit$settings$control$set_level)))
  cat(lines, sep = "\n")
  invisible(fit)
}
