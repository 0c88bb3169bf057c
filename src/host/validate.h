// Checks of the 59 arguments of getStates at the boundary, before anything
// is decoded or allocated. The decoding trusts its input, so every storage
// type, length, dimension and index range it relies on is checked here.
#ifndef NORVO_HOST_VALIDATE_H
#define NORVO_HOST_VALIDATE_H

#include <RcppArmadillo.h>

namespace norvo {

// Throws an Rcpp::exception (an R error without call) naming the first
// offending argument by position and name, what is wrong and what was
// expected. Arguments the decoding will not read are not checked.
void validateArguments(const SEXP* args);

}  // namespace norvo

#endif
