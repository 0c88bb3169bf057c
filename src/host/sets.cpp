// R's side of the credible sets. The arguments are checked before any C++
// object exists; the result is built under R's unwind protection, so an R
// error there first unwinds the C++ frames, which release everything.
#include <RcppArmadillo.h>

#include <limits>
#include <vector>

#include "host/sets.h"
#include "host/named_list.h"
#include "sampler/sets.h"

namespace {

bool number(SEXP x) { return TYPEOF(x) == REALSXP && XLENGTH(x) == 1 && !ISNAN(REAL(x)[0]); }

SEXP buildSets(void* data) {
  const std::vector<norvo::CredibleSet>& sets = *static_cast<const std::vector<norvo::CredibleSet>*>(data);
  const R_xlen_t n = static_cast<R_xlen_t>(sets.size());
  const Rcpp::Shield<SEXP> members(Rf_allocVector(VECSXP, n));
  const Rcpp::Shield<SEXP> prob(Rf_allocVector(REALSXP, n));
  for (R_xlen_t s = 0; s < n; ++s) {
    const std::vector<int>& m = sets[s].members;
    const SEXP v = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(m.size()));
    SET_VECTOR_ELT(members, s, v);
    for (std::size_t k = 0; k < m.size(); ++k) INTEGER(v)[k] = m[k] + 1;
    REAL(prob)[s] = sets[s].prob;
  }
  return norvo::namedList({{"members", members}, {"prob", prob}});
}

[[noreturn]] void refuse(const char* msg) { throw Rcpp::exception(msg, false); }

}  // namespace

extern "C" SEXP credibleSets(SEXP z, SEXP freq, SEXP level, SEXP max_lift, SEXP digits) {
  BEGIN_RCPP
  if (TYPEOF(digits) != INTSXP || XLENGTH(digits) != 1 ||
      INTEGER(digits)[0] != std::numeric_limits<long double>::digits)
    return R_NilValue;
  const SEXP dim = Rf_getAttrib(z, R_DimSymbol);
  if (TYPEOF(z) != LGLSXP || TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2)
    refuse("credibleSets: 'z' must be a logical matrix");
  const int n = INTEGER(dim)[0], m = INTEGER(dim)[1];
  if (TYPEOF(freq) != REALSXP || XLENGTH(freq) != m)
    refuse("credibleSets: 'freq' must be a double vector of one value per column of 'z'");
  if (!number(level) || !number(max_lift))
    refuse("credibleSets: 'level' and 'max_lift' must be single numbers");
  const int* zz = LOGICAL(z);
  for (R_xlen_t k = 0; k < XLENGTH(z); ++k)
    if (zz[k] == NA_LOGICAL) refuse("credibleSets: 'z' must not hold NA");
  std::vector<norvo::CredibleSet> sets =
      norvo::growCredibleSets(zz, n, m, REAL(freq), REAL(level)[0], REAL(max_lift)[0]);
  const Rcpp::Shield<SEXP> result(Rcpp::unwindProtect(&buildSets, &sets));
  return result;
  END_RCPP
}
