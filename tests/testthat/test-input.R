# Bad inputs are refused in R, with messages in the user's terms.

test_that("bad inputs get messages that name the gene, regulator or column", {
  d <- nv_tiny()
  e <- d$expr
  net <- d$network
  with_na <- e
  with_na["g3", "t1"] <- NA
  dup_genes <- e
  rownames(dup_genes)[2] <- "g1"
  bad_type <- net
  bad_type$type[3] <- "enhancer"
  two_types <- net
  two_types$type[4] <- "tf"
  bad_mor <- net
  bad_mor$mor[2] <- NA
  na_tgt <- net
  na_tgt$target[c(2, 4)] <- c(NA, "")
  na_tgt_f <- na_tgt
  na_tgt_f$target <- factor(na_tgt_f$target)
  rx_cols <- d$regulator_expr[, 1:3]
  rx_inf <- d$regulator_expr
  rx_inf["m1", 1] <- Inf
  dup_samples <- e
  colnames(dup_samples)[3] <- "c1"
  rx_dup <- d$regulator_expr
  colnames(rx_dup)[4] <- "t1"
  init_dup <- matrix(1, 2, 1, dimnames = list(c("tA", "tA"), "trt"))

  cases <- list(
    list(quote(norvo_args(e, d$condition)), "'network' is missing"),
    list(quote(norvo_args("a", d$condition, net)), "numeric genes x samples matrix"),
    list(quote(norvo_args(unname(e), d$condition, net)), "needs gene IDs as row names"),
    list(quote(norvo_args(dup_genes, d$condition, net)), "duplicated gene IDs: g1"),
    list(quote(norvo_args(with_na, d$condition, net)), "1 gene\\(s\\): g3 \\(first in sample t1\\)"),
    list(quote(norvo_args(e, c("a", "b"), net)), "one label per sample column of 'expr' \\(4\\), it has 2"),
    list(quote(norvo_args(e, c("a", NA, "b", "a"), net)), "NA for sample\\(s\\): t1"),
    list(quote(norvo_args(e, d$condition, net[c("source", "type")])), "lacks the column\\(s\\) target"),
    list(quote(norvo_args(e, d$condition, bad_type)), "regulator tB has \"enhancer\" \\(row 3\\)"),
    list(quote(norvo_args(e, d$condition, two_types)), "more than one type for regulator\\(s\\): m1"),
    list(quote(norvo_args(e, d$condition, bad_mor)), "weights, e.g. for tA -> g4 \\(row 2\\)"),
    list(quote(norvo_args(e, d$condition, na_tgt)), "empty or NA targets in row\\(s\\) 2, 4"),
    list(quote(norvo_args(e, d$condition, na_tgt_f)), "empty or NA targets in row\\(s\\) 2, 4"),
    list(quote(norvo_args(e, d$condition, transform(net, target = toupper(target)))),
         "no target of 'network' is a gene of 'expr'"),
    list(quote(norvo_args(e, d$condition, net, regulator_expr = rx_cols)), "lacks the sample column\\(s\\) t2"),
    list(quote(norvo_args(e, d$condition, net, regulator_expr = unname(d$regulator_expr))),
         "needs regulator names as row names"),
    list(quote(norvo_args(e, d$condition, net, regulator_expr = rx_inf)), "infinite values for regulator\\(s\\) m1"),
    list(quote(norvo_args(e, d$condition, net, prior = 1.5)), "probabilities in \\[0, 1\\]"),
    list(quote(norvo_args(e, d$condition, net, prior = c(tA = 0.1, tB = 2))), "regulator tB: 2"),
    list(quote(norvo_args(e, d$condition, net, prior = c(tA = 0.1, tB = 0.1))),
         "no value for regulator\\(s\\): m1, q1"),
    list(quote(norvo_args(e, d$condition, net, swaps = "yes")), "'swaps' must be FALSE, TRUE or a list"),
    list(quote(norvo_args(e, d$condition, net, swaps = list(tA = "tZ"))),
         "'swaps' \\(the partners of tA\\) names regulator\\(s\\) not in 'network': tZ"),
    list(quote(norvo_args(e, d$condition, net, init = matrix(2, 1, 2, dimnames = list("tA", NULL)))),
         "'init' must hold only 0 and 1"),
    list(quote(norvo_args(e, d$condition, net, init = matrix(1, 1, 2, dimnames = list("tA", c("ctrl", "tx"))))),
         "'init' has column\\(s\\) tx that are not conditions"),
    list(quote(norvo_args(e, d$condition, net, init = matrix(1, 1, 3, dimnames = list("tA", NULL)))),
         "one column per condition \\(2: ctrl, trt\\), it has 3"),
    list(quote(norvo_args(e, d$condition, net, init = matrix(1, 1, 2, dimnames = list("zz", NULL)))),
         "'init' names regulator\\(s\\) not in 'network': zz"),
    list(quote(norvo_args(e, d$condition, net, regulator_expr = d$regulator_expr,
                          regulator_mu0 = c(tA = 1))),
         "without expression data in 'regulator_expr': tA"),
    list(quote(norvo_args(e, d$condition, net, iterations = 0)), "'iterations' must be a whole number >= 1"),
    list(quote(norvo_args(e, d$condition, net, thin = 2.5)), "'thin' must be a whole number >= 1"),
    list(quote(norvo_args(e, d$condition, net, iterations = 3, burnin = 1, thin = 5)),
         "no sample would be recorded"),
    list(quote(norvo_args(e, d$condition, net, control = list(alpha = -1))),
         "'alpha' must be one positive finite number"),
    list(quote(norvo_args(e, d$condition, net, control = "x")), "must come from norvo_control"),
    list(quote(norvo_control(swap_threshold = 2)), "must lie in \\(0, 1\\]"),
    list(quote(norvo_control(beta_T = c(1, 2))), "'beta_T' must be one positive finite number or NULL"),
    list(quote(norvo(e, d$condition, net, chains = 0)), "'chains' must be a whole number >= 1"),
    list(quote(norvo(e, d$condition, net, seed = "a")), "'seed' must be NULL or one whole number"),
    list(quote(norvo(e, d$condition, net, seed = 1e12)), "'seed' must be NULL or one whole number between"),
    list(quote(norvo(dup_samples, d$condition, net)), "'expr' has duplicated sample \\(column\\) names: c1"),
    list(quote(norvo(e, d$condition, net, regulator_expr = rx_dup)),
         "'regulator_expr' has duplicated sample \\(column\\) names: t1"),
    list(quote(norvo(e, as.list(d$condition), net)), "'condition' must be a vector or factor of labels"),
    list(quote(norvo(e, "group", net)), "no sample annotation to look it up in"),
    list(quote(norvo(e, d$condition, net, init = init_dup)), "'init' lists regulator\\(s\\) more than once: tA"),
    list(quote(norvo(e, d$condition, net, control = list(alhpa = 2))),
         "unknown setting\\(s\\) 'alhpa'; the settings are: alpha, beta"),
    list(quote(norvo_args(e, d$condition, net, center = "bogus")),
         "'center' must be one of \"reference\", \"mean\", \"none\", not \"bogus\""),
    list(quote(norvo_args(e, d$condition, net, prior = 0)), "exactly 0.*drop the regulator from the network"),
    list(quote(norvo_args(e, d$condition, net, prior = c(tA = 1, tB = 0.1, m1 = 0.1, q1 = 0.1))),
         "exactly 1 \\(regulator tA\\).*1e-6"),
    list(quote(norvo(e, d$condition, net, transform = "log")),
         "'transform' must be one of \"rank\", \"z\", \"none\", not \"log\"")
  )
  for (cs in cases) {
    expect_error(suppressMessages(eval(cs[[1]])), cs[[2]], label = deparse(cs[[1]])[1])
  }
})

test_that("drops are reported once each, with counts", {
  d <- nv_tiny()
  net <- rbind(d$network,
               data.frame(source = c("tC", "tC", "tA"), target = c("gY", "gZ", "g2"),
                          mor = 1, type = "tf"))
  msgs <- character()
  a <- withCallingHandlers(
    norvo_args(d$expr, d$condition, net, iterations = 5, burnin = 0),
    message = function(m) {
      msgs <<- c(msgs, conditionMessage(m))
      invokeRestart("muffleMessage")
    })
  expect_length(msgs, 3L)
  expect_match(msgs[1], "dropped 1 duplicated source-target pair")
  expect_match(msgs[2], "dropped 3 edge\\(s\\) to 3 target\\(s\\) absent from 'expr'")
  expect_match(msgs[3], "dropped 1 regulator\\(s\\) left with no target")
  expect_false("tC" %in% attr(a, "norvo_design")$regulators$regulator)
})

test_that("a network without a type column is taken as TFs, 'weight' as the weight column", {
  d <- nv_tiny()
  net <- data.frame(source = c("r1", "r1", "r2"), target = c("g1", "g2", "g3"),
                    weight = c(0.5, -2, 1))
  expect_message(a <- norvo_args(d$expr, d$condition, net, iterations = 5, burnin = 0),
                 "no 'type' column")
  expect_identical(a$T_cnt, 2L)
  expect_identical(a$S_cnt, 0L)
  expect_identical(a$T_weight, list(c(0.5, -2), 1))
})

test_that("unused levels of 'condition' are dropped, but never the reference", {
  d <- nv_tiny()
  cond2 <- factor(d$condition, levels = c("ctrl", "trt", "later"))
  expect_message(norvo_args(d$expr, cond2, d$network, iterations = 5, burnin = 0),
                 "dropped the level\\(s\\) without a sample: later")
  # No reference sample left: a subset without the first level, or with one
  # level left, is refused rather than turned into another comparison.
  refused <- list(
    list(cond = factor(d$condition, levels = c("none", "ctrl", "trt")),
         msg = "the reference level \"none\" \\(the first level\\) has no sample"),
    list(cond = factor(rep("trt", 4), levels = c("ctrl", "trt")),
         msg = "samples of one level only, \"trt\": the level\\(s\\) \"ctrl\" have no sample"))
  for (k in refused) {
    expect_error(norvo_args(d$expr, k$cond, d$network, iterations = 5, burnin = 0), k$msg)
    expect_error(norvo(d$expr, k$cond, d$network), k$msg)
  }
})

test_that("sample data are matched by name, or by position when neither has names", {
  d <- nv_tiny()
  run <- function(e, rx) {
    nv_quiet(norvo_args(e, d$condition, d$network, regulator_expr = rx, iterations = 5, burnin = 0))
  }
  ref <- run(d$expr, d$regulator_expr)
  expect_identical(run(d$expr, d$regulator_expr[, c(4, 3, 2, 1)])$T_expr, ref$T_expr)
  e_pos <- d$expr
  rx_pos <- d$regulator_expr
  colnames(e_pos) <- colnames(rx_pos) <- NULL
  expect_identical(run(e_pos, rx_pos)$T_expr, ref$T_expr)
})

test_that("Matrix objects and the assays of a SummarizedExperiment are read or refused clearly", {
  d <- nv_sim()
  skip_if_not_installed("Matrix")
  dense <- nv_quiet(norvo_args(d$expr, d$condition, d$network, iterations = 5, burnin = 0))
  for (m in list(Matrix::Matrix(d$expr), methods::as(Matrix::Matrix(d$expr), "CsparseMatrix"))) {
    a <- nv_quiet(norvo_args(m, d$condition, d$network, iterations = 5, burnin = 0))
    expect_identical(a$O_expr, dense$O_expr)
  }
  skip_if_not_installed("SummarizedExperiment")
  se <- SummarizedExperiment::SummarizedExperiment(
    assays = list(counts = d$expr),
    colData = S4Vectors::DataFrame(group = d$condition, row.names = colnames(d$expr)))
  a <- nv_quiet(norvo_args(se, "group", d$network, iterations = 5, burnin = 0))
  expect_identical(a$O_expr, dense$O_expr)
  expect_error(norvo_args(se, "group", d$network, assay = 5), "name or number of an assay of 'expr' \\(1 to 1: counts\\)")
  expect_error(norvo_args(se, "batch", d$network), "names \"batch\", which is not a column of the sample annotation of .expr.; its columns are: group")
})

test_that("with regulator data the network's drops are still reported once", {
  d <- nv_tiny()
  net <- rbind(d$network, data.frame(source = "tC", target = "gY", mor = 1, type = "tf"))
  msgs <- character()
  withCallingHandlers(
    norvo_args(d$expr, d$condition, net, regulator_expr = d$regulator_expr,
               iterations = 5, burnin = 0),
    message = function(m) {
      msgs <<- c(msgs, conditionMessage(m))
      invokeRestart("muffleMessage")
    })
  expect_identical(sum(grepl("absent from 'expr'", msgs)), 1L)
  expect_identical(sum(grepl("left with no target", msgs)), 1L)
  expect_identical(sum(grepl("ignored 1 row\\(s\\) that are not regulators", msgs)), 1L)
})

test_that("inputs that gave silent, misleading or foreign answers are refused, naming the fault", {
  d <- nv_sim()
  e <- d$expr
  net <- d$network
  regs <- unique(net$source)
  na_level <- factor(c("A", "A", "B", NA), exclude = NULL)
  identical_groups <- e
  identical_groups[, 3:4] <- e[, 1:2]
  no_reps <- e[, c(1, 3)]
  no_reps[, 2] <- no_reps[, 1]
  rx_na <- d$regulator_expr
  rx_na[] <- NA
  all_zero <- transform(net, mor = 0)
  cases <- list(
    list(quote(norvo(e, na_level, net)), "'condition' is NA for sample\\(s\\): b2"),
    list(quote(norvo(e, c("A", "", "B", "B"), net)), "'condition' is an empty label for sample\\(s\\): a2"),
    list(quote(norvo(e, d$condition, net, prior = c(setNames(rep(0.1, 6), regs), tf9 = 0.2, zz = 0.1))),
         "'prior' names 2 regulator\\(s\\) that are not in 'network': tf9, zz"),
    list(quote(norvo(e, d$condition, transform(net, type = ifelse(source == "tf4", "other", type)),
                     other_prior = list(table = matrix(0.1, 1, 1),
                                        cell = data.frame(source = c("tf4", "tfX"), row = 1, col = 1)))),
         "'other_prior\\$cell' names 1 regulator\\(s\\) that are not in 'network': tfX"),
    list(quote(norvo(e * 0 + 1, d$condition, net)), "contrast\\(s\\) \"B\" carry no signal"),
    list(quote(norvo(identical_groups, d$condition, net)),
         "contrast\\(s\\) \"B\" carry no signal \\(its largest effect .* is [0-9.e-]+, against values up to"),
    list(quote(norvo(no_reps, c("A", "B"), net)), "contrast\\(s\\) \"B\" carry no signal"),
    list(quote(norvo(e * 0, NULL, net, transform = "rank")), "the response of contrast \"a1\" is constant"),
    list(quote(norvo(e * 1e300, d$condition, net)),
         "'expr' holds values out of range \\(as large as .*e\\+300 in absolute value\\): their squares overflow"),
    list(quote(norvo(e * 1e-300, d$condition, net)), "'expr' holds only values of .* their squares underflow"),
    list(quote(norvo(e, d$condition, net, regulator_expr = rx_na)),
         "'regulator_expr' holds no value: every entry is NA"),
    list(quote(norvo(e, d$condition, net, regulator_expr = d$regulator_expr * 1e200)),
         "'regulator_expr' holds values out of range \\(as large as .*e\\+200"),
    list(quote(norvo(e, d$condition, as.matrix(net))),
         "'network' must be a data frame .*, not a 72 x 4 character matrix \\(columns source, target, mor, type\\): convert it with as.data.frame\\(\\)"),
    list(quote(norvo(e, d$condition, as.list(net))), "not an object of class list"),
    list(quote(norvo(as.data.frame(e) > 0, d$condition, net)), "not a 60 x 4 logical matrix"),
    list(quote(norvo(e, d$condition, all_zero)), "every regulator of 'network' has weights of 0 only")
  )
  for (cs in cases) {
    expect_error(suppressMessages(eval(cs[[1]])), cs[[2]], label = deparse(cs[[1]])[1])
  }
})

test_that("the sample annotation of a SummarizedExperiment or ExpressionSet is described when it is empty", {
  d <- nv_sim()
  skip_if_not_installed("SummarizedExperiment")
  se <- SummarizedExperiment::SummarizedExperiment(assays = list(d$expr))
  expect_error(norvo(se, d$condition, d$network, assay = "x"),
               "'expr' has no assay named \"x\": its 1 assay\\(s\\) have no names; give 'assay' as a number from 1 to 1")
  expect_error(norvo(se, "cond", d$network), "'expr' has no sample annotation to look it up in \\(no columns of colData or pData\\)")
  skip_if_not_installed("Biobase")
  es <- Biobase::ExpressionSet(d$expr)
  expect_error(norvo(es, "cond", d$network), "'expr' has no sample annotation to look it up in \\(no columns of colData or pData\\)")
})

test_that("classed conditions keep their labels, in the order of their values", {
  d <- nv_sim()
  day <- as.Date("2020-01-09") + c(0, 0, 5, 5)  # "2020-01-09" < "2020-01-14"
  hour <- as.POSIXct("2020-01-01 09:00", tz = "UTC") + c(0, 0, 3600, 3600)
  cases <- list(
    list(condition = day, reference = "2020-01-09", contrast = "2020-01-14"),
    list(condition = rev(day), reference = "2020-01-09", contrast = "2020-01-14"),
    list(condition = hour, reference = "2020-01-01 09:00:00", contrast = "2020-01-01 10:00:00"),
    list(condition = c(10, 10, 9, 9), reference = "9", contrast = "10")  # numeric order, not text
  )
  for (cs in cases) {
    fit <- nv_quiet(norvo(d$expr, cs$condition, d$network, iterations = 100, chains = 1, seed = 1))
    expect_identical(fit$reference, cs$reference)
    expect_identical(fit$conditions, cs$contrast)
    expect_identical(colnames(fit$prob), cs$contrast)
  }
})

test_that("what norvo does with a single sample, all-zero weights and dropped regulators is said", {
  d <- nv_sim()
  # A single sample is a contrast of its own, also when 'condition' names it.
  for (cond in list("B", factor("B", levels = c("A", "B")))) {
    msgs <- character()
    fit <- withCallingHandlers(
      norvo(d$expr[, "b1", drop = FALSE], cond, d$network, iterations = 100, chains = 1, seed = 1,
            runs = norvo_runs(keep_response = TRUE)),
      message = function(m) {
        msgs <<- c(msgs, conditionMessage(m))
        invokeRestart("muffleMessage")
      })
    expect_true(any(grepl("single sample: its column is taken as given.*labelled \"B\".*no reference", msgs)))
    expect_false(any(grepl("reference condition", msgs)))
    expect_identical(fit$conditions, "B")
    expect_true(is.na(fit$reference))
    expect_equal(unname(fit$response[, 1]), unname(norvo:::rank_normal(d$expr[, "b1"])))
  }
  # A regulator whose weights are all 0 is dropped with a message, like one
  # without targets; a prior may still name it.
  net <- d$network
  net$mor[net$source == "tf2"] <- 0
  net <- rbind(net, data.frame(source = "tf9", target = "nowhere", mor = 1, type = "tf"))
  prior <- c(setNames(rep(0.1, 7), c(unique(d$network$source), "tf9")))
  msgs <- character()
  fit <- withCallingHandlers(
    norvo(d$expr, d$condition, net, prior = prior, iterations = 100, chains = 1, seed = 1),
    message = function(m) {
      msgs <<- c(msgs, conditionMessage(m))
      invokeRestart("muffleMessage")
    })
  expect_true(any(grepl("dropped 1 regulator\\(s\\) left with no target", msgs)))
  expect_true(any(grepl("dropped 1 regulator\\(s\\) whose weights are all 0: tf2", msgs)))
  expect_false(any(c("tf2", "tf9") %in% fit$regulators$regulator))
  expect_identical(nrow(fit$regulators), 5L)
})

test_that("limits and names the user broke are said in the package's words", {
  d <- nv_tiny()
  net <- rbind(d$network,
               data.frame(source = c("tC", "tZ", "tZ"), target = c("gY", "g1", "g3"),
                          mor = c(1, 0, 0), type = "tf"))
  init_of <- function(r) matrix(1, 1, 1, dimnames = list(r, "trt"))
  cases <- list(
    list(quote(norvo(d$expr, d$condition, net, iterations = 1e12)),
         "'iterations' is too large: at most 2147483646, not 1,000,000,000,000"),
    list(quote(norvo(d$expr, d$condition, net, iterations = 100, burnin = 2147483600)),
         "'iterations' \\+ 'burnin' is too large: together at most 2147483646"),
    list(quote(norvo(d$expr, d$condition, net, chains = 1e7)),
         "'chains' is too large: at most 1000 chains per contrast, not 10,000,000"),
    list(quote(norvo(d$expr, d$condition, net, iterations = 10)),
         "records 10 sample\\(s\\) per chain \\(iterations = 10, burnin = 2, thin = 1\\), fewer than the 100 .*raise 'iterations'"),
    list(quote(norvo(d$expr, d$condition, net, iterations = 1000, thin = 20)),
         "records 50 sample\\(s\\) per chain .*raise 'iterations' \\(to at least 2000 with thin = 20\\), or lower 'thin'"),
    list(quote(norvo(d$expr, d$condition, net, init = init_of("tC"))),
         "'init' names regulator\\(s\\) that the network step dropped: tC \\(none of its targets is a gene of 'expr'\\)"),
    list(quote(norvo(d$expr, d$condition, net, init = init_of("tZ"))),
         "'init' names regulator\\(s\\) that the network step dropped: tZ \\(its weights are all 0\\)"),
    list(quote(norvo(d$expr, d$condition, net, swaps = list(tA = c("tB", "tC")))),
         "'swaps' \\(the partners of tA\\) names regulator\\(s\\) that the network step dropped: tC"),
    list(quote(norvo(d$expr, d$condition, net, swaps = list(tC = "tA"))),
         "'swaps' names regulator\\(s\\) that the network step dropped: tC"),
    list(quote(norvo(d$expr, d$condition, net, init = init_of("nope"))),
         "'init' names regulator\\(s\\) not in 'network': nope")
  )
  for (cs in cases) {
    expect_error(suppressMessages(eval(cs[[1]])), cs[[2]], label = deparse(cs[[1]])[1])
  }
})

test_that("regulator data too sparse for a moderated t leave the regulator without data", {
  d <- nv_sim()
  one_value <- d$regulator_expr
  one_value[] <- NA
  one_value["tf1", "b1"] <- 2
  for (rx in list(one_value, one_value[c("tf1", "tf3"), ])) {
    msgs <- character()
    fit <- withCallingHandlers(
      norvo(d$expr, d$condition, d$network, regulator_expr = rx, iterations = 100, chains = 1,
            seed = 1),
      message = function(m) {
        msgs <<- c(msgs, conditionMessage(m))
        invokeRestart("muffleMessage")
      })
    expect_s3_class(fit, "norvo_fit")
    expect_false(any(fit$regulators$has_expr))
    expect_true(any(grepl("lack enough observed values for any contrast", msgs)))
  }
})

test_that("plot() names its argument, and a fit without sets says so", {
  d <- nv_sim()
  fit <- nv_quiet(norvo(d$expr, d$condition, d$network, iterations = 100, chains = 1, seed = 1))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (bad in list("bogus", c("trace", "bogus"), 1)) {
    expect_error(plot(fit, bad), "'which' must be one or more of \"trace\", \"activity\", \"calibration\", \"sets\", not")
  }
  expect_identical(nrow(fit$sets), 0L)
  expect_message(res <- plot(fit, "sets"), "contrast B has no credible set .*nothing to plot")
  expect_identical(res, fit)
})

test_that("the first entry of every code is found natively as in R", {
  cases <- list(
    list(code = c(2L, 2L, 1L, 1L, 3L), n = 4L),          # runs, one absent code
    list(code = c(3L, 1L, 3L, 2L, 1L, 3L), n = 3L),       # repeats that are not runs
    list(code = 5L, n = 5L),
    list(code = integer(), n = 3L),
    list(code = rep(1L, 7), n = 1L))
  for (k in seq_along(cases)) {
    cs <- cases[[k]]
    want <- match(seq_len(cs$n), cs$code, nomatch = 0L)
    expect_identical(norvo:::first_index(cs$code, cs$n), want, info = k)
    # Codes that are not integers take the steps in R, with the same result.
    expect_identical(norvo:::first_index(as.double(cs$code), cs$n), want, info = k)
  }
  expect_null(.Call(norvo:::firstIndex, c(1L, 4L), 3L))
  expect_null(.Call(norvo:::firstIndex, c(1L, NA), 3L))
})

test_that("the weights are scaled natively to the numbers of the steps in R", {
  # Regulators of one magnitude (also beyond 2048 targets), of spread and
  # of extreme magnitudes whose sums overflow, and codes with no weight.
  set.seed(31)
  kinds <- list(
    spread = function(m) rnorm(m),
    one_magnitude = function(m) 0.7 * sample(c(-1, 1), m, TRUE),
    extreme = function(m) rnorm(m) * 10^runif(m, -150, 160),
    large = function(m) rnorm(m, 1e8, 1))
  for (nm in names(kinds)) {
    sizes <- c(1L, 2L, 7L, 0L, 2049L, 40L)
    reg <- rep(seq_along(sizes), sizes)
    reg <- reg[sample(length(reg))]
    w <- kinds[[nm]](length(reg))
    native <- norvo:::rms_scale_flat(w, reg, length(sizes))
    # Double codes take the steps in R.
    expect_identical(native, norvo:::rms_scale_flat(w, as.double(reg), length(sizes)), info = nm)
  }
  expect_null(.Call(norvo:::rmsScale, c(1, 2), c(1L, 3L), 2L, .Machine$longdouble.digits))
})

test_that("runs of sources and the split by regulator are found natively as in R", {
  latin <- iconv("caf\u00e9", "UTF-8", "latin1")
  cases <- list(
    ascii = c("a", "a", "b", "b", "a", "c", "c"),
    with_na = c("a", NA, NA, "b", "b", NA),
    empty = c("", "", "x", ""),
    # One string in two encodings: R compares them equal.
    encodings = c("caf\u00e9", latin, latin, "tea", "caf\u00e9"),
    one = c("z", "z"))
  for (nm in names(cases)) {
    x <- cases[[nm]]
    head <- c(TRUE, x[-1L] != x[-length(x)])
    head[is.na(head)] <- TRUE
    want <- which(head)
    d <- norvo:::distinct_codes(x)
    expect_identical(d$u, unique(x[want]), info = nm)
    expect_identical(d$code, rep.int(match(x[want], d$u), diff(c(want, length(x) + 1L))), info = nm)
    got <- .Call(norvo:::runStarts, x)
    if (!is.null(got)) expect_identical(got, want, info = nm)
  }
  expect_null(.Call(norvo:::runStarts, cases$encodings))
  code <- c(3L, 1L, 3L, 3L, 1L)
  for (x in list(c(10L, 20L, 30L, 40L, 50L), c(0.5, -1, 2, 1e300, 7))) {
    expect_identical(norvo:::split_codes(x, code, 4L), unname(split(x, factor(code, levels = 1:4))))
  }
  named <- c(a = 1, b = 2, c = 3, d = 4, e = 5)
  expect_identical(norvo:::split_codes(named, code, 3L), unname(split(named, factor(code, levels = 1:3))))
})

test_that("types and repeated edges are found natively as in R", {
  types <- list(c("tf", "mirna", "other", "TF", NA, "", "tf"), c("other", "Mirna"),
                c("tf", "caf\u00e9"), character())
  for (k in seq_along(types)) {
    got <- .Call(norvo:::matchKinds, types[[k]])
    if (k == 3L) expect_null(got)
    else expect_identical(got, match(types[[k]], c("tf", "mirna", "other")), info = k)
  }
  set.seed(5)
  key <- sample(1:50, 200, TRUE)
  expect_identical(.Call(norvo:::duplicatedKeys, key, 50L), duplicated(key))
  expect_identical(.Call(norvo:::duplicatedKeys, integer(), 0L), logical())
  expect_null(.Call(norvo:::duplicatedKeys, c(1L, 51L), 50L))
  expect_null(.Call(norvo:::duplicatedKeys, c(1L, NA), 50L))
  # A network with repeated pairs and types in other cases keeps the first
  # of each pair, and reads the types as before.
  net <- data.frame(source = c("a", "a", "b", "a", "b"), target = c("g1", "g2", "g1", "g1", "g1"),
                    type = c("TF", "TF", "miRNA", "TF", "miRNA"))
  e <- suppressMessages(norvo:::network_edges(net, c("g1", "g2")))
  expect_identical(e$reg, c(1L, 1L, 2L))
  expect_identical(e$kind, c(1L, 1L, 2L))
  expect_message(norvo:::network_edges(net, c("g1", "g2")), "dropped 2 duplicated")
})

test_that("targets are matched to the genes natively as match() does", {
  genes <- c("g1", "g2", NA, "g2", "g10", "")
  cases <- list(c("g2", "g1", "g3", NA, "", "g10", "g2"), character(), rep("g10", 5))
  for (k in seq_along(cases)) {
    expect_identical(.Call(norvo:::matchStrings, cases[[k]], genes), match(cases[[k]], genes), info = k)
  }
  # Strings of other bytes than ASCII are left to match().
  expect_null(.Call(norvo:::matchStrings, c("g1", "caf\u00e9"), genes))
  expect_null(.Call(norvo:::matchStrings, "g1", c(genes, "caf\u00e9")))
  many <- sprintf("G%05d", 1:5000)
  x <- sample(c(many, "other"), 20000, TRUE)
  expect_identical(.Call(norvo:::matchStrings, x, many), match(x, many))
})

test_that("weights are tempered natively as R's arithmetic tempers them", {
  set.seed(41)
  w <- c(rnorm(2000) * 10^runif(2000, -300, 300), 0, -0, NA, NaN, Inf, -Inf, 1, -1, 1e-320)
  for (p in c(0, 0.5, 1, 2, 0.3, -0.5)) {
    expect_identical(norvo:::temper_weights(w, p), sign(w) * abs(w)^p, info = p)
  }
  expect_identical(norvo:::temper_weights(c(a = -4, b = 9), 0.5), c(a = -2, b = 3))
})

test_that("a plain network takes one native pass with the numbers and drops of the steps in R", {
  genes <- c("g1", "g2", "g3", "g4", "g5")
  base <- data.frame(source = c("a", "a", "a", "b", "b", "c", "c", "d"),
                     target = c("g1", "g2", "g9", "g2", "g3", "g4", "g8", "g9"),
                     mor = c(1, -0.5, 2, 0.25, -1, 0, 0, 3), type = "tf")
  cases <- list(
    plain = base,
    # Every edge kept: the codes and weights are the result as they stand.
    all_kept = base[base$target %in% genes & base$mor != 0, ],
    # Repeated pairs, with the sources apart (the first of each is kept).
    repeated = rbind(base, data.frame(source = c("b", "a", "c"), target = c("g2", "g1", "g4"),
                                      mor = c(9, 9, 9), type = "tf")),
    # A source that comes back after another: not one run per source.
    interleaved = base[c(1, 4, 2, 6, 3, 5, 7, 8), ],
    kinds = transform(base, type = c("tf", "tf", "tf", "mirna", "mirna", "other", "other", "tf")),
    integer_weights = transform(base, mor = c(1L, -2L, 2L, 1L, 0L, 0L, 0L, 3L)),
    no_weights = base[, c("source", "target", "type")],
    no_type = base[, c("source", "target", "mor")],
    named_weight = stats::setNames(base, c("source", "target", "weight", "type")))
  for (nm in names(cases)) {
    net <- cases[[nm]]
    wcol <- intersect(c("mor", "weight"), names(net))
    wcol <- if (length(wcol)) wcol[[1]]
    has_type <- "type" %in% names(net)
    native <- .Call(norvo:::networkEdges, net$source, net$target, genes,
                    if (!is.null(wcol)) net[[wcol]], if (has_type) net$type, 1L)
    expect_false(is.null(native), info = nm)
    expect_identical(native, suppressMessages(norvo:::edge_codes(net, genes, wcol, has_type)),
                     info = nm)
  }
  # A table of many blocks of edges, its targets looked up on threads.
  set.seed(4)
  many <- sprintf("G%04d", 1:3000)
  big <- data.frame(source = sprintf("R%03d", sort(sample.int(300, 30000, TRUE))),
                    target = sample(c(many, "X1", "X2"), 30000, TRUE), mor = rnorm(30000),
                    type = "tf")
  want <- suppressMessages(norvo:::edge_codes(big, many, "mor", TRUE))
  for (th in c(1L, 3L)) {
    expect_identical(.Call(norvo:::networkEdges, big$source, big$target, many, big$mor, big$type, th),
                     want, info = th)
  }
  # The drops are reported the same way: 3 edges to 2 absent targets, a
  # regulator left without one, another whose weights are all 0.
  msgs <- character()
  withCallingHandlers(norvo:::network_edges(cases$repeated, genes),
                      message = function(m) {
                        msgs <<- c(msgs, conditionMessage(m))
                        invokeRestart("muffleMessage")
                      })
  expect_identical(msgs, c(
    "'network': dropped 3 duplicated source-target pair(s), keeping the first of each.\n",
    "'network': dropped 3 edge(s) to 2 target(s) absent from 'expr'.\n",
    "'network': dropped 1 regulator(s) left with no target in 'expr'.\n",
    "'network': dropped 1 regulator(s) whose weights are all 0: c.\n"))
  # Tables the pass does not answer go to the steps in R: IDs that are
  # numbers in scientific notation, text of other bytes than ASCII, NA or
  # empty IDs, factors, types in other cases or mixed, weights that are not
  # finite doubles or integers.
  refused <- list(
    sci_target = transform(base, target = replace(target, 3, "1e+05")),
    sci_source = transform(base, source = replace(source, 8, "2E3")),
    sci_gene = base,
    non_ascii = transform(base, target = replace(target, 3, "caf\u00e9")),
    na_target = transform(base, target = replace(target, 2, NA)),
    empty_target = transform(base, target = replace(target, 3, "")),
    empty_source = transform(base, source = replace(source, 8, "")),
    factor_source = transform(base, source = factor(source)),
    upper_type = transform(base, type = "TF"),
    mixed_type = transform(base, type = replace(type, 2, "mirna")),
    infinite_weight = transform(base, mor = replace(mor, 1, Inf)),
    text_weight = transform(base, mor = as.character(mor)))
  for (nm in names(refused)) {
    net <- refused[[nm]]
    g <- if (nm == "sci_gene") replace(genes, 2, "1e+05") else genes
    if (nm == "sci_gene") net$target[net$target == "g2"] <- "1e+05"
    expect_null(.Call(norvo:::networkEdges, net$source, net$target, g, net$mor, net$type, 1L),
                info = nm)
  }
})

test_that("the regulators' columns are formed natively as in R, on any number of threads", {
  set.seed(12)
  n_reg <- 40L
  reg <- sample(c(3L, 1L, seq_len(n_reg)), 900, TRUE)
  reg[reg == 7L] <- 8L                      # a regulator without an edge
  edges <- list(regs = paste0("r", seq_len(n_reg)), reg = reg,
                gene = sample.int(500L, 900, TRUE),
                weight = rnorm(900) * 10^runif(900, -3, 3))
  edges$weight[reg == 5L] <- 0              # a regulator of zero weights
  edges$weight[reg == 9L] <- 0.7            # one of a single magnitude
  in_r <- edges
  in_r$reg <- as.double(reg)                # double codes take the steps in R
  for (p in c(1, 0.5, 0, 2)) {
    for (scale in c(TRUE, FALSE)) {
      want <- norvo:::edge_columns(in_r, p, scale)
      for (th in c(1L, 3L)) {
        got <- .Call(norvo:::regulatorColumns, edges$reg, edges$gene, edges$weight, n_reg, p,
                     scale, .Machine$longdouble.digits, th)
        expect_identical(got, want, info = paste(p, scale, th))
      }
    }
  }
  expect_null(.Call(norvo:::regulatorColumns, c(1L, 2L), c(1L, 1L), c(1, Inf), 2L, 1, TRUE,
                    .Machine$longdouble.digits, 1L))
  # The prior scale multiplies every column by its factor as Map() does.
  w <- want$weights
  f <- sqrt(30 / pmax(lengths(w), 1))
  expect_identical(norvo:::scale_each(w, f), Map(function(w, s) w * s, w, f))
  expect_identical(norvo:::scale_each(list(a = 2, b = 3), c(2, 4)), list(a = 4, b = 12))
})
