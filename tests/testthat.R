library(testthat)
library(norvo)

test_check("norvo")
