# Time of pooling one contrast's chains (pool_chains()) on the 20,000 genes
# x 1,000 TFs case of bench/r_steps.R (3 contrasts, 4 chains), with the
# diagnostics of the indicators and of the log-likelihood trace from the
# native routines and from the R reference (split_diagnostics_r(),
# chain_diagnostics(native = FALSE)), alternating the two in one process so the
# machine's load falls on both alike. The chains of every contrast are
# captured from one warm norvo() call; prints ms per contrast (the median
# of `--reps` rounds, each pooling every contrast 10 times) for pool_chains(), its indicator
# diagnostics and its chain diagnostics (the log-likelihood trace).
#
#   Rscript bench/pool_steps.R [--reps 30] [--label text] [--out bench/results/r-steps.txt]
suppressPackageStartupMessages({
  library(norvo)
  library(future)
})
args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  at <- match(paste0("--", name), args)
  if (is.na(at)) default else args[[at + 1L]]
}
reps <- as.integer(opt("reps", "30"))
label <- opt("label", "")
out <- opt("out", "")
source(file.path("bench", "sim-case.R"))

case <- raw_case(n_genes = 20000, n_tf = 1000)
net <- case$net
condition <- case$condition
expr <- case$expr
plan(sequential)
ns <- asNamespace("norvo")
captured <- list()
pool <- get("pool_chains", ns)
capture <- function(chains, set_level = NULL, record_states = FALSE) {
  captured[[length(captured) + 1L]] <<- list(chains = chains, set_level = set_level,
                                             record_states = record_states)
  pool(chains, set_level, record_states)
}
unlockBinding("pool_chains", ns)
assign("pool_chains", capture, ns)
invisible(suppressWarnings(norvo(expr, condition, net, seed = 1)))
assign("pool_chains", pool, ns)
n_contrasts <- length(captured)

natives <- c("indicator_diagnostics", "chain_diagnostics")
originals <- mget(natives, envir = ns)
use <- function(native) {
  for (w in natives) {
    f <- originals[[w]]
    formals(f)$native <- native
    unlockBinding(w, ns)
    assign(w, f, ns)
  }
}
# One round: every contrast pooled `inner` times (the timer's resolution is
# a millisecond).
inner <- 10L
time_round <- function() {
  t_pool <- system.time(for (i in seq_len(inner)) for (a in captured) suppressWarnings(
    ns$pool_chains(a$chains, a$set_level, a$record_states)))[[3]]
  t_ind <- system.time(for (i in seq_len(inner)) for (a in captured) {
    runs <- lapply(a$chains, function(ch) list(active = ch$states$active, active_ptr = ch$states$ptr))
    prob <- rowMeans(do.call(cbind, lapply(a$chains, `[[`, "prob")))
    suppressWarnings(ns$indicator_diagnostics(runs, length(prob), prob))
  })[[3]]
  t_chain <- system.time(for (i in seq_len(inner)) for (a in captured) {
    tr <- do.call(cbind, lapply(a$chains, `[[`, "log_lik"))
    suppressWarnings(ns$chain_diagnostics(tr, do.call(cbind, lapply(a$chains, `[[`, "prob"))))
  })[[3]]
  1000 * c(pool = t_pool, indicator = t_ind, chain = t_chain) / (inner * n_contrasts)
}
res <- list(r = list(), native = list())
for (i in seq_len(reps)) {
  for (mode in if (i %% 2) c("r", "native") else c("native", "r")) {
    use(mode == "native")
    invisible(gc())
    res[[mode]][[i]] <- time_round()
  }
}
use(TRUE)
med <- lapply(res, function(x) apply(do.call(rbind, x), 2, stats::median))
measured <- vapply(captured, function(a) {
  prob <- rowMeans(do.call(cbind, lapply(a$chains, `[[`, "prob")))
  sum(prob >= 0.02 & prob <= 0.98)
}, numeric(1))
lines <- c(sprintf("# pool_steps %s: %s, %d contrasts x %d chains x %d recorded samples, %d rounds alternating, R %s",
                   label, format(Sys.time(), "%Y-%m-%d %H:%M"), n_contrasts,
                   length(captured[[1]]$chains), length(captured[[1]]$chains[[1]]$states$ptr) - 1L,
                   reps, getRversion()),
           sprintf("regulators measured per contrast: %s", paste(measured, collapse = ", ")),
           sprintf("%-34s %8s %8s", "ms per contrast (median)", "R", "native"),
           sprintf("%-34s %8.2f %8.2f", c("pool_chains", "  indicator_diagnostics", "  chain_diagnostics"),
                   med$r, med$native))
cat(lines, sep = "\n")
if (nzchar(out)) cat(c(lines, ""), file = out, sep = "\n", append = TRUE)
