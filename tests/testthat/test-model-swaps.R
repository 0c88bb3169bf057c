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
  # Unsorted targets, and a search in blocks of a few products, give the
  # same cosines as the dense product.
  set.seed(3)
  targets <- lapply(1:30, function(j) sample.int(40, sample(3:12, 1)))
  weights <- lapply(targets, function(t) rnorm(length(t)))
  x <- matrix(0, 40, 30)
  for (j in 1:30) x[targets[[j]], j] <- weights[[j]]
  cs <- crossprod(x) / tcrossprod(sqrt(colSums(x^2)))
  cols <- norvo:::design_columns(targets, weights)
  for (block in c(2^21, 10)) {
    p <- norvo:::cosine_pairs(cols, 0.3, block_entries = block)
    want <- which(abs(cs) >= 0.3 & upper.tri(cs), arr.ind = TRUE)
    expect_identical(nrow(p), nrow(want), info = paste("block", block))
    expect_equal(p$cos, cs[cbind(p$i, p$j)], tolerance = 1e-12)
    expect_true(all(p$i < p$j))
  }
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
