# Chains that disagree: a contrast's chains are continued while they
# disagree on a regulator, within a budget, and the regulators they still
# disagree on are marked unresolved. Nothing here runs a sampler: the caller
# hands in a `continue` function that does.

# The regulators on which the chains of one contrast disagree: the largest
# difference of their activity probabilities between chains exceeds
# `tolerance`. One chain agrees with itself.
chains_disagree <- function(chains, tolerance) {
  probs <- do.call(cbind, lapply(chains, `[[`, "prob"))
  if (is.null(probs) || ncol(probs) < 2L || !nrow(probs)) {
    return(logical(if (is.null(probs)) 0L else nrow(probs)))
  }
  spread <- row_spread(probs)
  !is.na(spread) & spread > tolerance
}

# Extends the chains of one contrast while they disagree. `chains` is the
# list of the chains' summaries (each with prob, score, coef_mean, log_lik,
# n_recorded, and optionally post, activity, map, states, final_state,
# rng_state); `continue(chains, extra)` runs every chain on from where it
# stopped for `extra` more iterations and returns the summaries of those
# continuations, in the same order. Each extension runs as many iterations
# as all earlier parts together (`iterations` in the first), so every
# extension doubles the sampled iterations; at most `extend` extensions run.
# Returns the chains with their parts pooled (pool_chain_parts()), the
# regulators still disagreeing (`unresolved`) and the number of extensions.
#
# With `rest` > 0 the chains ran a shortened first part: they stop there
# when they agree and `settled(chains)` is TRUE (early stop), and otherwise
# first run the `rest` of their iterations; `iterations` counts the first
# part only. The result then says whether they stopped early.
extend_chains <- function(chains, continue, iterations, extend = 2L, tolerance = 0.2,
                          rest = 0, settled = NULL) {
  done <- 0L
  total <- iterations
  bad <- chains_disagree(chains, tolerance)
  early <- FALSE
  if (rest > 0) {
    early <- !any(bad) && !is.null(settled) && isTRUE(settled(chains))
    if (!early) {
      chains <- continue_parts(chains, continue, rest)
      total <- total + rest
      bad <- chains_disagree(chains, tolerance)
    }
  }
  while (any(bad) && done < extend) {
    chains <- continue_parts(chains, continue, total)
    done <- done + 1L
    total <- total * 2
    bad <- chains_disagree(chains, tolerance)
  }
  list(chains = chains, unresolved = bad, extensions = done, stopped_early = early)
}

# The chains, each pooled with its continuation of `extra` iterations.
continue_parts <- function(chains, continue, extra) {
  more <- continue(chains, extra)
  if (length(more) != length(chains)) {
    stop(sprintf("the continuation returned %d chain(s) for %d.", length(more), length(chains)),
         call. = FALSE)
  }
  Map(pool_chain_parts, chains, more)
}

# Whether the chains of one contrast have sampled enough: every uncertain
# regulator (pooled prob in [0.05, 0.95]) has an activity indicator with an
# effective sample size of at least `target` over the recorded states of
# all chains. Without recorded states nothing can be said (FALSE).
chains_settled <- function(chains, target) {
  if (any(vapply(chains, function(ch) is.null(ch$states), logical(1)))) return(FALSE)
  prob <- rowMeans(do.call(cbind, lapply(chains, `[[`, "prob")))
  uncertain <- prob >= 0.05 & prob <= 0.95
  if (!any(uncertain)) return(TRUE)
  runs <- lapply(chains, function(ch) list(active = ch$states$active, active_ptr = ch$states$ptr))
  ess <- contrast_ess(runs, length(prob), prob)[uncertain]
  all(!is.na(ess) & ess >= target)
}

# One chain's summary from two consecutive parts, `a` then `b`: every
# per-regulator and per-coefficient mean is weighed by the parts' recorded
# samples, the log-likelihood traces and recorded states are joined, the
# best state is that of the part whose best sample scored higher, and the
# state and stream at the end are those of `b`.
pool_chain_parts <- function(a, b) {
  na <- a$n_recorded
  nb <- b$n_recorded
  if (!is_count(na) || !is_count(nb)) {
    stop("every part of a chain needs its number of recorded samples (n_recorded).", call. = FALSE)
  }
  n <- na + nb
  mean_of <- function(x, y) if (n > 0) (na * x + nb * y) / n else x
  out <- b
  for (f in c("prob", "score", "post", "activity", "coef_mean")) {
    if (!is.null(a[[f]]) && !is.null(b[[f]])) out[[f]] <- mean_of(a[[f]], b[[f]])
  }
  out$log_lik <- c(a$log_lik, b$log_lik)
  out$n_recorded <- n
  if (!is.null(a$eff_sample_size)) out$eff_sample_size <- n
  if (!is.null(a$nan_scores)) out$nan_scores <- sum(a$nan_scores, b$nan_scores)
  best <- function(x) if (length(x) && any(!is.na(x))) max(x, na.rm = TRUE) else -Inf
  if (!is.null(a$map) && best(a$log_lik) >= best(b$log_lik)) out$map <- a$map
  if (!is.null(a$states) && !is.null(b$states)) out$states <- join_states(a$states, b$states)
  out
}

# The recorded states of two consecutive parts as one record: the entries
# of `b` follow those of `a`, its offsets shifted by `a`'s entries.
join_states <- function(a, b) {
  out <- list(active = c(a$active, b$active),
              ptr = c(a$ptr, utils::tail(b$ptr, -1L) + a$ptr[[length(a$ptr)]]))
  if (!is.null(a$coef) && !is.null(b$coef)) out$coef <- c(a$coef, b$coef)
  out
}

is_count <- function(x) is.numeric(x) && length(x) == 1L && is.finite(x) && x >= 0
