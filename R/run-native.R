# The native arguments: the 59 arguments of the native samplers, built
# from the responses, the network and the settings, and the calls of the
# samplers.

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
# `fields`: the arguments returned (all 59 by default), in that order.
native_args <- function(y, nrep, net, reg_obs, mu0, delta, beta_k, priors, partners,
                        states, control, iterations, burnin, thin,
                        fields = get_states_arg_names) {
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
  coerce_fields(args, fields)[fields]
}

# Gives every argument the storage the native routine reads.
coerce_args <- function(args) coerce_fields(args, get_states_arg_names)[get_states_arg_names]

# Gives the arguments `fields` of `args` (by default all of the 59 it has)
# their storage; the others stay as they are.
coerce_fields <- function(args, fields = intersect(get_states_arg_names, names(args))) {
  for (nm in fields) {
    v <- args[[nm]]
    args[[nm]] <- switch(get_states_arg_storage[[nm]],
      "integer" = { storage.mode(v) <- "integer"; v },
      "double" = { storage.mode(v) <- "double"; v },
      "integer list" = coerce_list(v, "integer"),
      "double list" = coerce_list(v, "double")
    )
  }
  args
}

# The elements of `v` as a list (its names kept) of unnamed vectors of
# storage `mode`. A list of plain vectors of that storage already (the
# target lists and weights of a network) is returned as it is, without a
# copy per element (checked natively: one R call per element would cost
# more than the rest of preparing a request).
coerce_list <- function(v, mode) {
  v <- as.list(v)
  outer_plain <- is.null(attributes(v)) || identical(names(attributes(v)), "names")
  if (outer_plain && .Call(plainVectors, v, mode)) return(v)
  lapply(v, function(x) { x <- unname(x); storage.mode(x) <- mode; x })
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
  contrast_fields <- function(k, the_net, the_partners, fields = get_states_arg_names) {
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
        sh <- regulator_shift(obs[rows, 1], control$shift_scale)
        delta[rows] <- sh$delta
        noise_sd[[kd]] <- sh$s
      }
    }
    native_args(
      y = matrix(y[(k - 1L) * nrow(y) + seq_len(nrow(y))], ncol = 1L), nrep = 1L, net = the_net, reg_obs = obs, mu0 = mu0,
      delta = delta, beta_k = kind_scales(control, noise_sd), priors = priors,
      partners = the_partners, states = lapply(states, function(m) m[k, , drop = FALSE]),
      control = control, iterations = schedule$iterations, burnin = schedule$burnin,
      thin = schedule$thin, fields = fields
    )
  }
  # The first contrast's complete arguments give the shared ones and its
  # own part: its fields do not depend on the target lists.
  first <- if (length(labels)) contrast_fields(1L, net, partners)
  shared <- first[setdiff(get_states_arg_names, contrast_arg_names)]
  first <- first[contrast_arg_names]
  list(labels = labels, shared = shared,
       part = function(k) {
         if (isTRUE(k == 1L)) return(first)
         contrast_fields(k, light_net, light_partners, contrast_arg_names)
       })
}

# The arguments that differ between the contrasts of norvo().
contrast_arg_names <- c(
  "O_expr", "S_expr", "T_expr", "Q_expr", "S_var", "T_var", "Q_var",
  "beta_S", "beta_T", "beta_Q",
  "S_mu0", "S_delta", "T_mu0", "T_delta", "Q_mu0", "Q_delta",
  "S_state", "T_state", "Q_state"
)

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

# The posterior sampler behind norvo(): the moves accept on the ratio of the
# prior probabilities, so the chain samples the posterior of the model, and
# every recorded sample adds each regulator's exact conditional probability
# of activity ("prob"), conditional log posterior odds ("score") and signed
# activity ("activity").
#
# One call runs every chain of `seeds` (a 6 x chains integer matrix of
# L'Ecuyer-CMRG states, by default the current stream's), on `threads`
# threads. `options` holds the sampler's own settings: `learning_rate` (one
# value, one per regulator, or a regulators x conditions matrix, in (0, 1]),
# `temper_fit_only` and `record_states`. Unless verbose, the run is quiet;
# each chain's problem lines come back in its "messages" and become R
# warnings. `coerced`: `args` are already the 59 arguments by name in their
# storage (coerce_args()), as a future builds them. Returns the native
# result, list(chains = one list per chain).
run_posterior <- function(args, verbose = FALSE, options = NULL, seeds = NULL, threads = 1L,
                          coerced = FALSE) {
  run_posteriors(list(posterior_request(args, verbose, options, seeds, threads, coerced)),
                 verbose)[[1]]
}

# Runs the chains of several requests (posterior_request()) in one native
# call: all their chains share one pool of threads (the largest `threads`
# of the requests, at most one per chain), each contrast on its own data.
# Returns one native result per request.
run_posteriors <- function(requests, verbose = FALSE) {
  res <- if (length(requests) == 1L) list(.Call(getPosterior, requests[[1]]))
         else .Call(getPosterior, unname(requests))
  for (r in res) {
    for (ch in r$chains) {
      if (isTRUE(verbose)) cat(ch$messages, sep = "\n")
      report_problems(ch$messages)
    }
  }
  res
}

# The named list getPosterior takes (see run_posterior()).
posterior_request <- function(args, verbose = FALSE, options = NULL, seeds = NULL, threads = 1L,
                              coerced = FALSE) {
  options <- as.list(options)
  if (is.null(seeds)) seeds <- current_stream()
  if (!is.integer(seeds) || !is.matrix(seeds)) {
    seeds <- as.matrix(seeds)
    storage.mode(seeds) <- "integer"
  }
  c(if (coerced) args else complete_args(args),
    list(learning_rate = options$learning_rate,
         temper_fit_only = isTRUE(options$temper_fit_only),
         record_states = isTRUE(options$record_states),
         quiet = !isTRUE(verbose), chains = ncol(seeds), seeds = seeds,
         threads = as.integer(threads)))
}

# The state of the current L'Ecuyer-CMRG stream, one seed column.
current_stream <- function() {
  s <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
  if (is.null(s) || s[[1]] %% 100L != 7L) {
    stop("run_posterior(): the random-number generator must be \"L'Ecuyer-CMRG\".", call. = FALSE)
  }
  matrix(as.integer(s[2:7]), 6L, 1L)
}

# Stops when the native runs alive at once would not fit under the memory
# limit: every future holds one native call at a time, which runs the
# chains of `layout$contrasts` contrasts (posteriorMemory of that many
# copies of the first contrast's request) on `layout$threads` threads, and
# `alive` such calls run at once on this machine. Returns the bytes of one
# call invisibly.
check_posterior_memory <- function(source, chains, runs, record_states = FALSE, alive = 1L,
                                   layout = NULL) {
  part <- source$part(1L)
  # The shared arguments have their storage (contrast_source()); the part
  # is given its own as a run gives it (contrast_run()).
  args <- c(coerce_fields(part), source$shared)[get_states_arg_names]
  threads <- layout$threads %||% (if (is.numeric(runs$threads)) runs$threads else 1L)
  n_per_call <- layout$contrasts %||% 1L
  request <- posterior_request(args, options = c(list(record_states = record_states),
                                           attr(part, "norvo_options")),
                         seeds = matrix(1L, 6L, chains), threads = threads, coerced = TRUE)
  each <- .Call(posteriorMemory, rep(list(request), n_per_call))
  limit <- memory_limit()
  if (each * alive <= limit$bytes) return(invisible(each))
  stop(sprintf(paste0("the runs would hold %.3g GB at once (%d at a time, %.3g GB each: ",
                      "%d contrast(s) of %d chains and their recorded samples), more than the ",
                      "limit of %.3g GB (%s); raise 'thin', or run fewer chains or workers"),
               each * alive / bytes_per_gb, alive, each / bytes_per_gb, as.integer(n_per_call),
               as.integer(chains), limit$bytes / bytes_per_gb, limit$source), call. = FALSE)
}
