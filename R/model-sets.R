# Credible sets: regulators the posterior treats as interchangeable. When
# two regulators explain the same part of the response (duplicated or
# near-identical target sets, say), the data say that one of them is active
# but not which: each gets a prob near 1 / (number of them), none is called,
# and yet the chance that at least one is active is high. A credible set
# reports exactly that, from the recorded states of the chains: a group of
# regulators that are rarely active together, whose probability of holding
# at least one active member reaches `level`.

# The recorded states of the chains of one contrast as a logical samples x
# `cols` matrix (samples of all chains stacked). `chains`: run results with
# "active" (1-based regulator rows) and "active_ptr" (offsets per sample).
state_matrix <- function(chains, cols) {
  parts <- lapply(chains, function(r) {
    ptr <- as.integer(r$active_ptr)
    n <- length(ptr) - 1L
    z <- matrix(FALSE, n, length(cols))
    if (n > 0L && length(r$active)) {
      row <- rep.int(seq_len(n), diff(ptr))
      col <- match(as.integer(r$active), cols)
      hit <- !is.na(col)
      z[cbind(row[hit], col[hit])] <- TRUE
    }
    z
  })
  do.call(rbind, parts)
}

# Credible sets of one contrast. `states_per_chain`: the run results of its
# chains (with recorded states); `prob`: the regulators' probabilities of
# activity, named, in the row order of the runs' results. A set is grown
# greedily from its most probable member: at each step it takes the
# regulator that most raises the probability of at least one active member,
# among those active together with the set at most `max_lift` times as
# often as if they were independent (duplicates are never active together:
# once one explains the response the other adds nothing). Candidates are
# the regulators with `min_prob` <= prob < `level`; a regulator that
# reaches `level` alone is a single call. Returns one row per member:
# set (number within the contrast), set_prob, regulator, prob.
sets_from_states <- function(states_per_chain, prob, level = 0.95, min_prob = 0.05,
                             max_lift = 0.5) {
  empty <- data.frame(set = integer(), set_prob = numeric(), regulator = character(),
                      prob = numeric(), stringsAsFactors = FALSE)
  cand <- which(prob >= min_prob & prob < level)
  cand <- cand[order(-prob[cand])]
  if (length(cand) < 2L) return(empty)
  z <- state_matrix(states_per_chain, cand)
  if (!nrow(z)) return(empty)
  free <- rep(TRUE, length(cand))
  found <- list()
  freq <- colMeans(z)
  for (s in seq_along(cand)) {
    if (!free[[s]]) next
    members <- grow_set(z, s, free, level, max_lift, freq)
    any_on <- rowSums(z[, members, drop = FALSE]) > 0
    if (length(members) >= 2L && mean(any_on) >= level) {
      free[members] <- FALSE
      found[[length(found) + 1L]] <- data.frame(
        set = length(found) + 1L, set_prob = mean(any_on),
        regulator = names(prob)[cand[members]], prob = unname(prob[cand[members]]),
        stringsAsFactors = FALSE)
    }
    free[[s]] <- FALSE
  }
  if (!length(found)) return(empty)
  do.call(rbind, found)
}

# Columns of `z` of one set grown from column `seed` among the `free` ones
# (`freq`: the columns' means).
grow_set <- function(z, seed, free, level, max_lift, freq = colMeans(z)) {
  members <- seed
  any_on <- z[, seed]
  repeat {
    p_set <- mean(any_on)
    if (p_set >= level) break
    open <- setdiff(which(free), members)
    if (!length(open)) break
    both <- colMeans(z[, open, drop = FALSE] & any_on)
    lift <- both / (freq[open] * p_set)
    gain <- freq[open] - both
    ok <- is.finite(lift) & lift <= max_lift & gain > 0
    if (!any(ok)) break
    best <- open[ok][which.max(gain[ok])]
    members <- c(members, best)
    any_on <- any_on | z[, best]
  }
  members
}

# Effective sample size of every regulator's activity indicator over the
# recorded samples of the chains of one contrast (run results with recorded
# states): NA for a regulator whose state never changed. prob averages the
# exact conditionals, whose Monte Carlo error is at most that of the
# indicator's mean; a small ESS shows where more iterations would help.
# With `prob`, only the regulators whose prob lies in [0.02, 0.98] are
# measured (NA for the firm ones): at a thousand regulators most flip now
# and then, and measuring each costs more than the chains' moves.
contrast_ess <- function(chains, n_reg, prob = NULL) {
  indicator_diagnostics(chains, n_reg, prob)$ess
}

# The ESS and split R-hat (as posterior's ess_basic() and rhat_basic()) of
# every measured regulator's activity indicator over the recorded samples
# of the chains of one contrast (NA for the others), as contrast_ess()
# chooses them; all regulators in one batch (diag_ess_basic(),
# diag_rhat_basic()).
indicator_diagnostics <- function(chains, n_reg, prob = NULL) {
  ess <- rep(NA_real_, n_reg)
  rhat <- rep(NA_real_, n_reg)
  # Only regulators active in some sample can vary.
  seen <- sort(unique(as.integer(unlist(lapply(chains, function(r) r$active)))))
  if (!is.null(prob)) seen <- seen[prob[seen] >= 0.02 & prob[seen] <= 0.98]
  z <- lapply(chains, function(r) state_matrix(list(r), seen))
  n <- min(vapply(z, nrow, integer(1)))
  if (n < 4L || !length(seen)) return(list(ess = ess, rhat = rhat))
  freq <- vapply(z, function(m) colMeans(m[seq_len(n), , drop = FALSE]),
                 numeric(length(seen)))
  freq <- matrix(freq, length(seen))
  moving <- which(rowSums(freq > 0 & freq < 1) > 0)
  if (!length(moving)) return(list(ess = ess, rhat = rhat))
  # One batch: draws x (chains x regulators), the chains of a regulator
  # side by side.
  draws <- vapply(z, function(m) m[seq_len(n), moving, drop = FALSE] + 0,
                  matrix(0, n, length(moving)))
  draws <- matrix(aperm(array(draws, c(n, length(moving), length(z))), c(1L, 3L, 2L)), n)
  ess[seen[moving]] <- diag_ess_basic(draws, length(z))
  rhat[seen[moving]] <- diag_rhat_basic(draws, length(z))
  list(ess = ess, rhat = rhat)
}

# What a worker keeps of one contrast's recorded states: its credible sets
# (regulators named by their row), the co-activation within each set and
# the ESS of every indicator. The states themselves need not travel on.
contrast_set_summary <- function(chains, prob, level) {
  n_reg <- length(prob)
  names(prob) <- as.character(seq_len(n_reg))
  sets <- sets_from_states(chains, prob, level)
  co <- lapply(split(sets, factor(sets$set, levels = unique(sets$set))), function(d) {
    z <- state_matrix(chains, as.integer(d$regulator))
    crossprod(z + 0) / max(nrow(z), 1L)
  })
  ind <- indicator_diagnostics(chains, n_reg, unname(prob))
  list(sets = sets, coactivation = co, ess = ind$ess, rhat = ind$rhat)
}
