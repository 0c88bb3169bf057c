// The front end's check of the lists it hands to the native routines, and
// the first entries of codes, registered in host/init.cpp.
#ifndef NORVO_HOST_LISTS_H
#define NORVO_HOST_LISTS_H

#include <Rinternals.h>

// TRUE when every element of the list x is a vector of `type` ("integer" or
// "double") without attributes, in one pass (the target lists, weights and
// partner lists of a network hold one such vector per regulator).
extern "C" SEXP plainVectors(SEXP x, SEXP type);

// For every code 1 to n, the 1-based index of its first entry in the
// integer vector `code` (0 for a code that does not occur); NULL when
// `code` is not an integer vector of codes 1 to n (the caller then takes
// its own steps).
extern "C" SEXP firstIndex(SEXP code, SEXP n);

#endif
