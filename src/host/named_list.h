// A named R list of values the caller has built (and protects), for the
// results the native routines hand back.
#ifndef NORVO_HOST_NAMED_LIST_H
#define NORVO_HOST_NAMED_LIST_H

#include <RcppArmadillo.h>

#include <initializer_list>
#include <utility>

namespace norvo {

// list(name1 = value1, ...) of the given pairs, in their order. Only the
// list and its names are allocated here; the values must already be
// protected.
inline SEXP namedList(std::initializer_list<std::pair<const char*, SEXP>> items) {
  const R_xlen_t n = static_cast<R_xlen_t>(items.size());
  const Rcpp::Shield<SEXP> out(Rf_allocVector(VECSXP, n));
  const Rcpp::Shield<SEXP> names(Rf_allocVector(STRSXP, n));
  R_xlen_t k = 0;
  for (const auto& item : items) {
    SET_VECTOR_ELT(out, k, item.second);
    SET_STRING_ELT(names, k, Rf_mkChar(item.first));
    ++k;
  }
  Rf_setAttrib(out, R_NamesSymbol, names);
  return out;
}

}  // namespace norvo

#endif
