# The network step: the regulator-target table becomes, per kind of
# regulator, the target lists and the weights of the design columns.

# Normalises the network: source, target, weight, type (lower case), with
# duplicates, targets outside `genes` and regulators without targets dropped.
check_network <- function(network, genes) edge_table(network_edges(network, genes), genes)

# The index of the first entry of every code 1 to n in `code` (0 for a code
# that does not occur): natively for integer codes 1 to n, else in R.
first_index <- function(code, n) {
  if (is.integer(code) && length(n) == 1L && is.finite(n)) {
    first <- .Call(firstIndex, code, as.integer(n))
    if (!is.null(first)) return(first)
  }
  first <- integer(n)
  m <- length(code)
  if (!m) return(first)
  # A code's first entry starts a run of equal codes (edges come grouped by
  # regulator); of repeated assignments the last one counts: go backwards.
  head <- if (m > 1L) which(c(TRUE, code[seq.int(2L, m)] != code[seq_len(m - 1L)])) else 1L
  head <- rev(head)
  first[code[head]] <- head
  first
}

# The distinct values `u` of `x` in order of first appearance and every
# entry's code in them (x == u[code]). Tables list a regulator's edges
# together, so the distinct values are found among the first entries of the
# runs of equal values.
distinct_codes <- function(x) {
  n <- length(x)
  if (n < 2L) return(list(u = unique(x), code = match(x, unique(x))))
  start <- if (is.character(x)) .Call(runStarts, x)
  if (is.null(start)) {
    head <- c(TRUE, x[-1L] != x[-n])
    head[is.na(head)] <- TRUE
    start <- which(head)
  }
  u <- unique(x[start])
  list(u = u, code = rep.int(match(x[start], u), diff(c(start, n + 1L))))
}

# IDs (as_ids()) of a vector of sources and their integer codes:
# `ids[code]` is the ID of every entry, `ids` the distinct IDs in order of
# first appearance. as_ids() runs on the distinct values only: a network
# names each regulator many times.
id_codes <- function(x) {
  if (is.factor(x)) x <- as.character(x)
  if (!is.character(x)) {
    x <- as_ids(x)
    ids <- unique(x)
    return(list(ids = ids, code = match(x, ids)))
  }
  d <- distinct_codes(x)
  ids <- text_ids(d$u)
  code <- d$code
  if (anyDuplicated(ids)) {
    # Two spellings of one ID ("1e+05" and "100000"): codes by ID.
    x <- ids[code]
    ids <- unique(x)
    code <- match(x, ids)
  }
  list(ids = ids, code = code)
}

# as_ids() of distinct character values: only text with an "e" or "E" can
# be a number in scientific notation, the rest is its own ID.
text_ids <- function(u) {
  maybe <- which(grepl("e", u, fixed = TRUE, useBytes = TRUE) |
                   grepl("E", u, fixed = TRUE, useBytes = TRUE))
  if (length(maybe)) u[maybe] <- as_ids(u[maybe])
  u
}

# The targets of a network as genes: `gene` every entry's index in `genes`
# (NA for a target that is none of them), `code` an integer code of its
# ID (the gene index, or one past the genes for others), and `id(rows)`
# the IDs of entries `rows`. A target that is a gene and its own ID is
# matched directly; the others go through as_ids().
target_codes <- function(x, genes) {
  if (is.factor(x)) x <- as.character(x)
  n_genes <- length(genes)
  if (is.character(x)) {
    gene <- if (is.character(genes)) .Call(matchStrings, x, genes)
    if (is.null(gene)) gene <- match(x, genes)
    seen <- which(tabulate(gene, n_genes) > 0L)
    self <- logical(n_genes)
    self[seen] <- text_ids(genes[seen]) == genes[seen]
    hit <- !is.na(gene) & self[gene]
  } else {
    gene <- rep(NA_integer_, length(x))
    hit <- logical(length(x))
  }
  code <- gene
  other <- which(!hit)
  other_ids <- character()
  other_code <- integer()
  if (length(other)) {
    o <- id_codes(x[other])
    other_ids <- o$ids
    other_code <- o$code
    g <- match(other_ids, genes)
    gene[other] <- g[o$code]
    code[other] <- ifelse(is.na(g), n_genes + seq_along(g), g)[o$code]
  }
  id <- function(rows) {
    out <- genes[gene[rows]]
    miss <- !hit[rows]
    if (any(miss)) out[miss] <- other_ids[other_code[match(rows[miss], other)]]
    out
  }
  list(gene = gene, code = code, n_code = n_genes + length(other_ids), id = id)
}

# The checks and drops of check_network(), on integer codes of the sources
# and targets. Returns `regs` (the distinct sources of the input, in order
# of first appearance), for every edge kept `reg` (its source's index in
# `regs`), `gene` (its target's index in `genes`), `kind` (1 tf, 2 mirna,
# 3 other) and `weight`, and the regulators `dropped`, with `dropped_why`.
# A plain table (character IDs, as the genes are written, numeric weights,
# types as written) takes one native pass; any other, and every table with
# a fault, takes the steps in R, which name it.
network_edges <- function(network, genes) {
  check_network_shape(network)
  wcol <- intersect(c("mor", "weight"), names(network))
  wcol <- if (length(wcol)) wcol[[1]]
  has_type <- "type" %in% names(network)
  edges <- .Call(networkEdges, network$source, network$target, genes,
                 if (!is.null(wcol)) network[[wcol]], if (has_type) network$type,
                 front_threads(nrow(network) %/% 8192L + 1L))
  if (is.null(edges)) {
    edges <- edge_codes(network, genes, wcol, has_type)
  } else if (!has_type) {
    message_no_type()
  }
  report_drops(edges$counts, edges$left, edges$zero, edges$regs)
  # Regulators of the table that the fit does not use; names of them in
  # 'prior' or 'other_prior' are not errors.
  zero <- sort(edges$regs[edges$zero])
  dropped <- edges$regs[!(edges$left & !edges$zero)]
  list(regs = edges$regs, reg = edges$reg, gene = edges$gene, kind = edges$kind,
       weight = edges$weight, dropped = dropped,
       dropped_why = setNames(ifelse(dropped %in% zero, "its weights are all 0",
                                     "none of its targets is a gene of 'expr'"), dropped))
}

# Stops unless `network` is a data frame with rows and columns source and
# target.
check_network_shape <- function(network) {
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
  invisible()
}

message_no_type <- function() {
  message("'network' has no 'type' column: all regulators are treated as TFs.")
}

# network_edges() in R, for any table: the checks of the IDs, weights
# (column `wcol`, NULL for none) and types, and the drops. Returns the
# edges kept as network_edges() does, the regulators `left` with a target
# in `genes` and those of them whose weights are all 0 (`zero`), and the
# `counts` of the drops (report_drops()).
edge_codes <- function(network, genes, wcol, has_type) {
  s_id <- id_codes(network$source)
  t_id <- target_codes(network$target, genes)
  regs <- s_id$ids
  bad_reg <- is.na(regs) | !nzchar(regs)
  if (any(bad_reg)) {
    stop_input("'network' has empty or NA sources in row(s) ",
               name_list(which(bad_reg[s_id$code])), ".")
  }
  tgt <- network$target
  bad_tgt <- if (is.character(tgt)) {
    # One pass each to see that all are fine, the usual case.
    if (anyNA(tgt) || !all(nzchar(tgt))) is.na(tgt) | !nzchar(tgt) else FALSE
  } else if (is.factor(tgt)) {
    is.na(tgt) | !nzchar(as.character(tgt))
  } else {
    is.na(t_id$id(seq_along(tgt))) | !nzchar(t_id$id(seq_along(tgt)))
  }
  if (any(bad_tgt)) {
    stop_input("'network' has empty or NA targets in row(s) ",
               name_list(which(bad_tgt)), ".")
  }
  s_code <- s_id$code
  n_reg <- length(regs)

  if (!is.null(wcol)) {
    w <- network[[wcol]]
    if (!is.numeric(w)) stop_input(sprintf("'network' column '%s' must be numeric.", wcol))
    bad <- which(!is.finite(w))
    if (length(bad)) {
      stop_input(sprintf("'network' column '%s' has missing or infinite weights, e.g. for %s -> %s (row %d).",
                         wcol, regs[s_code[bad[1]]], t_id$id(bad[1]), bad[1]))
    }
    w <- as.double(w)
  } else {
    w <- rep(1, length(s_code))
  }

  if (has_type) {
    type <- as.character(network$type)
    t_kind <- .Call(matchKinds, type)
    if (is.null(t_kind)) t_kind <- match(type, c("tf", "mirna", "other"))
    other <- which(is.na(t_kind))
    if (length(other)) t_kind[other] <- match(tolower(type[other]), c("tf", "mirna", "other"))
    bad <- which(is.na(t_kind))
    if (length(bad)) {
      stop_input(sprintf("'network' column 'type' must be \"tf\", \"mirna\" or \"other\"; regulator %s has \"%s\" (row %d).",
                         regs[s_code[bad[1]]], as.character(network$type)[bad[1]], bad[1]))
    }
  } else {
    t_kind <- rep(1L, length(s_code))
    message_no_type()
  }
  # A regulator has one type: every edge's type is that of its first edge.
  reg_kind <- t_kind[first_index(s_code, n_reg)]
  mixed <- logical(n_reg)
  mixed[s_code[t_kind != reg_kind[s_code]]] <- TRUE
  if (any(mixed)) {
    stop_input("'network' gives more than one type for regulator(s): ", name_list(sort(regs[mixed])), ".")
  }

  n_tgt <- t_id$n_code
  key <- if (as.double(n_reg) * n_tgt < .Machine$integer.max) {
    s_code + (t_id$code - 1L) * n_reg
  } else {
    s_code + (t_id$code - 1) * n_reg
  }
  dup <- if (is.integer(key)) .Call(duplicatedKeys, key, as.integer(n_reg * n_tgt))
  keep <- !(if (is.null(dup)) duplicated(key) else dup)
  n_dup <- length(keep) - sum(keep)
  gene <- t_id$gene
  absent <- keep & is.na(gene)
  n_absent <- sum(absent)
  n_absent_targets <- if (n_absent) length(unique(t_id$code[absent])) else 0L
  keep <- keep & !absent
  left <- tabulate(s_code[keep], n_reg) > 0L
  # A regulator whose weights are all 0 has a design column of zeros: the
  # data cannot speak for or against it, and it would only return its prior.
  zero_reg <- left & tabulate(s_code[keep & w != 0], n_reg) == 0L
  keep <- keep & !zero_reg[s_code]
  rows <- which(keep)
  list(regs = regs, reg = s_code[rows], gene = gene[rows], kind = t_kind[rows],
       weight = w[rows], left = left, zero = zero_reg,
       counts = c(n_dup, n_absent, n_absent_targets))
}

# The messages and stops of the drops of network_edges(): `counts` holds
# the numbers of duplicated pairs, of edges to targets absent from 'expr'
# and of those targets; `left` the regulators left with a target, `zero`
# those of them whose weights are all 0, of the regulators `regs`.
report_drops <- function(counts, left, zero, regs) {
  if (counts[[1]]) {
    message(sprintf("'network': dropped %d duplicated source-target pair(s), keeping the first of each.",
                    counts[[1]]))
  }
  if (counts[[2]]) {
    message(sprintf("'network': dropped %d edge(s) to %d target(s) absent from 'expr'.",
                    counts[[2]], counts[[3]]))
  }
  n_left <- sum(left)
  if (n_left < length(regs)) {
    message(sprintf("'network': dropped %d regulator(s) left with no target in 'expr'.",
                    length(regs) - n_left))
  }
  if (!n_left) {
    stop_input("no target of 'network' is a gene of 'expr': check that both use the same gene IDs.")
  }
  n_zero <- sum(zero)
  if (n_zero) {
    if (n_zero == n_left) {
      stop_input("every regulator of 'network' has weights of 0 only (on its targets in 'expr'): there is no design to fit.")
    }
    message(sprintf("'network': dropped %d regulator(s) whose weights are all 0: %s.",
                    n_zero, name_list(sort(regs[zero]))))
  }
  invisible()
}

# check_network()'s data frame of the edges of network_edges().
edge_table <- function(edges, genes) {
  table <- list2DF(list(source = edges$regs[edges$reg], target = genes[edges$gene],
                        weight = edges$weight, type = c("tf", "mirna", "other")[edges$kind]),
                   length(edges$reg))
  attr(table, "dropped") <- edges$dropped
  attr(table, "dropped_why") <- edges$dropped_why
  table
}

# Tempered weights: the sign kept, the magnitude raised to `power` (0: signs
# only). The magnitudes are the least reliable part of most networks, and
# tempering them keeps a few large, possibly wrong, weights from dominating
# a regulator's column.
# Natively for plain doubles and a double power, with R's numbers.
temper_weights <- function(w, power) {
  if (is.double(power) && length(power) == 1L) {
    out <- .Call(temperWeights, w, power)
    if (!is.null(out)) return(out)
  }
  sign(w) * abs(w)^power
}

# Root-mean-square 1 for the weights of every regulator: the coefficient of
# a regulator then measures its effect on a typical target, and the prior
# on the coefficients (and with it the Occam factor of the marginal
# likelihood) treats regulators with large and small weights alike.
# `w` holds the weights of all regulators as one vector, `reg` (1 to n) the
# regulator of every weight: each regulator's mean square by mean(), every
# weight divided by its regulator's root mean square (left as it is where
# that is 0 or not finite). Natively for double weights of integer
# regulator codes, the same numbers (mean() as R forms it), else in R.
rms_scale_flat <- function(w, reg, n) {
  if (is.double(w) && is.integer(reg) && length(n) == 1L && is.finite(n)) {
    out <- .Call(rmsScale, w, reg, as.integer(n), .Machine$longdouble.digits)
    if (!is.null(out)) return(out)
  }
  sq <- w^2
  ms <- equal_means(sq, reg, n)
  rest <- which(is.na(ms))
  if (length(rest)) {
    by_reg <- split(sq, int_factor(reg, n))[rest]
    ms[rest] <- vapply(by_reg, mean.default, numeric(1), USE.NAMES = FALSE)
  }
  scale <- sqrt(ms)[reg]
  on <- is.finite(scale) & scale > 0
  w[on] <- w[on] / scale[on]
  w
}

# mean() of the values `x` of every group `g` (1 to n) whose values are all
# equal, NA for the other groups. Such a mean is the value itself: mean()
# sums in long double, and k copies of a double add up exactly while k
# times its 53-bit significand fits the long double's (always for 1, in
# any precision, as sums of ones are whole numbers).
equal_means <- function(x, g, n) {
  at <- first_index(g, n)
  at[at == 0L] <- NA_integer_
  first <- x[at]
  ms <- first
  ms[g[x != first[g]]] <- NA_real_
  digits <- .Machine$longdouble.digits
  most <- if (is.null(digits) || digits < 64L) 1 else 2^(digits - 53L)
  ms[tabulate(g, n) > most & !(ms %in% 1)] <- NA_real_
  ms
}

# split() of the vector x by its codes 1 to n (integers), unnamed:
# natively for plain integer or double vectors.
split_codes <- function(x, code, n) {
  out <- .Call(splitCodes, x, code, as.integer(n))
  if (is.null(out)) out <- unname(split(x, int_factor(code, n)))
  out
}

# `code` (integers 1 to n) as a factor with levels 1 to n, without the
# matching factor() does.
int_factor <- function(code, n) {
  structure(code, levels = as.character(seq_len(n)), class = "factor")
}

# The regulators of the edges of network_edges() in order of their first
# edge (`used`, indices into edges$regs; `first` the index of that edge),
# and their target lists and weights, tempered by `weight_power` and, with
# `scale_weights`, scaled to a root-mean-square of 1: natively, every
# regulator on one of the session's threads, or in R.
edge_columns <- function(edges, weight_power, scale_weights) {
  n <- length(edges$regs)
  if (is.double(weight_power) && length(weight_power) == 1L) {
    cols <- .Call(regulatorColumns, edges$reg, edges$gene, edges$weight, as.integer(n),
                  weight_power, isTRUE(scale_weights), .Machine$longdouble.digits,
                  front_threads(n))
    if (!is.null(cols)) return(cols)
  }
  first <- first_index(edges$reg, n)
  used <- which(first > 0L)
  used <- used[order(first[used])]
  pos <- integer(n)
  pos[used] <- seq_along(used)
  at <- pos[edges$reg]
  w <- edges$weight
  if (weight_power != 1) w <- temper_weights(w, weight_power)
  if (scale_weights) w <- rms_scale_flat(w, at, length(used))
  list(used = used, first = first[used],
       targets = split_codes(as.integer(edges$gene), at, length(used)),
       weights = split_codes(w, at, length(used)))
}

# The network of a fit: regulators in result order (TFs with expression data
# first, then the other TFs, miRNAs, other regulators), their target lists
# (1-based gene indices) and weights per kind, and the regulator table.
# `has_data` is a named logical vector of the regulators with usable own
# expression data (all FALSE without such data).
build_network <- function(network, genes, has_data = NULL, scale_weights = TRUE,
                          weight_power = 1) {
  edges <- network_edges(network, genes)
  cols <- edge_columns(edges, weight_power, scale_weights)
  regs <- edges$regs[cols$used]
  reg_type <- c("tf", "mirna", "other")[edges$kind[cols$first]]
  data_flag <- setNames(rep(FALSE, length(regs)), regs)
  if (!is.null(has_data)) {
    known <- intersect(names(has_data)[has_data], regs)
    data_flag[known] <- TRUE
  }
  by_kind <- lapply(setNames(kinds, kinds), function(k) regs[reg_type == kind_type[[k]]])
  by_kind$T <- c(by_kind$T[data_flag[by_kind$T]], by_kind$T[!data_flag[by_kind$T]])
  attr(by_kind, "dropped") <- edges$dropped
  attr(by_kind, "dropped_why") <- edges$dropped_why
  ordered <- c(by_kind$T, by_kind$S, by_kind$Q)

  targets <- lapply(by_kind, function(r) unname(cols$targets[match(r, regs)]))
  weights <- lapply(by_kind, function(r) unname(cols$weights[match(r, regs)]))
  n <- vapply(by_kind, length, integer(1))
  regulators <- data.frame(
    regulator = ordered,
    type = c(rep("tf", n[["T"]]), rep("mirna", n[["S"]]), rep("other", n[["Q"]])),
    n_targets = lengths(c(targets$T, targets$S, targets$Q)),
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
    net$weights[[k]] <- scale_each(net$weights[[k]], f[idx])
    i <- i + length(net$weights[[k]])
  }
  net
}

# Every vector of the list `x` times its number of `f`: natively for plain
# double vectors, else by Map().
scale_each <- function(x, f) {
  if (is.null(names(x)) && is.double(f)) {
    out <- .Call(scaledLists, x, f)
    if (!is.null(out)) return(out)
  }
  Map(function(w, s) w * s, x, f)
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
