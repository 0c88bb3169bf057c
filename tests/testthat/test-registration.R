# The native library is found only through its registered routines: symbol
# lookup by name is off, so every entry R calls must be in the table.

test_that("the native routines are registered and dynamic symbol lookup is off", {
  dll <- getLoadedDLLs()[["norvo"]]
  expect_false(unclass(dll)[["dynamicLookup"]])
  routines <- getDLLRegisteredRoutines(dll)$.Call
  expected <- c(getStates = 59L, getPosterior = 1L, posteriorMemory = 1L, setCheckHook = 2L,
                sparseCrossprod = 5L, sparsePairs = 5L, plainVectors = 2L,
                indicatorDiagnostics = 4L, traceDiagnostics = 1L, run_testthat_tests = 1L)
  expect_setequal(names(routines), names(expected))
  expect_identical(vapply(routines[names(expected)], function(r) as.integer(r$numParameters), integer(1)),
                   expected)
  # An unregistered symbol of the library is not found by name.
  expect_error(getNativeSymbolInfo("R_init_norvo", "norvo"), "no such symbol")
})
