# Swap partners of norvo(): regulators whose design columns point the same
# way. Two regulators whose columns x_i, x_j have a large |cos| =
# |x_i'x_j| / (|x_i| |x_j|) explain nearly the same part of the response, so
# the posterior trades activity between them; a single flip must pass
# through a state with both or neither active, which the evidence
# penalises, and a swap crosses in one step. The sign does not matter: the
# coefficients are free in sign.
#
# Only regulators that share a target have a non-zero cosine, so the search
# is a sparse cross-product, done by blocks of columns whose products are
# bounded in size: 10^5 regulators never form the dense K x K matrix.

# The largest number of non-zeros of one block's product of the search.
swap_block_entries <- 2e7

# Candidate partners per kind from the column cosines: 1-based index lists,
# symmetric. `targets`, `weights`: per kind, the target lists and the weights
# the sampler uses; `threshold`: the least |cos| of a partner; `max_partners`:
# each regulator keeps its best partners only (the relation is then made
# symmetric, so a regulator can end with more).
cosine_swaps <- function(targets, weights, threshold, max_partners) {
  lists <- lapply(setNames(kinds, kinds), function(k) {
    cosine_partners(targets[[k]], weights[[k]], threshold, max_partners)
  })
  list(no_swaps = 0L, lists = lists)
}

cosine_partners <- function(targets, weights, threshold, max_partners) {
  n <- length(targets)
  if (n < 2L) return(rep(list(integer()), n))
  x <- design_columns(targets, weights)
  pairs <- cosine_pairs(x, threshold)
  keep_partners(pairs, n, max_partners)
}

# The regulators' design columns as a sparse genes x regulators matrix,
# scaled to unit length (a column without weight stays 0).
design_columns <- function(targets, weights) {
  len <- lengths(targets)
  i <- unlist(targets, use.names = FALSE)
  w <- as.double(unlist(weights, use.names = FALSE))
  x <- Matrix::sparseMatrix(i = i, j = rep.int(seq_along(targets), len), x = w,
                            dims = c(max(c(i, 1L)), length(targets)))
  norm <- sqrt(Matrix::colSums(x^2))
  norm[norm == 0] <- 1
  x %*% Matrix::Diagonal(x = 1 / norm)
}

# Pairs (i < j) with |cos| >= threshold, as a data frame i, j, cos. The
# columns are taken in blocks whose cross-products with all columns have at
# most `swap_block_entries` non-zeros (bounded by the sum, over a column's
# targets, of the number of regulators of each target).
cosine_pairs <- function(x, threshold) {
  x <- methods::as(x, "CsparseMatrix")
  deg <- Matrix::rowSums(x != 0)
  # A column's product has at most one entry per regulator, so even a
  # regulator sharing targets with all others fits in a block of its own.
  bound <- pmin(as.double(Matrix::crossprod(x != 0, deg)), ncol(x))
  block <- cumsum(bound) %/% swap_block_entries
  found <- lapply(split(seq_len(ncol(x)), block), function(cols) {
    p <- Matrix::crossprod(x, x[, cols, drop = FALSE])
    p <- methods::as(p, "TsparseMatrix")
    i <- p@i + 1L
    j <- cols[p@j + 1L]
    keep <- i < j & abs(p@x) >= threshold - 1e-12
    data.frame(i = i[keep], j = j[keep], cos = p@x[keep])
  })
  do.call(rbind, c(list(data.frame(i = integer(), j = integer(), cos = numeric())),
                   unname(found)))
}

# Each regulator's `max_partners` best pairs by |cos|; the kept relation is
# symmetric. Returns sorted 1-based partner lists.
keep_partners <- function(pairs, n, max_partners) {
  both <- data.frame(a = c(pairs$i, pairs$j), b = c(pairs$j, pairs$i),
                     s = abs(c(pairs$cos, pairs$cos)))
  both <- both[order(both$a, -both$s, both$b), , drop = FALSE]
  rank <- stats::ave(seq_len(nrow(both)), both$a, FUN = seq_along)
  both <- both[rank <= max_partners, , drop = FALSE]
  a <- c(both$a, both$b)
  b <- c(both$b, both$a)
  out <- split(b, factor(a, levels = seq_len(n)))
  lapply(unname(out), function(v) sort(unique(as.integer(v))))
}

# The settings of norvo_control() that shape the swap partners of norvo().
check_swap_settings <- function(ctl) {
  if (ctl$swap_cosine > 1) {
    stop(sprintf("norvo_control(): 'swap_cosine' is a |cosine| and must lie in (0, 1], not %s.",
                 format(ctl$swap_cosine)), call. = FALSE)
  }
  if (!is_whole(ctl$swap_partners)) {
    stop(sprintf("norvo_control(): 'swap_partners' must be a whole number >= 1, not %s.",
                 format(ctl$swap_partners)), call. = FALSE)
  }
  v <- ctl$informed
  if (!is.numeric(v) || length(v) != 1L || !is.finite(v) || v < 0 || v > 1) {
    stop(sprintf("norvo_control(): 'informed' must be one number in [0, 1], not %s.",
                 describe_value(v)), call. = FALSE)
  }
  if (ctl$set_level >= 1) {
    stop(sprintf("norvo_control(): 'set_level' must lie in (0, 1), not %s.",
                 format(ctl$set_level)), call. = FALSE)
  }
  invisible(TRUE)
}
