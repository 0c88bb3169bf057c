# Arguments of the native routine getStates for a tiny model, and its call.
#
# Defaults: 2 conditions, 6 genes, 2 miRNAs, 2 TFs, 1 other regulator, one
# gene replicate per condition, no regulator expression data, flat priors.
# Named overrides replace single arguments; an override may be NULL.
gs_args <- function(...) {
  args <- list(
    C_cnt = 2L, O_cnt = 6L, S_cnt = 2L, T_cnt = 2L, Q_cnt = 1L,
    nrep = matrix(c(0L, 0L, 1L, 1L, 0L, 0L, 0L, 0L), nrow = 2),
    O_expr = matrix(c(1.2, -0.4, 2.1, 0.3, -1.5, 0.8,
                      0.9, -0.1, 1.7, 0.2, -1.1, 0.5), nrow = 6),
    S_expr = matrix(numeric(0), 2, 0), T_expr = matrix(numeric(0), 0, 0),
    Q_expr = matrix(numeric(0), 1, 0),
    T_expr_cnt = 0L,
    O_var = rep(1, 6), S_var = numeric(0), T_var = numeric(0), Q_var = numeric(0),
    iparam_a = 0L, iparam_b = 0L, iparam_c = 0L, iparam_d = 0L,
    S_has_expr = 0L, Q_has_expr = 0L,
    S2O = list(c(1L, 2L), 3L),
    T2O = list(c(2L, 4L, 5L), 6L),
    Q2O = list(c(1L, 6L)),
    alpha = 1, beta = 1, dparam_c = 0,
    alpha_S = 1, beta_S = 1, alpha_T = 1, beta_T = 1, alpha_Q = 1, beta_Q = 1,
    S_mu0 = numeric(0), S_delta = numeric(0), T_mu0 = numeric(0),
    T_delta = numeric(0), Q_mu0 = numeric(0), Q_delta = numeric(0),
    iparam_e = 0L, iterations = 20L, burnin = 10L, thin = 1L, no_swaps = 0L,
    T_potential_swaps = list(2L, 1L),
    S_potential_swaps = list(2L, 1L),
    Q_potential_swaps = list(integer(0)),
    T_prior = c(0.5, 0.5), S_prior = c(0.5, 0.5), Q_prior = 0.5,
    K_prior = matrix(numeric(0), 0, 0), K_cnt = 0L,
    Q_pair = matrix(integer(0), 0, 2),
    S_state = matrix(0L, 2, 2),
    T_state = matrix(c(1L, 0L, 0L, 0L), 2, 2),
    Q_state = matrix(0L, 2, 1),
    T_weight = list(c(1, 0.5, 1), 1),
    S_weight = list(c(-1, -1), -0.5),
    Q_weight = list(c(0.3, 0.3))
  )
  stopifnot(length(args) == 59L)
  over <- list(...)
  if (length(over) > 0 && (is.null(names(over)) || any(names(over) == ""))) {
    stop("getStates overrides must be named")
  }
  unknown <- setdiff(names(over), names(args))
  if (length(unknown) > 0) stop("unknown getStates argument: ", paste(unknown, collapse = ", "))
  args[names(over)] <- over  # list-assignment keeps NULL overrides
  args
}

# Calls getStates by its registered name with the arguments by position.
call_gs <- function(args) {
  do.call(.Call, c(list("getStates"), unname(args), list(PACKAGE = "norvo")))
}
