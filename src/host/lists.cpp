#include "host/lists.h"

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
