# Raw counts in 'expr': detection, the transform, the weights in the
# moderated t, and the refusals.

# Negative binomial counts of 200 genes, 4 against 4 samples with unequal
# libraries; regulator "up" raises its 15 targets in "stim".
nc_counts <- function(seed = 3) {
  set.seed(seed)
  genes <- sprintf("g%03d", 1:200)
  base <- 2^runif(200, 3, 9)
  lib <- c(1, 0.5, 2, 1.2, 0.7, 1.5, 1, 0.8)
  mu <- outer(base, lib)
  network <- do.call(rbind, lapply(c("up", paste0("r", 1:4)), function(r) {
    data.frame(source = r, target = sample(genes, 15), mor = 1, type = "tf")
  }))
  hit <- match(network$target[network$source == "up"], genes)
  mu[hit, 5:8] <- mu[hit, 5:8] * 4
  x <- matrix(rnbinom(length(mu), mu = mu, size = 20), 200,
              dimnames = list(genes, paste0("s", 1:8)))
  list(counts = x, condition = rep(c("ctrl", "stim"), each = 4), network = network)
}

test_that("counts are told from log-scale expression", {
  d <- nc_counts()
  cases <- list(
    list(d$counts, TRUE, "counts"),
    list(log2(d$counts + 1), FALSE, "log2 values"),
    list(round(log2(d$counts + 1)), FALSE, "rounded log2 values (at most 30)"),
    list(d$counts + 0.5, FALSE, "values that are not whole"),
    list(d$counts - 100, FALSE, "negative whole numbers"),
    list(matrix(c(0, 31), 2, 2), TRUE, "whole numbers just beyond 30")
  )
  for (cs in cases) expect_identical(norvo:::is_count_matrix(cs[[1]]), cs[[2]], label = cs[[3]])
})

test_that("counts are transformed, by voom with its weights or by log-CPM, and the message says which", {
  d <- nc_counts()
  expect_message(fit <- norvo(d$counts, d$condition, d$network, iterations = 2000, chains = 2, seed = 1),
                 "raw counts.*voom.*precision weights")
  expect_equal(fit$settings$counts, "voom")
  act <- fit$activity
  expect_true(act$call[act$regulator == "up"])
  expect_false(any(act$call[act$regulator != "up"]))

  expect_message(fit2 <- norvo(d$counts, d$condition, d$network, counts = "logcpm",
                               iterations = 2000, chains = 2, seed = 1),
                 "log-CPM \\(prior count 2\\)")
  expect_true(fit2$activity$call[fit2$activity$regulator == "up"])
  # counts = "none" keeps the values as given: no transform, no message.
  msgs <- character()
  withCallingHandlers(norvo(log2(d$counts + 1), d$condition, d$network, counts = "none",
                            iterations = 500, chains = 1, seed = 1),
                      message = function(m) {
                        msgs <<- c(msgs, conditionMessage(m))
                        invokeRestart("muffleMessage")
                      })
  expect_false(any(grepl("raw counts", msgs)))
})

test_that("the moderated t honours the precision weights, and the inflation reads the log scale", {
  # A wild observation with a negligible weight does not move its gene's t.
  x <- matrix(c(1.0, 1.2, 0.9, 1.1, 2.0, 2.2, 1.9, 2.1), 1)
  x <- rbind(x, matrix(rnorm(8 * 30, sd = 0.2), 30))
  wild <- x
  wild[1, 5] <- -50
  w <- matrix(1, nrow(x), 8)
  w[1, 5] <- 1e-10
  con <- norvo:::define_contrasts(factor(rep(c("a", "b"), each = 4)), paste0("s", 1:8))
  t_w <- norvo:::moderated_t(wild, con, weights = w)$t[1, 1]
  t_unw <- norvo:::moderated_t(wild, con)$t[1, 1]
  expect_gt(t_w, 5)
  expect_lt(t_unw, 1)

  # The inflation of a counts fit is that of its voom log-expression.
  d <- nc_counts()
  ctl <- norvo_control(correct_inflation = TRUE)
  fit <- suppressMessages(norvo(d$counts, d$condition, d$network, iterations = 500,
                                chains = 1, seed = 1, control = ctl))
  design <- model.matrix(~ factor(d$condition))
  dge <- edgeR::DGEList(d$counts)
  dge <- edgeR::calcNormFactors(dge[rowSums(d$counts > 0) >= 4, , keep.lib.sizes = FALSE])
  e <- limma::voom(dge, design)$E
  fit_e <- suppressMessages(norvo(e, d$condition, d$network, counts = "none", iterations = 500,
                                  chains = 1, seed = 1, control = ctl))
  expect_equal(fit$inflation$regulator, fit_e$inflation$regulator)
  expect_equal(fit$n_genes, nrow(e))
})

test_that("counts that cannot be compared are refused with the reason", {
  d <- nc_counts()
  cases <- list(
    list(quote(norvo(d$counts, NULL, d$network)), "raw counts.*two or more conditions.*counts = \"none\""),
    list(quote(norvo(d$counts, rep("a", 8), d$network)), "raw counts.*two or more conditions"),
    list(quote(norvo(d$counts[, c(1, 5)], c("ctrl", "stim"), d$network)), "no replicate"),
    list(quote(norvo(log2(d$counts + 1), d$condition, d$network, counts = "voom")),
         "counts = \"voom\" needs raw counts"),
    list(quote(norvo(d$counts, d$condition, d$network, counts = "tpm")), "'counts' must be one of"),
    list(quote(norvo(cbind(d$counts, s9 = 0), c(d$condition, "stim"), d$network)), "s9 have no count"),
    list(quote(norvo(d$counts[1:3, ] * 0 + c(40, 0, 0), d$condition, d$network)), "libraries are too small")
  )
  for (cs in cases) {
    expect_error(suppressMessages(eval(cs[[1]])), cs[[2]], label = deparse(cs[[1]])[1])
  }
})
