# The native-arguments step: the 59 arguments of the native samplers, built
# from the responses, the network and the settings, and the calls of the
# two samplers.

# Names of the 59 arguments of getStates, in call order.
get_states_arg_names <- c(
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
  "T_weight", "S_weight", "Q_weight"
)

# Storage each argument must have.
get_states_arg_storage <- local({
  s <- rep("double", length(get_states_arg_names))
  names(s) <- get_states_arg_names
  s[c("C_cnt", "O_cnt", "S_cnt", "T_cnt", "Q_cnt", "nrep", "T_expr_cnt",
      "iparam_a", "iparam_b", "iparam_c", "iparam_d", "S_has_expr", "Q_has_expr",
      "iparam_e", "iterations", "burnin", "thin", "no_swaps", "K_cnt", "Q_pair",
      "S_state", "T_state", "Q_state")] <- "integer"
  s[c("S2O", "T2O", "Q2O", "T_potential_swaps", "S_potential_swaps",
      "Q_potential_swaps")] <- "integer list"
  s[c("T_weight", "S_weight", "Q_weight")] <- "double list"
  s
})

# Builds the argument list of one run. `y` holds the responses, genes x
# samples with the samples grouped by condition (`nrep` per condition);
# `reg_obs` the regulators' own data over the same columns (rows named by
# regulator, NA where missing) or NULL; `mu0`, `delta` per regulator of the
# network; `beta_k` the noise scales of the three kinds' own data.
native_args <- function(y, nrep, net, reg_obs, mu0, delta, beta_k, priors, partners,
                        states, control, iterations, burnin, thin) {
  by_kind <- net$by_kind
  n <- net$n
  has_data <- net$has_data
  n_cond <- length(nrep)
  kind_has_data <- vapply(kinds, function(k) any(has_data[by_kind[[k]]]), logical(1))
  reg_matrix <- function(rows) {
    m <- matrix(NA_real_, length(rows), ncol(y))
    have <- rows[has_data[rows]]
    if (length(have)) m[match(have, rows), ] <- reg_obs[have, , drop = FALSE]
    m
  }
  t_expr_cnt <- sum(has_data[by_kind$T])
  t_rows <- by_kind$T[seq_len(t_expr_cnt)]
  s_on <- kind_has_data[["S"]]
  q_on <- kind_has_data[["Q"]]
  row_var <- function(m) {
    if (!length(m) || ncol(m) < 2L) return(rep(0, nrow(m)))
    n_obs <- rowSums(!is.na(m))
    v <- rowSums((m - rowMeans(m, na.rm = TRUE))^2, na.rm = TRUE) / (n_obs - 1)
    v[!is.finite(v)] <- 0
    v
  }
  S_expr <- if (s_on) reg_matrix(by_kind$S) else matrix(0, n[["S"]], 0)
  T_expr <- if (t_expr_cnt > 0) reg_matrix(t_rows) else matrix(0, 0, 0)
  Q_expr <- if (q_on) reg_matrix(by_kind$Q) else matrix(0, n[["Q"]], 0)
  nrep_tab <- cbind(if (s_on) nrep else 0L, nrep,
                    if (t_expr_cnt > 0) nrep else 0L, if (q_on) nrep else 0L)
  nrep_tab <- matrix(as.integer(nrep_tab), n_cond, 4L)
  dimnames(y) <- NULL

  args <- list(
    C_cnt = n_cond, O_cnt = nrow(y), S_cnt = n[["S"]], T_cnt = n[["T"]], Q_cnt = n[["Q"]],
    nrep = nrep_tab,
    O_expr = y, S_expr = S_expr, T_expr = T_expr, Q_expr = Q_expr,
    T_expr_cnt = t_expr_cnt,
    O_var = row_var(y), S_var = if (s_on) row_var(S_expr) else numeric(n[["S"]]),
    T_var = row_var(T_expr), Q_var = if (q_on) row_var(Q_expr) else numeric(n[["Q"]]),
    iparam_a = 0L, iparam_b = 0L, iparam_c = 0L, iparam_d = 0L,
    S_has_expr = as.integer(s_on), Q_has_expr = as.integer(q_on),
    S2O = net$targets$S, T2O = net$targets$T, Q2O = net$targets$Q,
    alpha = control$alpha, beta = control$beta, dparam_c = 0,
    alpha_S = control$alpha_S, beta_S = beta_k[["S"]],
    alpha_T = control$alpha_T, beta_T = beta_k[["T"]],
    alpha_Q = control$alpha_Q, beta_Q = beta_k[["Q"]],
    S_mu0 = unname(mu0[by_kind$S]), S_delta = unname(delta[by_kind$S]),
    T_mu0 = unname(mu0[t_rows]), T_delta = unname(delta[t_rows]),
    Q_mu0 = unname(mu0[by_kind$Q]), Q_delta = unname(delta[by_kind$Q]),
    iparam_e = 0L,
    iterations = iterations, burnin = burnin, thin = thin,
    no_swaps = partners$no_swaps,
    T_potential_swaps = partners$lists$T, S_potential_swaps = partners$lists$S,
    Q_potential_swaps = partners$lists$Q,
    T_prior = priors$T, S_prior = priors$S, Q_prior = priors$Q,
    K_prior = priors$K_prior, K_cnt = priors$K_cnt, Q_pair = priors$Q_pair,
    S_state = states$S, T_state = states$T, Q_state = states$Q,
    T_weight = net$weights$T, S_weight = net$weights$S, Q_weight = net$weights$Q
  )
  coerce_args(args)
}

# Gives every argument the storage the native routine reads.
coerce_args <- function(args) {
  for (nm in get_states_arg_names) {
    v <- args[[nm]]
    args[[nm]] <- switch(get_states_arg_storage[[nm]],
      "integer" = { storage.mode(v) <- "integer"; v },
      "double" = { storage.mode(v) <- "double"; v },
      "integer list" = lapply(as.list(v), function(x) { x <- unname(x); storage.mode(x) <- "integer"; x }),
      "double list" = lapply(as.list(v), function(x) { x <- unname(x); storage.mode(x) <- "double"; x })
    )
  }
  args[get_states_arg_names]
}


# Initial states: all 0 unless given as a 0/1 matrix, regulators x conditions.
build_init <- function(init, by_kind, labels) {
  n_cond <- length(labels)
  zero <- lapply(by_kind, function(r) matrix(0L, n_cond, length(r)))
  if (is.null(init)) return(zero)
  if (is.data.frame(init)) init <- as.matrix(init)
  if (!is.matrix(init) || is.null(rownames(init))) {
    stop_input("'init' must be a 0/1 matrix with regulators as row names and one column per condition.")
  }
  if (!is.null(colnames(init))) {
    unknown <- setdiff(colnames(init), labels)
    if (length(unknown)) {
      stop_input("'init' has column(s) ", name_list(unknown), " that are not conditions; the conditions are ",
                 name_list(labels), ".")
    }
    cols <- match(labels, colnames(init))
    if (anyNA(cols)) {
      stop_input("'init' lacks the condition column(s) ", name_list(labels[is.na(cols)]), ".")
    }
    init <- init[, cols, drop = FALSE]
  } else if (ncol(init) != n_cond) {
    stop_input(sprintf("'init' must have one column per condition (%d: %s), it has %d.",
                       n_cond, name_list(labels), ncol(init)))
  }
  vals <- suppressWarnings(as.numeric(init))
  if (anyNA(vals) || any(!vals %in% c(0, 1))) {
    stop_input("'init' must hold only 0 and 1.")
  }
  all_regs <- unlist(by_kind, use.names = FALSE)
  dup <- unique(rownames(init)[duplicated(rownames(init))])
  if (length(dup)) {
    stop_input("'init' lists regulator(s) more than once: ", name_list(dup), ". Give each regulator one row.")
  }
  unknown <- setdiff(rownames(init), all_regs)
  if (length(unknown)) stop_input("'init' names unknown regulator(s): ", name_list(unknown), ".")
  lapply(by_kind, function(r) {
    m <- matrix(0L, n_cond, length(r))
    have <- match(rownames(init), r)
    ok <- !is.na(have)
    if (any(ok)) m[, have[ok]] <- t(matrix(as.integer(vals), nrow(init))[ok, , drop = FALSE])
    m
  })
}


# Calls one native sampler (`routine`) on a complete argument list. When not
# verbose, the sampler's console lines go to a temporary file (a file sink
# stays linear in the number of lines, where capturing into a text
# connection does not); its lines reporting a problem become R warnings.
# The file is removed on every exit path, an interrupt included.
call_sampler <- function(routine, args, verbose) {
  call_native <- function() do.call(.Call, c(list(routine), unname(args)))
  if (isTRUE(verbose)) return(call_native())
  log_file <- tempfile("norvo-sampler-", fileext = ".log")
  on.exit(unlink(log_file), add = TRUE)
  log_con <- file(log_file, open = "wt")
  sink(log_con)
  res <- tryCatch(call_native(), finally = {
    sink()
    close(log_con)
  })
  report_problems(readLines(log_file, warn = FALSE))
  res
}

# The sampler's lines reporting a problem become R warnings (five at most).
report_problems <- function(lines) {
  problems <- unique(grep("(Error|Warning):", lines, value = TRUE))
  for (p in utils::head(problems, 5L)) warning("sampler: ", trimws(p), call. = FALSE)
  if (length(problems) > 5L) {
    warning(sprintf("sampler: %d more distinct problem lines.", length(problems) - 5L), call. = FALSE)
  }
  invisible(problems)
}

# Matches a user's argument list to the 59 names and gives it its storage.
complete_args <- function(args) {
  if (!is.list(args) || length(args) != length(get_states_arg_names)) {
    stop_input(sprintf("'args' must be a list of the %d arguments of getStates, as norvo_args() returns.",
                       length(get_states_arg_names)))
  }
  nms <- names(args)
  if (!is.null(nms) && any(nzchar(nms))) {
    miss <- setdiff(get_states_arg_names, nms)
    if (length(miss)) stop_input("'args' lacks the argument(s) ", name_list(miss), ".")
    args <- args[get_states_arg_names]
  } else {
    names(args) <- get_states_arg_names
  }
  coerce_args(args)
}

# The posterior sampler behind norvo(): the moves accept on the ratio of the
# prior probabilities, so the chain samples the posterior of the model, and
# every recorded sample adds each regulator's exact conditional probability
# of activity ("prob") and conditional log posterior odds ("score").
#
# `options` holds the posterior sampler's own settings: `learning_rate`, the
# weight of the gene evidence (one value, or one per condition; 1 is the
# plain posterior, below 1 a tempered one), and `record_states`, which adds
# the active regulators of every recorded sample ("active", 1-based rows of
# "prob", with offsets "active_ptr", one entry per sample and condition).
# Unless verbose, the run is quiet: it prints nothing and writes no file,
# and its problem lines come back in "messages" and become R warnings.
run_posterior <- function(args, verbose = FALSE, options = NULL) {
  options <- as.list(options)
  if (is.null(options$quiet)) options$quiet <- !isTRUE(verbose)
  res <- do.call(.Call, c(list(getPosterior), unname(complete_args(args)), list(options)))
  report_problems(res$messages)
  res
}

# Everything norvo_args() needs for the joint model of all conditions in one
# run: the samples of every condition are replicates of that condition,
# genes are centred as `center` says, and weights are used as given.
prepare_joint <- function(expr, condition, network, regulator_expr, prior, other_prior,
                          swaps, init, regulator_mu0, regulator_delta, center, assay,
                          control, iterations, burnin, thin) {
  control <- as_control(control)
  check_schedule(iterations, burnin, thin)
  inp <- read_inputs(expr, condition, regulator_expr, assay)
  center <- match_choice(center, c("reference", "mean", "none"), "center")
  joint <- joint_responses(inp$expr, inp$condition, center)
  n_cond <- length(joint$labels)
  cond_idx <- joint$cond_idx

  reg_expr <- inp$regulator_expr
  if (!is.null(reg_expr) && n_cond > 2L) {
    warning("'regulator_expr' is used only with one or two conditions; it is ignored for ",
            n_cond, " conditions.", call. = FALSE)
    reg_expr <- NULL
  }
  rx <- NULL
  has_data <- NULL
  if (!is.null(reg_expr)) {
    # A regulator needs observed values in every condition.
    rx <- reg_expr[, joint$sample_order, drop = FALSE]
    has_data <- vapply(seq_len(nrow(rx)), function(i) {
      all(vapply(seq_len(n_cond) - 1L, function(c) any(!is.na(rx[i, cond_idx == c])), logical(1)))
    }, logical(1))
    names(has_data) <- rownames(rx)
  }
  net <- build_network(network, rownames(inp$expr), has_data, scale_weights = FALSE)
  if (!is.null(rx)) {
    report_regulator_data(has_data, net$regulators$regulator,
                          if (n_cond == 2L) "observed values in one of the conditions"
                          else "observed values in every sample")
    rx <- rx[net$regulators$regulator[net$regulators$has_expr], , drop = FALSE]
  }
  by_kind <- net$by_kind
  ordered <- net$regulators$regulator
  flag <- net$has_data

  mu0 <- setNames(rep(0, length(ordered)), ordered)
  delta <- mu0
  noise_sd <- c(T = NA_real_, S = NA_real_, Q = NA_real_)
  for (k in kinds) {
    with_data <- by_kind[[k]][flag[by_kind[[k]]]]
    if (!length(with_data)) next
    est <- estimate_baselines(rx[with_data, , drop = FALSE], cond_idx, n_cond,
                              control$shift_scale)
    mu0[with_data] <- est$mu0
    delta[with_data] <- est$delta
    noise_sd[[k]] <- est$s
  }
  mu0 <- override_baseline(mu0, regulator_mu0, "regulator_mu0", flag)
  delta <- override_baseline(delta, regulator_delta, "regulator_delta", flag)
  beta_k <- kind_scales(control, noise_sd)

  args <- native_args(
    y = joint$y, nrep = joint$nrep, net = net, reg_obs = rx, mu0 = mu0, delta = delta,
    beta_k = beta_k, priors = build_priors(prior, other_prior, by_kind, exact = FALSE),
    partners = build_swaps(swaps, by_kind, net$targets, control$swap_threshold),
    states = build_init(init, by_kind, joint$labels), control = control,
    iterations = iterations, burnin = burnin, thin = thin
  )
  reg <- net$regulators
  reg$mu0 <- ifelse(reg$has_expr, unname(mu0), NA_real_)
  reg$delta <- ifelse(reg$has_expr, unname(delta), NA_real_)
  design <- list(
    regulators = reg,
    conditions = joint$labels,
    samples = inp$samples[joint$sample_order],
    nrep = joint$nrep,
    n_genes = nrow(joint$y),
    center = if (n_cond >= 2L) center else "none",
    noise_sd = noise_sd
  )
  list(args = args, design = design, control = control)
}

# Noise scales of the three kinds' own data: the user's, or alpha_k times
# the kind's noise variance, so the Student-t term's scale equals the noise
# standard deviation whatever the units.
kind_scales <- function(control, noise_sd) {
  vapply(kinds, function(k) {
    b <- control[[paste0("beta_", k)]]
    if (!is.null(b)) return(as.double(b))
    s <- noise_sd[[k]]
    if (is.finite(s)) control[[paste0("alpha_", k)]] * s^2 else 1
  }, numeric(1))
}

#' Arguments of the native sampler
#'
#' `norvo_args()` validates the inputs as [norvo()] does and returns the
#' named list of the 59 arguments of the native routine `getStates` for the
#' joint model of all conditions in one run: every sample is a replicate of
#' its condition (the reference included), genes are centred as `center`
#' says, and the weights are used as given. [run_get_states()] runs the
#' sampler on such a list, so arguments can be inspected or changed before a
#' run. (`norvo()` itself runs one contrast at a time, on the moderated t of
#' the genes, with a sampler of the posterior.) Priors of exactly 0 or 1 are
#' refused here, since `getStates` treats them as strong preferences only.
#'
#' The list's attribute `"norvo_design"` holds the regulator table (names,
#' types, target counts, baselines of the regulator data, in the row order of
#' the native results: TFs, then miRNAs, then other regulators), the condition
#' labels and the sample order.
#'
#' @md
#' @inheritParams norvo
#' @param regulator_mu0,regulator_delta Optional named numeric vectors of
#'   baseline means and shifts of regulators with expression data; they
#'   replace the estimates (the reference mean, and the observed shift but at
#'   least `shift_scale` noise standard deviations).
#' @param center How genes are centred with two or more conditions:
#'   `"reference"` (on the reference condition's mean), `"mean"` (on the
#'   mean of all samples) or `"none"`.
#' @param iterations,burnin,thin The sampler's schedule: iterations after
#'   the burn-in, burn-in iterations, and the thinning interval.
#' @return A named list of length 59 with attribute `"norvo_design"`.
#' @seealso [run_get_states()], [norvo()]
#' @examples
#' data(norvo_example)
#' a <- norvo_args(norvo_example$expr, norvo_example$condition,
#'                 norvo_example$network, iterations = 100, burnin = 10)
#' a$nrep
#' head(attr(a, "norvo_design")$regulators)
#' @export
norvo_args <- function(expr, condition = NULL, network, regulator_expr = NULL,
                       prior = 0.05, other_prior = NULL, swaps = FALSE, init = NULL,
                       regulator_mu0 = NULL, regulator_delta = NULL,
                       center = c("reference", "mean", "none"), assay = NULL,
                       control = norvo_control(),
                       iterations = 5000, burnin = 1000, thin = 5) {
  prep <- prepare_joint(expr, condition, network, regulator_expr, prior, other_prior,
                        swaps, init, regulator_mu0, regulator_delta, center, assay,
                        control, iterations, burnin, thin)
  structure(prep$args, norvo_design = prep$design)
}

#' Run the native sampler on prepared arguments
#'
#' Calls the native routine `getStates` once with a list of its 59
#' arguments, such as [norvo_args()] returns. A named list is matched by
#' name, an unnamed one by position. Integer and double storage is coerced
#' where the routine needs it; everything else is checked by the routine,
#' whose errors name the argument.
#'
#' The random numbers come from R's generator: call [set.seed()] first for a
#' reproducible run.
#'
#' @md
#' @param args A list of the 59 arguments.
#' @param verbose If `TRUE`, the sampler's progress lines are printed. If
#'   `FALSE` they are suppressed; lines reporting a problem ("Error: ...",
#'   "Warning: ...") then become R warnings.
#' @return The raw result: a list with `post` and `map` (regulators x
#'   conditions, rows TFs, then miRNAs, then other regulators),
#'   `log_lik_trace` (a one-column matrix with the log-likelihood before the
#'   first and after every iteration), `eff_sample_size` (the number of
#'   recorded samples) and `coef` (a conditions x replicates list-matrix of
#'   coefficient matrices, row 1 the intercept, one column per recorded
#'   sample).
#' @seealso [norvo_args()]
#' @examples
#' data(norvo_example)
#' a <- norvo_args(norvo_example$expr, norvo_example$condition,
#'                 norvo_example$network, iterations = 50, burnin = 10, thin = 1)
#' set.seed(1)
#' res <- run_get_states(a)
#' names(res)
#' @export
run_get_states <- function(args, verbose = FALSE) {
  call_sampler(getStates, complete_args(args), verbose)
}

# The arguments of the runs of norvo(), one run per contrast: that
# contrast's gene response as the one replicate of one condition, the
# regulators' own observations of that contrast with their expected shifts,
# and the shared network, priors, swap partners and schedule.
#
# Returns `labels`, `shared` (the arguments that are the same for every
# contrast: the network's targets and weights, priors, partners, schedule,
# and the all-zero gene variances of a one-column response) and `part(k)`,
# which builds the arguments of contrast k alone (its response column, its
# regulator data, shifts, noise scales and initial states). A future gets
# `shared` once and the parts of its own contrasts; c(shared, part(k)) is
# the complete argument list of contrast k.
contrast_source <- function(y, reg_obs, net, priors, partners, init, control, schedule) {
  labels <- colnames(y)
  states <- build_init(init, net$by_kind, labels)
  regs <- net$regulators$regulator
  # The per-contrast fields are built by native_args on a network without
  # target lists, so no contrast copies the network.
  light_net <- net
  light_net$targets <- lapply(net$targets, function(x) list())
  light_net$weights <- lapply(net$weights, function(x) list())
  light_partners <- partners
  light_partners$lists <- lapply(partners$lists, function(x) list())
  contrast_fields <- function(k, the_net, the_partners) {
    mu0 <- setNames(rep(0, length(regs)), regs)
    delta <- mu0
    noise_sd <- c(T = NA_real_, S = NA_real_, Q = NA_real_)
    obs <- NULL
    if (any(net$has_data)) {
      have <- regs[net$has_data[regs]]
      obs <- matrix(reg_obs[have, k], ncol = 1L, dimnames = list(have, NULL))
      for (kd in kinds) {
        rows <- intersect(net$by_kind[[kd]], have)
        if (!length(rows)) next
        sh <- regulator_shift(obs[rows, 1], control$shift_scale, control$shift_rule)
        delta[rows] <- sh$delta
        noise_sd[[kd]] <- sh$s
      }
    }
    native_args(
      y = y[, k, drop = FALSE], nrep = 1L, net = the_net, reg_obs = obs, mu0 = mu0,
      delta = delta, beta_k = kind_scales(control, noise_sd), priors = priors,
      partners = the_partners, states = lapply(states, function(m) m[k, , drop = FALSE]),
      control = control, iterations = schedule$iterations, burnin = schedule$burnin,
      thin = schedule$thin
    )
  }
  shared <- if (length(labels)) contrast_fields(1L, net, partners)[setdiff(get_states_arg_names, contrast_arg_names)]
  list(labels = labels, shared = shared,
       part = function(k) contrast_fields(k, light_net, light_partners)[contrast_arg_names])
}

# The arguments that differ between the contrasts of norvo().
contrast_arg_names <- c(
  "O_expr", "S_expr", "T_expr", "Q_expr", "S_var", "T_var", "Q_var",
  "beta_S", "beta_T", "beta_Q",
  "S_mu0", "S_delta", "T_mu0", "T_delta", "Q_mu0", "Q_delta",
  "S_state", "T_state", "Q_state"
)

# The complete argument list of every contrast (for inspection and tests;
# norvo() itself never holds them all at once).
contrast_args <- function(y, reg_obs, net, priors, partners, init, control, schedule) {
  src <- contrast_source(y, reg_obs, net, priors, partners, init, control, schedule)
  lapply(seq_along(src$labels), function(k) c(src$part(k), src$shared)[get_states_arg_names])
}
