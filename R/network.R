# The network step: the regulator-target table becomes, per kind of
# regulator, the target lists and weights of the design columns, the prior
# probabilities of activity and the candidate swap partners.

kinds <- c("T", "S", "Q")
kind_type <- c(T = "tf", S = "mirna", Q = "other")
kind_label <- c(T = "TF", S = "miRNA", Q = "other regulator")

# Normalises the network: source, target, weight, type (lower case), with
# duplicates, targets outside `genes` and regulators without targets dropped.
check_network <- function(network, genes) {
  if (missing(network) || is.null(network)) {
    stop_input("'network' is missing: give a data frame with columns source, target and type.")
  }
  if (is.matrix(network)) {
    stop_input(sprintf("'network' must be a data frame with columns source, target and type, not %s%s: convert it with as.data.frame() and make its weight column numeric.",
                       describe_shape(network),
                       if (length(colnames(network))) paste0(" (columns ", name_list(colnames(network), 10L), ")") else ""))
  }
  if (!is.data.frame(network)) {
    stop_input("'network' must be a data frame with columns source, target and type, not ",
               describe_shape(network), ".")
  }
  miss <- setdiff(c("source", "target"), names(network))
  if (length(miss)) {
    stop_input("'network' lacks the column(s) ", name_list(miss),
               "; it has: ", name_list(names(network), 10L), ".")
  }
  if (nrow(network) == 0L) stop_input("'network' has no rows.")
  src <- as.character(network$source)
  tgt <- as.character(network$target)
  if (anyNA(src) || any(!nzchar(src))) {
    stop_input("'network' has empty or NA sources in row(s) ",
               name_list(which(is.na(src) | !nzchar(src))), ".")
  }
  if (anyNA(tgt) || any(!nzchar(tgt))) {
    stop_input("'network' has empty or NA targets in row(s) ",
               name_list(which(is.na(tgt) | !nzchar(tgt))), ".")
  }

  wcol <- intersect(c("mor", "weight"), names(network))
  if (length(wcol)) {
    w <- network[[wcol[[1]]]]
    if (!is.numeric(w)) stop_input(sprintf("'network' column '%s' must be numeric.", wcol[[1]]))
    bad <- which(!is.finite(w))
    if (length(bad)) {
      stop_input(sprintf("'network' column '%s' has missing or infinite weights, e.g. for %s -> %s (row %d).",
                         wcol[[1]], src[bad[1]], tgt[bad[1]], bad[1]))
    }
    w <- as.double(w)
  } else {
    w <- rep(1, length(src))
  }

  if ("type" %in% names(network)) {
    type <- tolower(as.character(network$type))
    bad <- which(is.na(type) | !type %in% c("tf", "mirna", "other"))
    if (length(bad)) {
      stop_input(sprintf("'network' column 'type' must be \"tf\", \"mirna\" or \"other\"; regulator %s has \"%s\" (row %d).",
                         src[bad[1]], as.character(network$type)[bad[1]], bad[1]))
    }
  } else {
    type <- rep("tf", length(src))
    message("'network' has no 'type' column: all regulators are treated as TFs.")
  }
  types_per_source <- tapply(type, src, function(x) length(unique(x)))
  mixed <- names(types_per_source)[types_per_source > 1L]
  if (length(mixed)) {
    stop_input("'network' gives more than one type for regulator(s): ", name_list(mixed), ".")
  }

  net <- data.frame(source = src, target = tgt, weight = w, type = type,
                    stringsAsFactors = FALSE)
  dup <- duplicated(net[c("source", "target")])
  if (any(dup)) {
    message(sprintf("'network': dropped %d duplicated source-target pair(s), keeping the first of each.",
                    sum(dup)))
    net <- net[!dup, , drop = FALSE]
  }

  n_reg <- length(unique(net$source))
  absent <- !net$target %in% genes
  if (any(absent)) {
    message(sprintf("'network': dropped %d edge(s) to %d target(s) absent from 'expr'.",
                    sum(absent), length(unique(net$target[absent]))))
    net <- net[!absent, , drop = FALSE]
  }
  n_left <- length(unique(net$source))
  if (n_left < n_reg) {
    message(sprintf("'network': dropped %d regulator(s) left with no target in 'expr'.",
                    n_reg - n_left))
  }
  if (nrow(net) == 0L) {
    stop_input("no target of 'network' is a gene of 'expr': check that both use the same gene IDs.")
  }
  # A regulator whose weights are all 0 has a design column of zeros: the
  # data cannot speak for or against it, and it would only return its prior.
  zero <- tapply(net$weight == 0, net$source, all)
  zero <- names(zero)[zero]
  if (length(zero)) {
    if (length(zero) == n_left) {
      stop_input("every regulator of 'network' has weights of 0 only (on its targets in 'expr'): there is no design to fit.")
    }
    message(sprintf("'network': dropped %d regulator(s) whose weights are all 0: %s.",
                    length(zero), name_list(zero)))
    net <- net[!net$source %in% zero, , drop = FALSE]
  }
  rownames(net) <- NULL
  # Regulators of the table that the fit does not use; names of them in
  # 'prior' or 'other_prior' are not errors.
  attr(net, "dropped") <- setdiff(src, net$source)
  net
}


# Tempered weights: the sign kept, the magnitude raised to `power` (0: signs
# only). The magnitudes are the least reliable part of most networks, and
# tempering them keeps a few large, possibly wrong, weights from dominating
# a regulator's column.
temper_weights <- function(w, power) sign(w) * abs(w)^power

# Root-mean-square 1 for the weights of every regulator: the coefficient of
# a regulator then measures its effect on a typical target, and the prior
# on the coefficients (and with it the Occam factor of the marginal
# likelihood) treats regulators with large and small weights alike.
rms_scale <- function(weights) {
  lapply(weights, function(w) {
    r <- sqrt(mean(w^2))
    if (is.finite(r) && r > 0) w / r else w
  })
}

# The network of a fit: regulators in result order (TFs with expression data
# first, then the other TFs, miRNAs, other regulators), their target lists
# (1-based gene indices) and weights per kind, and the regulator table.
# `has_data` is a named logical vector of the regulators with usable own
# expression data (all FALSE without such data).
build_network <- function(network, genes, has_data = NULL, scale_weights = TRUE,
                          weight_power = 1) {
  net <- check_network(network, genes)
  regs <- unique(net$source)
  reg_type <- net$type[match(regs, net$source)]
  data_flag <- setNames(rep(FALSE, length(regs)), regs)
  if (!is.null(has_data)) {
    known <- intersect(names(has_data)[has_data], regs)
    data_flag[known] <- TRUE
  }
  by_kind <- lapply(setNames(kinds, kinds), function(k) regs[reg_type == kind_type[[k]]])
  by_kind$T <- c(by_kind$T[data_flag[by_kind$T]], by_kind$T[!data_flag[by_kind$T]])
  attr(by_kind, "dropped") <- attr(net, "dropped")
  ordered <- c(by_kind$T, by_kind$S, by_kind$Q)

  src <- factor(net$source, levels = regs)
  targets_of <- split(as.integer(match(net$target, genes)), src)
  weights_of <- split(as.double(net$weight), src)
  if (weight_power != 1) weights_of <- lapply(weights_of, temper_weights, weight_power)
  if (scale_weights) weights_of <- rms_scale(weights_of)
  targets <- lapply(by_kind, function(r) unname(targets_of[r]))
  weights <- lapply(by_kind, function(r) unname(weights_of[r]))
  n <- vapply(by_kind, length, integer(1))
  regulators <- data.frame(
    regulator = ordered,
    type = c(rep("tf", n[["T"]]), rep("mirna", n[["S"]]), rep("other", n[["Q"]])),
    n_targets = vapply(c(targets$T, targets$S, targets$Q), length, integer(1)),
    has_expr = unname(data_flag[ordered]),
    stringsAsFactors = FALSE, row.names = NULL
  )
  list(by_kind = by_kind, targets = targets, weights = weights, regulators = regulators,
       has_data = data_flag, n = n)
}

# Probabilities in [0, 1]. Where the sampler cannot honour 0 and 1 exactly
# (`exact = FALSE`: the joint sampler of norvo_args() adds a tiny constant
# to both), they are refused rather than silently weakened.
check_probability <- function(p, what, exact = TRUE) {
  if (!is.numeric(p) || anyNA(p) || any(p < 0 | p > 1)) {
    bad <- if (is.numeric(p)) which(is.na(p) | p < 0 | p > 1)[1] else 1L
    who <- if (!is.null(names(p)) && is.numeric(p)) sprintf(" (regulator %s: %s)", names(p)[bad], format(p[bad])) else ""
    stop_input(sprintf("'%s' must hold probabilities in [0, 1]%s.", what, who))
  }
  if (!exact && any(p == 0 | p == 1)) {
    bad <- which(p == 0 | p == 1)[1]
    who <- if (!is.null(names(p))) sprintf(" (regulator %s)", names(p)[bad]) else ""
    stop_input(sprintf("'%s' holds a probability of exactly %s%s, which this sampler treats as a preference, not a constraint: drop the regulator from the network to keep it inactive, or use a value such as 1e-6 (or 1 - 1e-6).",
                       what, format(p[bad]), who))
  }
}

# Names in 'prior' or 'other_prior' that are no regulator of the network
# are refused (a misspelt name would silently keep the default); names of
# regulators the network step dropped (`attr(by_kind, "dropped")`) are not.
check_prior_names <- function(given, by_kind, what) {
  unknown <- setdiff(given, c(unlist(by_kind, use.names = FALSE), attr(by_kind, "dropped")))
  if (length(unknown)) {
    stop_input(sprintf("'%s' names %d regulator(s) that are not in 'network': %s.",
                       what, length(unknown), name_list(unknown)))
  }
}

build_priors <- function(prior, other_prior, by_kind, exact = TRUE) {
  all_regs <- unlist(by_kind, use.names = FALSE)
  check_probability(prior, "prior", exact)
  if (!is.null(names(prior))) check_prior_names(names(prior), by_kind, "prior")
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
  check_probability(K, "other_prior$table", exact)
  cell <- other_prior$cell
  if (!is.data.frame(cell) || !all(c("source", "row", "col") %in% names(cell))) {
    stop_input("'other_prior$cell' must be a data frame with columns source, row and col.")
  }
  check_prior_names(as.character(cell$source), by_kind, "other_prior$cell")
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

# Candidate swap partners per kind as 1-based index lists. With `weights`
# (norvo()), swaps = TRUE pairs regulators whose design columns have a
# |cosine| of at least `cosine` (see R/swaps.R), each keeping its
# `max_partners` best; without (norvo_args()), those whose target sets have
# a Jaccard index of at least `threshold`.
build_swaps <- function(swaps, by_kind, target_list, threshold, weights = NULL,
                        cosine = NULL, max_partners = Inf) {
  empty <- lapply(by_kind, function(r) rep(list(integer()), length(r)))
  if (isFALSE(swaps)) return(list(no_swaps = 1L, lists = empty))
  if (isTRUE(swaps) && !is.null(weights)) {
    return(cosine_swaps(target_list, weights, cosine, max_partners))
  }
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


# The network of norvo(): regulators with own data in any contrast are those
# with a finite observation there.
fit_network <- function(network, genes, reg_obs, g = NULL, weight_power = 1) {
  has_data <- NULL
  if (!is.null(reg_obs)) {
    has_data <- rowSums(is.finite(reg_obs)) > 0
    names(has_data) <- rownames(reg_obs)
  }
  net <- build_network(network, genes, has_data, weight_power = weight_power)
  net <- prior_scale(net, g)
  if (!is.null(reg_obs)) {
    report_regulator_data(has_data, net$regulators$regulator,
                          "enough observed values for any contrast")
  }
  net
}

# Reports the rows of 'regulator_expr' that are not regulators of the network,
# and the regulators whose data are unusable (`has_data` FALSE) for `lacking`.
report_regulator_data <- function(has_data, regs, lacking) {
  unknown <- setdiff(names(has_data), regs)
  if (length(unknown)) {
    message(sprintf("'regulator_expr': ignored %d row(s) that are not regulators of the network.",
                    length(unknown)))
  }
  without <- intersect(names(has_data)[!has_data], regs)
  if (length(without)) {
    message(sprintf("'regulator_expr': %d regulator(s) lack %s and are used without expression data.",
                    length(without), lacking))
  }
}

# With a prior scale `g`, every regulator's column is scaled to a sum of
# squares of g (a Zellner-type prior per regulator: the evidence for a
# regulator then depends on how well its targets follow the response, not
# on how many targets it has). `coef_scale` turns the sampler's
# coefficients back into coefficients of the root-mean-square-1 weights.
prior_scale <- function(net, g) {
  n <- net$regulators$n_targets
  net$coef_scale <- rep(1, length(n))
  if (is.null(g)) return(net)
  f <- sqrt(g / pmax(n, 1))
  net$coef_scale <- f
  i <- 0L
  for (k in kinds) {
    idx <- i + seq_along(net$weights[[k]])
    net$weights[[k]] <- Map(function(w, s) w * s, net$weights[[k]], f[idx])
    i <- i + length(net$weights[[k]])
  }
  net
}
