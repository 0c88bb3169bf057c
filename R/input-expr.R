# Reading and checking the expression data. Every message names the gene,
# sample or column at fault in the user's own terms.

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
  genes <- as_ids(genes)
  if (!identical(rownames(expr), genes)) rownames(expr) <- genes
  if (anyNA(genes) || any(!nzchar(genes))) stop_input("'expr' has empty or NA gene IDs in its row names.")
  dup <- unique(genes[duplicated(genes)])
  if (length(dup)) stop_input("'expr' has duplicated gene IDs: ", name_list(dup), ".")
  if (nrow(expr) < 2L) stop_input("'expr' needs at least 2 genes, it has ", nrow(expr), ".")
  if (ncol(expr) < 1L) stop_input("'expr' has no sample column.")
  check_sample_names(colnames(expr), "expr")
  # The range is finite exactly when every value is (one pass, no copy);
  # only then is the largest magnitude that of its ends.
  r <- suppressWarnings(range(expr))
  finite <- is.numeric(r) && all(is.finite(r))
  bad <- if (finite) matrix(integer(), 0L, 2L) else which(!is.finite(expr), arr.ind = TRUE)
  if (nrow(bad)) {
    cols <- colnames(expr) %||% paste0("column ", seq_len(ncol(expr)))
    rows <- unique(bad[, 1])
    stop_input(sprintf("'expr' has missing or infinite values for %d gene(s): %s (first in sample %s). Remove or impute them.",
                       length(rows), name_list(genes[rows]), cols[bad[1, 2]]))
  }
  if (finite) check_magnitude(expr, "expr", big = max(abs(r))) else check_magnitude(expr, "expr")
  storage.mode(expr) <- "double"
  expr
}

# Values whose squares overflow (or, all of them, underflow to 0) leave no
# variance to estimate: refuse them, with the size found, before limma
# fails on them with a message about residual standard deviations.
check_magnitude <- function(x, what, big = suppressWarnings(max(abs(x), na.rm = TRUE))) {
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
