# The network step: the regulator-target table becomes, per kind of
# regulator, the target lists and the weights of the design columns.

# Normalises the network: source, target, weight, type (lower case), with
# duplicates, targets outside `genes` and regulators without targets dropped.
check_network <- function(network, genes) network_edges(network, genes)$table

# IDs (as_ids()) of a vector of sources or targets and their integer codes:
# `ids[code]` is the ID of every entry, `ids` the distinct IDs in order of
# first appearance. as_ids() runs on the distinct values only: a network
# names each regulator and target many times.
id_codes <- function(x) {
  if (is.factor(x)) x <- as.character(x)
  if (!is.character(x)) {
    x <- as_ids(x)
    ids <- unique(x)
    return(list(ids = ids, code = match(x, ids)))
  }
  u <- unique(x)
  ids <- as_ids(u)
  code <- match(x, u)
  if (anyDuplicated(ids)) {
    # Two spellings of one ID ("1e+05" and "100000"): codes by ID.
    x <- ids[code]
    ids <- unique(x)
    code <- match(x, ids)
  }
  list(ids = ids, code = code)
}

# The checks and drops of check_network(), on integer codes of the sources
# and targets. Returns `table` (check_network()'s data frame), `regs` (the
# distinct sources of the input, in order of first appearance), and for
# every edge of the table `reg` (its source's index in `regs`), `gene` (its
# target's index in `genes`) and `kind` (1 tf, 2 mirna, 3 other).
network_edges <- function(network, genes) {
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
  s_id <- id_codes(network$source)
  t_id <- id_codes(network$target)
  regs <- s_id$ids
  bad_reg <- is.na(regs) | !nzchar(regs)
  if (any(bad_reg)) {
    stop_input("'network' has empty or NA sources in row(s) ",
               name_list(which(bad_reg[s_id$code])), ".")
  }
  bad_tgt <- is.na(t_id$ids) | !nzchar(t_id$ids)
  if (any(bad_tgt)) {
    stop_input("'network' has empty or NA targets in row(s) ",
               name_list(which(bad_tgt[t_id$code])), ".")
  }
  s_code <- s_id$code
  n_reg <- length(regs)

  wcol <- intersect(c("mor", "weight"), names(network))
  if (length(wcol)) {
    w <- network[[wcol[[1]]]]
    if (!is.numeric(w)) stop_input(sprintf("'network' column '%s' must be numeric.", wcol[[1]]))
    bad <- which(!is.finite(w))
    if (length(bad)) {
      stop_input(sprintf("'network' column '%s' has missing or infinite weights, e.g. for %s -> %s (row %d).",
                         wcol[[1]], regs[s_code[bad[1]]], t_id$ids[t_id$code[bad[1]]], bad[1]))
    }
    w <- as.double(w)
  } else {
    w <- rep(1, length(s_code))
  }

  if ("type" %in% names(network)) {
    type <- as.character(network$type)
    ut <- unique(type)
    type_code <- match(type, ut)
    ut <- tolower(ut)
    t_kind <- match(ut, c("tf", "mirna", "other"))[type_code]
    bad <- which(is.na(t_kind))
    if (length(bad)) {
      stop_input(sprintf("'network' column 'type' must be \"tf\", \"mirna\" or \"other\"; regulator %s has \"%s\" (row %d).",
                         regs[s_code[bad[1]]], as.character(network$type)[bad[1]], bad[1]))
    }
  } else {
    t_kind <- rep(1L, length(s_code))
    message("'network' has no 'type' column: all regulators are treated as TFs.")
  }
  # A regulator has one type: every edge's type is that of its first edge.
  reg_kind <- t_kind[match(seq_len(n_reg), s_code)]
  mixed <- logical(n_reg)
  mixed[s_code[t_kind != reg_kind[s_code]]] <- TRUE
  if (any(mixed)) {
    stop_input("'network' gives more than one type for regulator(s): ", name_list(sort(regs[mixed])), ".")
  }

  n_tgt <- length(t_id$ids)
  key <- if (as.double(n_reg) * n_tgt < .Machine$integer.max) {
    s_code + (t_id$code - 1L) * n_reg
  } else {
    s_code + (t_id$code - 1) * n_reg
  }
  keep <- !duplicated(key)
  n_dup <- length(keep) - sum(keep)
  if (n_dup) {
    message(sprintf("'network': dropped %d duplicated source-target pair(s), keeping the first of each.",
                    n_dup))
  }
  t_gene <- match(t_id$ids, genes)
  gene <- t_gene[t_id$code]
  absent <- keep & is.na(gene)
  if (any(absent)) {
    message(sprintf("'network': dropped %d edge(s) to %d target(s) absent from 'expr'.",
                    sum(absent), length(unique(t_id$code[absent]))))
    keep <- keep & !absent
  }
  left <- tabulate(s_code[keep], n_reg) > 0L
  n_left <- sum(left)
  if (n_left < n_reg) {
    message(sprintf("'network': dropped %d regulator(s) left with no target in 'expr'.",
                    n_reg - n_left))
  }
  if (!any(keep)) {
    stop_input("no target of 'network' is a gene of 'expr': check that both use the same gene IDs.")
  }
  # A regulator whose weights are all 0 has a design column of zeros: the
  # data cannot speak for or against it, and it would only return its prior.
  zero_reg <- left & tabulate(s_code[keep & w != 0], n_reg) == 0L
  zero <- sort(regs[zero_reg])
  if (length(zero)) {
    if (length(zero) == n_left) {
      stop_input("every regulator of 'network' has weights of 0 only (on its targets in 'expr'): there is no design to fit.")
    }
    message(sprintf("'network': dropped %d regulator(s) whose weights are all 0: %s.",
                    length(zero), name_list(zero)))
    keep <- keep & !zero_reg[s_code]
  }
  rows <- which(keep)
  reg <- s_code[rows]
  table <- data.frame(source = regs[reg], target = t_id$ids[t_id$code[rows]], weight = w[rows],
                      type = c("tf", "mirna", "other")[t_kind[rows]],
                      stringsAsFactors = FALSE)
  # Regulators of the table that the fit does not use; names of them in
  # 'prior' or 'other_prior' are not errors.
  dropped <- regs[!(left & !zero_reg)]
  attr(table, "dropped") <- dropped
  attr(table, "dropped_why") <- setNames(ifelse(dropped %in% zero, "its weights are all 0",
                                                "none of its targets is a gene of 'expr'"), dropped)
  list(table = table, regs = regs, reg = reg, gene = gene[rows], kind = t_kind[rows])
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
# `w` holds the weights of all regulators as one vector, `reg` (1 to n) the
# regulator of every weight: each regulator's mean square by mean(), every
# weight divided by its regulator's root mean square (left as it is where
# that is 0 or not finite).
rms_scale_flat <- function(w, reg, n) {
  by_reg <- split(w^2, int_factor(reg, n))
  r <- sqrt(vapply(by_reg, mean.default, numeric(1), USE.NAMES = FALSE))
  scale <- r[reg]
  on <- is.finite(scale) & scale > 0
  w[on] <- w[on] / scale[on]
  w
}

# `code` (integers 1 to n) as a factor with levels 1 to n, without the
# matching factor() does.
int_factor <- function(code, n) {
  structure(code, levels = as.character(seq_len(n)), class = "factor")
}

# The network of a fit: regulators in result order (TFs with expression data
# first, then the other TFs, miRNAs, other regulators), their target lists
# (1-based gene indices) and weights per kind, and the regulator table.
# `has_data` is a named logical vector of the regulators with usable own
# expression data (all FALSE without such data).
build_network <- function(network, genes, has_data = NULL, scale_weights = TRUE,
                          weight_power = 1) {
  edges <- network_edges(network, genes)
  net <- edges$table
  # Regulators in order of first appearance in the table; `at` is every
  # edge's regulator among them.
  used <- unique(edges$reg)
  pos <- integer(length(edges$regs))
  pos[used] <- seq_along(used)
  at <- pos[edges$reg]
  regs <- edges$regs[used]
  reg_type <- c("tf", "mirna", "other")[edges$kind[match(seq_along(used), at)]]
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

  w <- as.double(net$weight)
  if (weight_power != 1) w <- temper_weights(w, weight_power)
  if (scale_weights) w <- rms_scale_flat(w, at, length(regs))
  f <- int_factor(at, length(regs))
  targets_of <- split(as.integer(edges$gene), f)
  weights_of <- split(w, f)
  targets <- lapply(by_kind, function(r) unname(targets_of[match(r, regs)]))
  weights <- lapply(by_kind, function(r) unname(weights_of[match(r, regs)]))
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
    wk <- net$weights[[k]]
    m <- length(wk)
    if (m) {
      len <- lengths(wk)
      scaled <- unlist(wk, use.names = FALSE) * rep.int(f[i + seq_len(m)], len)
      net$weights[[k]] <- unname(split(scaled, int_factor(rep.int(seq_len(m), len), m)))
    }
    i <- i + m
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
