// Test hooks of the native library, registered in host/init.cpp.
#ifndef NORVO_HOST_HOOKS_H
#define NORVO_HOST_HOOKS_H

#include <Rinternals.h>

// Sets the one-shot hook of the sampler's interrupt checks: at the
// `after`-th check from now, raise a user interrupt (`action` =
// "interrupt") or call the R function `action`. `after` = 0 or `action` =
// NULL clears it. Tests use it to stop a run at a known iteration.
extern "C" SEXP setCheckHook(SEXP after, SEXP action);

#endif
