#' Simulate expression data with planted active regulators
#'
#' Generates a small, self-contained data set in the shape that [norvo()]
#' takes: a gene expression matrix for two conditions with replicates, a
#' signed regulator network of transcription factors (TFs) and microRNAs
#' (miRNAs) with overlapping target sets, the regulators' own expression with
#' some missing values, and the planted truth. It is meant for examples,
#' tests and for judging settings on data whose answer is known.
#'
#' @section Generative model:
#' Every regulator gets a random number of targets between `n_targets[1]` and
#' `n_targets[2]`, drawn from all genes, so target sets overlap by chance. A
#' fraction `twin_frac` of the regulators instead share most of their targets
#' (a fraction `twin_overlap`) with another regulator of the same kind, as
#' paralogous TFs or miRNAs of one seed family do. TF weights (`mor`) are
#' +1 or -1 times a magnitude in \[0.5, 1\] (activating with probability
#' `p_activating`); miRNA weights are negative, with a magnitude in
#' \[0.5, 1\].
#'
#' Gene `g` in sample `s` of condition `c` has the log-scale expression
#' \deqn{y_{gs} = m_g + \sum_j a_{jc} b_j w_{jg} + e_{gs},}
#' where \eqn{m_g} is a gene baseline, \eqn{a_{jc}} is 1 when regulator `j` is
#' planted active in `c`, \eqn{b_j} is its effect (magnitude `effect`, times a
#' factor in \[0.75, 1.25\]), \eqn{w_{jg}} its weight on gene `g` (0 for
#' non-targets) and \eqn{e_{gs}} independent normal noise with standard
#' deviation `noise`. A planted regulator is active in the second condition
#' only, so the change between the conditions carries the signal.
#'
#' The regulators' own expression is normal around a baseline per regulator,
#' shifted by `reg_effect` in the second condition when the regulator is
#' planted active, with standard deviation `reg_noise`. Only a fraction
#' `reg_shift_frac` of the planted regulators show this shift (regulators
#' can be activated without a change of their own level, for example by
#' modification). Conversely, `n_decoy` regulators that are not active shift
#' their own expression by `reg_effect` as well, without any effect on their
#' targets. A fraction `missing` of these values is set to `NA`.
#'
#' @param n_genes Number of genes.
#' @param n_tf Number of transcription factors.
#' @param n_mirna Number of microRNAs.
#' @param n_active Number of planted active regulators: one number, split
#'   between TFs and miRNAs in proportion to their counts (at least one of
#'   each kind that exists), or a vector `c(tf = , mirna = )`.
#' @param n_rep Replicates per condition.
#' @param effect Effect size: the shift, on the expression scale, of a target
#'   with weight 1 when its regulator is active.
#' @param noise Standard deviation of the gene expression noise.
#' @param missing Fraction of regulator expression values set to `NA`.
#' @param n_targets Range (minimum, maximum) of the number of targets per
#'   regulator. The default is capped at `n_genes`.
#' @param twin_frac Fraction of regulators whose targets mostly copy those of
#'   another regulator of the same kind.
#' @param twin_overlap Fraction of a twin's targets taken from its model
#'   regulator.
#' @param p_activating Probability that a TF-target weight is positive.
#' @param reg_effect Shift of an active regulator's own expression in the
#'   second condition.
#' @param reg_shift_frac Fraction of the planted regulators whose own
#'   expression shifts by `reg_effect`.
#' @param n_decoy Number of inactive regulators whose own expression shifts
#'   in the second condition.
#' @param reg_noise Standard deviation of the regulator expression noise.
#' @param conditions Labels of the two conditions; the first is the
#'   reference.
#' @param seed Optional random seed. When given, the data are drawn with R's
#'   default generator from that seed, whatever generator the session uses,
#'   and the caller's generator and random number stream are left as they
#'   were.
#'
#' @return A list with
#' \describe{
#'   \item{`expr`}{numeric matrix, genes x samples, gene IDs as row names and
#'     sample names as column names.}
#'   \item{`condition`}{factor with one label per column of `expr`; its first
#'     level is the reference condition.}
#'   \item{`network`}{data frame with columns `source`, `target`, `mor`
#'     (signed weight) and `type` (`"tf"` or `"mirna"`).}
#'   \item{`regulator_expr`}{numeric matrix, regulators x samples, with the
#'     columns of `expr` and some `NA` values.}
#'   \item{`truth`}{data frame with columns `source`, `type`, `condition` and
#'     `active` (logical): the planted state of every regulator in every
#'     condition.}
#'   \item{`effects`}{named numeric vector: the effect \eqn{b_j} of every
#'     planted regulator.}
#'   \item{`shifted`}{character vector: the regulators whose own expression
#'     shifts (planted ones and decoys).}
#' }
#'
#' @seealso [norvo()], [norvo_example].
#' @examples
#' sim <- simulate_norvo(n_genes = 300, n_tf = 10, n_mirna = 6,
#'                       n_active = 3, seed = 1)
#' dim(sim$expr)
#' table(sim$network$type)
#' subset(sim$truth, active)
#' @export
simulate_norvo <- function(n_genes = 2000, n_tf = 40, n_mirna = 30,
                           n_active = 6, n_rep = 3, effect = 1,
                           noise = 0.5, missing = 0.1,
                           n_targets = c(20, 150), twin_frac = 0.2,
                           twin_overlap = 0.8, p_activating = 0.7,
                           reg_effect = 1.5, reg_shift_frac = 1,
                           n_decoy = 0, reg_noise = 0.3,
                           conditions = c("control", "treated"),
                           seed = NULL) {
  check_count <- function(x, name, min = 0) {
    if (!is.numeric(x) || length(x) != 1L || is.na(x) || x < min ||
        x != round(x)) {
      stop(sprintf("`%s` must be a whole number of at least %d.", name, min),
           call. = FALSE)
    }
    as.integer(x)
  }
  check_number <- function(x, name, lower = 0, upper = Inf) {
    if (!is.numeric(x) || length(x) != 1L || !is.finite(x) || x < lower ||
        x > upper) {
      stop(sprintf("`%s` must be a number between %s and %s.", name,
                   format(lower), format(upper)), call. = FALSE)
    }
    x
  }
  n_genes <- check_count(n_genes, "n_genes", 1)
  n_tf <- check_count(n_tf, "n_tf")
  n_mirna <- check_count(n_mirna, "n_mirna")
  n_rep <- check_count(n_rep, "n_rep", 1)
  if (n_tf + n_mirna < 1L) {
    stop("Simulate at least one regulator (`n_tf` or `n_mirna`).",
         call. = FALSE)
  }
  effect <- check_number(effect, "effect")
  noise <- check_number(noise, "noise")
  missing <- check_number(missing, "missing", 0, 1)
  twin_frac <- check_number(twin_frac, "twin_frac", 0, 1)
  twin_overlap <- check_number(twin_overlap, "twin_overlap", 0, 1)
  p_activating <- check_number(p_activating, "p_activating", 0, 1)
  reg_effect <- check_number(reg_effect, "reg_effect", -Inf)
  reg_shift_frac <- check_number(reg_shift_frac, "reg_shift_frac", 0, 1)
  n_decoy <- check_count(n_decoy, "n_decoy")
  reg_noise <- check_number(reg_noise, "reg_noise")
  if (missing(n_targets)) n_targets <- pmin(n_targets, n_genes)
  if (!is.numeric(n_targets) || length(n_targets) != 2L ||
      anyNA(n_targets) || n_targets[1] < 1 || n_targets[2] < n_targets[1] ||
      n_targets[2] > n_genes) {
    stop("`n_targets` must be a range c(min, max) with ",
         "1 <= min <= max <= n_genes.", call. = FALSE)
  }
  n_targets <- as.integer(round(n_targets))
  conditions <- as.character(conditions)
  if (length(conditions) != 2L || anyDuplicated(conditions) ||
      anyNA(conditions)) {
    stop("`conditions` must hold two distinct labels.", call. = FALSE)
  }
  n_active <- split_active(n_active, n_tf, n_mirna)
  if (n_decoy > n_tf + n_mirna - sum(n_active)) {
    stop("`n_decoy` exceeds the number of regulators that are not planted.",
         call. = FALSE)
  }

  if (!is.null(seed)) {
    # The same seed gives the same data whatever generator the session uses;
    # the caller's generator and its state are put back afterwards.
    old_kind <- RNGkind()
    old_seed <- if (exists(".Random.seed", envir = globalenv(),
                           inherits = FALSE)) {
      get(".Random.seed", envir = globalenv(), inherits = FALSE)
    }
    on.exit({
      RNGkind(old_kind[1], old_kind[2], old_kind[3])
      if (is.null(old_seed)) {
        if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
          rm(".Random.seed", envir = globalenv())
        }
      } else {
        assign(".Random.seed", old_seed, envir = globalenv())
      }
    }, add = TRUE)
    set.seed(seed, kind = "Mersenne-Twister", normal.kind = "Inversion",
             sample.kind = "Rejection")
  }

  genes <- sprintf("G%0*d", nchar(n_genes), seq_len(n_genes))
  tfs <- if (n_tf > 0L) sprintf("TF%0*d", max(2L, nchar(n_tf)), seq_len(n_tf))
  mirnas <- if (n_mirna > 0L) {
    sprintf("miR-%0*d", max(3L, nchar(n_mirna)), seq_len(n_mirna))
  }

  # Target sets: random draws overlap by chance; twins copy most of the
  # targets of an earlier regulator of the same kind.
  draw_targets <- function(n_reg) {
    sets <- vector("list", n_reg)
    for (j in seq_len(n_reg)) {
      size <- if (n_targets[1] == n_targets[2]) n_targets[1] else
        sample(n_targets[1]:n_targets[2], 1L)
      if (j > 1L && stats::runif(1) < twin_frac) {
        model <- sets[[sample.int(j - 1L, 1L)]]
        n_copy <- min(length(model), round(twin_overlap * size))
        copied <- model[sample.int(length(model), n_copy)]
        rest <- setdiff(seq_len(n_genes), copied)
        sets[[j]] <- sort(c(copied, rest[sample.int(length(rest),
                                                    size - n_copy)]))
      } else {
        sets[[j]] <- sort(sample.int(n_genes, size))
      }
    }
    sets
  }
  tf_sets <- draw_targets(n_tf)
  mirna_sets <- draw_targets(n_mirna)

  tf_mor <- lapply(tf_sets, function(s) {
    sign <- ifelse(stats::runif(length(s)) < p_activating, 1, -1)
    sign * round(stats::runif(length(s), 0.5, 1), 3)
  })
  mirna_mor <- lapply(mirna_sets, function(s) {
    -round(stats::runif(length(s), 0.5, 1), 3)
  })

  network <- data.frame(
    source = c(rep(tfs, lengths(tf_sets)),
               rep(mirnas, lengths(mirna_sets))),
    target = genes[c(unlist(tf_sets), unlist(mirna_sets))],
    mor = c(unlist(tf_mor), unlist(mirna_mor)),
    type = rep(c("tf", "mirna"),
               c(sum(lengths(tf_sets)), sum(lengths(mirna_sets)))),
    stringsAsFactors = FALSE
  )

  # Planted regulators, active in the second condition only.
  active_tf <- sort(sample.int(n_tf, n_active[["tf"]]))
  active_mirna <- sort(sample.int(n_mirna, n_active[["mirna"]]))
  planted <- c(tfs[active_tf], mirnas[active_mirna])
  effects <- stats::setNames(
    effect * stats::runif(length(planted), 0.75, 1.25), planted)

  n_samp <- 2L * n_rep
  condition <- factor(rep(conditions, each = n_rep), levels = conditions)
  samples <- paste(rep(conditions, each = n_rep), rep(seq_len(n_rep), 2L),
                   sep = "_")

  signal <- numeric(n_genes)
  add_signal <- function(sets, mor, idx, names) {
    for (j in idx) {
      signal[sets[[j]]] <<- signal[sets[[j]]] + effects[[names[j]]] * mor[[j]]
    }
  }
  add_signal(tf_sets, tf_mor, active_tf, tfs)
  add_signal(mirna_sets, mirna_mor, active_mirna, mirnas)

  baseline <- stats::rnorm(n_genes, mean = 7, sd = 1.5)
  treated <- as.numeric(condition) == 2L
  expr <- matrix(baseline, n_genes, n_samp) +
    outer(signal, as.numeric(treated)) +
    matrix(stats::rnorm(n_genes * n_samp, sd = noise), n_genes, n_samp)
  dimnames(expr) <- list(genes, samples)

  regulators <- c(tfs, mirnas)
  n_reg <- length(regulators)
  reg_base <- stats::rnorm(n_reg, mean = 8, sd = 1)
  shifted <- planted[stats::runif(length(planted)) < reg_shift_frac]
  others <- setdiff(regulators, planted)
  decoys <- others[sort(sample.int(length(others), n_decoy))]
  shifted <- c(shifted, decoys)
  shift <- ifelse(regulators %in% shifted, reg_effect, 0)
  regulator_expr <- matrix(reg_base, n_reg, n_samp) +
    outer(shift, as.numeric(treated)) +
    matrix(stats::rnorm(n_reg * n_samp, sd = reg_noise), n_reg, n_samp)
  dimnames(regulator_expr) <- list(regulators, samples)
  n_missing <- round(missing * length(regulator_expr))
  if (n_missing > 0L) {
    regulator_expr[sample.int(length(regulator_expr), n_missing)] <- NA
  }

  reg_type <- rep(c("tf", "mirna"), c(n_tf, n_mirna))
  truth <- data.frame(
    source = rep(regulators, times = 2L),
    type = rep(reg_type, times = 2L),
    condition = factor(rep(conditions, each = n_reg), levels = conditions),
    active = rep(c(FALSE, TRUE), each = n_reg) & regulators %in% planted,
    stringsAsFactors = FALSE
  )

  list(expr = expr, condition = condition, network = network,
       regulator_expr = regulator_expr, truth = truth, effects = effects,
       shifted = shifted)
}

# Splits the number of planted regulators between the kinds.
split_active <- function(n_active, n_tf, n_mirna) {
  bad <- function() {
    stop("`n_active` must be one whole number or c(tf = , mirna = ), ",
         "within the numbers of TFs and miRNAs.", call. = FALSE)
  }
  if (!is.numeric(n_active) || anyNA(n_active) || any(n_active < 0) ||
      any(n_active != round(n_active))) bad()
  if (length(n_active) == 2L) {
    if (is.null(names(n_active))) names(n_active) <- c("tf", "mirna")
    if (!setequal(names(n_active), c("tf", "mirna"))) bad()
    out <- c(tf = n_active[["tf"]], mirna = n_active[["mirna"]])
  } else if (length(n_active) == 1L) {
    if (n_active > n_tf + n_mirna) bad()
    n_m <- round(n_active * n_mirna / (n_tf + n_mirna))
    if (n_active >= 2L && n_mirna > 0L) n_m <- max(n_m, 1L)
    if (n_active >= 2L && n_tf > 0L) n_m <- min(n_m, n_active - 1L)
    n_m <- min(n_m, n_mirna)
    out <- c(tf = n_active - n_m, mirna = n_m)
  } else {
    bad()
  }
  if (out[["tf"]] > n_tf || out[["mirna"]] > n_mirna) bad()
  storage.mode(out) <- "integer"
  out
}
