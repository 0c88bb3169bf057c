// Interrupt checks and the random-number scope of a sampler run.
//
// Both keep R's non-local exits (longjmp) from jumping over the C++ frames
// of the run, which own the model, the decoded data and the record: the
// frames are unwound as a C++ exception first, and the R jump resumes once
// the .Call entry has been left (END_RCPP).
#ifndef NORVO_SAMPLER_INTERRUPT_H
#define NORVO_SAMPLER_INTERRUPT_H

#include <Rcpp.h>

namespace norvo {

namespace detail {

// A one-shot hook of the interrupt checks, for tests that must stop a run
// at a known point: `remaining` checks after it is set (counting that one),
// the check first raises a user interrupt (`interrupt`) or calls the R
// function `fun` (which may set a time limit or signal an error) and then
// checks as usual. Both happen inside the protected check below, so their
// jump unwinds the run like a real one. The hook is idle (remaining = 0)
// unless a test sets it with the routine setCheckHook.
struct CheckHook {
  long remaining = 0;
  bool interrupt = false;
  SEXP fun = R_NilValue;  // preserved while set
};

inline CheckHook& checkHook() {
  static CheckHook hook;
  return hook;
}

// Clears the hook and releases its function.
inline void clearCheckHook() {
  CheckHook& hook = checkHook();
  if (hook.fun != R_NilValue) R_ReleaseObject(hook.fun);
  hook = CheckHook();
}

// Runs the hook's action and clears it (src/host/hooks.cpp).
void fireCheckHook();

inline SEXP checkInterruptCallback(void*) {
  CheckHook& hook = checkHook();
  if (hook.remaining > 0 && --hook.remaining == 0) fireCheckHook();
  R_CheckUserInterrupt();
  return R_NilValue;
}

inline void putRngStateNoJump(void*) { PutRNGstate(); }

}  // namespace detail

// Lets R handle a pending user interrupt and run its event loop once. Any
// jump out of it - the interrupt, or an R error raised there, such as
// "reached elapsed time limit" from setTimeLimit() - is turned into
// Rcpp::LongjumpException, which unwinds the run; END_RCPP then resumes the
// original jump, so an interrupt stays an interrupt and an error reaches the
// caller's handlers as that error. (Rcpp::checkUserInterrupt instead runs the
// check at top level, which turns every error into an interrupt.)
inline void checkInterrupt() { Rcpp::unwindProtect(&detail::checkInterruptCallback, nullptr); }

// Holds R's random-number state for the lifetime of the object: reads it
// (GetRNGstate) on construction and writes it back (PutRNGstate) on
// destruction, so the state advances on every exit path - a completed run,
// an error, a time limit or an interrupt - and the next unseeded run does
// not repeat the draws. The write-back runs at top level (R_ToplevelExec),
// so an R error there (it may allocate) cannot jump out of a destructor.
class RngScope {
 public:
  RngScope() { GetRNGstate(); }
  ~RngScope() { R_ToplevelExec(&detail::putRngStateNoJump, nullptr); }
  RngScope(const RngScope&) = delete;
  RngScope& operator=(const RngScope&) = delete;
};

}  // namespace norvo

#endif
