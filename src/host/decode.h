// Native copies of the 59 arguments of getStates. The decoding trusts its
// input: validateArguments (validate.h) must have accepted the same
// arguments first.
#ifndef NORVO_HOST_DECODE_H
#define NORVO_HOST_DECODE_H

#include <RcppArmadillo.h>

#include "model/types.h"

namespace norvo {

// A decoded array that may be absent; get() gives the pointer the model
// takes, null when absent.
template <class T>
struct Optional {
  T value;
  bool present = false;

  const T* get() const { return present ? &value : nullptr; }
  // Marks the array present and returns it, empty.
  T& make() {
    present = true;
    value = T();
    return value;
  }
};

// Everything getStates passes to the model, owned here so that any exit from
// the call, normal or not, releases it. Must outlive the model, which keeps
// pointers into it.
struct Decoded {
  // Scalars.
  int C_cnt = 0, O_cnt = 0, S_cnt = 0, T_cnt = 0, Q_cnt = 0;
  int S_has_expr = 0, Q_has_expr = 0, T_expr_cnt = 0;
  int iparam_a = 0, iparam_b = 0, iparam_c = 0, iparam_d = 0, iparam_e = 0;
  int thin = 1, no_swaps = 0, K_cnt = 0;
  long iterations = 0, burnin = 0;
  double alpha = 0, beta = 0, dparam_c = 0;
  double alpha_S = 0, beta_S = 0, alpha_T = 0, beta_T = 0, alpha_Q = 0, beta_Q = 0;

  // Priors.
  Optional<DoubleVec> T_prior, S_prior, Q_prior;
  Optional<DoubleGrid> K_prior;  // [row][col]
  Optional<IntGrid> Q_pair;      // [q][0..1], 0-based as given

  // Candidate swap partners, 0-based.
  Optional<IntListArray> S_potential_swaps, T_potential_swaps, Q_potential_swaps;

  // Weights [j][k]: weight of the k-th target of regulator j.
  Optional<DoubleGrid> T_weight, S_weight, Q_weight;

  // Initial states [c][j].
  Optional<IntGrid> S_state, T_state, Q_state;

  // Replicate counts nrep[k][c]: k = 0 miRNAs, 1 genes, 2 TFs, 3 others.
  Optional<IntGrid> nrep;

  // Expression [c][row][replicate] with the per-kind variances, means, shifts.
  Optional<Expr3> O_expr, S_expr, T_expr, Q_expr;
  // With flat gene responses (getPosterior, whose chains read the gene
  // expression only through the engine data they share): the gene
  // expression as given, replicate after replicate, O_flat[t * O_cnt + g]
  // for t = the replicates of condition 0, then of condition 1, ...; O_expr
  // is then absent.
  Optional<DoubleVec> O_flat;
  Optional<DoubleVec> O_var, S_var, T_var, Q_var;
  Optional<DoubleVec> S_mu0, S_delta, T_mu0, T_delta, Q_mu0, Q_delta;

  // Target lists (0-based genes) and their reverse lists (per gene), flat:
  // a few arrays for all of them, so that building and freeing them costs
  // little whatever the number of targets.
  Optional<FlatLists> S2O, O2S, T2O, O2T, Q2O, O2Q;
  // The entries of the target lists of the kinds that have regulators.
  double n_edges = 0;
};

// Fills `d` from the 59 arguments `args`, in call order, and prints the
// decoding's console messages. With `sizes_only`, only what the memory a
// run holds depends on: the scalars, priors, replicate counts and the
// number of target entries, not the swap partners, weights, states,
// expression or target lists.
void decodeArguments(const SEXP* args, Decoded& d, bool flat_genes = false,
                     bool sizes_only = false);

}  // namespace norvo

#endif
