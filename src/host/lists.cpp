#include "host/lists.h"

#include <climits>
#include <cstring>

extern "C" SEXP plainVectors(SEXP x, SEXP type) {
  if (TYPEOF(x) != VECSXP || TYPEOF(type) != STRSXP || XLENGTH(type) != 1)
    Rf_error("plainVectors: expected a list and one type name");
  const char* name = CHAR(STRING_ELT(type, 0));
  SEXPTYPE want;
  if (std::strcmp(name, "integer") == 0) want = INTSXP;
  else if (std::strcmp(name, "double") == 0) want = REALSXP;
  else Rf_error("plainVectors: the type must be \"integer\" or \"double\"");
  const R_xlen_t n = XLENGTH(x);
  for (R_xlen_t j = 0; j < n; ++j) {
    const SEXP v = VECTOR_ELT(x, j);
    if (TYPEOF(v) != want || ATTRIB(v) != R_NilValue) return Rf_ScalarLogical(FALSE);
  }
  return Rf_ScalarLogical(TRUE);
}

extern "C" SEXP firstIndex(SEXP code, SEXP n) {
  if (TYPEOF(code) != INTSXP || TYPEOF(n) != INTSXP || XLENGTH(n) != 1 ||
      INTEGER(n)[0] == NA_INTEGER || INTEGER(n)[0] < 0)
    return R_NilValue;
  const int levels = INTEGER(n)[0];
  const int* c = INTEGER(code);
  const R_xlen_t m = XLENGTH(code);
  if (m > INT_MAX) return R_NilValue;
  for (R_xlen_t i = 0; i < m; ++i)
    if (c[i] == NA_INTEGER || c[i] < 1 || c[i] > levels) return R_NilValue;
  const SEXP out = Rf_allocVector(INTSXP, levels);
  int* first = INTEGER(out);
  for (int k = 0; k < levels; ++k) first[k] = 0;
  for (R_xlen_t i = m; i-- > 0;) first[c[i] - 1] = static_cast<int>(i + 1);
  return out;
}
