# Swap partners: regulators of the same kind between which a swap move hands
# activity in one step.

# Candidate swap partners per kind as 1-based index lists. With `weights`
# (norvo()), swaps = TRUE pairs regulators whose design columns have a
# |cosine| of at least `cosine` (see R/swaps.R), each keeping its
# `max_partners` best; without (norvo_args()), those whose target sets have
# a Jaccard index of at least `threshold`.
build_swaps <- function(swaps, by_kind, target_list, threshold, weights = NULL,
                        cosine = NULL, max_partners = Inf) {
  empty <- lapply(by_kind, function(r) rep(list(integer()), length(r)))
  if (isFALSE(swaps)) return(list(no_swaps = 1L, lists = empty))
  if (isTRUE(swaps) && !is.null(weights)) {
    return(cosine_swaps(target_list, weights, cosine, max_partners))
  }
  if (isTRUE(swaps)) {
    lists <- lapply(setNames(kinds, kinds), function(k) {
      jaccard_partners(target_list[[k]], threshold)
    })
    return(list(no_swaps = 0L, lists = lists))
  }
  if (!is.list(swaps) || is.null(names(swaps))) {
    stop_input("'swaps' must be FALSE, TRUE or a list of partners named by regulator.")
  }
  all_regs <- unlist(by_kind, use.names = FALSE)
  kind_of <- setNames(rep(kinds, vapply(by_kind, length, integer(1))), all_regs)
  check_known_regulators(names(swaps), by_kind, "'swaps'")
  sets <- lapply(by_kind, function(r) setNames(vector("list", length(r)), r))
  for (r in names(swaps)) {
    p <- as.character(swaps[[r]])
    check_known_regulators(p, by_kind, sprintf("'swaps' (the partners of %s)", r))
    other_kind <- p[kind_of[p] != kind_of[[r]]]
    if (length(other_kind)) {
      stop_input(sprintf("'swaps': partners must be of the same type; %s (%s) is given %s.",
                         r, kind_type[[kind_of[[r]]]], name_list(other_kind)))
    }
    k <- kind_of[[r]]
    p <- setdiff(p, r)
    # Partner relations are symmetric.
    sets[[k]][[r]] <- union(sets[[k]][[r]], p)
    for (q in p) sets[[k]][[q]] <- union(sets[[k]][[q]], r)
  }
  lists <- lapply(setNames(kinds, kinds), function(k) {
    lapply(by_kind[[k]], function(r) sort(match(sets[[k]][[r]], by_kind[[k]])))
  })
  lists <- lapply(lists, function(l) lapply(l, as.integer))
  list(no_swaps = 0L, lists = lists)
}

# Regulators j != i whose target sets have Jaccard index >= threshold.
jaccard_partners <- function(targets, threshold) {
  n <- length(targets)
  if (n == 0L) return(list())
  sets <- lapply(targets, unique)
  sizes <- vapply(sets, length, integer(1))
  # Only genes shared by two or more regulators add to an intersection.
  all_genes <- unlist(sets)
  genes <- sort(unique(all_genes[duplicated(all_genes)]))
  inc <- matrix(0, length(genes), n)
  for (j in seq_len(n)) {
    hit <- match(sets[[j]], genes)
    inc[hit[!is.na(hit)], j] <- 1
  }
  shared <- crossprod(inc)
  union_size <- outer(sizes, sizes, "+") - shared
  jac <- ifelse(union_size > 0, shared / union_size, 0)
  diag(jac) <- 0
  lapply(seq_len(n), function(j) as.integer(which(jac[, j] >= threshold - 1e-12)))
}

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
