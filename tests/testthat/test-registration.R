# The native library is found only through its registered routines: symbol
# lookup by name is off, so every entry R calls must be in the table.

test_that("the native routines are registered and dynamic symbol lookup is off", {
  dll <- getLoadedDLLs()[["norvo"]]
  expect_false(unclass(dll)[["dynamicLookup"]])
  routines <- getDLLRegisteredRoutines(dll)$.Call
  expected <- c(getStates = 59L, getPosterior = 1L, posteriorMemory = 1L, setCheckHook = 2L,
                sparseCrossprod = 5L, sparsePairs = 6L, sparsePairsStart = 6L,
                sparsePairsCollect = 1L, plainVectors = 2L, firstIndex = 2L, rmsScale = 4L,
                splitCodes = 3L, runStarts = 1L, matchKinds = 1L, duplicatedKeys = 2L,
                matchStrings = 2L, temperWeights = 2L, networkEdges = 6L, scientificEntries = 1L,
                regulatorColumns = 8L, sortedColumns = 5L, scaledLists = 2L, columnSums = 2L,
                regulatorZ = 9L, rankNormalColumns = 3L, activityRates = 6L, ratePosteriorMix = 7L,
                ratePosteriorStart = 5L, ratePosteriorCollect = 1L, mixRateProbabilities = 5L,
                indicatorDiagnostics = 4L, indicatorDiagnosticsStart = 5L,
                indicatorDiagnosticsCollect = 1L, traceDiagnostics = 1L, credibleSets = 5L,
                stateMatrix = 3L,
                run_testthat_tests = 1L)
  expect_setequal(names(routines), names(expected))
  expect_identical(vapply(routines[names(expected)], function(r) as.integer(r$numParameters), integer(1)),
                   expected)
  # An unregistered symbol of the library is not found by name.
  expect_error(getNativeSymbolInfo("R_init_norvo", "norvo"), "no such symbol")
})

test_that("the per-column routines refuse malformed arguments with an R error", {
  ns <- asNamespace("norvo")
  y <- matrix(c(3, 1, 2, 2, 5, 4), 3)
  X <- ns$sparse_columns(c(1L, 3L), c(1L, 1L), c(1, -1), 3L, 1L)
  z <- function(...) {
    a <- utils::modifyList(list(y = y, mean = colMeans(y), v = 2, zero = 0L, threads = 1L), list(...))
    .Call(ns$regulatorZ, X$p, X$i, X$x, X$n_row, a$y, a$mean, a$v, a$zero, a$threads)
  }
  q <- ns$rank_sum_quantiles(3L)
  bad <- list(
    list(function() .Call(ns$rankNormalColumns, y, q[-1], 1L), "'q'"),
    list(function() .Call(ns$rankNormalColumns, 1:6, q, 1L), "double matrix"),
    list(function() .Call(ns$rankNormalColumns, y, q, 0L), "'threads'"),
    list(function() .Call(ns$activityRates, y, 0.05, NA_real_, 1e-10, 10L, 1L), "'weight'"),
    list(function() .Call(ns$activityRates, y, 0.05, 20, 1e-10, 10.5, 1L), "'max_iter'"),
    list(function() z(mean = 1), "'mean'"),
    list(function() z(zero = 0), "'zero'"),
    list(function() z(y = y[1:2, ]), "one row per row"),
    list(function() .Call(ns$ratePosteriorMix, y, y[, 1, drop = FALSE], c(0.01, 0.01), 0.05, 1, 64L, 1L),
         "the shape of 'log_bf'"),
    list(function() .Call(ns$ratePosteriorMix, y, y, 0.01, 0.05, 1, 64L, 1L), "'rate'"),
    list(function() .Call(ns$ratePosteriorMix, y, y, c(0.01, 0.01), 1, 1, 64L, 1L), "'p0'"),
    list(function() .Call(ns$ratePosteriorMix, y, y, c(0.01, 0.01), 0.05, 1, 1L, 1L), "'n_grid'"))
  for (b in bad) expect_error(b[[1]](), b[[2]], fixed = TRUE)
  expect_identical(z(), unname(ns$regulator_z_columns(list(targets = list(c(1L, 3L)),
                                                             weights = list(c(1, -1))), y)))
})
