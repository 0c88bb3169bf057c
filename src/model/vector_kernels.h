// Element-wise kernels on vector registers, for the files that hold them;
// include it first, before any other header, so that the optimisation
// setting below covers every function of the file.
//
// An element-wise kernel gets the same operations in the same order on
// every element, so running it on vector registers changes no rounding.
// GCC vectorises at -O2 only under its "very cheap" model, which leaves
// these loops scalar; clang vectorises them anyway.
#ifndef NORVO_MODEL_VECTOR_KERNELS_H
#define NORVO_MODEL_VECTOR_KERNELS_H

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("tree-vectorize", "vect-cost-model=cheap")
#endif

// On x86-64 Linux with GCC a kernel is also built for AVX2, chosen at
// load time where the processor has it. AVX2 without FMA only widens the
// registers: every processor gives the same numbers.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__)
#define NORVO_KERNEL __attribute__((target_clones("avx2", "default")))
#else
#define NORVO_KERNEL
#endif

#endif
