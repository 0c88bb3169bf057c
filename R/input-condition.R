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
