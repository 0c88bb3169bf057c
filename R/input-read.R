# The inputs step: the data of a fit, checked and aligned.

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
