// Registration of the package's .Call routines. Symbol lookup is left
// open, so routines are also found by name (the C++ test runner among them).
#include "getStates.h"

#include <R_ext/Rdynload.h>

static const R_CallMethodDef callMethods[] = {
    {"getStates", (DL_FUNC)&getStates, 59},
    {"getPosterior", (DL_FUNC)&getPosterior, 60},
    {NULL, NULL, 0}};

extern "C" void R_init_norvo(DllInfo* dll) {
  R_registerRoutines(dll, NULL, callMethods, NULL, NULL);
}
