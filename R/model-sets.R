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
# Natively for integer states and columns, else in R.
state_matrix <- function(chains, cols) {
  if (is.integer(cols)) {
    z <- .Call(stateMatrix, lapply(chains, `[[`, "active"), lapply(chains, `[[`, "active_ptr"), cols)
    if (!is.null(z)) return(z)
  }
  ptrs <- lapply(chains, function(r) as.integer(r$active_ptr))
  n <- vapply(ptrs, length, integer(1)) - 1L
  z <- matrix(FALSE, sum(n), length(cols))
  start <- cumsum(c(0L, n))
  for (c in seq_along(chains)) {
    active <- chains[[c]]$active
    if (n[[c]] > 0L && length(active)) {
      row <- start[[c]] + rep.int(seq_len(n[[c]]), diff(ptrs[[c]]))
      col <- match_rows(active, cols)
      hit <- !is.na(col)
      z[cbind(row[hit], col[hit])] <- TRUE
    }
  }
  z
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
# set (number within the contrast), set_prob, regulator, prob. The sets
# are grown natively (`native` FALSE: by grow_sets(), the same steps in R).
sets_from_states <- function(states_per_chain, prob, level = 0.95, min_prob = 0.05,
                             max_lift = 0.5, native = TRUE) {
  empty <- function() data.frame(set = integer(), set_prob = numeric(), regulator = character(),
                                 prob = numeric(), stringsAsFactors = FALSE)
  cand <- which(prob >= min_prob & prob < level)
  cand <- cand[order(-prob[cand])]
  if (length(cand) < 2L) return(empty())
  z <- state_matrix(states_per_chain, cand)
  if (!nrow(z)) return(empty())
  freq <- colMeans(z)
  grown <- if (native) .Call(credibleSets, z, freq, as.double(level), as.double(max_lift),
                             .Machine$longdouble.digits)
  if (is.null(grown)) grown <- grow_sets(z, freq, level, max_lift)
  if (!length(grown$members)) return(empty())
  found <- lapply(seq_along(grown$members), function(k) {
    members <- grown$members[[k]]
    data.frame(set = k, set_prob = grown$prob[[k]], regulator = names(prob)[cand[members]],
               prob = unname(prob[cand[members]]), stringsAsFactors = FALSE)
  })
  do.call(rbind, found)
}

# The sets of the columns of `z` (freq: their means) in R: every free
# column in turn seeds a set (grow_set()); one of two or more members that
# reaches the level is kept. Returns list(members, prob): the columns of
# every set and its probability. The native routine credibleSets takes
# the same steps with the same numbers.
grow_sets <- function(z, freq, level, max_lift) {
  free <- rep(TRUE, ncol(z))
  members_of <- list()
  probs <- numeric()
  counts <- co_counter(z)
  for (s in seq_len(ncol(z))) {
    if (!free[[s]]) next
    # At least one member is active at most as often as the members'
    # frequencies sum to (with room for rounding): when those of all free
    # regulators fall short of the level, no set can be grown from here.
    if (sum(freq[free]) * (1 + 1e-12) < level) break
    members <- grow_set(z, s, free, level, max_lift, freq, counts)
    any_on <- rowSums(z[, members, drop = FALSE]) > 0
    if (length(members) >= 2L && mean(any_on) >= level) {
      free[members] <- FALSE
      members_of[[length(members_of) + 1L]] <- members
      probs <- c(probs, mean(any_on))
    }
    free[[s]] <- FALSE
  }
  list(members = members_of, prob = probs)
}

# Columns of `z` of one set grown from column `seed` among the `free` ones
# (`freq`: the columns' means; `counts`: co_counter(z)).
grow_set <- function(z, seed, free, level, max_lift, freq = colMeans(z), counts = co_counter(z)) {
  members <- seed
  any_on <- z[, seed]
  repeat {
    p_set <- mean(any_on)
    if (p_set >= level) break
    open <- setdiff(which(free), members)
    if (!length(open)) break
    both <- counts(open, any_on)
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

# A function of columns `open` of the logical matrix `z` and a logical
# `any_on` (one per row) giving, for each of those columns, the fraction of
# rows where it and `any_on` are both TRUE, as
# colMeans(z[, open] & any_on) gives it. colMeans() divides the count in
# long double: for up to 2048 rows that rounds to the double quotient
# count / rows (a quotient of integers below 2^11 lies too far from the
# midpoint of two doubles for the double rounding to matter), so the
# counts are whole numbers summed exactly; above, colMeans() itself is used.
# A set grows by adding rows to `any_on`: when `any_on` holds every row of
# the previous call's, only the rows it gains are counted and added to the
# previous counts (sums of whole numbers, so the same counts as afresh).
co_counter <- function(z) {
  n <- nrow(z)
  if (n > 2048L) return(function(open, any_on) colMeans(z[, open, drop = FALSE] & any_on))
  last <- NULL
  tally <- NULL
  function(open, any_on) {
    if (!is.null(last) && !any(last & !any_on)) {
      gained <- any_on & !last
      if (any(gained)) tally <<- tally + colSums(z[gained, , drop = FALSE])
    } else {
      tally <<- colSums(z[any_on, , drop = FALSE])
    }
    last <<- any_on
    tally[open] / n
  }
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
# chooses them. Only regulators active in some sample, and not active in
# every sample of every chain, can vary. The native routine measures them
# from the sparse states (`native` FALSE: split_diagnostics_r(), the same
# definitions in R).
indicator_diagnostics <- function(chains, n_reg, prob = NULL, native = TRUE) {
  ess <- rep(NA_real_, n_reg)
  rhat <- rep(NA_real_, n_reg)
  seen <- measured_rows(chains, prob)
  n <- recorded_count(chains)
  if (n < 4L || !length(seen)) return(list(ess = ess, rhat = rhat))
  d <- if (native) split_diagnostics_native(chains, seen, n) else split_diagnostics_r(chains, seen, n)
  ess[seen] <- d$ess
  rhat[seen] <- d$rhat
  list(ess = ess, rhat = rhat)
}

# The regulators indicator_diagnostics() measures: those active in some
# recorded sample, with `prob` only those whose prob lies in [0.02, 0.98].
measured_rows <- function(chains, prob) {
  seen <- active_rows(chains)
  if (!is.null(prob)) seen <- seen[prob[seen] >= 0.02 & prob[seen] <= 0.98]
  seen
}

# The recorded samples every chain has.
recorded_count <- function(chains) {
  min(vapply(chains, function(r) length(r$active_ptr) - 1L, integer(1)))
}

# One warning for each of the `n` ESS values the native measurement capped,
# as ess_batch() warns for each it caps.
warn_capped <- function(n) {
  for (i in seq_len(n)) {
    warning("The ESS has been capped to avoid unstable estimates.", call. = FALSE)
  }
}

# indicator_diagnostics() by the native routine in two steps, so that the
# credible sets are grown meanwhile: start_indicators() starts the
# measurement, on a thread of its own where `threads` is 2 or more (else
# at once), and finish_indicators() waits for it and returns
# list(ess, rhat), warning once for every capped ESS as ess_batch() does.
start_indicators <- function(chains, n_reg, prob = NULL, threads = front_threads(2L)) {
  seen <- measured_rows(chains, prob)
  n <- recorded_count(chains)
  if (n < 4L || !length(seen)) return(list(n_reg = n_reg))
  list(n_reg = n_reg, seen = seen,
       run = .Call(indicatorDiagnosticsStart, lapply(chains, function(r) as.integer(r$active)),
                   lapply(chains, function(r) as.integer(r$active_ptr)), as.integer(seen),
                   as.integer(n), as.integer(threads)))
}

finish_indicators <- function(started) {
  ess <- rep(NA_real_, started$n_reg)
  rhat <- rep(NA_real_, started$n_reg)
  if (is.null(started$run)) return(list(ess = ess, rhat = rhat))
  d <- .Call(indicatorDiagnosticsCollect, started$run)
  warn_capped(d$capped)
  ess[started$seen] <- d$ess
  rhat[started$seen] <- d$rhat
  list(ess = ess, rhat = rhat)
}

# The ESS and split R-hat of the indicators of regulators `seen` over the
# first `n` samples of every chain, by the native routine: NA for a
# regulator that no chain switches, or whose split draws are all equal.
# Warns once for every capped ESS, as ess_batch() does.
split_diagnostics_native <- function(chains, seen, n) {
  d <- .Call(indicatorDiagnostics, lapply(chains, function(r) as.integer(r$active)),
             lapply(chains, function(r) as.integer(r$active_ptr)), as.integer(seen),
             as.integer(n))
  warn_capped(d$capped)
  d[c("ess", "rhat")]
}

# split_diagnostics_native() in R: all regulators in one batch (ess_batch(),
# rhat_batch()), the split chains of those that move built straight from
# the recorded states.
split_diagnostics_r <- function(chains, seen, n) {
  ess <- rep(NA_real_, length(seen))
  rhat <- rep(NA_real_, length(seen))
  # The (sample, regulator) cells of the first n samples of each chain that
  # are active, and the number of samples each regulator is active in.
  cells <- lapply(chains, function(r) active_cells(r, seen, n))
  counts <- vapply(cells, function(cl) tabulate(cl$col, length(seen)), integer(length(seen)))
  counts <- matrix(counts, length(seen))
  moving <- which(rowSums(counts > 0 & counts < n) > 0)
  if (!length(moving)) return(list(ess = ess, rhat = rhat))
  # The split chains of the moving regulators: per regulator, the first
  # halves of its chains, then the second halves (split_batch()), draws of
  # the first half at rows 1..h, of the second half from n - h + 1 on (the
  # middle draw of an odd n dropped).
  m <- length(chains)
  h <- n %/% 2L
  slot <- match(seq_along(seen), moving)
  split <- matrix(0, h, 2L * m * length(moving))
  for (c in seq_len(m)) {
    cl <- cells[[c]]
    k <- slot[cl$col]
    second <- cl$row > n - h
    keep <- !is.na(k) & (cl$row <= h | second)
    row <- ifelse(second, cl$row - (n - h), cl$row)
    col <- (k - 1L) * 2L * m + second * m + c
    split[cbind(row[keep], col[keep])] <- 1
  }
  # A regulator whose split draws are all equal is degenerate.
  total <- colSums(matrix(colSums(split), 2L * m))
  bad <- total == 0 | total == h * 2L * m
  ess[moving] <- ess_batch(split, 2L * m, bad)
  rhat[moving] <- rhat_batch(split, 2L * m, bad)
  list(ess = ess, rhat = rhat)
}

# The active cells of the first `n` recorded samples of one chain (a run
# result with "active" and "active_ptr") among the regulators `cols`: their
# sample (`row`) and their position in `cols` (`col`), each cell once.
active_cells <- function(r, cols, n) {
  ptr <- as.integer(r$active_ptr)
  used <- seq_len(ptr[[n + 1L]])
  row <- rep.int(seq_len(n), diff(ptr[seq_len(n + 1L)]))
  col <- match_rows(as.integer(r$active)[used], cols)
  hit <- !is.na(col)
  row <- row[hit]
  col <- col[hit]
  once <- !duplicated((col - 1) * n + row)
  list(row = row[once], col = col[once])
}

# The regulators active in some recorded sample of the chains (run results
# with "active"), in increasing order: sort(unique()) of the active rows,
# by a count of each row when they are all positive.
active_rows <- function(chains) {
  v <- as.integer(unlist(lapply(chains, function(r) r$active)))
  if (length(v) && !anyNA(v) && min(v) >= 1L && max(v) <= 1e7) {
    return(which(tabulate(v, max(v)) > 0L))
  }
  sort(unique(v))
}

# match(x, cols) for integer `cols`, by a table indexed by value when the
# values of `x` are positive integers of moderate size.
match_rows <- function(x, cols) {
  x <- as.integer(x)
  if (!length(x) || !is.integer(cols) || anyNA(x) || min(x) < 1L || max(x) > 1e7) {
    return(match(x, cols))
  }
  table <- rep(NA_integer_, max(x))
  at <- rev(which(!is.na(cols) & cols >= 1L & cols <= max(x)))
  table[cols[at]] <- at
  table[x]
}

# What a worker keeps of one contrast's recorded states: its credible sets
# (regulators named by their row), the co-activation within each set and
# the ESS of every indicator. The states themselves need not travel on.
contrast_set_summary <- function(chains, prob, level) {
  n_reg <- length(prob)
  names(prob) <- as.character(seq_len(n_reg))
  # The indicators are measured while the sets are grown.
  indicators <- start_indicators(chains, n_reg, unname(prob))
  sets <- sets_from_states(chains, prob, level)
  co <- lapply(split(sets, factor(sets$set, levels = unique(sets$set))), function(d) {
    z <- state_matrix(chains, as.integer(d$regulator))
    crossprod(z + 0) / max(nrow(z), 1L)
  })
  ind <- finish_indicators(indicators)
  list(sets = sets, coactivation = co, ess = ind$ess, rhat = ind$rhat)
}
