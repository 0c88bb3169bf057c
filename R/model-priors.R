# The prior probabilities of activity of every regulator, checked and laid out per kind.

# Probabilities in [0, 1]. Where the sampler cannot honour 0 and 1 exactly
# (`exact = FALSE`: the joint sampler of norvo_args() adds a tiny constant
# to both), they are refused rather than silently weakened.
check_probability <- function(p, what, exact = TRUE) {
  if (!is.numeric(p) || anyNA(p) || any(p < 0 | p > 1)) {
    bad <- if (is.numeric(p)) which(is.na(p) | p < 0 | p > 1)[1] else 1L
    who <- if (!is.null(names(p)) && is.numeric(p)) sprintf(" (regulator %s: %s)", names(p)[bad], format(p[bad])) else ""
    stop_input(sprintf("'%s' must hold probabilities in [0, 1]%s.", what, who))
  }
  if (!exact && any(p == 0 | p == 1)) {
    bad <- which(p == 0 | p == 1)[1]
    who <- if (!is.null(names(p))) sprintf(" (regulator %s)", names(p)[bad]) else ""
    stop_input(sprintf("'%s' holds a probability of exactly %s%s, which this sampler treats as a preference, not a constraint: drop the regulator from the network to keep it inactive, or use a value such as 1e-6 (or 1 - 1e-6).",
                       what, format(p[bad]), who))
  }
}

# Names in 'prior' or 'other_prior' that are no regulator of the network
# are refused (a misspelt name would silently keep the default); names of
# regulators the network step dropped (`attr(by_kind, "dropped")`) are not.
check_prior_names <- function(given, by_kind, what) {
  unknown <- setdiff(given, c(unlist(by_kind, use.names = FALSE), attr(by_kind, "dropped")))
  if (length(unknown)) {
    stop_input(sprintf("'%s' names %d regulator(s) that are not in 'network': %s.",
                       what, length(unknown), name_list(unknown)))
  }
}

build_priors <- function(prior, other_prior, by_kind, exact = TRUE) {
  all_regs <- unlist(by_kind, use.names = FALSE)
  check_probability(prior, "prior", exact)
  if (!is.null(names(prior))) check_prior_names(names(prior), by_kind, "prior")
  if (length(prior) == 1L && is.null(names(prior))) {
    p <- setNames(rep(as.double(prior), length(all_regs)), all_regs)
  } else {
    if (is.null(names(prior))) {
      stop_input("'prior' must be one number or a vector named by regulator.")
    }
    need <- all_regs
    if (!is.null(other_prior)) need <- setdiff(need, by_kind$Q)
    miss <- setdiff(need, names(prior))
    if (length(miss)) stop_input("'prior' has no value for regulator(s): ", name_list(miss), ".")
    p <- setNames(rep(0, length(all_regs)), all_regs)
    known <- intersect(names(prior), all_regs)
    p[known] <- as.double(prior[known])
  }
  out <- list(T = unname(p[by_kind$T]), S = unname(p[by_kind$S]), Q = unname(p[by_kind$Q]),
              K_prior = matrix(0, 0, 0), K_cnt = 0L, Q_pair = matrix(0L, 0, 2))
  if (is.null(other_prior)) return(out)
  if (!length(by_kind$Q)) {
    message("'other_prior' is ignored: the network has no regulator of type \"other\".")
    return(out)
  }
  if (!is.list(other_prior) || !all(c("table", "cell") %in% names(other_prior))) {
    stop_input("'other_prior' must be a list with elements 'table' (a square matrix of probabilities) and 'cell' (a data frame with columns source, row and col).")
  }
  K <- other_prior$table
  if (!is.matrix(K) || !is.numeric(K) || nrow(K) != ncol(K) || nrow(K) == 0L) {
    stop_input("'other_prior$table' must be a non-empty square numeric matrix.")
  }
  check_probability(K, "other_prior$table", exact)
  cell <- other_prior$cell
  if (!is.data.frame(cell) || !all(c("source", "row", "col") %in% names(cell))) {
    stop_input("'other_prior$cell' must be a data frame with columns source, row and col.")
  }
  check_prior_names(as.character(cell$source), by_kind, "other_prior$cell")
  miss <- setdiff(by_kind$Q, as.character(cell$source))
  if (length(miss)) {
    stop_input("'other_prior$cell' has no row and column for regulator(s): ", name_list(miss), ".")
  }
  pos <- match(by_kind$Q, as.character(cell$source))
  rc <- cbind(cell$row[pos], cell$col[pos])
  bad <- which(!apply(rc, 1, function(v) all(is.finite(v) & v == round(v) & v >= 1 & v <= nrow(K))))
  if (length(bad)) {
    stop_input(sprintf("'other_prior$cell' gives regulator %s the cell (%s, %s), outside the %d x %d table.",
                       by_kind$Q[bad[1]], rc[bad[1], 1], rc[bad[1], 2], nrow(K), nrow(K)))
  }
  out$K_prior <- unname(K) + 0
  out$K_cnt <- nrow(K)
  out$Q_pair <- matrix(as.integer(rc) - 1L, ncol = 2L)
  out
}
