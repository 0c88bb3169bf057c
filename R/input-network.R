# The network step: the regulator-target table becomes, per kind of
# regulator, the target lists and the weights of the design columns.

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
  src <- as_ids(network$source)
  tgt <- as_ids(network$target)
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
    type <- as.character(network$type)
    ut <- unique(type)
    type <- tolower(ut)[match(type, ut)]
    bad <- which(is.na(type) | !type %in% c("tf", "mirna", "other"))
    if (length(bad)) {
      stop_input(sprintf("'network' column 'type' must be \"tf\", \"mirna\" or \"other\"; regulator %s has \"%s\" (row %d).",
                         src[bad[1]], as.character(network$type)[bad[1]], bad[1]))
    }
  } else {
    type <- rep("tf", length(src))
    message("'network' has no 'type' column: all regulators are treated as TFs.")
  }
  # Sources and targets as integer codes, for the checks by regulator and
  # by edge.
  regs <- unique(src)
  n_reg <- length(regs)
  s_code <- match(src, regs)
  t_code <- match(tgt, unique(tgt))
  t_kind <- match(type, c("tf", "mirna", "other"))
  one_type <- !duplicated(s_code * 3 + t_kind)
  mixed <- sort(regs[tabulate(s_code[one_type], n_reg) > 1L])
  if (length(mixed)) {
    stop_input("'network' gives more than one type for regulator(s): ", name_list(mixed), ".")
  }

  net <- data.frame(source = src, target = tgt, weight = w, type = type,
                    stringsAsFactors = FALSE)
  dup <- duplicated(s_code + (t_code - 1) * n_reg)
  if (any(dup)) {
    message(sprintf("'network': dropped %d duplicated source-target pair(s), keeping the first of each.",
                    sum(dup)))
    net <- net[!dup, , drop = FALSE]
    s_code <- s_code[!dup]
  }

  absent <- !net$target %in% genes
  if (any(absent)) {
    message(sprintf("'network': dropped %d edge(s) to %d target(s) absent from 'expr'.",
                    sum(absent), length(unique(net$target[absent]))))
    net <- net[!absent, , drop = FALSE]
    s_code <- s_code[!absent]
  }
  left <- tabulate(s_code, n_reg) > 0L
  n_left <- sum(left)
  if (n_left < n_reg) {
    message(sprintf("'network': dropped %d regulator(s) left with no target in 'expr'.",
                    n_reg - n_left))
  }
  if (nrow(net) == 0L) {
    stop_input("no target of 'network' is a gene of 'expr': check that both use the same gene IDs.")
  }
  # A regulator whose weights are all 0 has a design column of zeros: the
  # data cannot speak for or against it, and it would only return its prior.
  zero <- sort(regs[left & tabulate(s_code[net$weight != 0], n_reg) == 0L])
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
  dropped <- setdiff(src, net$source)
  attr(net, "dropped") <- dropped
  attr(net, "dropped_why") <- setNames(ifelse(dropped %in% zero, "its weights are all 0",
                                              "none of its targets is a gene of 'expr'"), dropped)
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
  attr(by_kind, "dropped_why") <- attr(net, "dropped_why")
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

# Stops when `given` names regulators the fit does not have, in `what`'s
# words: those the network step dropped are named with the reason, the
# others as not in the network.
check_known_regulators <- function(given, by_kind, what) {
  unknown <- setdiff(given, unlist(by_kind, use.names = FALSE))
  if (!length(unknown)) return(invisible())
  why <- attr(by_kind, "dropped_why")
  dropped <- intersect(unknown, names(why))
  absent <- setdiff(unknown, dropped)
  parts <- c(
    if (length(dropped)) {
      sprintf("regulator(s) that the network step dropped: %s", paste(sprintf("%s (%s)",
              utils::head(dropped, 5L), why[utils::head(dropped, 5L)]), collapse = ", "))
    },
    if (length(absent)) sprintf("regulator(s) not in 'network': %s", name_list(absent)))
  stop_input(sprintf("%s names %s.", what, paste(parts, collapse = "; and ")))
}
