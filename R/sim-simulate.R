#' Simulate expression data with planted active regulators
#'
#' Generates a self-contained data set in the shape that [norvo()] takes: a
#' gene expression matrix (two conditions of raw log expression, or one
#' condition of replicate log fold changes), a signed regulator network of
#' transcription factors (TFs), microRNAs (miRNAs) and, optionally,
#' regulators with real footprint weights, with overlapping target sets, the
#' regulators' own expression with some missing values, and the planted
#' truth. The network handed out can differ from the one that made the data
#' (noisy weights, sign flips, missing and spurious targets). It is meant for
#' examples, tests and for judging methods and settings on data whose answer
#' is known. With the defaults it makes an easy data set: two conditions,
#' Gaussian noise, the true network.
#'
#' @section Generative model:
#' Every TF and miRNA gets a random number of targets between `n_targets[1]`
#' and `n_targets[2]`, drawn from all genes, so target sets overlap by chance.
#' A fraction `twin_frac` of the regulators instead share most of their
#' targets (a fraction `twin_overlap`) with another regulator of the same
#' kind, as paralogous TFs or miRNAs of one seed family do. TF weights (`mor`)
#' are +1 or -1 times a magnitude in \[0.5, 1\] (activating with probability
#' `p_activating`); miRNA weights are negative, with a magnitude in
#' \[0.5, 1\].
#'
#' `footprints` adds one regulator per `source` of the table, of type
#' `"other"`, with the table's targets and weights (for example the pathway
#' footprints of PROGENy). Their target genes keep their IDs and make up part
#' of the `n_genes` genes; the other genes are named `G0001`, ... The
#' footprint weights act on the data rescaled to a mean magnitude of 0.75 (as
#' the made-up weights), while the network handed out keeps the table's own
#' scale. Footprint regulators have no own expression.
#'
#' Gene `g` in sample `s` has the log-scale expression
#' \deqn{y_{gs} = m_g + \sum_j a_{j} x_s b_j w_{jg} + e_{gs},}
#' where \eqn{m_g} is a gene baseline, \eqn{a_{j}} is 1 when regulator `j`
#' is planted active, \eqn{x_s} is 1 for the samples of the second condition
#' and 0 for the reference, \eqn{b_j} is its effect, \eqn{w_{jg}} its true
#' weight on gene `g` (0 for non-targets) and \eqn{e_{gs}} the noise. With
#' `design = "lfc"` every column is one replicate log fold change: \eqn{m_g =
#' 0} and \eqn{x_s = 1} for all columns.
#'
#' The effect \eqn{b_j} is `effect` times a factor in \[0.75, 1.25\]. With
#' `effect = "weak"` or `"strong"` it is instead chosen per regulator so that
#' the regression of the genes' estimated changes (divided by their standard
#' error) on the regulator's true weights gives a t statistic near 2 or 6
#' (again times a factor in \[0.75, 1.25\]): \eqn{b_j = t \cdot se /
#' \|w_j\|}, with \eqn{se} = `noise` \eqn{\sqrt{2 / n}} for two conditions of
#' `n_rep` samples and `noise` \eqn{/ \sqrt{n}} for `n_rep` fold changes.
#'
#' Noise (`noise_type`): `"gaussian"`, normal with sd `noise`; `"t3"`, a t
#' distribution with 3 degrees of freedom scaled to sd `noise` (heavy
#' tails); `"gene"`, normal with a gene-specific sd, `noise` times a
#' log-normal factor with log-sd `gene_sd_spread` (median `noise`).
#'
#' The regulators' own expression (TFs and miRNAs only) is normal around a
#' baseline per regulator (0 for fold changes), shifted by `reg_effect` in
#' the second condition (in every fold change) when the regulator is planted
#' active, with standard deviation `reg_noise`. Only a fraction
#' `reg_shift_frac` of the planted regulators show this shift (regulators
#' can be activated without a change of their own level, for example by
#' modification). Conversely, `n_decoy` regulators that are not active shift
#' their own expression by `reg_effect` as well, without any effect on their
#' targets. A fraction `missing` of these values is set to `NA`.
#'
#' With `n_active = 0` nothing is planted: the data hold noise only (and the
#' decoys' shifts, if any).
#'
#' Real samples differ in more than their condition. With `heterogeneity`
#' h > 0 every regulator j (planted or not) has a random activity u_js in
#' every sample s, normal with sd h `noise`, and adds u_js w_jg to its
#' targets: the targets of a regulator move together across samples. With
#' `gene_cor` rho > 0, half of the genes fall into `n_modules` modules whose
#' genes share one normal factor per sample (a share rho of their noise
#' variance), so genes of a module correlate by rho whatever the network
#' says. With `n_active = 0` these are realistic null data.
#'
#' @section The network handed out:
#' `network` is `true_network` after, in this order: dropping every edge with
#' probability `drop_frac` (each regulator keeps at least one target);
#' multiplying every weight by a log-normal factor with log-sd
#' `weight_noise`; flipping the sign of every TF and footprint edge with
#' probability `flip_frac` (miRNA weights stay negative); adding, per
#' regulator, `spurious_frac` times its number of remaining targets as
#' spurious targets among its non-targets, with weights drawn from its own
#' remaining weights. Footprint weights are given on the table's scale.
#'
#' @param n_genes Number of genes (including the footprint genes).
#' @param n_tf Number of transcription factors.
#' @param n_mirna Number of microRNAs.
#' @param n_active Number of planted active regulators: one number, split
#'   between the kinds in proportion to their counts (at least one of each
#'   kind that exists, as far as the number allows), or a vector
#'   `c(tf = , mirna = )` or `c(tf = , mirna = , other = )`. 0 gives null
#'   data.
#' @param n_rep Replicates per condition (two-condition design) or number
#'   of fold-change columns (`design = "lfc"`).
#' @param effect Effect size: the shift, on the expression scale, of a target
#'   with weight 1 when its regulator is active; or `"weak"` / `"strong"`
#'   for a per-regulator t statistic near 2 / 6 (see Generative model).
#' @param noise Standard deviation of the gene expression noise (of each
#'   sample, or of each fold change).
#' @param missing Fraction of regulator expression values set to `NA`.
#' @param n_targets Range (minimum, maximum) of the number of targets per
#'   TF or miRNA. The default is capped at `n_genes`.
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
#'   reference. With `design = "lfc"` the second is the label of the one
#'   condition in `truth`.
#' @param seed Optional random seed. When given, the data are drawn with R's
#'   default generator from that seed, whatever generator the session uses,
#'   and the caller's generator and random number stream are left as they
#'   were.
#' @param design `"two_condition"`: raw log expression of `n_rep` samples in
#'   each of two conditions; `"lfc"`: one condition of `n_rep` replicate log
#'   fold changes, `condition` is then `NULL`.
#' @param noise_type `"gaussian"`, `"t3"` or `"gene"` (see Generative
#'   model).
#' @param gene_sd_spread Log-sd of the gene-specific noise factor
#'   (`noise_type = "gene"`).
#' @param footprints Optional data frame with columns `source`, `target` and
#'   `weight` (or `mor`): regulators added with their real weights, as type
#'   `"other"`. Zero weights are dropped.
#' @param weight_noise Log-sd of the multiplicative noise on the weights of
#'   the network handed out.
#' @param flip_frac Fraction of TF and footprint edges whose sign is flipped
#'   in the network handed out.
#' @param drop_frac Fraction of true edges missing from the network handed
#'   out.
#' @param spurious_frac Spurious targets added to the network handed out, as
#'   a fraction of each regulator's number of targets.
#' @param heterogeneity Sample-to-sample sd of every regulator's activity on
#'   a target of weight 1, in units of `noise` (0: independent samples).
#' @param gene_cor Correlation between two genes of one co-expression module.
#' @param n_modules Number of co-expression modules (half of the genes).
#'
#' @return A list with
#' \describe{
#'   \item{`expr`}{numeric matrix, genes x samples, gene IDs as row names and
#'     sample names as column names (`lfc_1`, ... for fold changes).}
#'   \item{`condition`}{factor with one label per column of `expr`; its first
#'     level is the reference condition. `NULL` for `design = "lfc"`.}
#'   \item{`network`}{the network handed out: a data frame with columns
#'     `source`, `target`, `mor` (signed weight) and `type` (`"tf"`,
#'     `"mirna"` or `"other"`).}
#'   \item{`regulator_expr`}{numeric matrix, TFs and miRNAs x samples, with
#'     the columns of `expr` and some `NA` values.}
#'   \item{`truth`}{data frame with one row per regulator and columns
#'     `source`, `type`, `condition` and `active` (logical). `condition` is
#'     the label of the contrast where regulators are planted: the second of
#'     `conditions` (the non-reference condition, `"treated"` by default), in
#'     both designs.}
#'   \item{`effects`}{named numeric vector: the effect \eqn{b_j} of every
#'     planted regulator.}
#'   \item{`shifted`}{character vector: the regulators whose own expression
#'     shifts (planted ones and decoys).}
#'   \item{`true_network`}{the network that made the data, laid out as
#'     `network`, footprint weights rescaled as used.}
#'   \item{`modules`}{with `gene_cor > 0`, the gene IDs of every
#'     co-expression module; else `NULL`.}
#' }
#'
#' @seealso [norvo()], [norvo_example].
#' @examples
#' sim <- simulate_norvo(n_genes = 300, n_tf = 10, n_mirna = 6,
#'                       n_active = 3, seed = 1)
#' dim(sim$expr)
#' table(sim$network$type)
#' subset(sim$truth, active)
#'
#' # A harder data set: three replicate fold changes, heavy-tailed noise,
#' # weak effects and a noisy network with sign flips.
#' hard <- simulate_norvo(n_genes = 300, n_tf = 10, n_mirna = 6,
#'                        n_active = 3, design = "lfc", noise_type = "t3",
#'                        effect = "weak", weight_noise = 0.3,
#'                        flip_frac = 0.1, seed = 1)
#' dim(hard$expr)
#' @export
simulate_norvo <- function(n_genes = 2000, n_tf = 40, n_mirna = 30,
                           n_active = 6, n_rep = 3, effect = 1,
                           noise = 0.5, missing = 0.1,
                           n_targets = c(20, 150), twin_frac = 0.2,
                           twin_overlap = 0.8, p_activating = 0.7,
                           reg_effect = 1.5, reg_shift_frac = 1,
                           n_decoy = 0, reg_noise = 0.3,
                           conditions = c("control", "treated"),
                           seed = NULL,
                           design = c("two_condition", "lfc"),
                           noise_type = c("gaussian", "t3", "gene"),
                           gene_sd_spread = 0.5, footprints = NULL,
                           weight_noise = 0, flip_frac = 0, drop_frac = 0,
                           spurious_frac = 0, heterogeneity = 0,
                           gene_cor = 0, n_modules = 20) {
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
  design <- match.arg(design)
  noise_type <- match.arg(noise_type)
  n_genes <- check_count(n_genes, "n_genes", 1)
  n_tf <- check_count(n_tf, "n_tf")
  n_mirna <- check_count(n_mirna, "n_mirna")
  n_rep <- check_count(n_rep, "n_rep", 1)
  fp <- check_footprints(footprints)
  fp_regs <- unique(fp$source)
  fp_genes <- unique(fp$target)
  n_other <- length(fp_regs)
  if (n_tf + n_mirna + n_other < 1L) {
    stop("Simulate at least one regulator (`n_tf` or `n_mirna`).",
         call. = FALSE)
  }
  if (length(fp_genes) > n_genes) {
    stop(sprintf(paste0("`n_genes` (%d) must be at least the number of ",
                        "footprint genes (%d)."), n_genes, length(fp_genes)),
         call. = FALSE)
  }
  # `effect` is a shift on the expression scale, or a strength that sets
  # every planted regulator's shift so that its targets give a regression t
  # statistic near 2 ("weak") or 6 ("strong").
  target_t <- NULL
  if (is.character(effect)) {
    if (length(effect) != 1L || !effect %in% c("weak", "strong")) {
      stop("`effect` must be a number or \"weak\" or \"strong\".",
           call. = FALSE)
    }
    target_t <- c(weak = 2, strong = 6)[[effect]]
  } else {
    effect <- check_number(effect, "effect")
  }
  noise <- check_number(noise, "noise")
  missing <- check_number(missing, "missing", 0, 1)
  twin_frac <- check_number(twin_frac, "twin_frac", 0, 1)
  twin_overlap <- check_number(twin_overlap, "twin_overlap", 0, 1)
  p_activating <- check_number(p_activating, "p_activating", 0, 1)
  reg_effect <- check_number(reg_effect, "reg_effect", -Inf)
  reg_shift_frac <- check_number(reg_shift_frac, "reg_shift_frac", 0, 1)
  n_decoy <- check_count(n_decoy, "n_decoy")
  reg_noise <- check_number(reg_noise, "reg_noise")
  gene_sd_spread <- check_number(gene_sd_spread, "gene_sd_spread")
  weight_noise <- check_number(weight_noise, "weight_noise")
  flip_frac <- check_number(flip_frac, "flip_frac", 0, 1)
  drop_frac <- check_number(drop_frac, "drop_frac", 0, 1)
  spurious_frac <- check_number(spurious_frac, "spurious_frac", 0, 10)
  heterogeneity <- check_number(heterogeneity, "heterogeneity")
  gene_cor <- check_number(gene_cor, "gene_cor", 0, 0.99)
  n_modules <- check_count(n_modules, "n_modules", 1)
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
  n_active <- split_active(n_active, n_tf, n_mirna, n_other)
  n_synth_planted <- n_active[["tf"]] + n_active[["mirna"]]
  if (n_decoy > n_tf + n_mirna - n_synth_planted) {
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

  # Footprint genes keep their own IDs and come first; the rest of the gene
  # universe is made up.
  n_made <- n_genes - length(fp_genes)
  genes <- c(fp_genes,
             if (n_made > 0L) sprintf("G%0*d", nchar(n_genes),
                                      seq_len(n_made)))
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
  # Footprint regulators act through their real weights, rescaled so that
  # their mean magnitude is that of the made-up weights (0.75); the network
  # handed out keeps the footprint's own scale.
  fp_sets <- lapply(fp_regs, function(r) match(fp$target[fp$source == r],
                                               genes))
  fp_given <- lapply(fp_regs, function(r) fp$weight[fp$source == r])
  fp_mor <- lapply(fp_given, function(w) 0.75 * w / mean(abs(w)))

  regulators <- c(tfs, mirnas, fp_regs)
  reg_type <- rep(c("tf", "mirna", "other"), c(n_tf, n_mirna, n_other))
  sets <- c(tf_sets, mirna_sets, fp_sets)
  mor <- c(tf_mor, mirna_mor, fp_mor)
  names(sets) <- names(mor) <- regulators
  network <- data.frame(
    source = rep(regulators, lengths(sets)),
    target = genes[unlist(sets)],
    mor = unlist(mor, use.names = FALSE),
    type = rep(reg_type, lengths(sets)),
    stringsAsFactors = FALSE
  )

  # Planted regulators, active in the second condition only (or in the one
  # condition of the fold-change design).
  active_tf <- sort(sample.int(n_tf, n_active[["tf"]]))
  active_mirna <- sort(sample.int(n_mirna, n_active[["mirna"]]))
  active_other <- if (n_other > 0L) sort(sample.int(n_other,
                                                    n_active[["other"]]))
  planted <- c(tfs[active_tf], mirnas[active_mirna], fp_regs[active_other])
  effects <- stats::setNames(
    stats::runif(length(planted), 0.75, 1.25), planted)
  # The standard error of a gene's change: sd / sqrt(n) for the mean of n
  # fold changes, sd * sqrt(2 / n) for a difference of two means of n.
  se <- noise * sqrt(if (design == "lfc") 1 / n_rep else 2 / n_rep)
  if (is.null(target_t)) {
    effects <- effect * effects
  } else {
    norm_w <- vapply(mor[planted], function(w) sqrt(sum(w^2)), numeric(1))
    effects <- effects * target_t * se / norm_w
  }

  signal <- numeric(n_genes)
  for (r in planted) {
    signal[sets[[r]]] <- signal[sets[[r]]] + effects[[r]] * mor[[r]]
  }

  if (design == "two_condition") {
    n_samp <- 2L * n_rep
    condition <- factor(rep(conditions, each = n_rep), levels = conditions)
    samples <- paste(rep(conditions, each = n_rep), rep(seq_len(n_rep), 2L),
                     sep = "_")
    treated <- as.numeric(condition) == 2L
    baseline <- stats::rnorm(n_genes, mean = 7, sd = 1.5)
  } else {
    n_samp <- n_rep
    condition <- NULL
    samples <- paste0("lfc_", seq_len(n_rep))
    treated <- rep(1, n_rep)
    baseline <- 0
  }
  draw_noise <- function(n) {
    switch(noise_type,
           gaussian = stats::rnorm(n, sd = noise),
           # t with 3 df has variance 3.
           t3 = stats::rt(n, df = 3) * noise / sqrt(3),
           gene = stats::rnorm(n, sd = noise))
  }
  eps <- matrix(draw_noise(n_genes * n_samp), n_genes, n_samp)
  if (noise_type == "gene") {
    # Gene-specific sd: log-normal around `noise` (its median).
    eps <- eps * exp(stats::rnorm(n_genes, sd = gene_sd_spread))
  }
  expr <- matrix(baseline, n_genes, n_samp) +
    outer(signal, as.numeric(treated)) + eps
  dimnames(expr) <- list(genes, samples)

  # Own expression exists for the TFs and miRNAs only.
  synth <- c(tfs, mirnas)
  n_reg <- length(synth)
  reg_base <- if (design == "two_condition") {
    stats::rnorm(n_reg, mean = 8, sd = 1)
  } else {
    0
  }
  synth_planted <- intersect(planted, synth)
  shifted <- synth_planted[stats::runif(length(synth_planted)) <
                             reg_shift_frac]
  others <- setdiff(synth, planted)
  decoys <- others[sort(sample.int(length(others), n_decoy))]
  shifted <- c(shifted, decoys)
  shift <- ifelse(synth %in% shifted, reg_effect, 0)
  regulator_expr <- matrix(reg_base, n_reg, n_samp) +
    outer(shift, as.numeric(treated)) +
    matrix(stats::rnorm(n_reg * n_samp, sd = reg_noise), n_reg, n_samp)
  dimnames(regulator_expr) <- list(synth, samples)
  n_missing <- round(missing * length(regulator_expr))
  if (n_missing > 0L) {
    regulator_expr[sample.int(length(regulator_expr), n_missing)] <- NA
  }

  # Sample-to-sample variation that no contrast explains; drawn last, so
  # that the data without it are the same for a seed.
  variation <- sample_variation(sets, mor, eps, noise, heterogeneity,
                                gene_cor, n_modules)
  expr <- expr + variation
  modules <- lapply(attr(variation, "modules"), function(g) genes[g])

  true_network <- network
  network <- misspecify_network(network, genes, weight_noise, flip_frac,
                                drop_frac, spurious_frac, fp)

  truth <- data.frame(
    source = regulators,
    type = reg_type,
    condition = conditions[2],
    active = regulators %in% planted,
    stringsAsFactors = FALSE
  )

  list(expr = expr, condition = condition, network = network,
       regulator_expr = regulator_expr, truth = truth, effects = effects,
       shifted = shifted, true_network = true_network,
       modules = if (gene_cor > 0) modules)
}

# The variation of every sample that comes from neither the contrast nor
# independent gene noise (genes x samples):
# * heterogeneity: every regulator has its own random activity in every
#   sample, normal with sd `heterogeneity * noise` on a target of weight 1,
#   so the targets of a regulator move together from sample to sample;
# * gene_cor: genes in `n_modules` modules (half of the genes, modules of
#   equal size) share one random factor per module and sample, with a
#   correlation of `gene_cor` between two genes of a module. The factor
#   replaces part of their noise, so every gene's noise sd stays `noise`.
sample_variation <- function(sets, mor, eps, noise, heterogeneity, gene_cor,
                             n_modules) {
  n_genes <- nrow(eps)
  n_samp <- ncol(eps)
  out <- matrix(0, n_genes, n_samp)
  if (heterogeneity > 0) {
    for (j in seq_along(sets)) {
      u <- stats::rnorm(n_samp, sd = heterogeneity * noise)
      out[sets[[j]], ] <- out[sets[[j]], ] + outer(mor[[j]], u)
    }
  }
  if (gene_cor > 0) {
    in_module <- sample.int(n_genes, floor(n_genes / 2))
    module <- split(in_module, rep_len(seq_len(n_modules), length(in_module)))
    for (g in module) {
      f <- stats::rnorm(n_samp, sd = noise)
      # The gene's own noise shrinks by the share the factor takes over.
      out[g, ] <- out[g, ] + (sqrt(1 - gene_cor) - 1) * eps[g, , drop = FALSE] +
        rep(sqrt(gene_cor), length(g)) %o% f
    }
    attr(out, "modules") <- unname(module)
  }
  out
}

# Checks a footprint table (source, target, weight or mor) and drops zero
# weights; NULL gives an empty table.
check_footprints <- function(footprints) {
  empty <- data.frame(source = character(), target = character(),
                      weight = numeric(), stringsAsFactors = FALSE)
  if (is.null(footprints)) return(empty)
  bad <- function(why) {
    stop("`footprints` must be a data frame with columns source, target ",
         "and weight (or mor): ", why, call. = FALSE)
  }
  if (!is.data.frame(footprints)) bad("it is not a data frame.")
  wcol <- intersect(c("weight", "mor"), names(footprints))
  if (!all(c("source", "target") %in% names(footprints)) || !length(wcol)) {
    bad("a column is missing.")
  }
  fp <- data.frame(source = as.character(footprints$source),
                   target = as.character(footprints$target),
                   weight = as.numeric(footprints[[wcol[1]]]),
                   stringsAsFactors = FALSE)
  if (anyNA(fp) || any(!is.finite(fp$weight))) bad("it has missing values.")
  fp <- fp[fp$weight != 0, , drop = FALSE]
  if (anyDuplicated(fp[c("source", "target")])) {
    bad("a source-target pair is repeated.")
  }
  if (any(grepl("^(TF|miR-|G)[0-9]+$", unique(fp$source)))) {
    bad("its sources clash with the simulated regulator names.")
  }
  rownames(fp) <- NULL
  fp
}

# The network handed to the user: the true one with a fraction of its edges
# dropped, multiplicative log-normal noise on the weights, a fraction of
# sign flips (not for miRNAs, which repress) and spurious targets. Footprint
# regulators are given on their own weight scale. Spurious targets take
# weights drawn from the regulator's own given weights.
misspecify_network <- function(net, genes, weight_noise, flip_frac,
                               drop_frac, spurious_frac, fp) {
  is_fp <- net$type == "other"
  if (any(is_fp)) {
    net$mor[is_fp] <- fp$weight[match(paste(net$source[is_fp],
                                            net$target[is_fp]),
                                      paste(fp$source, fp$target))]
  }
  if (drop_frac > 0) {
    drop <- stats::runif(nrow(net)) < drop_frac
    # Every regulator keeps at least one target.
    first <- match(unique(net$source), net$source)
    lost <- tapply(drop, net$source, all)
    drop[first[unique(net$source) %in% names(lost)[lost]]] <- FALSE
    net <- net[!drop, , drop = FALSE]
  }
  if (weight_noise > 0) {
    net$mor <- net$mor * exp(stats::rnorm(nrow(net), sd = weight_noise))
  }
  if (flip_frac > 0) {
    flip <- stats::runif(nrow(net)) < flip_frac & net$type != "mirna"
    net$mor[flip] <- -net$mor[flip]
  }
  if (spurious_frac > 0) {
    extra <- lapply(split(net, factor(net$source, unique(net$source))),
                    function(d) {
      free <- setdiff(genes, d$target)
      n <- min(length(free), round(spurious_frac * nrow(d)))
      if (n == 0L) return(NULL)
      data.frame(source = d$source[1],
                 target = free[sample.int(length(free), n)],
                 mor = d$mor[sample.int(nrow(d), n, replace = TRUE)],
                 type = d$type[1], stringsAsFactors = FALSE)
    })
    net <- rbind(net, do.call(rbind, extra))
    net <- net[order(match(net$source, unique(net$source)),
                     match(net$target, genes)), , drop = FALSE]
  }
  net$mor <- round(net$mor, 3)
  rownames(net) <- NULL
  net
}

# Splits the number of planted regulators between the kinds.
split_active <- function(n_active, n_tf, n_mirna, n_other = 0L) {
  bad <- function() {
    stop("`n_active` must be one whole number or c(tf = , mirna = ",
         if (n_other > 0L) ", other = ", "), ",
         "within the numbers of regulators of each kind.", call. = FALSE)
  }
  if (!is.numeric(n_active) || anyNA(n_active) || any(n_active < 0) ||
      any(n_active != round(n_active))) bad()
  if (length(n_active) %in% 2:3) {
    if (is.null(names(n_active))) {
      names(n_active) <- c("tf", "mirna", "other")[seq_along(n_active)]
    }
    if (anyDuplicated(names(n_active)) ||
        !all(names(n_active) %in% c("tf", "mirna", "other")) ||
        !all(c("tf", "mirna") %in% names(n_active))) bad()
    out <- c(tf = n_active[["tf"]], mirna = n_active[["mirna"]],
             other = if ("other" %in% names(n_active)) n_active[["other"]]
             else 0)
  } else if (length(n_active) == 1L) {
    if (n_active > n_tf + n_mirna + n_other) bad()
    # Footprint regulators get their share first (at least one once there
    # are three to place), the rest is split between TFs and miRNAs.
    n_o <- 0
    if (n_other > 0L) {
      n_o <- round(n_active * n_other / (n_tf + n_mirna + n_other))
      if (n_active >= 3L) n_o <- max(n_o, 1L)
      if (n_tf + n_mirna > 0L) n_o <- min(n_o, max(n_active - 2L, 0L))
      n_o <- max(n_o, n_active - n_tf - n_mirna)
      n_o <- min(n_o, n_other)
    }
    n_rest <- n_active - n_o
    n_m <- if (n_tf + n_mirna > 0L) {
      round(n_rest * n_mirna / (n_tf + n_mirna))
    } else 0
    if (n_rest >= 2L && n_mirna > 0L) n_m <- max(n_m, 1L)
    if (n_rest >= 2L && n_tf > 0L) n_m <- min(n_m, n_rest - 1L)
    n_m <- min(n_m, n_mirna)
    n_m <- max(n_m, n_rest - n_tf)
    out <- c(tf = n_rest - n_m, mirna = n_m, other = n_o)
  } else {
    bad()
  }
  if (out[["tf"]] > n_tf || out[["mirna"]] > n_mirna ||
      out[["other"]] > n_other) bad()
  storage.mode(out) <- "integer"
  out
}
