test_that("C++ unit tests of the native library pass", {
  expect_cpp_tests_pass("norvo")
})
