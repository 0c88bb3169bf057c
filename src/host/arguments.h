// Positions (0-based) and names of the 59 arguments of getStates, in call
// order. Validation and decoding both index the argument array with these.
#ifndef NORVO_HOST_ARGUMENTS_H
#define NORVO_HOST_ARGUMENTS_H

namespace norvo {

enum ArgPos {
  A_C_cnt, A_O_cnt, A_S_cnt, A_T_cnt, A_Q_cnt, A_nrep,
  A_O_expr, A_S_expr, A_T_expr, A_Q_expr, A_T_expr_cnt,
  A_O_var, A_S_var, A_T_var, A_Q_var,
  A_iparam_a, A_iparam_b, A_iparam_c, A_iparam_d,
  A_S_has_expr, A_Q_has_expr,
  A_S2O, A_T2O, A_Q2O,
  A_alpha, A_beta, A_dparam_c, A_alpha_S, A_beta_S, A_alpha_T, A_beta_T,
  A_alpha_Q, A_beta_Q,
  A_S_mu0, A_S_delta, A_T_mu0, A_T_delta, A_Q_mu0, A_Q_delta,
  A_iparam_e, A_iterations, A_burnin, A_thin, A_no_swaps,
  A_T_potential_swaps, A_S_potential_swaps, A_Q_potential_swaps,
  A_T_prior, A_S_prior, A_Q_prior, A_K_prior, A_K_cnt, A_Q_pair,
  A_S_state, A_T_state, A_Q_state,
  A_T_weight, A_S_weight, A_Q_weight,
  ARG_COUNT  // 59
};

// Name of the argument at position `pos`, as the R caller knows it.
inline const char* argName(int pos) {
  static const char* const names[ARG_COUNT] = {
      "C_cnt", "O_cnt", "S_cnt", "T_cnt", "Q_cnt", "nrep",
      "O_expr", "S_expr", "T_expr", "Q_expr", "T_expr_cnt",
      "O_var", "S_var", "T_var", "Q_var",
      "iparam_a", "iparam_b", "iparam_c", "iparam_d",
      "S_has_expr", "Q_has_expr",
      "S2O", "T2O", "Q2O",
      "alpha", "beta", "dparam_c", "alpha_S", "beta_S", "alpha_T", "beta_T",
      "alpha_Q", "beta_Q",
      "S_mu0", "S_delta", "T_mu0", "T_delta", "Q_mu0", "Q_delta",
      "iparam_e", "iterations", "burnin", "thin", "no_swaps",
      "T_potential_swaps", "S_potential_swaps", "Q_potential_swaps",
      "T_prior", "S_prior", "Q_prior", "K_prior", "K_cnt", "Q_pair",
      "S_state", "T_state", "Q_state",
      "T_weight", "S_weight", "Q_weight"};
  return names[pos];
}

}  // namespace norvo

#endif
