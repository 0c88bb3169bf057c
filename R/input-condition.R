# Reading and checking the condition of every sample.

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
  condition <- match_condition_names(condition, colnames(expr))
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
  na_like <- is_na_like(labels)
  if (any(na_like)) {
    stop_input(sprintf("'condition' has a missing or blank label (%s) for sample(s): %s. Give every sample the label of its group.",
                       paste0("\"", unique(labels[na_like]), "\"", collapse = ", "),
                       name_list(cols[na_like])))
  }
  check_numeric_condition(condition, cols)
  condition <- as_condition_factor(condition)
  unused <- setdiff(levels(condition), unique(as.character(condition)))
  if (length(unused)) {
    first <- levels(condition)[[1]]
    condition <- droplevels(condition)
    if (n > 1L && nlevels(condition) == 1L) {
      stop_input(sprintf("'condition' has samples of one level only, \"%s\": the level(s) %s have no sample, so no reference is left to compare it with. Keep the reference samples; to test the samples of \"%s\" on their own (a one-sample test against 0), pass droplevels(condition).",
                         levels(condition), name_list(paste0("\"", unused, "\"")), levels(condition)))
    }
    if (n > 1L && first %in% unused) {
      stop_input(sprintf("'condition': the reference level \"%s\" (the first level) has no sample, so no contrast against it can be made. Keep its samples, or choose another reference with factor(condition, levels = ...) or droplevels(condition) (then \"%s\" is the reference).",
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

# A condition named by sample is matched to the columns of `expr` by name;
# names that are not the samples of `expr` are an error naming them.
match_condition_names <- function(condition, samples) {
  nms <- names(condition)
  if (is.null(nms)) return(condition)
  if (is.null(samples)) {
    stop_input("'condition' is named by sample, but 'expr' has no column names to match the names to; give 'expr' its sample names, or an unnamed 'condition' in column order.")
  }
  extra <- setdiff(nms, samples)
  missing <- setdiff(samples, nms)
  dup <- unique(nms[duplicated(nms)])
  if (length(extra) || length(missing) || length(dup) || anyNA(nms)) {
    stop_input(sprintf("the names of 'condition' must be the sample (column) names of 'expr', each once:%s%s%s",
                       if (length(missing)) paste0(" no label for sample(s) ", name_list(missing), ";") else "",
                       if (length(extra)) paste0(" name(s) that are not samples of 'expr': ", name_list(extra), ";") else "",
                       if (length(dup)) paste0(" name(s) given more than once: ", name_list(dup), ";") else ""))
  }
  out <- condition[match(samples, nms)]
  names(out) <- NULL
  out
}

# Labels that stand for a missing value ("NA", "N/A", "NaN", "NULL", "<NA>",
# in any case) or are blank.
is_na_like <- function(labels) {
  x <- toupper(trimws(labels))
  !nzchar(x) | x %in% c("NA", "N/A", "NAN", "NULL", "<NA>")
}

# A numeric condition is a grouping only when it holds whole numbers that
# repeat; values with fractions, or one value per sample, are a continuous
# covariate, which norvo does not model.
check_numeric_condition <- function(condition, cols) {
  if (!is.numeric(condition) || is.object(condition)) return(invisible())
  frac <- which(condition != round(condition))
  if (length(frac)) {
    stop_input(sprintf("'condition' is numeric with values that are not whole numbers (%s for sample %s): norvo compares groups of samples, not a continuous covariate. Give one group label per sample.",
                       format(condition[[frac[[1]]]]), cols[[frac[[1]]]]))
  }
  if (length(condition) >= 3L && !anyDuplicated(condition)) {
    stop_input(sprintf("'condition' is numeric with a different value for every sample (%s): it looks like a continuous covariate, which norvo does not model. Give one group label per sample, shared by the replicates of a group.",
                       name_list(format(condition))))
  }
  invisible()
}
