# IDs as users write them: numbers without scientific notation.

test_that("numeric IDs and IDs in scientific notation become the numbers written out", {
  cases <- list(
    list(x = c(100000, 2e6, 12), want = c("100000", "2000000", "12")),
    list(x = c(100000L, 7L), want = c("100000", "7")),
    list(x = c("1e+05", "TP53", "2.5e+03", "E2F1", "1e5"), want = c("100000", "TP53", "2500", "E2F1", "100000")),
    list(x = c(1.5, 0.25), want = c("1.5", "0.25")),
    list(x = factor(c("1e+05", "g1")), want = c("100000", "g1")))
  for (k in cases) expect_identical(as_ids(k$x), k$want, info = paste(k$x, collapse = " "))
})

test_that("the native scan finds the IDs in scientific notation the pattern finds", {
  pattern <- "^[-+]?[0-9]+(\\.[0-9]+)?[eE][+]?[0-9]+$"
  x <- c("1e5", "-2.5E+03", "+7e0", "1.e5", ".5e3", "1e-5", "1e", "e5", "1e5x", "1e5\n",
         "12", "TP53", "E2F1", "1E+10", "", NA, "3.14e+2", "1e++5", "0e0", "10e10e1")
  expect_identical(.Call(norvo:::scientificEntries, x), which(grepl(pattern, x)))
  expect_identical(.Call(norvo:::scientificEntries, character()), integer())
  # Text with other bytes than ASCII takes the steps in R, with the same IDs.
  utf <- c("1e5", "g\u00e8ne", "2E3", NA)
  expect_null(.Call(norvo:::scientificEntries, utf))
  expect_identical(as_ids(utf), c("100000", "g\u00e8ne", "2000", NA))
  sci <- grepl(pattern, x)
  want <- x
  want[sci] <- norvo:::format_numbers(as.numeric(x[sci]))
  expect_identical(as_ids(x), want)
})

test_that("numeric gene IDs in the network match the genes of 'expr'", {
  d <- nv_sim()
  ids <- 100000 + seq_len(nrow(d$expr)) * 100000   # 2e+05, 3e+05, ...
  expr <- d$expr
  rownames(expr) <- ids                             # R writes these as "2e+05", ...
  net <- d$network
  net$target <- ids[match(net$target, rownames(d$expr))]
  expect_no_drop <- function(e, n) {
    msgs <- character()
    a <- withCallingHandlers(norvo_args(e, d$condition, n, iterations = 5, burnin = 0),
                             message = function(m) {
                               msgs <<- c(msgs, conditionMessage(m))
                               invokeRestart("muffleMessage")
                             })
    expect_false(any(grepl("absent from 'expr'", msgs)))
    a
  }
  a <- expect_no_drop(expr, net)
  b <- expect_no_drop(d$expr, d$network)
  expect_identical(a$T2O, b$T2O)
  expect_identical(a$O_expr, b$O_expr)
})
