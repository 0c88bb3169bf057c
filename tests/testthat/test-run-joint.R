# Argument building: the list norvo() passes to the native routine.

expect_args_equal <- function(args, expected) {
  expect_identical(names(args), names(expected))
  for (nm in names(expected)) {
    expect_identical(typeof(args[[nm]]), typeof(expected[[nm]]), label = nm)
    expect_equal(args[[nm]], expected[[nm]], tolerance = 1e-12, label = nm)
  }
}

test_that("a tiny two-condition case gives the hand-built arguments", {
  d <- nv_tiny()
  init <- matrix(c(0, 1,
                   1, 0), 2, byrow = TRUE,
                 dimnames = list(c("tA", "m1"), c("ctrl", "trt")))
  expect_message(
    expect_message(
      a <- norvo_args(d$expr, d$condition, d$network, regulator_expr = d$regulator_expr,
                      prior = c(tA = 0.1, tB = 0.2, m1 = 0.3, q1 = 0.4), init = init,
                      control = norvo_control(alpha_S = 2, alpha_T = 2, alpha_Q = 2,
                                              shift_scale = 1),
                      iterations = 10, burnin = 2, thin = 3),
      "dropped 1 edge\\(s\\) to 1 target\\(s\\) absent"),
    "ignored 1 row")

  # Samples reordered c1, c2 (ctrl) then t1, t2 (trt); genes centred on the
  # ctrl mean.
  O_expr <- rbind(c(-1, 1, 3, 5), c(0, 0, 0, 0), c(-1, 1, 3, 5), c(-1, 1, -1, 1),
                  c(0, 0, -5, -5))
  S_expr <- matrix(c(2, 2, NA, 0), 1)  # m1
  T_expr <- matrix(c(1, 3, 4, 6), 1)   # tB, the only TF with data, comes first
  expected <- list(
    C_cnt = 2L, O_cnt = 5L, S_cnt = 1L, T_cnt = 2L, Q_cnt = 1L,
    nrep = rbind(c(2L, 2L, 2L, 0L), c(2L, 2L, 2L, 0L)),
    O_expr = O_expr, S_expr = S_expr, T_expr = T_expr, Q_expr = matrix(0, 1, 0),
    T_expr_cnt = 1L,
    O_var = apply(O_expr, 1, var), S_var = 4 / 3, T_var = var(c(1, 3, 4, 6)), Q_var = 0,
    iparam_a = 0L, iparam_b = 0L, iparam_c = 0L, iparam_d = 0L,
    S_has_expr = 1L, Q_has_expr = 0L,
    S2O = list(c(3L, 5L)), T2O = list(1L, c(2L, 4L)), Q2O = list(c(1L, 2L)),
    alpha = 1, beta = 1, dparam_c = 0,
    # beta_k = alpha_k * s_k^2: s_T^2 = 2 (pooled replicate variance of tB),
    # s_S^2 = 4/3 (no replicate spread in m1, so the variance of its values).
    alpha_S = 2, beta_S = 8 / 3, alpha_T = 2, beta_T = 4, alpha_Q = 2, beta_Q = 1,
    # tB: mu0 2, shift 5 - 2 = 3; m1: mu0 2, shift 0 - 2 = -2.
    S_mu0 = 2, S_delta = -2, T_mu0 = 2, T_delta = 3, Q_mu0 = 0, Q_delta = 0,
    iparam_e = 0L, iterations = 10L, burnin = 2L, thin = 3L, no_swaps = 1L,
    T_potential_swaps = list(integer(0), integer(0)), S_potential_swaps = list(integer(0)),
    Q_potential_swaps = list(integer(0)),
    T_prior = c(0.2, 0.1), S_prior = 0.3, Q_prior = 0.4,
    K_prior = matrix(0, 0, 0), K_cnt = 0L, Q_pair = matrix(0L, 0, 2),
    S_state = matrix(c(1L, 0L), 2, 1),
    T_state = matrix(c(0L, 0L, 0L, 1L), 2, 2),
    Q_state = matrix(0L, 2, 1),
    T_weight = list(2, c(1, -1)), S_weight = list(c(-1, -0.5)), Q_weight = list(c(1, 1))
  )
  expect_args_equal(unclass(a)[names(expected)], expected)
  expect_length(a, 59L)

  # Initial states are matched by condition name.
  b <- nv_quiet(norvo_args(d$expr, d$condition, d$network, regulator_expr = d$regulator_expr,
                           init = init[, 2:1], iterations = 10, burnin = 2))
  expect_identical(b$T_state, expected$T_state)
  expect_identical(b$S_state, expected$S_state)

  design <- attr(a, "norvo_design")
  expect_identical(design$regulators$regulator, c("tB", "tA", "m1", "q1"))
  expect_identical(design$regulators$type, c("tf", "tf", "mirna", "other"))
  expect_identical(design$regulators$has_expr, c(TRUE, FALSE, TRUE, FALSE))
  expect_identical(design$conditions, c("ctrl", "trt"))
  expect_identical(design$samples, c("c1", "c2", "t1", "t2"))
})

test_that("the kinds keep their order, TFs with data first, in a larger mix", {
  d <- nv_sim()
  a <- nv_quiet(norvo_args(d$expr, d$condition, d$network, regulator_expr = d$regulator_expr,
                           iterations = 10, burnin = 0))
  reg <- attr(a, "norvo_design")$regulators
  expect_identical(reg$regulator, c("tf1", "tf3", "tf2", "tf4", "mir1", "mir2"))
  expect_identical(a$T_expr_cnt, 2L)
  expect_identical(dim(a$T_expr), c(2L, 4L))
  # miRNA data come as one row per miRNA: mir2 has no data, hence NA.
  expect_identical(dim(a$S_expr), c(2L, 4L))
  expect_true(all(is.na(a$S_expr[2, ])))
  expect_identical(a$S_delta[2], 0)
  # Target lists follow the regulators' new order.
  genes <- rownames(d$expr)
  tf3 <- d$network[d$network$source == "tf3", ]
  expect_identical(a$T2O[[2]], match(tf3$target, genes))
  expect_identical(a$T_weight[[2]], as.double(tf3$mor))
  expect_identical(a$nrep, rbind(c(2L, 2L, 2L, 0L), c(2L, 2L, 2L, 0L)))
})

test_that("one condition of relative changes: no centring, shifts from the MAD", {
  expr <- cbind(lfc = c(g1 = 0.5, g2 = -1, g3 = 2, g4 = 0))
  net <- data.frame(source = c("tA", "tB", "tC", "tC"), target = c("g1", "g2", "g3", "g4"),
                    type = "tf")
  rx <- cbind(lfc = c(tA = 0.1, tB = 3, tC = -0.2))
  ctl <- norvo_control(alpha_T = 2, shift_scale = 3)
  a <- norvo_args(expr, NULL, net, regulator_expr = rx, control = ctl, iterations = 5, burnin = 0)
  expect_identical(a$C_cnt, 1L)
  expect_identical(a$nrep, matrix(c(0L, 1L, 1L, 0L), 1))
  expect_equal(a$O_expr, unname(expr))
  expect_identical(attr(a, "norvo_design")$conditions, "lfc")
  # Without replicates the noise sd is the MAD of the observed changes.
  s <- mad(c(0.1, 3, -0.2))
  expect_equal(a$T_delta, c(3 * s, 3, -3 * s))
  expect_equal(a$T_mu0, c(0, 0, 0))
  expect_equal(a$beta_T, 2 * s^2)
  # Weight column absent: every weight is 1.
  expect_identical(a$T_weight, list(1, 1, c(1, 1)))

  # A condition with a single level means the same as NULL.
  expect_message(b <- norvo_args(expr, "only", net, regulator_expr = rx, control = ctl,
                                 iterations = 5, burnin = 0),
                 "single level")
  expect_identical(b$O_expr, a$O_expr)
  expect_identical(b$T_delta, a$T_delta)
  expect_identical(attr(b, "norvo_design")$conditions, "only")

  # Given baselines replace the estimates.
  a2 <- norvo_args(expr, NULL, net, regulator_expr = rx, regulator_delta = c(tA = 0.7),
                   control = ctl, iterations = 5, burnin = 0)
  expect_equal(a2$T_delta, c(0.7, 3, -3 * s))
})

test_that("more than two conditions: mean centring, regulator data dropped with a warning", {
  d <- nv_tiny()
  cond <- c("x", "y", "z", "x")
  expect_warning(
    a <- nv_quiet(norvo_args(d$expr, cond, d$network, regulator_expr = d$regulator_expr,
                             center = "mean", iterations = 5, burnin = 0)),
    "used only with one or two conditions")
  expect_identical(a$C_cnt, 3L)
  expect_identical(a$nrep, cbind(0L, c(2L, 1L, 1L), 0L, 0L))
  expect_identical(a$S_has_expr, 0L)
  expect_identical(a$T_expr_cnt, 0L)
  ordered <- d$expr[, c(1, 4, 2, 3)]
  expect_equal(a$O_expr, unname(ordered - rowMeans(ordered)))
  # "none" leaves the values as they are.
  b <- nv_quiet(norvo_args(d$expr, cond, d$network, center = "none", iterations = 5, burnin = 0))
  expect_equal(b$O_expr, unname(ordered))
})

test_that("swap partners: Jaccard overlap within a kind, or a symmetric user list", {
  expr <- cbind(v = setNames(rnorm(6), paste0("g", 1:6)))
  net <- data.frame(
    source = c(rep("a", 3), rep("b", 4), rep("c", 2), "m1", "m2", "m3", "m3"),
    target = c("g1", "g2", "g3", "g1", "g2", "g3", "g4", "g4", "g5", "g1", "g1", "g1", "g2"),
    type = c(rep("tf", 9), rep("mirna", 4)))
  # J(a, b) = 3/4, J(b, c) = 1/5, J(m1, m2) = 1, J(m1, m3) = 1/2.
  a <- norvo_args(expr, NULL, net, swaps = TRUE, iterations = 5, burnin = 0)
  expect_identical(a$no_swaps, 0L)
  expect_identical(a$T_potential_swaps, list(2L, 1L, integer(0)))
  expect_identical(a$S_potential_swaps, list(c(2L, 3L), c(1L, 3L), c(1L, 2L)))
  a <- norvo_args(expr, NULL, net, swaps = TRUE, control = norvo_control(swap_threshold = 0.6),
                  iterations = 5, burnin = 0)
  expect_identical(a$S_potential_swaps, list(2L, 1L, integer(0)))

  a <- norvo_args(expr, NULL, net, swaps = list(a = "c", m3 = c("m1", "m3")),
                  iterations = 5, burnin = 0)
  expect_identical(a$T_potential_swaps, list(3L, integer(0), 1L))
  expect_identical(a$S_potential_swaps, list(3L, integer(0), 1L))
  expect_error(norvo_args(expr, NULL, net, swaps = list(a = "m1"), iterations = 5, burnin = 0),
               "same type; a \\(tf\\) is given m1")
})

test_that("an informative prior of the other regulators maps to K_prior and 0-based Q_pair", {
  expr <- cbind(v = setNames(c(1, 2, 3), c("g1", "g2", "g3")))
  net <- data.frame(source = c("t1", "q1", "q2"), target = c("g1", "g2", "g3"),
                    type = c("tf", "other", "other"))
  K <- matrix(c(0.1, 0.2, 0.3, 0.4), 2)
  cell <- data.frame(source = c("q2", "q1"), row = c(2, 1), col = c(1, 2))
  a <- norvo_args(expr, NULL, net, prior = c(t1 = 0.3),
                  other_prior = list(table = K, cell = cell), iterations = 5, burnin = 0)
  expect_identical(a$K_cnt, 2L)
  expect_identical(a$K_prior, K)
  expect_identical(a$Q_pair, rbind(c(0L, 1L), c(1L, 0L)))
  expect_identical(a$T_prior, 0.3)
  expect_error(norvo_args(expr, NULL, net, other_prior = list(table = K, cell = cell[1, ]),
                          iterations = 5, burnin = 0),
               "no row and column for regulator\\(s\\): q1")
})

test_that("SummarizedExperiment and ExpressionSet give the same arguments as the matrix", {
  d <- nv_sim()
  ref <- nv_quiet(norvo_args(d$expr, d$condition, d$network, iterations = 5, burnin = 0))
  if (requireNamespace("SummarizedExperiment", quietly = TRUE)) {
    se <- SummarizedExperiment::SummarizedExperiment(
      assays = list(junk = d$expr * 0, counts = d$expr),
      colData = data.frame(group = d$condition, row.names = colnames(d$expr)))
    a <- nv_quiet(norvo_args(se, "group", d$network, assay = "counts", iterations = 5, burnin = 0))
    expect_identical(unclass(a), unclass(ref))
    expect_error(norvo_args(se, "group", d$network, assay = "nope"), "no assay named \"nope\"")
  }
  if (requireNamespace("Biobase", quietly = TRUE)) {
    es <- Biobase::ExpressionSet(d$expr, phenoData = Biobase::AnnotatedDataFrame(
      data.frame(group = d$condition, row.names = colnames(d$expr))))
    a <- nv_quiet(norvo_args(es, "group", d$network, iterations = 5, burnin = 0))
    expect_identical(unclass(a), unclass(ref))
  }
})

test_that("the recorded samples are counted without enumerating the iterations", {
  # A vector as long as the iteration count would need terabytes here.
  expect_identical(norvo:::n_recorded(1e12, 5, 3), floor((1e12 + 4 - 6) / 3) + 1)
  for (cs in list(c(10, 0, 1), c(10, 3, 4), c(7, 5, 5), c(3, 1, 5))) {
    it <- cs[[1]]; b <- cs[[2]]; th <- cs[[3]]
    k <- seq(0, b + it - 1)
    want <- k[k >= b & k %% th == 0]
    expect_identical(norvo:::recorded_iterations(it, b, th), as.numeric(want))
    expect_identical(norvo:::n_recorded(it, b, th), as.numeric(length(want)))
  }
})
