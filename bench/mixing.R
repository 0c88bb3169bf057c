# Mixing between regulators that share targets: the sampler's swap moves
# before (none, or partners by the Jaccard index of the target sets) and
# after (partners by the |cosine| of the design columns), beside a long
# reference run, on
#   1. families of near-identical target sets, small enough to enumerate:
#      worst |prob - exact|, and effective samples (of the worst uncertain
#      regulator's indicator) per second;
#   2. two regulators with identical targets and weights, one planted:
#      |p1 - p2| over seeds and the credible set holding both;
#   3. FOXA2 knock-out in PANC1 cells (decoupleR) with PROGENy's pathways at
#      prior 0.01: the spread over seeds of NFkB's prob with one chain;
#   4. a larger network with families: time per fit.
# Usage: Rscript bench/mixing.R [quick]   (uses one core)
suppressPackageStartupMessages(library(norvo))
args <- commandArgs(trailingOnly = TRUE)
quick <- "quick" %in% args
n_seeds <- if (quick) 3L else 8L
n_family <- if (quick) 3L else 8L
fam_seeds <- if (quick) 1L else 3L
only <- sub("^only=", "", grep("^only=", args, value = TRUE))
part <- function(k) !length(only) || as.character(k) %in% strsplit(only, ",")[[1]]

# The configurations compared: norvo() arguments on top of the defaults.
# "before" is norvo()'s defaults before: no swaps and the schedule of
# max(2,000, 40 per regulator) iterations with 250 recorded samples; "off"
# the schedule of today without swaps; "jaccard" the swap rule norvo() had
# (swaps = TRUE, partners with a Jaccard index >= 0.5), as an explicit list,
# with today's schedule.
configs <- list(
  before = list(swaps = FALSE, schedule = "before"),
  off = list(swaps = FALSE),
  jaccard = list(swaps = "jaccard"),
  cos0.3 = list(control = norvo_control(swap_cosine = 0.3)),
  cos0.5 = list(control = norvo_control(swap_cosine = 0.5)),
  cos0.7 = list(control = norvo_control(swap_cosine = 0.7)),
  # Without the extension of chains that disagree (and the unresolved mark).
  off_norule = list(swaps = FALSE, control = norvo_control(prob_tolerance = 1)),
  cos0.5_norule = list(control = norvo_control(swap_cosine = 0.5, prob_tolerance = 1)),
  # The early stop at an indicator ESS of 400 and 1,000 (half the iterations first).
  early400 = list(control = norvo_control(.internal = list(min_ess = 400))),
  early1000 = list(control = norvo_control(.internal = list(min_ess = 1000)))
)

jaccard_list <- function(network, genes) {
  net <- suppressMessages(norvo:::build_network(network, genes))
  out <- list()
  for (k in c("T", "S", "Q")) {
    regs <- net$by_kind[[k]]
    if (length(regs) < 2L) next
    p <- norvo:::jaccard_partners(net$targets[[k]], 0.5)
    for (j in seq_along(regs)) if (length(p[[j]])) out[[regs[j]]] <- regs[p[[j]]]
  }
  if (!length(out)) FALSE else out
}

fit_with <- function(cfg, expr, condition, network, ...) {
  a <- c(list(expr, condition, network), cfg, list(...))
  if (identical(a$swaps, "jaccard")) a$swaps <- jaccard_list(network, rownames(expr))
  if (identical(a$schedule, "before")) {
    n_reg <- length(unique(network$source))
    if (is.null(a$iterations)) a$iterations <- max(2000, 40 * n_reg)
    a$thin <- max(1, floor(a$iterations / 250))
  }
  a$schedule <- NULL
  t0 <- proc.time()[["elapsed"]]
  fit <- suppressMessages(suppressWarnings(do.call(norvo, a)))
  fit$seconds <- proc.time()[["elapsed"]] - t0
  fit
}

# --- 1. Families of near-identical target sets --------------------------------

# 300 genes, 12 TFs: families of 3, 3 and 4 and two unrelated TFs. A family
# member keeps 70-95% of a common set of 40 targets (weights jittered) and
# may add up to 30 weak targets of its own (weight 0.1-0.3): a weighted
# network's family, whose target sets can overlap by a Jaccard index below
# 0.5 while their columns point the same way. One or two families have a
# planted member with a strong effect (so that a single flip between
# members must pass through an improbable state), and maybe an unrelated TF
# too.
family_problem <- function(seed) {
  set.seed(seed)
  n_gene <- 300
  genes <- sprintf("g%03d", seq_len(n_gene))
  net <- list()
  sizes <- c(3, 3, 4)
  for (f in 1:3) {
    core <- sample(genes, 40)
    w <- sample(c(-1, 1), 40, TRUE) * runif(40, 0.5, 1.5)
    for (m in seq_len(sizes[f])) {
      keep <- runif(40) < runif(1, 0.7, 0.95)
      n_extra <- sample(0:30, 1)
      extra <- sample(setdiff(genes, core), n_extra)
      net[[length(net) + 1]] <- data.frame(
        source = sprintf("F%d.%d", f, m), target = c(core[keep], extra),
        weight = c(w[keep] * exp(rnorm(sum(keep), 0, 0.2)),
                   sample(c(-1, 1), n_extra, TRUE) * runif(n_extra, 0.1, 0.3)))
    }
  }
  for (u in 1:2) {
    net[[length(net) + 1]] <- data.frame(source = sprintf("U%d", u), target = sample(genes, 40),
                                         weight = sample(c(-1, 1), 40, TRUE))
  }
  net <- do.call(rbind, net)
  net$type <- "tf"
  y <- rnorm(n_gene)
  planted <- c(sprintf("F%d.%d", sample(1:3, sample(1:2, 1)), sample(1:3, 1)),
               if (runif(1) < 0.5) "U1")
  for (p in planted) {
    e <- net[net$source == p, ]
    i <- match(e$target, genes)
    y[i] <- y[i] + runif(1, 0.4, 1.2) * e$weight
  }
  list(expr = matrix(y, ncol = 1, dimnames = list(genes, "c1")), network = net,
       planted = planted)
}

# Exact posterior marginals by enumeration of the regression norvo() runs:
# the native arguments of the contrast give the response, the scaled
# columns, alpha, beta and the priors; every configuration's evidence is the
# ridge evidence with an intercept (prior variance equal to the noise's).
exact_marginals <- function(expr, network, prior = 0.05) {
  ctl <- norvo_control()
  inputs <- norvo:::read_inputs(expr, NULL, NULL, NULL)
  contrasts <- norvo:::define_contrasts(inputs$condition, inputs$samples)
  response <- norvo:::gene_responses(inputs$expr, contrasts, "rank")
  net <- suppressMessages(norvo:::fit_network(network, rownames(expr), NULL, ctl$g,
                                              ctl$weight_power))
  y <- response[, 1]
  n <- length(y)
  K <- length(net$targets$T)
  cols <- vapply(seq_len(K), function(j) {
    v <- numeric(n)
    v[net$targets$T[[j]]] <- net$weights$T[[j]]
    v
  }, numeric(n))
  cfg <- as.matrix(expand.grid(rep(list(0:1), K)))
  lp <- apply(cfg, 1, function(z) {
    X <- cbind(1, cols[, z == 1, drop = FALSE])
    G <- crossprod(X) + diag(ncol(X))
    xty <- crossprod(X, y)
    s <- sum(y^2) - sum(xty * solve(G, xty))
    -0.5 * as.numeric(determinant(G)$modulus) - (n / 2 + ctl$alpha) * log(ctl$beta + s / 2) +
      sum(z) * log(prior) + (K - sum(z)) * log1p(-prior)
  })
  w <- exp(lp - max(lp))
  setNames(colSums(cfg * w) / sum(w), net$by_kind$T)
}

if (part(1)) {
cat("== 1. Families of near-identical target sets (", n_family,
    " problems x ", fam_seeds, " seeds, 12 TFs, defaults: 4 chains) ==\n", sep = "")
cat("max |prob - exact| (enumeration) and |prob - a second long run| per fit: worst and mean;\n",
    "ESS: of the worst uncertain regulator's indicator; the reference row is a\n",
    "second long run (4 chains x 100,000 iterations, 10,000 samples each)\n", sep = "")
fam <- list()
for (s in seq_len(n_family)) {
  pr <- family_problem(100 + s)
  ex <- exact_marginals(pr$expr, pr$network)
  ref <- fit_with(list(iterations = 100000, thin = 10), pr$expr, NULL, pr$network,
                  seed = 1000 + s)$prob[names(ex), 1]
  for (nm in c(names(configs), "reference")) {
    cfg <- if (nm == "reference") list(iterations = 100000, thin = 10) else configs[[nm]]
    for (rep in if (nm == "reference") 1L else seq_len(fam_seeds)) {
      f <- fit_with(cfg, pr$expr, NULL, pr$network, seed = 100 * rep + s)
      p <- f$prob[names(ex), 1]
      fam[[length(fam) + 1]] <- data.frame(
        problem = s, config = nm, max_err = max(abs(p - ex)), max_vs_ref = max(abs(p - ref)),
        ess_min = f$diagnostics$ess_prob_min, seconds = f$seconds)
    }
  }
}
fam <- do.call(rbind, fam)
fam_tab <- do.call(rbind, lapply(split(fam, factor(fam$config, unique(fam$config))), function(d) {
  data.frame(config = d$config[1], worst_err = max(d$max_err), mean_err = mean(d$max_err),
             worst_vs_ref = max(d$max_vs_ref),
             median_ess_min = stats::median(d$ess_min, na.rm = TRUE),
             ess_per_sec = stats::median(d$ess_min / d$seconds, na.rm = TRUE),
             seconds = mean(d$seconds))
}))
print(fam_tab, row.names = FALSE, digits = 3)
}

# --- 2. Exact duplicates -------------------------------------------------------

dup_problem <- function(seed) {
  set.seed(seed)
  n_gene <- 1000
  genes <- sprintf("g%04d", seq_len(n_gene))
  net <- do.call(rbind, lapply(1:20, function(r) {
    data.frame(source = sprintf("r%02d", r), target = sample(genes, 40),
               weight = sample(c(-1, 1), 40, TRUE))
  }))
  twin <- net[net$source == "r01", ]
  twin$source <- "r01twin"
  net <- rbind(net, twin)
  net$type <- "tf"
  y <- rnorm(n_gene)
  for (p in c("r01", "r05")) {
    e <- net[net$source == p, ]
    i <- match(e$target, genes)
    y[i] <- y[i] + runif(1, 0.6, 1) * e$weight
  }
  list(expr = matrix(y, ncol = 1, dimnames = list(genes, "c1")), network = net)
}

if (part(2)) {
cat("\n== 2. Exact duplicates r01 / r01twin, r01 planted (", n_seeds,
    " seeds, defaults: 4 chains) ==\n", sep = "")
dup <- list()
for (s in seq_len(n_seeds)) {
  pr <- dup_problem(200 + s)
  for (nm in names(configs)) {
    f <- fit_with(configs[[nm]], pr$expr, NULL, pr$network, seed = s)
    st <- f$sets
    both <- st$set[st$regulator == "r01"]
    has_set <- length(both) == 1L && "r01twin" %in% st$regulator[st$set == both]
    dup[[length(dup) + 1]] <- data.frame(
      seed = s, config = nm, diff = abs(f$prob["r01", 1] - f$prob["r01twin", 1]),
      set_both = has_set, set_prob = if (has_set) st$set_prob[st$set == both][1] else NA)
  }
}
dup <- do.call(rbind, dup)
dup_tab <- do.call(rbind, lapply(split(dup, factor(dup$config, unique(dup$config))), function(d) {
  data.frame(config = d$config[1], max_diff = max(d$diff), mean_diff = mean(d$diff),
             sets_with_both = sprintf("%d/%d", sum(d$set_both), nrow(d)),
             min_set_prob = suppressWarnings(min(d$set_prob, na.rm = TRUE)))
}))
print(dup_tab, row.names = FALSE, digits = 3)
}

# --- 3. FOXA2 knock-out with PROGENy ------------------------------------------

have_real <- requireNamespace("decoupleR", quietly = TRUE) &&
  requireNamespace("progeny", quietly = TRUE)
if (have_real && part(3)) {
  bk <- readRDS(system.file("extdata", "bk_data.rds", package = "decoupleR"))
  counts <- as.matrix(bk$counts[, -1])
  rownames(counts) <- bk$counts$gene
  counts <- counts[stats::complete.cases(counts), ]
  condition <- factor(bk$design$condition[match(colnames(counts), bk$design$sample)],
                      levels = c("PANC1.WT", "PANC1.FOXA2KO"))
  model <- as.matrix(progeny::getModel("Human", top = 500))
  pathways <- data.frame(source = rep(colnames(model), each = nrow(model)),
                         target = rep(rownames(model), ncol(model)),
                         weight = as.vector(model))
  pathways <- pathways[pathways$weight != 0, ]
  cat("\n== 3. FOXA2-KO, PROGENy (top 500), prior 0.01: NFkB's prob, one chain, ",
      n_seeds, " seeds ==\n", sep = "")
  ref <- fit_with(list(iterations = 100000, thin = 10), counts, condition, pathways, prior = 0.01,
                  chains = 4, seed = 99)
  real <- list()
  for (nm in names(configs)) {
    p <- vapply(seq_len(n_seeds), function(s) {
      f <- fit_with(configs[[nm]], counts, condition, pathways, prior = 0.01, chains = 1,
                    seed = s)
      f$prob["NFkB", 1]
    }, numeric(1))
    real[[nm]] <- data.frame(config = nm, min = min(p), max = max(p), spread = diff(range(p)),
                             sd = stats::sd(p))
  }
  real <- do.call(rbind, real)
  print(real, row.names = FALSE, digits = 3)
  cat(sprintf("reference (4 chains x 100,000 iterations, 10,000 samples each): NFkB %.3f, TNFa %.3f\n",
              ref$prob["NFkB", 1], ref$prob["TNFa", 1]))
  if (nrow(ref$sets)) cat(norvo:::format_sets(ref$sets), sep = "\n")
} else if (part(3)) {
  cat("\n(decoupleR or progeny missing: FOXA2 part skipped)\n")
}

# --- 4. Time on a larger network ----------------------------------------------

if (part(4)) {
cat("\n== 4. Time per fit: 2,000 TFs (500 families of 3 plus 500 unrelated), 10,000 genes, one chain ==\n")
set.seed(4)
genes <- sprintf("g%05d", 1:10000)
big <- list()
for (f in 1:500) {
  core <- sample(genes, 40)
  for (m in 1:3) {
    big[[length(big) + 1]] <- data.frame(source = sprintf("F%03d.%d", f, m),
                                         target = core[runif(40) < 0.9], weight = 1)
  }
}
for (u in 1:500) big[[length(big) + 1]] <- data.frame(source = sprintf("U%03d", u),
                                                      target = sample(genes, 40), weight = 1)
big <- do.call(rbind, big)
big$type <- "tf"
y <- rnorm(10000)
for (p in c("F001.1", "F002.2", "U001")) {
  i <- match(big$target[big$source == p], genes)
  y[i] <- y[i] + 0.8
}
ex_big <- matrix(y, ncol = 1, dimnames = list(genes, "c1"))
tm <- do.call(rbind, lapply(c("before", "off", "jaccard", "cos0.5"), function(nm) {
  # The faster of two runs: the machine's load adds noise to one.
  f <- fit_with(configs[[nm]], ex_big, NULL, big, chains = 1, seed = 1)
  g <- fit_with(configs[[nm]], ex_big, NULL, big, chains = 1, seed = 2)
  data.frame(config = nm, seconds = min(f$seconds, g$seconds), n_sets = length(unique(f$sets$set)),
             ess_prob_min = f$diagnostics$ess_prob_min)
}))
print(tm, row.names = FALSE, digits = 3)
}
