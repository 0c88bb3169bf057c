// Entry point of the C++ unit tests; testthat runs them from R through the
// exported symbol `run_testthat_tests`.
#define TESTTHAT_TEST_RUNNER
#include <testthat.h>
