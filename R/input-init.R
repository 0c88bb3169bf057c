# The initial states of the chains, checked against the regulators and contrasts.

# Initial states: all 0 unless given as a 0/1 matrix, regulators x conditions.
build_init <- function(init, by_kind, labels) {
  n_cond <- length(labels)
  zero <- lapply(by_kind, function(r) matrix(0L, n_cond, length(r)))
  if (is.null(init)) return(zero)
  if (is.data.frame(init)) init <- as.matrix(init)
  if (!is.matrix(init) || is.null(rownames(init))) {
    stop_input("'init' must be a 0/1 matrix with regulators as row names and one column per condition.")
  }
  if (!is.null(colnames(init))) {
    unknown <- setdiff(colnames(init), labels)
    if (length(unknown)) {
      stop_input("'init' has column(s) ", name_list(unknown), " that are not conditions; the conditions are ",
                 name_list(labels), ".")
    }
    cols <- match(labels, colnames(init))
    if (anyNA(cols)) {
      stop_input("'init' lacks the condition column(s) ", name_list(labels[is.na(cols)]), ".")
    }
    init <- init[, cols, drop = FALSE]
  } else if (ncol(init) != n_cond) {
    stop_input(sprintf("'init' must have one column per condition (%d: %s), it has %d.",
                       n_cond, name_list(labels), ncol(init)))
  }
  vals <- suppressWarnings(as.numeric(init))
  if (anyNA(vals) || any(!vals %in% c(0, 1))) {
    stop_input("'init' must hold only 0 and 1.")
  }
  dup <- unique(rownames(init)[duplicated(rownames(init))])
  if (length(dup)) {
    stop_input("'init' lists regulator(s) more than once: ", name_list(dup), ". Give each regulator one row.")
  }
  check_known_regulators(rownames(init), by_kind, "'init'")
  lapply(by_kind, function(r) {
    m <- matrix(0L, n_cond, length(r))
    have <- match(rownames(init), r)
    ok <- !is.na(have)
    if (any(ok)) m[, have[ok]] <- t(matrix(as.integer(vals), nrow(init))[ok, , drop = FALSE])
    m
  })
}
