# Swap partners: regulators of the same kind between which a swap move hands
# activity in one step.

# Candidate swap partners per kind as 1-based index lists. With `weights`
# (norvo()), swaps = TRUE pairs regulators whose design columns have a
# |cosine| of at least `cosine` (see cosine_swaps()), each keeping its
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

# build_swaps() in two steps, for norvo(): start_swaps() starts the search
# of the cosine partners (swaps = TRUE with `weights`) on threads of its
# own and returns a function that waits for it and gives build_swaps()'s
# value, the same partners; the steps in between run meanwhile. Every
# other `swaps` is built by that function alone, when called (its checks
# then stop the call where they did).
start_swaps <- function(swaps, by_kind, target_list, threshold, weights = NULL,
                        cosine = NULL, max_partners = Inf) {
  if (!isTRUE(swaps) || is.null(weights)) {
    return(function() build_swaps(swaps, by_kind, target_list, threshold, weights, cosine,
                                  max_partners))
  }
  started <- lapply(setNames(kinds, kinds), function(k) {
    start_partners(target_list[[k]], weights[[k]], cosine)
  })
  function() {
    list(no_swaps = 0L, lists = lapply(started, finish_partners, max_partners = max_partners))
  }
}

# cosine_partners() in two steps: the search of the pairs started
# (start_cosine_pairs()), then its pairs kept (keep_partners()).
start_partners <- function(targets, weights, threshold) {
  n <- length(targets)
  if (n < 2L) return(list(n = n))
  list(n = n, search = start_cosine_pairs(design_columns(targets, weights), threshold))
}

finish_partners <- function(started, max_partners) {
  if (started$n < 2L) return(rep(list(integer()), started$n))
  keep_partners(collect_cosine_pairs(started$search), started$n, max_partners)
}

# The regulators' design columns scaled to unit length (a column without
# weight stays 0): `n` the number of regulators and `X` the columns
# compressed (sparse_columns(), each column by gene). A column's sum of
# squares adds its squared weights one by one in gene order. Natively,
# every column on one of the session's threads, or in R.
design_columns <- function(targets, weights) {
  X <- .Call(sortedColumns, targets, weights, NA_integer_, TRUE, front_threads(length(targets)))
  if (!is.null(X)) return(list(n = length(targets), X = X))
  len <- lengths(targets)
  i <- as.integer(unlist(targets, use.names = FALSE))
  j <- rep.int(seq_along(targets), len)
  w <- as.double(unlist(weights, use.names = FALSE))
  o <- order(j, i)
  i <- i[o]
  j <- j[o]
  w <- w[o]
  n_genes <- max(i, 1L)
  X <- sparse_columns(i, j, w^2, n_genes, length(targets))
  ss <- as.vector(sparse_crossprod(X, rep(1, n_genes)))
  norm <- sqrt(ss)
  norm[norm == 0] <- 1
  X$x <- w * (1 / norm)[j]
  list(n = length(targets), X = X)
}

# Pairs (i < j) with |cos| >= threshold, as a data frame i, j, cos, sorted
# by j, then i. Only regulators that share a target have a non-zero
# cosine: each is the sum, in gene order, of the products of the two
# columns' values at their shared targets, formed natively from the genes'
# lists of regulators, so 10^5 regulators never form a K x K matrix, on
# the session's threads (the same pairs on any number of them).
cosine_pairs <- function(x, threshold) {
  X <- if (is.null(x$X)) sparse_columns(x$i, x$j, x$x, max(c(x$i, 1L)), x$n) else x$X
  found <- .Call(sparsePairs, X$p, X$i, X$x, X$n_row, as.double(threshold - 1e-12),
                 front_threads(length(X$p) - 1L))
  data.frame(i = found$i, j = found$j, cos = found$value)
}

# cosine_pairs() in two steps: the search started on threads of its own
# (front_threads() of them with the calling thread, which goes on with R;
# with one thread it runs at once), then its pairs collected.
start_cosine_pairs <- function(x, threshold) {
  X <- if (is.null(x$X)) sparse_columns(x$i, x$j, x$x, max(c(x$i, 1L)), x$n) else x$X
  .Call(sparsePairsStart, X$p, X$i, X$x, X$n_row, as.double(threshold - 1e-12),
        front_threads(length(X$p) - 1L))
}

collect_cosine_pairs <- function(search) {
  found <- .Call(sparsePairsCollect, search)
  data.frame(i = found$i, j = found$j, cos = found$value)
}

# Sparse triplets sorted by column, then row (1-based, no repeated entry)
# as compressed columns over n_row rows: `p` the 0-based offsets of the
# columns, `i` the 0-based rows, `x` the values.
sparse_columns <- function(i, j, x, n_row, n_col) {
  list(p = c(0L, cumsum(tabulate(j, n_col))), i = as.integer(i) - 1L, x = as.double(x),
       n_row = as.integer(n_row))
}

# X' y for compressed columns X (sparse_columns()) and a vector or matrix
# y of one row per row of X: one row per column of X, every entry summed
# in row order.
sparse_crossprod <- function(X, y) {
  y <- as.matrix(y)
  storage.mode(y) <- "double"
  .Call(sparseCrossprod, X$p, X$i, X$x, X$n_row, y)
}

# Each regulator's `max_partners` best pairs by |cos|; the kept relation is
# symmetric. Returns sorted 1-based partner lists.
keep_partners <- function(pairs, n, max_partners) {
  a <- c(pairs$i, pairs$j)
  b <- c(pairs$j, pairs$i)
  o <- order(a, -abs(c(pairs$cos, pairs$cos)), b)
  a <- a[o]
  b <- b[o]
  # Rank of every pair among those of its regulator (a is sorted).
  keep <- seq_along(a) - match(a, a) + 1L <= max_partners
  a <- a[keep]
  b <- b[keep]
  from <- c(a, b)
  to <- c(b, a)
  once <- !duplicated(from + (to - 1) * n)
  from <- from[once]
  to <- to[once]
  o <- order(from, to)
  unname(split(as.integer(to[o]), factor(from[o], levels = seq_len(n))))
}
