# Recovery of planted regulators on seeded simulated data: the planted
# regulators must rank at the top, with a high AUROC over every regulator
# and condition, and with coefficients of the planted sign.

# Area under the ROC curve of `score` for the binary `label`, from the
# Mann-Whitney rank sum (ties get average ranks).
auroc <- function(score, label) {
  label <- as.logical(label)
  r <- rank(score)
  n1 <- sum(label)
  n0 <- sum(!label)
  (sum(r[label]) - n1 * (n1 + 1) / 2) / (n1 * n0)
}

test_that("the AUROC helper scores perfect, reversed and tied rankings", {
  expect_equal(auroc(c(0.9, 0.8, 0.1, 0.2), c(TRUE, TRUE, FALSE, FALSE)), 1)
  expect_equal(auroc(c(0.1, 0.2, 0.9, 0.8), c(TRUE, TRUE, FALSE, FALSE)), 0)
  expect_equal(auroc(c(0.5, 0.5, 0.5), c(TRUE, FALSE, FALSE)), 0.5)
  expect_equal(auroc(c(3, 1, 2, 0), c(TRUE, TRUE, FALSE, FALSE)), 0.75)
})

# A moderate problem: 800 genes, 16 TFs and 12 miRNAs with overlapping
# targets (some near-duplicate target sets), two conditions with three
# replicates, four regulators active in the second condition.
recovery_sim <- function(seed, ...) {
  settings <- list(n_genes = 800, n_tf = 16, n_mirna = 12, n_active = 4,
                   n_rep = 3, effect = 0.8, noise = 0.5, missing = 0.1,
                   n_targets = c(20, 80), seed = seed)
  do.call(simulate_norvo, utils::modifyList(settings, list(...)))
}

# Log fold changes of every treated replicate against the control mean: the
# replicates of one contrast.
to_log_fold_changes <- function(x, condition) {
  ref <- condition == levels(condition)[1]
  x[, !ref, drop = FALSE] - rowMeans(x[, ref, drop = FALSE], na.rm = TRUE)
}

recovery_cases <- list(
  list(name = "two conditions with regulator expression", seed = 101,
       single = FALSE, regulators = TRUE, swaps = FALSE, chains = 1),
  list(name = "two conditions from target genes only", seed = 102,
       single = FALSE, regulators = FALSE, swaps = FALSE, chains = 1),
  list(name = "two conditions with swap moves and two chains", seed = 103,
       single = FALSE, regulators = TRUE, swaps = TRUE, chains = 2),
  list(name = "replicate log fold changes of one contrast", seed = 104,
       single = TRUE, regulators = TRUE, swaps = FALSE, chains = 1)
)

for (case in recovery_cases) {
  test_that(paste("planted regulators are recovered:", case$name), {
    sim <- recovery_sim(case$seed)
    planted <- names(sim$effects)
    treated <- levels(sim$condition)[2]
    if (case$single) {
      expr <- to_log_fold_changes(sim$expr, sim$condition)
      reg <- to_log_fold_changes(sim$regulator_expr, sim$condition)
      condition <- rep(treated, ncol(expr))
    } else {
      expr <- sim$expr
      reg <- sim$regulator_expr
      condition <- sim$condition
    }
    fit <- suppressMessages(norvo(
      expr, condition, sim$network,
      regulator_expr = if (case$regulators) reg,
      swaps = case$swaps, chains = case$chains, seed = 7
    ))
    act <- as.data.frame(fit)
    expect_identical(levels(act$contrast), treated)
    label <- act$regulator %in% planted
    expect_gte(auroc(act$score, label), 0.9)

    # In the condition where they act, the planted regulators take the top
    # places of the ranking (no other regulator scores higher than any of
    # them; ties at the top are allowed), and their posterior-mean
    # coefficients carry the sign of the planted effect.
    here <- act
    is_planted <- here$regulator %in% planted
    expect_identical(sum(is_planted), length(planted))
    rank_planted <- rank(-here$score, ties.method = "min")[is_planted]
    expect_true(all(rank_planted <= length(planted)),
                label = paste("ranks of the planted regulators:",
                              paste(rank_planted, collapse = ", ")))
    expect_true(all(here$prob[is_planted] > 0.5))
    expect_true(all(here$coef[is_planted] > 0))
  })
}

test_that("without any signal no regulator is confidently active", {
  sim <- recovery_sim(105, effect = 0, reg_effect = 0)
  fit <- suppressMessages(norvo(
    sim$expr, sim$condition, sim$network,
    regulator_expr = sim$regulator_expr, seed = 7
  ))
  expect_lt(mean(fit$activity$prob), 0.1)
  expect_false(any(fit$activity$call))
})
