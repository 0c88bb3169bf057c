# The simulator: shapes and names of its output, the planted truth, the
# harder regimes (fold changes, heavy tails, footprints, misspecified
# networks, null data), and reproducibility without touching the caller's
# random numbers.

# Two made-up pathways over eight genes, with real-looking weight scales.
tiny_footprints <- function() {
  data.frame(source = rep(c("PathA", "PathB"), c(5, 4)),
             target = c("A1", "A2", "A3", "A4", "A5", "A4", "A5", "B1", "B2"),
             weight = c(8, -3, 5, 2.5, 10, -6, 4, 0, 7))
}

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

  # One row per regulator, labelled with the contrast (the non-reference
  # condition).
  truth <- sim$truth
  expect_named(truth, c("source", "type", "condition", "active"))
  expect_identical(truth$source, rownames(sim$regulator_expr))
  expect_true(all(truth$condition == "ko"))
  # Without misspecification the network handed out is the true one.
  expect_identical(sim$network, sim$true_network)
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
               n_targets = c(5, 20), design = "lfc", noise_type = "t3",
               weight_noise = 0.3, flip_frac = 0.2, drop_frac = 0.2,
               spurious_frac = 0.2, footprints = tiny_footprints())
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
    list(list(n_tf = 3, n_mirna = 2, n_active = 2, n_decoy = 4), "`n_decoy`"),
    list(list(effect = "medium"), "`effect` must be a number or"),
    list(list(effect = -1), "`effect` must be a number between"),
    list(list(design = "three"), "'arg' should be one of"),
    list(list(flip_frac = 2), "`flip_frac` must be a number between 0 and 1"),
    list(list(footprints = data.frame(source = "P", target = "A")),
         "`footprints` must be a data frame with columns"),
    list(list(footprints = data.frame(source = "TF01", target = "A",
                                      weight = 1)), "clash"),
    list(list(n_genes = 5, n_targets = c(1, 3),
              footprints = tiny_footprints()), "footprint genes"),
    list(list(n_active = c(tf = 1, mirna = 1, other = 1)), "`n_active`")
  )
  for (case in cases) {
    expect_error(do.call(simulate_norvo, case[[1]]), case[[2]])
  }
})

test_that("footprint regulators bring their genes and weights", {
  fp <- tiny_footprints()
  sim <- simulate_norvo(n_genes = 50, n_tf = 4, n_mirna = 3,
                        n_active = c(tf = 1, mirna = 1, other = 2),
                        n_targets = c(5, 10), effect = 2, noise = 0.01,
                        twin_frac = 0, footprints = fp, seed = 5)
  nz <- fp[fp$weight != 0, ]
  expect_identical(rownames(sim$expr)[1:6], unique(nz$target))
  expect_identical(sum(grepl("^G[0-9]+$", rownames(sim$expr))), 44L)
  given <- sim$network[sim$network$type == "other", ]
  expect_identical(paste(given$source, given$target),
                   paste(nz$source, nz$target))
  expect_equal(given$mor, nz$weight)
  # The data follow the rescaled weights (mean magnitude 0.75).
  truew <- sim$true_network[sim$true_network$source == "PathA", "mor"]
  expect_equal(mean(abs(truew)), 0.75)
  expect_equal(truew / nz$weight[nz$source == "PathA"],
               rep(0.75 / mean(abs(nz$weight[nz$source == "PathA"])), 5))
  expect_identical(sim$truth$type[sim$truth$source %in% c("PathA", "PathB")],
                   c("other", "other"))
  expect_true(all(sim$truth$active[sim$truth$type == "other"]))
  expect_false(any(c("PathA", "PathB") %in% rownames(sim$regulator_expr)))
  # A gene hit by PathA only moves by effect x its true weight.
  trt <- sim$condition == "treated"
  lfc <- rowMeans(sim$expr[, trt]) - rowMeans(sim$expr[, !trt])
  hit <- sim$true_network[sim$true_network$source %in% names(sim$effects), ]
  only_a <- setdiff(c("A1", "A2", "A3"), hit$target[hit$source != "PathA"])
  expect_equal(unname(lfc[only_a]),
               sim$effects[["PathA"]] * truew[match(only_a, c("A1", "A2", "A3"))],
               tolerance = 0.05)
})

test_that("null data have no planted regulator and no signal", {
  for (design in c("two_condition", "lfc")) {
    sim <- simulate_norvo(n_genes = 1000, n_tf = 10, n_mirna = 6,
                          n_active = 0, n_rep = 4, design = design,
                          effect = "strong", noise = 0.5, missing = 0,
                          seed = 11)
    expect_false(any(sim$truth$active))
    expect_length(sim$effects, 0L)
    expect_length(sim$shifted, 0L)
    if (design == "lfc") {
      expect_null(sim$condition)
      lfc <- rowMeans(sim$expr)
      se <- 0.5 / 2
    } else {
      trt <- sim$condition == "treated"
      lfc <- rowMeans(sim$expr[, trt]) - rowMeans(sim$expr[, !trt])
      se <- 0.5 * sqrt(2 / 4)
    }
    # Every regulator's targets move only by noise: the weighted mean of
    # their changes is within 4.5 standard errors of 0.
    z <- vapply(split(sim$network, sim$network$source), function(d) {
      sum(d$mor * lfc[d$target]) / sqrt(sum(d$mor^2)) / se
    }, numeric(1))
    expect_lt(max(abs(z)), 4.5, label = design)
    expect_equal(sd(lfc), se, tolerance = 0.1)
  }
})

test_that("effect strengths give regression t statistics near 2 and 6", {
  for (case in list(list("weak", 2), list("strong", 6))) {
    for (design in c("two_condition", "lfc")) {
      sim <- simulate_norvo(n_genes = 2000, n_tf = 30, n_mirna = 0,
                            n_active = 10, n_rep = 3, design = design,
                            effect = case[[1]], twin_frac = 0,
                            n_targets = c(30, 60), seed = 21)
      lfc <- if (design == "lfc") rowMeans(sim$expr) else {
        trt <- sim$condition == "treated"
        rowMeans(sim$expr[, trt]) - rowMeans(sim$expr[, !trt])
      }
      se <- 0.5 * sqrt(if (design == "lfc") 1 / 3 else 2 / 3)
      t <- vapply(names(sim$effects), function(r) {
        d <- sim$network[sim$network$source == r, ]
        sum(d$mor * lfc[d$target]) / sqrt(sum(d$mor^2)) / se
      }, numeric(1))
      # The mean over 10 regulators has sd about 1 / sqrt(10) plus the
      # spread of overlaps.
      expect_gt(mean(t), case[[2]] - 1)
      expect_lt(mean(t), case[[2]] + 1)
    }
  }
})

test_that("heavy-tailed and gene-specific noise differ from Gaussian noise", {
  sims <- lapply(c(gaussian = "gaussian", t3 = "t3", gene = "gene"),
                 function(nt) simulate_norvo(n_genes = 5000, n_tf = 4,
                                             n_mirna = 0, n_active = 0,
                                             n_rep = 6, design = "lfc",
                                             noise = 0.5, noise_type = nt,
                                             seed = 31))
  kurt <- vapply(sims, function(s) {
    e <- as.vector(s$expr)
    mean((e - mean(e))^4) / var(e)^2
  }, numeric(1))
  expect_lt(abs(kurt[["gaussian"]] - 3), 0.3)
  expect_gt(kurt[["t3"]], 6)
  # Same overall scale.
  expect_equal(sd(as.vector(sims$t3$expr)), 0.5, tolerance = 0.1)
  # Gene-specific sd: the log gene sds spread by sampling and, on top of it,
  # by the log-normal factor (log-sd 0.5).
  spread <- vapply(sims, function(s) var(log(apply(s$expr, 1, sd))),
                   numeric(1))
  expect_equal(spread[["gene"]] - spread[["gaussian"]], 0.25,
               tolerance = 0.2)
  expect_equal(median(apply(sims$gene$expr, 1, sd)), 0.5, tolerance = 0.15)
})

test_that("the network handed out is misspecified as asked", {
  sim <- simulate_norvo(n_genes = 2000, n_tf = 30, n_mirna = 20,
                        n_active = 4, weight_noise = 0.4, flip_frac = 0.2,
                        drop_frac = 0.25, spurious_frac = 0.5,
                        footprints = tiny_footprints(), seed = 41)
  true <- sim$true_network
  given <- sim$network
  key <- function(d) paste(d$source, d$target)
  kept <- key(true) %in% key(given)
  expect_equal(mean(!kept), 0.25, tolerance = 0.15)
  spurious <- !key(given) %in% key(true)
  # Spurious edges: half the number of kept ones.
  expect_equal(sum(spurious) / sum(kept), 0.5, tolerance = 0.1)
  both <- merge(true, given, by = c("source", "target", "type"))
  synth <- both$type != "other"
  ratio <- both$mor.y[synth] / both$mor.x[synth]
  flipped <- ratio < 0
  expect_false(any(flipped[both$type[synth] == "mirna"]))
  expect_equal(mean(flipped[both$type[synth] == "tf"]), 0.2, tolerance = 0.2)
  expect_equal(sd(log(abs(ratio))), 0.4, tolerance = 0.15)
  expect_true(all(given$mor[given$type == "mirna"] < 0))
  expect_false(anyDuplicated(given[c("source", "target")]) > 0)
  expect_true(all(given$target %in% rownames(sim$expr)))
  expect_setequal(unique(given$source), unique(true$source))
})

# Realistic null data: no contrast, but regulators' activities vary from
# sample to sample and co-expression modules share noise.
test_that("heterogeneity and modules make genes co-vary across samples", {
  within <- function(sim) {
    # Expression centred within each condition: what is left varies between
    # samples of one group.
    y <- sim$expr
    for (lv in levels(sim$condition)) {
      cols <- sim$condition == lv
      y[, cols] <- y[, cols] - rowMeans(y[, cols, drop = FALSE])
    }
    y
  }
  # Mean correlation between pairs of targets of one regulator, each target
  # signed by its weight, over the regulators.
  target_cor <- function(sim) {
    y <- within(sim)
    net <- sim$true_network
    mean(vapply(split(net, net$source), function(d) {
      r <- stats::cor(t(y[d$target, ] * sign(d$mor)))
      mean(r[upper.tri(r)])
    }, numeric(1)))
  }
  module_cor <- function(sim, genes) {
    r <- stats::cor(t(within(sim)[genes, ]))
    mean(r[upper.tri(r)])
  }
  make <- function(h, rho) {
    simulate_norvo(n_genes = 600, n_tf = 10, n_mirna = 5, n_active = 0,
                   n_rep = 8, n_targets = c(30, 60), heterogeneity = h,
                   gene_cor = rho, n_modules = 6, missing = 0, seed = 3)
  }
  none <- make(0, 0)
  strong <- make(0.5, 0)
  modular <- make(0, 0.6)
  # Same seed, nothing added: the data of the plain simulator.
  plain <- simulate_norvo(n_genes = 600, n_tf = 10, n_mirna = 5, n_active = 0,
                          n_rep = 8, n_targets = c(30, 60), n_modules = 6,
                          missing = 0, seed = 3)
  expect_identical(none$expr, plain$expr)
  expect_null(none$modules)

  expect_lt(abs(target_cor(none)), 0.03)
  expect_gt(target_cor(strong), 0.06)
  # Modules: genes of one module correlate near gene_cor, genes of
  # different modules do not; every gene keeps its noise sd.
  mods <- modular$modules
  expect_length(mods, 6L)
  expect_identical(sum(lengths(mods)), 300L)
  expect_gt(module_cor(modular, mods[[1]][1:40]), 0.45)
  across <- vapply(mods, function(g) g[1], character(1))
  expect_lt(abs(module_cor(modular, across)), 0.15)
  sds <- apply(within(modular), 1, stats::sd) * sqrt(16 / 14)
  expect_equal(stats::median(sds), 0.5, tolerance = 0.08)
  # The condition means still differ by nothing but noise: no planted truth.
  expect_false(any(strong$truth$active))

  expect_error(make(-1, 0), "heterogeneity")
  expect_error(make(0, 1), "gene_cor")
})
