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

# One of a few named choices, with an error that names the argument.
match_choice <- function(x, choices, name) {
  if (identical(x, choices)) return(choices[[1]])
  if (!is.character(x) || length(x) != 1L || is.na(x) || !x %in% choices) {
    stop_input(sprintf("'%s' must be one of %s, not %s.", name,
                       paste0("\"", choices, "\"", collapse = ", "), describe_value(x)))
  }
  x
}

# What a value is, in words, for the error that refuses it: matrices and
# data frames by their size and type, the rest as describe_value() does.
describe_shape <- function(v) {
  if (is.matrix(v)) return(sprintf("a %d x %d %s matrix", nrow(v), ncol(v), typeof(v)))
  if (is.data.frame(v)) return(sprintf("a data frame of %d x %d", nrow(v), ncol(v)))
  describe_value(v)
}

is_whole <- function(x) is.numeric(x) && length(x) == 1L && is.finite(x) && x == round(x)

# ---------------------------------------------------------------------------
# Expression data

# Extracts the numeric matrix and the sample annotation (or NULL) from a
# matrix, data frame, Matrix, SummarizedExperiment or ExpressionSet.
extract_expr <- function(expr, assay = NULL) {
  if (missing(expr) || is.null(expr)) stop_input("'expr' is missing: give a genes x samples matrix.")
  annot <- NULL
  if (inherits(expr, "SummarizedExperiment")) {
    if (!requireNamespace("SummarizedExperiment", quietly = TRUE)) {
      stop_input("'expr' is a SummarizedExperiment; install the SummarizedExperiment package to use it.")
    }
    assays <- SummarizedExperiment::assayNames(expr)
    n_assays <- length(SummarizedExperiment::assays(expr))
    which <- assay %||% 1L
    if (is.character(which) && length(which) == 1L && !is.na(which)) {
      if (!length(assays) || all(!nzchar(assays))) {
        stop_input(sprintf("'expr' has no assay named \"%s\": its %d assay(s) have no names; give 'assay' as a number from 1 to %d.",
                           which, n_assays, n_assays))
      }
      if (!which %in% assays) {
        stop_input(sprintf("'expr' has no assay named \"%s\"; its assays are: %s.",
                           which, name_list(assays)))
      }
    } else if (!is_whole(which) || which < 1 || which > n_assays) {
      stop_input(sprintf("'assay' must be the name or number of an assay of 'expr' (1 to %d%s), not %s.",
                         n_assays, if (length(assays)) paste0(": ", name_list(assays)) else "",
                         describe_value(which)))
    }
    annot <- as.data.frame(SummarizedExperiment::colData(expr))
    expr <- SummarizedExperiment::assay(expr, which)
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
  # Sparse or dense matrices of the Matrix package (also what many assays
  # hold) become ordinary matrices.
  if (inherits(expr, "Matrix")) expr <- as.matrix(expr)
  if (!is.matrix(expr) || !is.numeric(expr)) {
    stop_input("'expr' must be a numeric genes x samples matrix, not ",
               describe_shape(expr), ".")
  }
  if (!is.null(annot) && ncol(annot) == 0L) annot <- NULL  # no phenotype columns
  list(expr = expr, annot = annot)
}

# Sample names must identify the samples: a duplicated name would make a
# match by name pick the first of the columns for both.
check_sample_names <- function(names, what) {
  if (is.null(names)) return(invisible())
  if (anyNA(names) || any(!nzchar(names))) {
    stop_input(sprintf("'%s' has empty or NA sample (column) names; give every sample a name, or none.", what))
  }
  dup <- unique(names[duplicated(names)])
  if (length(dup)) {
    stop_input(sprintf("'%s' has duplicated sample (column) names: %s. Sample names must be unique.",
                       what, name_list(dup)))
  }
  invisible()
}

check_expr <- function(expr) {
  genes <- rownames(expr)
  if (is.null(genes)) stop_input("'expr' needs gene IDs as row names.")
  if (anyNA(genes) || any(!nzchar(genes))) stop_input("'expr' has empty or NA gene IDs in its row names.")
  dup <- unique(genes[duplicated(genes)])
  if (length(dup)) stop_input("'expr' has duplicated gene IDs: ", name_list(dup), ".")
  if (nrow(expr) < 2L) stop_input("'expr' needs at least 2 genes, it has ", nrow(expr), ".")
  if (ncol(expr) < 1L) stop_input("'expr' has no sample column.")
  check_sample_names(colnames(expr), "expr")
  bad <- which(!is.finite(expr), arr.ind = TRUE)
  if (nrow(bad)) {
    cols <- colnames(expr) %||% paste0("column ", seq_len(ncol(expr)))
    rows <- unique(bad[, 1])
    stop_input(sprintf("'expr' has missing or infinite values for %d gene(s): %s (first in sample %s). Remove or impute them.",
                       length(rows), name_list(genes[rows]), cols[bad[1, 2]]))
  }
  check_magnitude(expr, "expr")
  storage.mode(expr) <- "double"
  expr
}

# Values whose squares overflow (or, all of them, underflow to 0) leave no
# variance to estimate: refuse them, with the size found, before limma
# fails on them with a message about residual standard deviations.
check_magnitude <- function(x, what) {
  big <- suppressWarnings(max(abs(x), na.rm = TRUE))
  if (!is.finite(big) || big == 0) return(invisible())
  if (big > 1e150) {
    stop_input(sprintf("'%s' holds values out of range (as large as %s in absolute value): their squares overflow, so no variance can be estimated from them. Rescale them (for example log-transform them).",
                       what, format(big, digits = 3)))
  }
  if (big < 1e-150) {
    stop_input(sprintf("'%s' holds only values of %s or less in absolute value: their squares underflow to 0, so no variance can be estimated from them. Rescale them.",
                       what, format(big, digits = 3)))
  }
  invisible()
}

# ---------------------------------------------------------------------------
# Conditions

# Returns the condition factor, or NULL for one condition of relative changes.
check_condition <- function(condition, expr, annot) {
  if (is.null(condition)) return(NULL)
  n <- ncol(expr)
  if (is.character(condition) && length(condition) == 1L && n != 1L) {
    if (is.null(annot)) {
      stop_input(sprintf("'condition' is the single name \"%s\", but 'expr' has no sample annotation to look it up in (no columns of colData or pData); give one label per sample column.",
                         condition))
    }
    if (!condition %in% names(annot)) {
      stop_input(sprintf("'condition' names \"%s\", which is not a column of the sample annotation of 'expr'; its columns are: %s.",
                         condition, name_list(names(annot), 10L)))
    }
    condition <- annot[[condition]]
  }
  if (is.list(condition) && !is.data.frame(condition)) {
    stop_input("'condition' must be a vector or factor of labels, one per sample, not a list.")
  }
  if (is.data.frame(condition)) {
    stop_input("'condition' must be a vector or factor of labels, one per sample, not a data frame; pick one of its columns.")
  }
  if (!is.atomic(condition)) {
    stop_input("'condition' must be a vector or factor of labels, one per sample, not ",
               describe_value(condition), ".")
  }
  if (length(condition) != n) {
    stop_input(sprintf("'condition' must give one label per sample column of 'expr' (%d), it has %d.",
                       n, length(condition)))
  }
  cols <- colnames(expr) %||% paste0("column ", seq_len(n))
  # A factor may hold NA as a level (factor(x, exclude = NULL)): its samples
  # are NA all the same.
  labels <- as.character(condition)
  if (anyNA(condition) || anyNA(labels)) {
    stop_input("'condition' is NA for sample(s): ", name_list(cols[is.na(condition) | is.na(labels)]), ".")
  }
  if (any(!nzchar(labels))) {
    stop_input("'condition' is an empty label for sample(s): ", name_list(cols[!nzchar(labels)]), ".")
  }
  condition <- as_condition_factor(condition)
  unused <- setdiff(levels(condition), unique(as.character(condition)))
  if (length(unused)) {
    first <- levels(condition)[[1]]
    condition <- droplevels(condition)
    if (first %in% unused && nlevels(condition) >= 2L) {
      message(sprintf("'condition': the first level \"%s\" has no sample, so \"%s\" is the reference condition; relevel the factor to choose another.",
                      first, levels(condition)[[1]]))
    } else {
      message(sprintf("'condition': dropped the level(s) without a sample: %s.", name_list(unused)))
    }
  }
  condition
}

# The labels as the user sees them: a factor keeps its levels; a classed
# vector (Date, POSIXct, ...) is labelled by as.character() and ordered by
# its values; plain vectors go through factor().
as_condition_factor <- function(condition) {
  if (is.factor(condition)) return(condition)
  if (!is.object(condition)) return(factor(as.vector(condition)))
  labels <- as.character(condition)
  ordered <- tryCatch(as.character(sort(unique(condition))), error = function(e) NULL)
  if (is.null(ordered) || !setequal(ordered, labels)) ordered <- sort(unique(labels))
  factor(labels, levels = unique(ordered))
}

# ---------------------------------------------------------------------------
# Regulator expression

# Aligns the regulators x samples matrix with the columns of `expr`
# (before any reordering). Returns NULL when not given.
check_regulator_expr <- function(regulator_expr, expr) {
  if (is.null(regulator_expr)) return(NULL)
  if (inherits(regulator_expr, "Matrix")) regulator_expr <- as.matrix(regulator_expr)
  if (is.data.frame(regulator_expr)) {
    bad <- names(regulator_expr)[!vapply(regulator_expr, function(x) is.numeric(x) || all(is.na(x)), logical(1))]
    if (length(bad)) {
      stop_input("'regulator_expr' must be numeric; these columns are not: ", name_list(bad), ".")
    }
    regulator_expr <- as.matrix(regulator_expr)
  }
  if (!is.matrix(regulator_expr) || !(is.numeric(regulator_expr) || is.logical(regulator_expr))) {
    stop_input("'regulator_expr' must be a numeric regulators x samples matrix, not ",
               describe_shape(regulator_expr), ".")
  }
  regs <- rownames(regulator_expr)
  if (is.null(regs)) stop_input("'regulator_expr' needs regulator names as row names.")
  dup <- unique(regs[duplicated(regs)])
  if (length(dup)) stop_input("'regulator_expr' has duplicated regulator(s): ", name_list(dup), ".")
  ce <- colnames(expr)
  cr <- colnames(regulator_expr)
  check_sample_names(cr, "regulator_expr")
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
  if (all(is.na(regulator_expr))) {
    stop_input("'regulator_expr' holds no value: every entry is NA. Give the regulators' expression, or leave 'regulator_expr' out.")
  }
  check_magnitude(regulator_expr, "regulator_expr")
  storage.mode(regulator_expr) <- "double"
  regulator_expr
}


# ---------------------------------------------------------------------------
# The inputs step

# Checks and normalises the data of a fit: the expression matrix, the
# condition of every sample and the regulators' own expression aligned with
# the samples.
read_inputs <- function(expr, condition, regulator_expr, assay) {
  ex <- extract_expr(expr, assay)
  expr <- check_expr(ex$expr)
  cond <- check_condition(condition, expr, ex$annot)
  reg <- check_regulator_expr(regulator_expr, expr)
  samples <- colnames(expr) %||% paste0("sample", seq_len(ncol(expr)))
  list(expr = expr, condition = cond, regulator_expr = reg, samples = samples)
}
