# The simulator: shapes and names of its output, the planted truth, and
# reproducibility without touching the caller's random numbers.

test_that("simulated data have the documented shapes and names", {
  sim <- simulate_norvo(n_genes = 200, n_tf = 8, n_mirna = 5, n_active = 3,
                        n_rep = 2, missing = 0.2, n_targets = c(10, 40),
                        conditions = c("wt", "ko"), seed = 1)
  expect_true(is.numeric(sim$expr) && is.matrix(sim$expr))
  expect_identical(dim(sim$expr), c(200L, 4L))
  expect_false(anyNA(sim$expr))
  expect_false(anyDuplicated(rownames(sim$expr)) > 0)
  expect_identical(levels(sim$condition), c("wt", "ko"))
  expect_identical(as.character(sim$condition), rep(c("wt", "ko"), each = 2))
  expect_identical(colnames(sim$regulator_expr), colnames(sim$expr))

  net <- sim$network
  expect_named(net, c("source", "target", "mor", "type"))
  expect_true(all(net$target %in% rownames(sim$expr)))
  expect_setequal(unique(net$type), c("tf", "mirna"))
  expect_identical(sort(unique(net$source)), sort(rownames(sim$regulator_expr)))
  n_tg <- table(net$source)
  expect_true(all(n_tg >= 10 & n_tg <= 40))
  expect_false(anyDuplicated(net[c("source", "target")]) > 0)
  # TF weights take both signs, miRNA weights repress.
  expect_true(all(net$mor[net$type == "mirna"] < 0))
  expect_true(any(net$mor[net$type == "tf"] > 0) &&
                any(net$mor[net$type == "tf"] < 0))
  expect_true(all(abs(net$mor) >= 0.5 & abs(net$mor) <= 1))
  # Target sets overlap.
  expect_gt(sum(duplicated(net$target)), 0)

  expect_identical(sum(is.na(sim$regulator_expr)),
                   as.integer(round(0.2 * length(sim$regulator_expr))))

  truth <- sim$truth
  expect_named(truth, c("source", "type", "condition", "active"))
  expect_identical(nrow(truth), 2L * 13L)
  expect_identical(levels(truth$condition), c("wt", "ko"))
  expect_false(any(truth$active[truth$condition == "wt"]))
  active <- truth$source[truth$active]
  expect_setequal(active, names(sim$effects))
  expect_identical(sum(truth$active), 3L)
  expect_true(all(table(truth$type[truth$active]) >= 1))
})

test_that("planted regulators move their targets and their own level", {
  sim <- simulate_norvo(n_genes = 400, n_tf = 6, n_mirna = 4, n_active = 2,
                        n_rep = 4, effect = 2, noise = 0.2, missing = 0,
                        reg_effect = 3, reg_noise = 0.1, twin_frac = 0,
                        seed = 2)
  trt <- sim$condition == levels(sim$condition)[2]
  lfc <- rowMeans(sim$expr[, trt]) - rowMeans(sim$expr[, !trt])
  for (reg in names(sim$effects)) {
    edges <- sim$network[sim$network$source == reg, ]
    # Targets shift in the direction of their weight, by about
    # effect x |weight| (at least 2 x 0.75 x 0.5 without overlaps).
    expect_gt(mean(lfc[edges$target] * sign(edges$mor)), 0.6)
    expect_gt(mean(sim$regulator_expr[reg, trt]) -
                mean(sim$regulator_expr[reg, !trt]), 2)
  }
  inactive <- setdiff(rownames(sim$regulator_expr), names(sim$effects))
  shift <- rowMeans(sim$regulator_expr[inactive, trt]) -
    rowMeans(sim$regulator_expr[inactive, !trt])
  expect_true(all(abs(shift) < 0.5))
  # Genes that no planted regulator targets do not change.
  hit <- sim$network$target[sim$network$source %in% names(sim$effects)]
  expect_lt(max(abs(lfc[setdiff(names(lfc), hit)])), 0.6)
})

test_that("silent regulators and decoys are placed as asked", {
  sim <- simulate_norvo(n_genes = 200, n_tf = 10, n_mirna = 6,
                        n_active = c(tf = 2, mirna = 1), reg_shift_frac = 0,
                        n_decoy = 3, n_targets = c(10, 30), seed = 3)
  expect_identical(sum(sim$truth$active), 3L)
  expect_length(sim$shifted, 3L)
  expect_false(any(sim$shifted %in% names(sim$effects)))
})

test_that("a seed reproduces the data and leaves the caller's stream alone", {
  args <- list(n_genes = 100, n_tf = 4, n_mirna = 3, n_active = 2,
               n_targets = c(5, 20))
  a <- do.call(simulate_norvo, c(args, seed = 9))
  set.seed(123)
  before <- .Random.seed
  b <- do.call(simulate_norvo, c(args, seed = 9))
  expect_identical(.Random.seed, before)
  expect_identical(a, b)
  expect_false(identical(a$expr, do.call(simulate_norvo, c(args, seed = 10))$expr))

  # The same data under another generator of the session, which is kept.
  old_kind <- RNGkind()
  on.exit(RNGkind(old_kind[1], old_kind[2], old_kind[3]), add = TRUE)
  RNGkind("L'Ecuyer-CMRG")
  set.seed(1)
  before <- .Random.seed
  d <- do.call(simulate_norvo, c(args, seed = 9))
  expect_identical(d, a)
  expect_identical(RNGkind()[1], "L'Ecuyer-CMRG")
  expect_identical(.Random.seed, before)
})

test_that("bad settings are refused with messages naming the argument", {
  cases <- list(
    list(list(n_genes = 0), "`n_genes` must be a whole number of at least 1"),
    list(list(n_tf = 0, n_mirna = 0), "at least one regulator"),
    list(list(n_tf = 2.5), "`n_tf` must be a whole number"),
    list(list(missing = 1.5), "`missing` must be a number between 0 and 1"),
    list(list(n_active = 50, n_tf = 3, n_mirna = 2), "`n_active`"),
    list(list(n_active = c(tf = 1, foo = 1)), "`n_active`"),
    list(list(n_targets = c(50, 10)), "`n_targets` must be a range"),
    list(list(n_genes = 30, n_targets = c(5, 40)), "`n_targets` must be a range"),
    list(list(conditions = c("a", "a")), "`conditions` must hold two distinct"),
    list(list(n_tf = 3, n_mirna = 2, n_active = 2, n_decoy = 4), "`n_decoy`")
  )
  for (case in cases) {
    expect_error(do.call(simulate_norvo, case[[1]]), case[[2]])
  }
})
