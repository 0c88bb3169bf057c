// The sampler's faces (model/runtime.h) on R: R's uniform generator and R's
// interrupt check, with the one-shot test hook of the checks. Main thread
// only.
#ifndef NORVO_HOST_R_RUNTIME_H
#define NORVO_HOST_R_RUNTIME_H

#include <RcppArmadillo.h>

#include "model/runtime.h"

namespace norvo {

// unif_rand(), with R's state read on begin() (GetRNGstate) and written
// back on end() (PutRNGstate), so the state advances on every exit path - a
// completed run, an error, a time limit or an interrupt. The write-back runs
// at top level (R_ToplevelExec), so an R error there cannot jump out of a
// destructor.
class RUniform : public UniformSource {
 public:
  double uniform() override { return unif_rand(); }
  void begin() override { GetRNGstate(); }
  void end() override;
};

// Lets R handle a pending user interrupt and run its event loop once. Any
// jump out of it - the interrupt, or an R error raised there, such as
// "reached elapsed time limit" from setTimeLimit() - is turned into
// Rcpp::LongjumpException, which unwinds the run; END_RCPP then resumes the
// original jump, so an interrupt stays an interrupt and an error reaches the
// caller's handlers as that error.
class RInterruptCheck : public InterruptCheck {
 public:
  void check() override;
};

// The process-wide instances.
RUniform& rUniform();
RInterruptCheck& rInterruptCheck();

namespace detail {

// A one-shot hook of the interrupt checks, for tests that must stop a run
// at a known point: `remaining` checks after it is set (counting that one),
// the check first raises a user interrupt (`interrupt`) or calls the R
// function `fun` (which may set a time limit or signal an error) and then
// checks as usual. Both happen inside the protected check, so their jump
// unwinds the run like a real one. The hook is idle (remaining = 0) unless a
// test sets it with the routine setCheckHook.
struct CheckHook {
  long remaining = 0;
  bool interrupt = false;
  SEXP fun = R_NilValue;  // preserved while set
};

CheckHook& checkHook();
// Clears the hook and releases its function.
void clearCheckHook();

}  // namespace detail
}  // namespace norvo

#endif
