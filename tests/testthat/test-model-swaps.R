# Swap partners from the cosines of the design columns, and the swap settings.

test_that("swap partners are the pairs whose columns have a large |cosine|", {
  # Five regulators over six genes: 1 and 2 share all targets with
  # proportional weights (cos 1), 3 is 1 with one sign flipped (cos 1/2 after
  # the flip of a quarter of the weight), 4 shares one target with 1, 5
  # shares none.
  targets <- list(1:4, 1:4, 1:4, c(4L, 5L, 6L), 5:6)
  weights <- list(c(1, 1, 1, 1), c(2, 2, 2, 2), c(1, 1, 1, -1), c(1, 1, 1), c(1, -1))
  x <- matrix(0, 6, 5)
  for (j in 1:5) x[targets[[j]], j] <- weights[[j]]
  cs <- abs(crossprod(x) / tcrossprod(sqrt(colSums(x^2))))
  diag(cs) <- 0
  for (thr in c(0.25, 0.5, 0.9)) {
    want <- lapply(1:5, function(j) which(cs[, j] >= thr - 1e-12))
    got <- norvo:::cosine_partners(targets, weights, thr, Inf)
    expect_identical(got, lapply(want, as.integer), info = paste("threshold", thr))
  }
  # A negative cosine counts like a positive one: the coefficients are free in sign.
  got <- norvo:::cosine_partners(list(1:3, 1:3), list(c(1, 2, 3), -c(1, 2, 3)), 0.9, Inf)
  expect_identical(got, list(2L, 1L))
  # The cap keeps each regulator's best partners, then makes the relation symmetric.
  fam <- rep(list(1:5), 4)
  w <- list(c(1, 1, 1, 1, 1), c(1, 1, 1, 1, 1.1), c(1, 1, 1, 1.5, 1), c(3, 1, 1, 1, 1))
  got <- norvo:::cosine_partners(fam, w, 0.5, 1)
  x <- sapply(w, identity)
  cs <- crossprod(x) / tcrossprod(sqrt(colSums(x^2)))
  diag(cs) <- -1
  best <- apply(cs, 2, which.max)
  for (j in 1:4) {
    expect_true(best[[j]] %in% got[[j]])
    expect_true(all(vapply(got[[j]], function(q) j %in% got[[q]], logical(1))))
  }
  expect_lt(sum(lengths(got)), 12)
  # Unsorted targets give the same cosines as the dense product.
  set.seed(3)
  targets <- lapply(1:30, function(j) sample.int(40, sample(3:12, 1)))
  weights <- lapply(targets, function(t) rnorm(length(t)))
  x <- matrix(0, 40, 30)
  for (j in 1:30) x[targets[[j]], j] <- weights[[j]]
  cs <- crossprod(x) / tcrossprod(sqrt(colSums(x^2)))
  cols <- norvo:::design_columns(targets, weights)
  p <- norvo:::cosine_pairs(cols, 0.3)
  want <- which(abs(cs) >= 0.3 & upper.tri(cs), arr.ind = TRUE)
  expect_identical(nrow(p), nrow(want))
  expect_equal(p$cos, cs[cbind(p$i, p$j)], tolerance = 1e-12)
  expect_true(all(p$i < p$j))
  expect_identical(order(p$j, p$i), seq_len(nrow(p)))
})

test_that("the partner search is sparse: 10^5 regulators need no K x K matrix", {
  set.seed(5)
  K <- 1e5
  targets <- lapply(seq_len(K), function(i) c(i, K + i))   # pairwise disjoint
  weights <- rep(list(c(1, -1)), K)
  targets[[K]] <- targets[[1]]                               # one exact duplicate
  got <- norvo:::cosine_partners(targets, weights, 0.5, 10)
  expect_length(got, K)
  expect_identical(got[[1]], as.integer(K))
  expect_identical(got[[K]], 1L)
  expect_identical(sum(lengths(got)), 2L)
})

test_that("norvo() swaps by default and checks the swap settings", {
  expect_identical(formals(norvo)$swaps, TRUE)
  bad <- list(list(swap_cosine = 1.5, "'swap_cosine' is a \\|cosine\\|"),
              list(swap_cosine = 0, "'swap_cosine' must be one positive"),
              list(swap_partners = 2.5, "'swap_partners' must be a whole number"),
              list(set_level = 1, "'set_level' must lie in \\(0, 1\\)"))
  for (b in bad) expect_error(do.call(norvo_control, b[1]), b[[2]])
})

test_that("the sparse column products agree with dense ones and refuse malformed columns", {
  set.seed(7)
  dense <- matrix(0, 12, 5)
  dense[cbind(c(1, 4, 9, 2, 3, 12, 5, 6, 7, 1, 12), c(1, 1, 1, 2, 2, 2, 3, 3, 3, 5, 5))] <- rnorm(11)
  nz <- which(dense != 0, arr.ind = TRUE)
  nz <- nz[order(nz[, "col"], nz[, "row"]), , drop = FALSE]
  X <- norvo:::sparse_columns(nz[, "row"], nz[, "col"], dense[nz], 12L, 5L)
  y <- matrix(rnorm(24), 12, 2)
  expect_equal(norvo:::sparse_crossprod(X, y), crossprod(dense, y), tolerance = 1e-14)
  expect_identical(dim(norvo:::sparse_crossprod(X, y[, 1])), c(5L, 1L))  # an empty column gives 0
  pairs <- norvo:::cosine_pairs(list(X = X), 0)
  gram <- crossprod(dense)
  want <- which(upper.tri(gram) & gram != 0, arr.ind = TRUE)
  expect_identical(nrow(pairs), nrow(want))
  expect_equal(pairs$cos, gram[cbind(pairs$i, pairs$j)], tolerance = 1e-14)
  # On threads, blocks of columns are formed apart: the same pairs, values
  # and order as on one thread, over many blocks of a larger matrix.
  big <- matrix(0, 300, 90)
  big[sample(length(big), 2000)] <- rnorm(2000)
  nzb <- which(big != 0, arr.ind = TRUE)
  nzb <- nzb[order(nzb[, "col"], nzb[, "row"]), , drop = FALSE]
  Xbig <- norvo:::sparse_columns(nzb[, "row"], nzb[, "col"], big[nzb], 300L, 90L)
  on <- function(th) .Call(norvo:::sparsePairs, Xbig$p, Xbig$i, Xbig$x, Xbig$n_row, 0.1, th)
  one <- on(1L)
  expect_gt(length(one$value), 100L)
  for (th in c(2L, 3L, 7L)) expect_identical(on(th), one, info = th)
  expect_error(on(0L), "'threads'")
  # Malformed columns are refused with an R error, never read out of bounds.
  bad <- list(
    list(p = c(0L, 2L), i = c(0L, 12L), msg = "outside the rows"),
    list(p = c(0L, 2L), i = c(3L, 3L), msg = "increase within a column"),
    list(p = c(0L, 3L), i = c(0L, 1L), msg = "from 0 to the number of entries"),
    list(p = c(0L, 2L, 1L, 2L), i = c(0L, 1L), msg = "must not decrease"),
    list(p = c(1L, 2L), i = c(0L, 1L), msg = "from 0 to the number of entries")
  )
  for (b in bad) {
    Xb <- list(p = b$p, i = b$i, x = rep(1, length(b$i)), n_row = 12L)
    expect_error(norvo:::sparse_crossprod(Xb, y), b$msg, info = b$msg)
    expect_error(norvo:::cosine_pairs(list(X = Xb), 0.5), b$msg, info = b$msg)
  }
  expect_error(norvo:::sparse_crossprod(X, matrix(1, 5, 1)), "one row per row")
})

test_that("design columns are sorted and scaled natively as in R, on any number of threads", {
  set.seed(9)
  targets <- lapply(1:60, function(j) sample.int(300, sample(c(0:2, 5:40), 1)))
  targets[[4]] <- sort(targets[[4]])
  weights <- lapply(targets, function(t) rnorm(length(t)))
  weights[[6]] <- rep(0, length(weights[[6]]))   # a column of zeros stays 0
  in_r <- lapply(targets, as.double)             # double targets take the steps in R
  want <- norvo:::design_columns(in_r, weights)
  for (th in c(1L, 4L)) {
    X <- .Call(norvo:::sortedColumns, targets, weights, NA_integer_, TRUE, th)
    expect_identical(X, want$X, info = th)
    raw <- .Call(norvo:::sortedColumns, targets, weights, 300L, FALSE, th)
    nz <- unlist(targets)
    o <- order(rep.int(seq_along(targets), lengths(targets)), nz)
    expect_identical(raw, norvo:::sparse_columns(nz[o], rep.int(seq_along(targets), lengths(targets))[o],
                                                 unlist(weights)[o], 300L, length(targets)), info = th)
  }
  # A column that holds a row twice is left to the steps in R.
  expect_null(.Call(norvo:::sortedColumns, list(c(2L, 2L)), list(c(1, 1)), NA_integer_, TRUE, 1L))
})

test_that("the partner search started on threads of its own finds the pairs of the search in one call", {
  set.seed(11)
  big <- matrix(0, 300, 90)
  big[sample(length(big), 2000)] <- rnorm(2000)
  nz <- which(big != 0, arr.ind = TRUE)
  nz <- nz[order(nz[, "col"], nz[, "row"]), , drop = FALSE]
  X <- norvo:::sparse_columns(nz[, "row"], nz[, "col"], big[nz], 300L, 90L)
  cases <- expand.grid(threads = c(1L, 2L, 5L), threshold = c(0, 0.1, 0.5))
  for (r in seq_len(nrow(cases))) {
    th <- cases$threads[[r]]
    cut <- cases$threshold[[r]]
    search <- .Call(norvo:::sparsePairsStart, X$p, X$i, X$x, X$n_row, cut, th)
    expect_identical(.Call(norvo:::sparsePairsCollect, search),
                     .Call(norvo:::sparsePairs, X$p, X$i, X$x, X$n_row, cut, 1L),
                     info = paste(th, cut))
    # A search is collected once.
    expect_error(.Call(norvo:::sparsePairsCollect, search), "not collected yet")
  }
  # A search never collected is waited for and freed with its pointer.
  search <- .Call(norvo:::sparsePairsStart, X$p, X$i, X$x, X$n_row, 0, 4L)
  rm(search)
  invisible(gc())
  expect_error(.Call(norvo:::sparsePairsCollect, NULL), "'search'")
  expect_error(.Call(norvo:::sparsePairsStart, X$p, X$i, X$x, X$n_row, 0.1, 0L), "'threads'")
  i_out <- X$i
  i_out[length(i_out)] <- 400L
  expect_error(.Call(norvo:::sparsePairsStart, X$p, i_out, X$x, X$n_row, 0.1, 2L), "outside the rows")
})

test_that("swaps started early give the partners of build_swaps()", {
  sim <- simulate_norvo(n_genes = 300, n_tf = 25, n_mirna = 6, n_active = 3, twin_frac = 0.3,
                        seed = 13)
  net <- norvo:::fit_network(sim$network, rownames(sim$expr), NULL, 1, 0.5)
  # A low |cosine| gives most regulators partners.
  ctl <- norvo_control(swap_cosine = 0.1)
  regs <- net$by_kind$T
  cases <- list(TRUE, FALSE, setNames(list(regs[2:3]), regs[[1]]))
  for (swaps in cases) {
    for (th in c(1L, 3L)) {
      held <- norvo:::hold_cores()
      norvo:::set_front_threads(held, th)
      started <- norvo:::start_swaps(swaps, net$by_kind, net$targets, ctl$swap_threshold, net$weights,
                                     ctl$swap_cosine, ctl$swap_partners)
      got <- started()
      want <- norvo:::build_swaps(swaps, net$by_kind, net$targets, ctl$swap_threshold, net$weights,
                                  ctl$swap_cosine, ctl$swap_partners)
      norvo:::release_cores(held)
      expect_identical(got, want, info = paste(deparse(swaps), th))
    }
  }
  expect_gt(sum(lengths(norvo:::start_swaps(TRUE, net$by_kind, net$targets, ctl$swap_threshold,
                                            net$weights, ctl$swap_cosine, 5)()$lists$T)), 0L)
  # A faulty list stops the call only when the partners are asked for.
  bad <- norvo:::start_swaps(list(NOPE = regs[[1]]), net$by_kind, net$targets, ctl$swap_threshold,
                             net$weights, ctl$swap_cosine, ctl$swap_partners)
  expect_error(bad(), "NOPE")
})
