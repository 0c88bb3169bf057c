# Checking and normalising the user's inputs. Every message names the gene,
# regulator, sample or column at fault in the user's own terms.

`%||%` <- function(a, b) if (is.null(a)) b else a

stop_input <- function(...) stop(paste0(...), call. = FALSE)

# "a, b, c and 4 more"
name_list <- function(x, max = 5L) {
  x <- as.character(x)
  if (length(x) <= max) return(paste(x, collapse = ", "))
  paste0(paste(x[seq_len(max)], collapse = ", "), " and ", length(x) - max, " more")
}

is_whole <- function(x) is.numeric(x) && length(x) == 1L && is.finite(x) && x == round(x)

# ---------------------------------------------------------------------------
# Expression data

# Extracts the numeric matrix and the sample annotation (or NULL) from a
# matrix, data frame, SummarizedExperiment or ExpressionSet.
extract_expr <- function(expr, assay = NULL) {
  if (missing(expr) || is.null(expr)) stop_input("'expr' is missing: give a genes x samples matrix.")
  annot <- NULL
  if (inherits(expr, "SummarizedExperiment")) {
    if (!requireNamespace("SummarizedExperiment", quietly = TRUE)) {
      stop_input("'expr' is a SummarizedExperiment; install the SummarizedExperiment package to use it.")
    }
    assays <- SummarizedExperiment::assayNames(expr)
    which <- assay %||% 1L
    if (is.character(which) && !which %in% assays) {
      stop_input(sprintf("'expr' has no assay named \"%s\"; its assays are: %s.",
                         which, name_list(assays)))
    }
    annot <- as.data.frame(SummarizedExperiment::colData(expr))
    expr <- as.matrix(SummarizedExperiment::assay(expr, which))
  } else if (inherits(expr, "ExpressionSet")) {
    if (!requireNamespace("Biobase", quietly = TRUE)) {
      stop_input("'expr' is an ExpressionSet; install the Biobase package to use it.")
    }
    annot <- Biobase::pData(expr)
    expr <- Biobase::exprs(expr)
  } else if (is.data.frame(expr)) {
    bad <- names(expr)[!vapply(expr, is.numeric, logical(1))]
    if (length(bad)) {
      stop_input("'expr' must be numeric; these columns are not: ", name_list(bad), ".")
    }
    expr <- as.matrix(expr)
  }
  if (!is.matrix(expr) || !is.numeric(expr)) {
    stop_input("'expr' must be a numeric genes x samples matrix, not ",
               describe_value(expr), ".")
  }
  list(expr = expr, annot = annot)
}

check_expr <- function(expr) {
  genes <- rownames(expr)
  if (is.null(genes)) stop_input("'expr' needs gene IDs as row names.")
  if (anyNA(genes) || any(!nzchar(genes))) stop_input("'expr' has empty or NA gene IDs in its row names.")
  dup <- unique(genes[duplicated(genes)])
  if (length(dup)) stop_input("'expr' has duplicated gene IDs: ", name_list(dup), ".")
  if (nrow(expr) < 2L) stop_input("'expr' needs at least 2 genes, it has ", nrow(expr), ".")
  if (ncol(expr) < 1L) stop_input("'expr' has no sample column.")
  bad <- which(!is.finite(expr), arr.ind = TRUE)
  if (nrow(bad)) {
    cols <- colnames(expr) %||% paste0("column ", seq_len(ncol(expr)))
    rows <- unique(bad[, 1])
    stop_input(sprintf("'expr' has missing or infinite values for %d gene(s): %s (first in sample %s). Remove or impute them.",
                       length(rows), name_list(genes[rows]), cols[bad[1, 2]]))
  }
  storage.mode(expr) <- "double"
  expr
}

# ---------------------------------------------------------------------------
# Conditions

# Returns the condition factor, or NULL for one condition of relative changes.
check_condition <- function(condition, expr, annot) {
  if (is.null(condition)) return(NULL)
  n <- ncol(expr)
  if (is.character(condition) && length(condition) == 1L && !is.null(annot) &&
      condition %in% names(annot)) {
    condition <- annot[[condition]]
  }
  if (length(condition) != n) {
    stop_input(sprintf("'condition' must give one label per sample column of 'expr' (%d), it has %d.",
                       n, length(condition)))
  }
  if (anyNA(condition)) {
    cols <- colnames(expr) %||% paste0("column ", seq_len(n))
    stop_input("'condition' is NA for sample(s): ", name_list(cols[is.na(condition)]), ".")
  }
  if (!is.factor(condition)) condition <- factor(condition)
  condition <- droplevels(condition)
  if (nlevels(condition) == 1L) {
    message("'condition' has a single level: the values are taken as relative changes, as with condition = NULL.")
  }
  condition
}

# ---------------------------------------------------------------------------
# Network

# Normalises the network: source, target, weight, type (lower case), with
# duplicates, targets outside `genes` and regulators without targets dropped.
check_network <- function(network, genes) {
  if (missing(network) || is.null(network)) {
    stop_input("'network' is missing: give a data frame with columns source, target and type.")
  }
  if (!is.data.frame(network)) {
    stop_input("'network' must be a data frame with columns source, target and type, not ",
               describe_value(network), ".")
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
  rownames(net) <- NULL
  net
}

# ---------------------------------------------------------------------------
# Regulator expression

# Aligns the regulators x samples matrix with the columns of `expr`
# (before any reordering). Returns NULL when not given.
check_regulator_expr <- function(regulator_expr, expr) {
  if (is.null(regulator_expr)) return(NULL)
  if (is.data.frame(regulator_expr)) {
    bad <- names(regulator_expr)[!vapply(regulator_expr, function(x) is.numeric(x) || all(is.na(x)), logical(1))]
    if (length(bad)) {
      stop_input("'regulator_expr' must be numeric; these columns are not: ", name_list(bad), ".")
    }
    regulator_expr <- as.matrix(regulator_expr)
  }
  if (!is.matrix(regulator_expr) || !(is.numeric(regulator_expr) || is.logical(regulator_expr))) {
    stop_input("'regulator_expr' must be a numeric regulators x samples matrix, not ",
               describe_value(regulator_expr), ".")
  }
  regs <- rownames(regulator_expr)
  if (is.null(regs)) stop_input("'regulator_expr' needs regulator names as row names.")
  dup <- unique(regs[duplicated(regs)])
  if (length(dup)) stop_input("'regulator_expr' has duplicated regulator(s): ", name_list(dup), ".")
  ce <- colnames(expr)
  cr <- colnames(regulator_expr)
  if (!is.null(ce) && !is.null(cr)) {
    miss <- setdiff(ce, cr)
    if (length(miss)) {
      stop_input("'regulator_expr' lacks the sample column(s) ", name_list(miss),
                 " of 'expr'.")
    }
    regulator_expr <- regulator_expr[, match(ce, cr), drop = FALSE]
  } else if (ncol(regulator_expr) != ncol(expr)) {
    stop_input(sprintf("'regulator_expr' must have the same %d sample columns as 'expr', it has %d.",
                       ncol(expr), ncol(regulator_expr)))
  }
  inf <- which(is.infinite(regulator_expr), arr.ind = TRUE)
  if (nrow(inf)) {
    stop_input("'regulator_expr' has infinite values for regulator(s) ",
               name_list(unique(regs[inf[, 1]])), "; use NA for a missing value.")
  }
  storage.mode(regulator_expr) <- "double"
  regulator_expr
}

# Baselines of one kind's regulator data. `x` holds the regulators with
# usable data (rows) over the samples ordered by condition, `cond` the
# 0-based condition of each column, `n_cond` the number of conditions (1
# or 2). Returns mu0, delta (per row) and the kind's noise sd s.
estimate_baselines <- function(x, cond, n_cond, shift_scale) {
  row_mean <- function(cols) {
    if (!length(cols)) return(rep(NA_real_, nrow(x)))
    rowMeans(x[, cols, drop = FALSE], na.rm = TRUE)
  }
  if (n_cond == 2L) {
    mu0 <- row_mean(which(cond == 0L))
    d <- row_mean(which(cond == 1L)) - mu0
  } else {
    mu0 <- rep(0, nrow(x))
    d <- row_mean(seq_along(cond))
  }
  # Pooled within-condition standard deviation over the regulators of the kind.
  ss <- 0
  df <- 0
  for (c in unique(cond)) {
    block <- x[, cond == c, drop = FALSE]
    n_obs <- rowSums(!is.na(block))
    keep <- n_obs >= 2L
    if (any(keep)) {
      m <- rowMeans(block[keep, , drop = FALSE], na.rm = TRUE)
      ss <- ss + sum((block[keep, , drop = FALSE] - m)^2, na.rm = TRUE)
      df <- df + sum(n_obs[keep] - 1L)
    }
  }
  s <- if (df > 0) sqrt(ss / df) else NA_real_
  if (!is.finite(s) || s <= 0) s <- if (length(d) >= 2L) stats::mad(d) else NA_real_
  if (!is.finite(s) || s <= 0) s <- if (sum(!is.na(x)) >= 2L) stats::sd(x, na.rm = TRUE) else NA_real_
  if (!is.finite(s) || s <= 0) s <- 1
  shift <- shift_scale * s
  delta <- ifelse(d < 0, -1, 1) * pmax(abs(d), shift)
  list(mu0 = unname(mu0), delta = unname(delta), s = s)
}
