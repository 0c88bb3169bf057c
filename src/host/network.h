// The network step's one pass over a regulator-target table, registered
// in host/init.cpp.
#ifndef NORVO_HOST_NETWORK_H
#define NORVO_HOST_NETWORK_H

#include <Rinternals.h>

// The edges network_edges() keeps, for a plain table: character sources
// and targets, ASCII and none of them empty, NA or a number in scientific
// notation; a target that is one of `genes` (ASCII, compared as
// match() does) or is dropped as absent; `weight` NULL (all 1) or finite
// doubles or integers; `type` NULL (all TFs) or "tf", "mirna" or "other"
// as written, one per regulator. None of the vectors may carry attributes.
// The targets are looked up on up to `threads` threads.
// Returns list(regs, reg, gene, kind, weight, left, zero, counts) as
// edge_codes() (R/input-network.R) does, or NULL for any other table: R's
// steps then answer it, or name its fault.
extern "C" SEXP networkEdges(SEXP source, SEXP target, SEXP genes, SEXP weight, SEXP type,
                             SEXP threads);

// The 1-based entries of the character vector x that as_ids() rewrites as
// numbers: text matching ^[-+]?[0-9]+(\.[0-9]+)?[eE][+]?[0-9]+$ (NA is
// none). NULL where x is not character or an entry holds other bytes than
// ASCII (R's steps then compare those).
extern "C" SEXP scientificEntries(SEXP x);

#endif
