// The front end's check of the lists it hands to the native routines,
// registered in host/init.cpp.
#ifndef NORVO_HOST_LISTS_H
#define NORVO_HOST_LISTS_H

#include <Rinternals.h>

// TRUE when every element of the list x is a vector of `type` ("integer" or
// "double") without attributes, in one pass (the target lists, weights and
// partner lists of a network hold one such vector per regulator).
extern "C" SEXP plainVectors(SEXP x, SEXP type);

#endif
