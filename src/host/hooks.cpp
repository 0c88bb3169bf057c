// R's side of the sampler's faces: the uniform source, the interrupt check
// and its test hook, and the routine that sets the hook.
#include <RcppArmadillo.h>
#include <Rinterface.h>  // Rf_onintr: the interrupt R raises for a SIGINT

#include "host/hooks.h"
#include "host/r_runtime.h"

namespace norvo {
namespace detail {

CheckHook& checkHook() {
  static CheckHook hook;
  return hook;
}

void clearCheckHook() {
  CheckHook& hook = checkHook();
  if (hook.fun != R_NilValue) R_ReleaseObject(hook.fun);
  hook = CheckHook();
}

namespace {

// Runs the hook's action and clears it.
void fireCheckHook() {
  CheckHook& hook = checkHook();
  const bool interrupt = hook.interrupt;
  SEXP call = R_NilValue;
  if (hook.fun != R_NilValue) call = PROTECT(Rf_lang1(hook.fun));  // holds fun
  clearCheckHook();
  if (interrupt) Rf_onintr();  // a user interrupt, as R raises it for SIGINT
  if (call != R_NilValue) {
    Rf_eval(call, R_GlobalEnv);
    UNPROTECT(1);
  }
}

SEXP checkInterruptCallback(void*) {
  CheckHook& hook = checkHook();
  if (hook.remaining > 0 && --hook.remaining == 0) fireCheckHook();
  R_CheckUserInterrupt();
  return R_NilValue;
}

void putRngStateNoJump(void*) { PutRNGstate(); }

}  // namespace
}  // namespace detail

void RUniform::end() { R_ToplevelExec(&detail::putRngStateNoJump, nullptr); }

void RInterruptCheck::check() { Rcpp::unwindProtect(&detail::checkInterruptCallback, nullptr); }

RUniform& rUniform() {
  static RUniform u;
  return u;
}

RInterruptCheck& rInterruptCheck() {
  static RInterruptCheck c;
  return c;
}

}  // namespace norvo

extern "C" SEXP setCheckHook(SEXP after, SEXP action) {
  BEGIN_RCPP
  if (!Rf_isNumeric(after) || Rf_length(after) != 1) {
    throw std::invalid_argument("setCheckHook: 'after' must be one whole number >= 0");
  }
  const double n = Rf_asReal(after);
  if (!R_FINITE(n) || n < 0 || n != static_cast<double>(static_cast<long>(n))) {
    throw std::invalid_argument("setCheckHook: 'after' must be one whole number >= 0");
  }
  const bool interrupt = Rf_isString(action) && Rf_length(action) == 1 &&
                         std::string(CHAR(STRING_ELT(action, 0))) == "interrupt";
  if (!interrupt && !Rf_isFunction(action) && action != R_NilValue) {
    throw std::invalid_argument(
        "setCheckHook: 'action' must be \"interrupt\", an R function or NULL");
  }
  norvo::detail::clearCheckHook();
  if (n == 0 || action == R_NilValue) return R_NilValue;
  norvo::detail::CheckHook& hook = norvo::detail::checkHook();
  hook.remaining = static_cast<long>(n);
  hook.interrupt = interrupt;
  if (Rf_isFunction(action)) {
    R_PreserveObject(action);
    hook.fun = action;
  }
  return R_NilValue;
  END_RCPP
}
