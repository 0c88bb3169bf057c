# What a regulator's own data are expected to do: the shift of an active
# regulator and the baselines of the joint model.

# Expected shift of the regulators of one kind with data: `shift_scale`
# noise standard deviations in the observed direction, however far the
# regulator moved (so a regulator whose level moves while its targets do not
# is not called on its own data). The noise scale is the robust spread of the kind's
# observations (most regulators are inactive), so it carries the units of
# the data and the result does not depend on them.
regulator_shift <- function(obs, shift_scale) {
  x <- obs[is.finite(obs)]
  s <- if (length(x) >= 3L) stats::mad(x) else NA_real_
  if (!is.finite(s) || s <= 0) s <- if (length(x) >= 2L) stats::sd(x) else NA_real_
  if (!is.finite(s) || s <= 0) s <- if (length(x)) max(abs(x)) else NA_real_
  if (!is.finite(s) || s <= 0) s <- 1
  if (!is.finite(s^2) || any(!is.finite(obs[is.finite(obs)]^2))) {
    stop_input("'regulator_expr' holds values out of range (their changes overflow when squared): rescale them.")
  }
  d <- ifelse(is.finite(obs), obs, 0)
  list(delta = ifelse(d < 0, -1, 1) * shift_scale * s, s = s)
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

# Replaces estimated baselines by the user's named values.
override_baseline <- function(values, given, what, has_data) {
  if (is.null(given)) return(values)
  if (!is.numeric(given) || is.null(names(given)) || any(!is.finite(given))) {
    stop_input(sprintf("'%s' must be a named numeric vector of finite values, one per regulator.", what))
  }
  unknown <- setdiff(names(given), names(values))
  if (length(unknown)) stop_input(sprintf("'%s' names unknown regulator(s): %s.", what, name_list(unknown)))
  nodata <- names(given)[!has_data[names(given)]]
  if (length(nodata)) {
    stop_input(sprintf("'%s' names regulator(s) without expression data in 'regulator_expr': %s.",
                       what, name_list(nodata)))
  }
  values[names(given)] <- as.double(given)
  values
}
