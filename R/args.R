# Building the arguments of the native routine from the user's inputs, and
# calling it.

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

kinds <- c("T", "S", "Q")
kind_type <- c(T = "tf", S = "mirna", Q = "other")
kind_label <- c(T = "TF", S = "miRNA", Q = "other regulator")

check_schedule <- function(iterations, burnin, thin) {
  for (nm in c("iterations", "burnin", "thin")) {
    v <- get(nm)
    lo <- if (nm == "burnin") 0 else 1
    if (!is_whole(v) || v < lo || v >= .Machine$integer.max) {
      stop_input(sprintf("'%s' must be a whole number >= %d, not %s.", nm, lo, describe_value(v)))
    }
  }
  if (iterations + burnin >= .Machine$integer.max) {
    stop_input("'iterations' + 'burnin' is too large.")
  }
  if (length(recorded_iterations(iterations, burnin, thin)) == 0L) {
    stop_input(sprintf("no sample would be recorded with iterations = %d, burnin = %d and thin = %d: an iteration after the burn-in that is a multiple of 'thin' is needed; increase 'iterations'.",
                       as.integer(iterations), as.integer(burnin), as.integer(thin)))
  }
  invisible(TRUE)
}

# 0-based iterations at which the sampler records a sample.
recorded_iterations <- function(iterations, burnin, thin) {
  first <- ceiling(burnin / thin) * thin
  last <- burnin + iterations - 1
  if (first > last) return(numeric(0))
  seq(first, last, by = thin)
}

# Everything norvo() and norvo_args() share: validates the inputs and builds
# the 59 arguments plus the design (regulator table, conditions) needed to
# read the result.
prepare_norvo <- function(expr, condition, network, regulator_expr, prior, other_prior,
                          swaps, init, regulator_mu0, regulator_delta, center, assay,
                          control, iterations, burnin, thin) {
  if (!inherits(control, "norvo_control")) {
    if (is.list(control)) control <- do.call(norvo_control, control)
    else stop_input("'control' must come from norvo_control().")
  }
  check_schedule(iterations, burnin, thin)

  ex <- extract_expr(expr, assay)
  expr <- check_expr(ex$expr)
  cond <- check_condition(condition, expr, ex$annot)
  reg_expr <- check_regulator_expr(regulator_expr, expr)
  center <- match.arg(center, c("reference", "mean", "none"))

  # Sample order: the conditions in level order, samples in their order
  # within a condition.
  if (is.null(cond)) {
    n_cond <- 1L
    sample_order <- seq_len(ncol(expr))
    cond_idx <- rep(0L, ncol(expr))
    labels <- if (ncol(expr) == 1L && !is.null(colnames(expr))) colnames(expr) else "relative"
  } else {
    n_cond <- nlevels(cond)
    sample_order <- order(as.integer(cond))
    cond_idx <- as.integer(cond)[sample_order] - 1L
    labels <- levels(cond)
  }
  nrep_cond <- tabulate(cond_idx + 1L, n_cond)
  y <- expr[, sample_order, drop = FALSE]
  if (!is.null(cond) && n_cond >= 2L) {
    if (center == "reference") {
      y <- y - rowMeans(y[, cond_idx == 0L, drop = FALSE])
    } else if (center == "mean") {
      y <- y - rowMeans(y)
    }
  }
  genes <- rownames(expr)

  net <- check_network(network, genes)
  regs <- unique(net$source)
  reg_type <- net$type[match(regs, net$source)]

  # Regulator expression: which regulators have usable data.
  use_reg_data <- !is.null(reg_expr)
  if (use_reg_data && n_cond > 2L) {
    warning("'regulator_expr' is used only with one or two conditions; it is ignored for ",
            n_cond, " conditions.", call. = FALSE)
    use_reg_data <- FALSE
  }
  rx <- NULL
  has_data <- setNames(rep(FALSE, length(regs)), regs)
  if (use_reg_data) {
    unknown <- setdiff(rownames(reg_expr), regs)
    if (length(unknown)) {
      message(sprintf("'regulator_expr': ignored %d row(s) that are not regulators of the network.",
                      length(unknown)))
    }
    rx <- reg_expr[intersect(rownames(reg_expr), regs), sample_order, drop = FALSE]
    usable <- vapply(seq_len(nrow(rx)), function(i) {
      all(vapply(seq_len(n_cond) - 1L, function(c) any(!is.na(rx[i, cond_idx == c])), logical(1)))
    }, logical(1))
    if (any(!usable)) {
      message(sprintf("'regulator_expr': %d regulator(s) lack observed values in %s and are used without expression data.",
                      sum(!usable), if (n_cond == 2L) "one of the conditions" else "every sample"))
    }
    rx <- rx[usable, , drop = FALSE]
    has_data[rownames(rx)] <- TRUE
  }

  # Regulators of each kind; TFs with expression data first.
  by_kind <- lapply(setNames(kinds, kinds), function(k) regs[reg_type == kind_type[[k]]])
  by_kind$T <- c(by_kind$T[has_data[by_kind$T]], by_kind$T[!has_data[by_kind$T]])
  ordered_regs <- c(by_kind$T, by_kind$S, by_kind$Q)
  n <- vapply(by_kind, length, integer(1))

  # Targets and weights.
  src <- factor(net$source, levels = regs)
  targets_of <- split(as.integer(match(net$target, genes)), src)
  weights_of <- split(as.double(net$weight), src)
  target_list <- lapply(by_kind, function(r) unname(targets_of[r]))
  weight_list <- lapply(by_kind, function(r) unname(weights_of[r]))

  # Baselines of the regulator data.
  mu0 <- setNames(rep(0, length(ordered_regs)), ordered_regs)
  delta <- mu0
  noise_sd <- c(T = NA_real_, S = NA_real_, Q = NA_real_)
  for (k in kinds) {
    with_data <- by_kind[[k]][has_data[by_kind[[k]]]]
    if (!length(with_data)) next
    est <- estimate_baselines(rx[with_data, , drop = FALSE], cond_idx, n_cond,
                              control$shift_scale)
    mu0[with_data] <- est$mu0
    delta[with_data] <- est$delta
    noise_sd[[k]] <- est$s
  }
  mu0 <- override_baseline(mu0, regulator_mu0, "regulator_mu0", has_data)
  delta <- override_baseline(delta, regulator_delta, "regulator_delta", has_data)

  kind_has_data <- vapply(kinds, function(k) any(has_data[by_kind[[k]]]), logical(1))
  beta_k <- vapply(kinds, function(k) {
    b <- control[[paste0("beta_", k)]]
    if (!is.null(b)) return(as.double(b))
    s <- noise_sd[[k]]
    if (is.finite(s)) control[[paste0("alpha_", k)]] * s^2 else 1
  }, numeric(1))

  priors <- build_priors(prior, other_prior, by_kind)
  partners <- build_swaps(swaps, by_kind, target_list, control$swap_threshold)
  states <- build_init(init, by_kind, labels)

  # Regulator data matrices per kind (rows of the kind, samples by condition).
  reg_matrix <- function(k, rows) {
    m <- matrix(NA_real_, length(rows), ncol(y))
    if (length(rows)) {
      have <- rows[has_data[rows]]
      m[match(have, rows), ] <- rx[have, , drop = FALSE]
    }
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
  S_expr <- if (s_on) reg_matrix("S", by_kind$S) else matrix(0, n[["S"]], 0)
  T_expr <- if (t_expr_cnt > 0) reg_matrix("T", t_rows) else matrix(0, 0, 0)
  Q_expr <- if (q_on) reg_matrix("Q", by_kind$Q) else matrix(0, n[["Q"]], 0)
  nrep <- cbind(if (s_on) nrep_cond else 0L, nrep_cond,
                if (t_expr_cnt > 0) nrep_cond else 0L, if (q_on) nrep_cond else 0L)
  nrep <- matrix(as.integer(nrep), n_cond, 4L)
  dimnames(y) <- NULL

  args <- list(
    C_cnt = n_cond, O_cnt = nrow(y), S_cnt = n[["S"]], T_cnt = n[["T"]], Q_cnt = n[["Q"]],
    nrep = nrep,
    O_expr = y, S_expr = S_expr, T_expr = T_expr, Q_expr = Q_expr,
    T_expr_cnt = t_expr_cnt,
    O_var = row_var(y), S_var = if (s_on) row_var(S_expr) else numeric(n[["S"]]),
    T_var = row_var(T_expr), Q_var = if (q_on) row_var(Q_expr) else numeric(n[["Q"]]),
    iparam_a = 0L, iparam_b = 0L, iparam_c = 0L, iparam_d = 0L,
    S_has_expr = as.integer(s_on), Q_has_expr = as.integer(q_on),
    S2O = target_list$S, T2O = target_list$T, Q2O = target_list$Q,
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
    T_weight = weight_list$T, S_weight = weight_list$S, Q_weight = weight_list$Q
  )
  args <- coerce_args(args)

  type_of <- c(rep("tf", n[["T"]]), rep("mirna", n[["S"]]), rep("other", n[["Q"]]))
  design <- list(
    regulators = data.frame(
      regulator = ordered_regs,
      type = type_of,
      n_targets = vapply(c(target_list$T, target_list$S, target_list$Q), length, integer(1)),
      has_expr = unname(has_data[ordered_regs]),
      mu0 = ifelse(has_data[ordered_regs], unname(mu0), NA_real_),
      delta = ifelse(has_data[ordered_regs], unname(delta), NA_real_),
      stringsAsFactors = FALSE, row.names = NULL
    ),
    conditions = labels,
    samples = (colnames(expr) %||% paste0("sample", seq_len(ncol(expr))))[sample_order],
    nrep = nrep_cond,
    n_genes = nrow(y),
    center = if (n_cond >= 2L) center else "none",
    noise_sd = noise_sd
  )
  list(args = args, design = design, control = control)
}

# Replaces estimated baselines by the user's named values.
override_baseline <- function(values, given, what, has_data) {
  if (is.null(given)) return(values)
  if (!is.numeric(given) || is.null(names(given)) || any(!is.finite(given))) {
    stop_input(sprintf("'%s' must be a named numeric vector of finite values, one per regulator.", what))
  }
  unknown <- setdiff(names(given), names(values))
  if (length(unknown)) stop_input(sprintf("'%s' names unknown regulator(s): %s.", what, name_list(unknown)))
  nodata <- names(given)[!has_data[names(given)]]
  if (length(nodata)) {
    stop_input(sprintf("'%s' names regulator(s) without expression data in 'regulator_expr': %s.",
                       what, name_list(nodata)))
  }
  values[names(given)] <- as.double(given)
  values
}

check_probability <- function(p, what) {
  if (!is.numeric(p) || anyNA(p) || any(p < 0 | p > 1)) {
    bad <- if (is.numeric(p)) which(is.na(p) | p < 0 | p > 1)[1] else 1L
    who <- if (!is.null(names(p)) && is.numeric(p)) sprintf(" (regulator %s: %s)", names(p)[bad], format(p[bad])) else ""
    stop_input(sprintf("'%s' must hold probabilities in [0, 1]%s.", what, who))
  }
}

build_priors <- function(prior, other_prior, by_kind) {
  all_regs <- unlist(by_kind, use.names = FALSE)
  check_probability(prior, "prior")
  if (length(prior) == 1L && is.null(names(prior))) {
    p <- setNames(rep(as.double(prior), length(all_regs)), all_regs)
  } else {
    if (is.null(names(prior))) {
      stop_input("'prior' must be one number or a vector named by regulator.")
    }
    need <- all_regs
    if (!is.null(other_prior)) need <- setdiff(need, by_kind$Q)
    miss <- setdiff(need, names(prior))
    if (length(miss)) stop_input("'prior' has no value for regulator(s): ", name_list(miss), ".")
    p <- setNames(rep(0, length(all_regs)), all_regs)
    known <- intersect(names(prior), all_regs)
    p[known] <- as.double(prior[known])
  }
  out <- list(T = unname(p[by_kind$T]), S = unname(p[by_kind$S]), Q = unname(p[by_kind$Q]),
              K_prior = matrix(0, 0, 0), K_cnt = 0L, Q_pair = matrix(0L, 0, 2))
  if (is.null(other_prior)) return(out)
  if (!length(by_kind$Q)) {
    message("'other_prior' is ignored: the network has no regulator of type \"other\".")
    return(out)
  }
  if (!is.list(other_prior) || !all(c("table", "cell") %in% names(other_prior))) {
    stop_input("'other_prior' must be a list with elements 'table' (a square matrix of probabilities) and 'cell' (a data frame with columns source, row and col).")
  }
  K <- other_prior$table
  if (!is.matrix(K) || !is.numeric(K) || nrow(K) != ncol(K) || nrow(K) == 0L) {
    stop_input("'other_prior$table' must be a non-empty square numeric matrix.")
  }
  check_probability(K, "other_prior$table")
  cell <- other_prior$cell
  if (!is.data.frame(cell) || !all(c("source", "row", "col") %in% names(cell))) {
    stop_input("'other_prior$cell' must be a data frame with columns source, row and col.")
  }
  miss <- setdiff(by_kind$Q, as.character(cell$source))
  if (length(miss)) {
    stop_input("'other_prior$cell' has no row and column for regulator(s): ", name_list(miss), ".")
  }
  pos <- match(by_kind$Q, as.character(cell$source))
  rc <- cbind(cell$row[pos], cell$col[pos])
  bad <- which(!apply(rc, 1, function(v) all(is.finite(v) & v == round(v) & v >= 1 & v <= nrow(K))))
  if (length(bad)) {
    stop_input(sprintf("'other_prior$cell' gives regulator %s the cell (%s, %s), outside the %d x %d table.",
                       by_kind$Q[bad[1]], rc[bad[1], 1], rc[bad[1], 2], nrow(K), nrow(K)))
  }
  out$K_prior <- unname(K) + 0
  out$K_cnt <- nrow(K)
  out$Q_pair <- matrix(as.integer(rc) - 1L, ncol = 2L)
  out
}

# Candidate swap partners per kind as 1-based index lists.
build_swaps <- function(swaps, by_kind, target_list, threshold) {
  empty <- lapply(by_kind, function(r) rep(list(integer()), length(r)))
  if (isFALSE(swaps)) return(list(no_swaps = 1L, lists = empty))
  if (isTRUE(swaps)) {
    lists <- lapply(setNames(kinds, kinds), function(k) {
      jaccard_partners(target_list[[k]], threshold)
    })
    return(list(no_swaps = 0L, lists = lists))
  }
  if (!is.list(swaps) || is.null(names(swaps))) {
    stop_input("'swaps' must be FALSE, TRUE or a list of partners named by regulator.")
  }
  all_regs <- unlist(by_kind, use.names = FALSE)
  kind_of <- setNames(rep(kinds, vapply(by_kind, length, integer(1))), all_regs)
  unknown <- setdiff(names(swaps), all_regs)
  if (length(unknown)) stop_input("'swaps' names unknown regulator(s): ", name_list(unknown), ".")
  sets <- lapply(by_kind, function(r) setNames(vector("list", length(r)), r))
  for (r in names(swaps)) {
    p <- as.character(swaps[[r]])
    unknown <- setdiff(p, all_regs)
    if (length(unknown)) {
      stop_input(sprintf("'swaps' gives %s unknown partner(s): %s.", r, name_list(unknown)))
    }
    other_kind <- p[kind_of[p] != kind_of[[r]]]
    if (length(other_kind)) {
      stop_input(sprintf("'swaps': partners must be of the same type; %s (%s) is given %s.",
                         r, kind_type[[kind_of[[r]]]], name_list(other_kind)))
    }
    k <- kind_of[[r]]
    p <- setdiff(p, r)
    # Partner relations are symmetric.
    sets[[k]][[r]] <- union(sets[[k]][[r]], p)
    for (q in p) sets[[k]][[q]] <- union(sets[[k]][[q]], r)
  }
  lists <- lapply(setNames(kinds, kinds), function(k) {
    lapply(by_kind[[k]], function(r) sort(match(sets[[k]][[r]], by_kind[[k]])))
  })
  lists <- lapply(lists, function(l) lapply(l, as.integer))
  list(no_swaps = 0L, lists = lists)
}

# Regulators j != i whose target sets have Jaccard index >= threshold.
jaccard_partners <- function(targets, threshold) {
  n <- length(targets)
  if (n == 0L) return(list())
  sets <- lapply(targets, unique)
  sizes <- vapply(sets, length, integer(1))
  # Only genes shared by two or more regulators add to an intersection.
  all_genes <- unlist(sets)
  genes <- sort(unique(all_genes[duplicated(all_genes)]))
  inc <- matrix(0, length(genes), n)
  for (j in seq_len(n)) {
    hit <- match(sets[[j]], genes)
    inc[hit[!is.na(hit)], j] <- 1
  }
  shared <- crossprod(inc)
  union_size <- outer(sizes, sizes, "+") - shared
  jac <- ifelse(union_size > 0, shared / union_size, 0)
  diag(jac) <- 0
  lapply(seq_len(n), function(j) as.integer(which(jac[, j] >= threshold - 1e-12)))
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

#' Arguments of the native sampler
#'
#' `norvo_args()` validates the inputs exactly as [norvo()] does and returns
#' the named list of the 59 arguments that [norvo()] passes to the native
#' routine `getStates`, in call order. [run_get_states()] runs the sampler on
#' such a list, so arguments can be inspected or changed before a run.
#'
#' The list's attribute `"norvo_design"` holds the regulator table (names,
#' types, target counts, baselines of the regulator data, in the row order of
#' the native results: TFs, then miRNAs, then other regulators), the condition
#' labels and the sample order.
#'
#' @md
#' @inheritParams norvo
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
  prep <- prepare_norvo(expr, condition, network, regulator_expr, prior, other_prior,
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
  args <- coerce_args(args)
  call_native <- function() do.call(.Call, c(list(getStates), unname(args)))
  if (isTRUE(verbose)) return(call_native())
  # The sampler's lines go to a temporary file: a file sink stays linear in
  # the number of lines, where capturing into a text connection does not.
  log_file <- tempfile("norvo-sampler-", fileext = ".log")
  log_con <- file(log_file, open = "wt")
  sink(log_con)
  res <- tryCatch(call_native(), finally = {
    sink()
    close(log_con)
  })
  out <- readLines(log_file, warn = FALSE)
  unlink(log_file)
  problems <- unique(grep("(Error|Warning):", out, value = TRUE))
  for (p in utils::head(problems, 5L)) warning("sampler: ", trimws(p), call. = FALSE)
  if (length(problems) > 5L) {
    warning(sprintf("sampler: %d more distinct problem lines.", length(problems) - 5L), call. = FALSE)
  }
  res
}
