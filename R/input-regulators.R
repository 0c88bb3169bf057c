# Reading and checking the regulators' own expression.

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
  regs <- as_ids(regs)
  rownames(regulator_expr) <- regs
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
