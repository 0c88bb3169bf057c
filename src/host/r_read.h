// Reading R vectors element by element in blocks. INTEGER_GET_REGION and
// REAL_GET_REGION copy a block into a buffer on the stack, so a vector of
// any kind (ALTREP ones such as 1:n included) is read without an
// allocation on the R side and without a call per element.
#ifndef NORVO_HOST_R_READ_H
#define NORVO_HOST_R_READ_H

#include <Rinternals.h>

#include <algorithm>

namespace norvo {

namespace detail {
const R_xlen_t kReadBlock = 512;
}

// f(i, x[i]) for i = from .. from + n - 1, in order.
template <class F>
void forEachInt(SEXP x, R_xlen_t from, R_xlen_t n, F f) {
  int buf[detail::kReadBlock];
  for (R_xlen_t i0 = 0; i0 < n; i0 += detail::kReadBlock) {
    const R_xlen_t len = std::min(detail::kReadBlock, n - i0);
    INTEGER_GET_REGION(x, from + i0, len, buf);
    for (R_xlen_t k = 0; k < len; ++k) f(from + i0 + k, buf[k]);
  }
}

template <class F>
void forEachReal(SEXP x, R_xlen_t from, R_xlen_t n, F f) {
  double buf[detail::kReadBlock];
  for (R_xlen_t i0 = 0; i0 < n; i0 += detail::kReadBlock) {
    const R_xlen_t len = std::min(detail::kReadBlock, n - i0);
    REAL_GET_REGION(x, from + i0, len, buf);
    for (R_xlen_t k = 0; k < len; ++k) f(from + i0 + k, buf[k]);
  }
}

// Elements from .. from + n - 1 of x copied to out.
inline void readInts(SEXP x, R_xlen_t from, R_xlen_t n, int* out) {
  if (n > 0) INTEGER_GET_REGION(x, from, n, out);
}
inline void readReals(SEXP x, R_xlen_t from, R_xlen_t n, double* out) {
  if (n > 0) REAL_GET_REGION(x, from, n, out);
}

}  // namespace norvo

#endif
