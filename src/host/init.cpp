// Registration of the package's .Call routines. Symbol lookup is closed
// (R_useDynamicSymbols FALSE): R finds only the routines listed here, the
// entry of the C++ unit tests and the test hook among them.
#include "host/diagnostics.h"
#include "host/getStates.h"
#include "host/hooks.h"
#include "host/lists.h"
#include "host/network.h"
#include "host/products.h"
#include "host/responses.h"
#include "host/sets.h"

#include <R_ext/Rdynload.h>

// testthat's runner of the Catch tests (src/test-runner.cpp).
extern "C" SEXP run_testthat_tests(SEXP use_xml);

// Each row pairs the name R looks up with a function pointer and its argument count. The cast to
// DL_FUNC drops the signature, so the compiler cannot compare the count with the declaration: a
// changed parameter list needs its number changed here too. For example, setCheckHook takes
// `after` and `action`, hence 2, and R refuses a .Call that passes any other number. The row of
// NULLs must stay last, since R_registerRoutines gets no length and reads up to it.
static const R_CallMethodDef callMethods[] = {
    {"getStates", (DL_FUNC)&getStates, 59},
    {"getPosterior", (DL_FUNC)&getPosterior, 1},
    {"posteriorMemory", (DL_FUNC)&posteriorMemory, 1},
    {"setCheckHook", (DL_FUNC)&setCheckHook, 2},
    {"sparseCrossprod", (DL_FUNC)&sparseCrossprod, 5},
    {"sparsePairs", (DL_FUNC)&sparsePairs, 6},
    {"sparsePairsStart", (DL_FUNC)&sparsePairsStart, 6},
    {"sparsePairsCollect", (DL_FUNC)&sparsePairsCollect, 1},
    {"plainVectors", (DL_FUNC)&plainVectors, 2},
    {"firstIndex", (DL_FUNC)&firstIndex, 2},
    {"rmsScale", (DL_FUNC)&rmsScale, 4},
    {"splitCodes", (DL_FUNC)&splitCodes, 3},
    {"runStarts", (DL_FUNC)&runStarts, 1},
    {"matchKinds", (DL_FUNC)&matchKinds, 1},
    {"duplicatedKeys", (DL_FUNC)&duplicatedKeys, 2},
    {"matchStrings", (DL_FUNC)&matchStrings, 2},
    {"temperWeights", (DL_FUNC)&temperWeights, 2},
    {"networkEdges", (DL_FUNC)&networkEdges, 6},
    {"scientificEntries", (DL_FUNC)&scientificEntries, 1},
    {"regulatorColumns", (DL_FUNC)&regulatorColumns, 8},
    {"sortedColumns", (DL_FUNC)&sortedColumns, 5},
    {"scaledLists", (DL_FUNC)&scaledLists, 2},
    {"columnSums", (DL_FUNC)&columnSums, 2},
    {"regulatorZ", (DL_FUNC)&regulatorZ, 9},
    {"rankNormalColumns", (DL_FUNC)&rankNormalColumns, 3},
    {"activityRates", (DL_FUNC)&activityRates, 6},
    {"ratePosteriorMix", (DL_FUNC)&ratePosteriorMix, 7},
    {"ratePosteriorStart", (DL_FUNC)&ratePosteriorStart, 5},
    {"ratePosteriorCollect", (DL_FUNC)&ratePosteriorCollect, 1},
    {"mixRateProbabilities", (DL_FUNC)&mixRateProbabilities, 5},
    {"indicatorDiagnostics", (DL_FUNC)&indicatorDiagnostics, 4},
    {"indicatorDiagnosticsStart", (DL_FUNC)&indicatorDiagnosticsStart, 5},
    {"indicatorDiagnosticsCollect", (DL_FUNC)&indicatorDiagnosticsCollect, 1},
    {"traceDiagnostics", (DL_FUNC)&traceDiagnostics, 1},
    {"credibleSets", (DL_FUNC)&credibleSets, 5},
    {"stateMatrix", (DL_FUNC)&stateMatrix, 3},
    {"run_testthat_tests", (DL_FUNC)&run_testthat_tests, 1},
    {NULL, NULL, 0}};

// R runs this once when it loads the library, finding it by name: the part after R_init_ must
// match the library's name, and C linkage keeps that name unmangled.
extern "C" void R_init_norvo(DllInfo* dll) {
  // The four tables are, in order, for .C, .Call, .Fortran and .External; only the second is
  // filled.
  R_registerRoutines(dll, NULL, callMethods, NULL, NULL);
  // A routine without a row therefore still compiles and loads, and fails only when R calls it.
  R_useDynamicSymbols(dll, FALSE);
}
