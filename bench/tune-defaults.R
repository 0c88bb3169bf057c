# Chooses the noise hyperparameters of norvo_control() on simulated data.
#
# For several simulated scenarios and seeds it fits norvo() under a grid of
# settings and records, against the planted truth over all regulator x
# condition pairs: the AUROC of the posterior probabilities, the smallest
# posterior of a planted regulator and the largest posterior of one that is
# not planted. Two grids are run, each varying one group of settings with the
# other group at its current default:
#   gene:      alpha x beta (gene-expression noise);
#   regulator: alpha_k (shape of all three kinds) x scale factor f
#              (beta_k = alpha_k * (f * s_k)^2, s_k the noise sd estimated
#              from the data) x shift_scale.
#
# The "coarse" stage runs both grids; the "fine" stage refines alpha_k and
# shift_scale around the coarse optimum (f = 1, the default data-derived
# scale), on more seeds and on extra scenarios: two replicates, one
# condition of log fold changes, and data without any signal (where only
# false positives can occur).
#
#   Rscript bench/tune-defaults.R [coarse|fine] [out.csv] [seeds] [cores]
suppressPackageStartupMessages(library(norvo))

args <- commandArgs(trailingOnly = TRUE)
stage <- if (length(args) >= 1) args[[1]] else "coarse"
out_file <- if (length(args) >= 2) args[[2]] else
  sprintf("tune-defaults-%s.csv", stage)
n_seeds <- if (length(args) >= 3) as.integer(args[[3]]) else 3L
cores <- if (length(args) >= 4) as.integer(args[[4]]) else
  max(1L, parallel::detectCores() - 1L)

auroc <- function(score, label) {
  r <- rank(score)
  n1 <- sum(label)
  n0 <- sum(!label)
  (sum(r[label]) - n1 * (n1 + 1) / 2) / (n1 * n0)
}

# The example's design (2,000 genes, 40 TFs, 30 miRNAs, 2 x 3 samples). Apart
# from the example itself, the target signal is weak (effect 0.3, noise 0.7),
# so that the regulators' own expression decides much, and the scenarios
# differ in how honest that expression is: every planted regulator shifts
# its level, half of them do, none does, half do and four inactive decoys
# shift too, or half do with noisy and often missing regulator data.
weak <- list(effect = 0.3, noise = 0.7)
scenarios <- list(
  example = list(),
  shifted = c(weak, reg_shift_frac = 1),
  half = c(weak, reg_shift_frac = 0.5),
  silent = c(weak, reg_effect = 0),
  decoys = c(weak, reg_shift_frac = 0.5, n_decoy = 4),
  noisy = c(weak, reg_shift_frac = 0.5, reg_noise = 0.6, missing = 0.3)
)
if (stage == "fine") {
  scenarios <- c(scenarios, list(
    two_reps = c(weak, reg_shift_frac = 0.5, n_rep = 2),
    one_condition = c(weak, reg_shift_frac = 0.5, single = TRUE),
    no_signal = list(effect = 0, reg_effect = 0)
  ))
}

gene_grid <- expand.grid(alpha = c(0.5, 1, 2, 5), beta = c(0.01, 0.1, 1, 10, 100),
                         alpha_reg = NA, scale_factor = NA, shift_scale = NA)
reg_grid <- expand.grid(alpha = NA, beta = NA,
                        alpha_reg = c(0.5, 1, 2, 5, 20),
                        scale_factor = c(0.5, 1, 2),
                        shift_scale = c(1.5, 2, 3, 4))
grid <- rbind(cbind(grid = "gene", gene_grid),
              cbind(grid = "regulator", reg_grid))
if (stage == "fine") {
  grid <- cbind(grid = "regulator",
                expand.grid(alpha = NA, beta = NA, alpha_reg = c(0.5, 1, 2),
                            scale_factor = 1,
                            shift_scale = c(1, 1.25, 1.5, 1.75, 2, 2.5)))
}

defaults <- formals(norvo_control)

make_control <- function(g, noise_sd) {
  alpha <- if (is.na(g$alpha)) defaults$alpha else g$alpha
  beta <- if (is.na(g$beta)) defaults$beta else g$beta
  if (is.na(g$alpha_reg)) {
    return(norvo_control(alpha = alpha, beta = beta))
  }
  sc <- function(k) {
    s <- noise_sd[[k]]
    if (is.na(s)) NULL else g$alpha_reg * (g$scale_factor * s)^2
  }
  norvo_control(alpha = alpha, beta = beta,
                alpha_S = g$alpha_reg, beta_S = sc("S"),
                alpha_T = g$alpha_reg, beta_T = sc("T"),
                alpha_Q = g$alpha_reg, beta_Q = sc("Q"),
                shift_scale = g$shift_scale)
}

jobs <- expand.grid(scenario = names(scenarios), seed = seq_len(n_seeds),
                    row = seq_len(nrow(grid)), stringsAsFactors = FALSE)

run_job <- function(k) {
  job <- jobs[k, ]
  g <- grid[job$row, ]
  sc <- scenarios[[job$scenario]]
  single <- isTRUE(sc$single)
  sc$single <- NULL
  # Every scenario gets its own seeds.
  sim <- do.call(simulate_norvo,
                 c(sc, list(seed = 1000 * match(job$scenario,
                                                names(scenarios)) + job$seed)))
  truth <- sim$truth
  condition <- sim$condition
  expr <- sim$expr
  reg <- sim$regulator_expr
  if (single) {
    # One condition of log fold changes against the control mean.
    ref <- condition == levels(condition)[1]
    expr <- expr[, !ref] - rowMeans(expr[, ref])
    reg <- reg[, !ref] - rowMeans(reg[, ref], na.rm = TRUE)
    condition <- NULL
    truth <- truth[truth$condition == levels(sim$condition)[2], ]
    truth$condition <- "1"
  }
  design <- attr(suppressMessages(norvo_args(expr, condition, sim$network,
                                             regulator_expr = reg)),
                 "norvo_design")
  ctl <- make_control(g, design$noise_sd)
  t0 <- proc.time()[["elapsed"]]
  fit <- suppressMessages(norvo(expr, condition, sim$network,
               regulator_expr = reg, control = ctl,
               iterations = 5000, burnin = 1000, thin = 5, seed = job$seed))
  act <- as.data.frame(fit)
  act$condition <- if (single) "1" else as.character(act$condition)
  truth <- truth$active[match(paste(act$regulator, act$condition),
                              paste(truth$source, truth$condition))]
  if (anyNA(truth)) stop("activity table and truth do not match")
  if (job$scenario == "no_signal") truth[] <- FALSE
  cbind(job[, c("scenario", "seed")], g,
        auroc = if (any(truth)) auroc(act$prob, truth) else NA_real_,
        min_planted = if (any(truth)) min(act$prob[truth]) else NA_real_,
        max_other = max(act$prob[!truth]),
        mean_other = mean(act$prob[!truth]),
        seconds = proc.time()[["elapsed"]] - t0)
}

res <- parallel::mclapply(seq_len(nrow(jobs)), run_job, mc.cores = cores)
bad <- vapply(res, inherits, logical(1), "try-error")
if (any(bad)) stop("failed jobs: ", paste(which(bad), collapse = ", "))
tab <- do.call(rbind, res)
utils::write.csv(tab, out_file, row.names = FALSE)

tab$key <- with(tab, ifelse(grid == "gene",
                            sprintf("alpha=%g beta=%g", alpha, beta),
                            sprintf("alpha_k=%g f=%g shift_scale=%g",
                                    alpha_reg, scale_factor, shift_scale)))
summarise <- function(v, data) {
  agg <- aggregate(data[[v]], by = data[c("grid", "key", "scenario")],
                   FUN = mean)
  wide <- reshape(agg, idvar = c("grid", "key"), timevar = "scenario",
                  direction = "wide")
  names(wide) <- sub("^x\\.", "", names(wide))
  wide
}
options(width = 200)
with_truth <- tab[tab$scenario != "no_signal", ]
wide <- summarise("auroc", with_truth)
sc_cols <- setdiff(names(wide), c("grid", "key"))
wide$mean <- rowMeans(wide[sc_cols])
wide$worst <- apply(wide[sc_cols], 1, min)
cat("Mean AUROC per setting and scenario\n")
print(wide[order(wide$grid, -wide$mean), ], digits = 3, row.names = FALSE)
cat("\nSmallest posterior of a planted regulator (mean over seeds)\n")
print(summarise("min_planted", with_truth), digits = 2, row.names = FALSE)
cat("\nLargest posterior of a regulator that is not planted\n")
print(summarise("max_other", tab), digits = 2, row.names = FALSE)
cat("\nMean posterior of the regulators that are not planted\n")
print(summarise("mean_other", tab), digits = 2, row.names = FALSE)
