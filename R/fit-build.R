# The fit step: the runs of every contrast pooled into one norvo_fit.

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
  signed <- gather("activity")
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
    contrast = labels,
    rhat = vapply(results, function(r) r$diagnostics[["rhat"]], numeric(1)),
    ess_bulk = vapply(results, function(r) r$diagnostics[["ess_bulk"]], numeric(1)),
    max_prob_diff = vapply(results, function(r) r$diagnostics[["max_prob_diff"]], numeric(1)),
    stringsAsFactors = FALSE
  )
  spread <- matrix(vapply(results, function(r) {
    if (is.null(r$prob_spread)) rep(NA_real_, n_reg) else as.double(r$prob_spread)
  }, numeric(n_reg)), n_reg, length(labels), dimnames = dn)
  rhat <- matrix(vapply(results, function(r) {
    if (is.null(r$rhat)) rep(NA_real_, n_reg) else as.double(r$rhat)
  }, numeric(n_reg)), n_reg, length(labels), dimnames = dn)
  diagnostics$extensions <- vapply(results, function(r) as.integer(sum(r$extensions)), integer(1))
  unresolved <- matrix(vapply(results, function(r) {
    if (is.null(r$unresolved)) logical(n_reg) else as.logical(r$unresolved)
  }, logical(n_reg)), n_reg, length(labels), dimnames = dn)
  # Unresolved regulators have a warning of their own: their spread and
  # R-hat are not warned about twice.
  spread[unresolved] <- NA
  rhat[unresolved] <- NA
  warn_disagreement(diagnostics, spread, rhat)
  warn_unresolved(unresolved, diagnostics$extensions)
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
    prob = prob, score = score, signed_activity = signed, coef = coef, post = post, map = map,
    unresolved = unresolved,
    intercept = intercept,
    response = if (isTRUE(settings$runs$keep_response)) response,
    trace = trace, recorded = as.integer(rec + 1), n_recorded = length(rec),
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

# Chains that disagree are worth a warning: their pooled answer is less
# certain than it looks. It names every such contrast with its regulators
# whose prob differs between chains by more than `max_diff` (`spread`) or
# whose activity indicator has a split R-hat above `max_rhat` (`rhat`; both
# regulators x contrasts, compared as printed, to two decimals), and says
# which setting to raise. (The R-hat of
# the log-likelihood traces is reported but not warned on: a posterior with
# one dominant state gives near-constant traces, whose R-hat is unstable.)
warn_disagreement <- function(diagnostics, spread, rhat, max_diff = 0.2, max_rhat = 1.1) {
  lines <- character()
  # Only the contrasts with a regulator past either bound are looked at
  # one by one.
  past <- function(m, bound) !is.na(m) & round(m, 2) > bound
  flagged <- which(colSums(past(spread, max_diff)) > 0 | colSums(past(rhat, max_rhat)) > 0)
  for (k in flagged) {
    d <- spread[, k]
    r <- rhat[, k]
    off <- which(!is.na(d) & round(d, 2) > max_diff)
    slow <- which(!is.na(r) & round(r, 2) > max_rhat)
    if (!length(off) && !length(slow)) next
    parts <- c(
      if (length(off)) {
        off <- off[order(-d[off])]
        sprintf("prob differs between chains by up to %.2f for %s", max(d[off]),
                name_list(rownames(spread)[off]))
      },
      if (length(slow)) {
        slow <- slow[order(-r[slow])]
        sprintf("R-hat above %s for %s (up to %s)", format(max_rhat),
                name_list(rownames(rhat)[slow]), sprintf("%.2f", max(r[slow])))
      })
    lines <- c(lines, sprintf("contrast %s: %s", diagnostics$contrast[[k]],
                              paste(parts, collapse = "; ")))
  }
  if (!length(lines)) return(invisible(FALSE))
  warning(sprintf("the chains disagree (%s): raise 'iterations' (or 'chains') for a firmer answer.",
                  paste(lines, collapse = "; ")), call. = FALSE)
  invisible(TRUE)
}

# Regulators whose chains still disagree after the extensions are named
# (at most five per contrast): they are not called.
warn_unresolved <- function(unresolved, extensions) {
  bad <- which(colSums(unresolved) > 0)
  if (!length(bad)) return(invisible(FALSE))
  what <- vapply(bad, function(k) {
    sprintf("%s (%s)", colnames(unresolved)[[k]],
            name_list(rownames(unresolved)[unresolved[, k]], 5L))
  }, "")
  warning(sprintf("the chains still disagree after %s: unresolved regulators, not called, in contrast(s) %s; run more iterations (or raise norvo_control(extend = )) for an answer.",
                  describe_extensions(extensions[bad]), paste(what, collapse = "; ")), call. = FALSE)
  invisible(TRUE)
}

# "2 extensions" or "0-2 extensions" of the contrasts named in a message.
describe_extensions <- function(n) {
  r <- range(n)
  sprintf("%s extension%s", if (r[[1]] == r[[2]]) r[[1]] else paste(r, collapse = "-"),
          if (r[[2]] == 1) "" else "s")
}

# Adds to a fit what the correction used: the pooled inflation, learning
# rate and learned activity rate (NA where none was learned) of every
# contrast in the diagnostics, and the measurement itself as `inflation`
# (from which the activity table takes its columns); the probabilities
# are then averaged over the learned rate's posterior.
add_calibration <- function(fit, calibration) {
  inflation <- calibration$inflation
  k <- fit$diagnostics$contrast
  fit$diagnostics$inflation <- unname(inflation$pooled[k])
  fit$diagnostics$learning_rate <- vapply(calibration$contrasts[k], `[[`, 1, "learning_rate",
                                          USE.NAMES = FALSE)
  fit$diagnostics$activity_rate <- vapply(calibration$contrasts[k], `[[`, 1, "activity_rate",
                                          USE.NAMES = FALSE)
  fit$inflation <- inflation
  mix_rate_posterior(fit, calibration)
}
