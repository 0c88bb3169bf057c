# R time per step of a warm norvo() call: 20,000 genes x 1,000 TFs, 12
# samples (a reference and 3 treated conditions of 3 samples: 3 contrasts),
# from raw expression, sequential plan. Every step of norvo() is wrapped
# with a timer; a full garbage collection before each call keeps the
# previous call's garbage out of the steps' times. Prints seconds per call
# for every step (nested steps count in their callers too: build_swaps in
# contrast_source, contrast_inflation in calibrate_contrasts, run_posterior
# and pool_chains in run_contrasts) and the R time outside the native
# sampler and the chain pooling.
#
#   Rscript bench/r_steps.R [--calls 10] [--label text] [--out bench/results/r-steps.txt]
suppressPackageStartupMessages({
  library(norvo)
  library(future)
})
args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  at <- match(paste0("--", name), args)
  if (is.na(at)) default else args[[at + 1L]]
}
n_calls <- as.integer(opt("calls", "10"))
label <- opt("label", "")
out <- opt("out", "")
source(file.path("bench", "sim-case.R"))

case <- raw_case(n_genes = 20000, n_tf = 1000)
net <- case$net
condition <- case$condition
expr <- case$expr
plan(sequential)
fit <- suppressWarnings(norvo(expr, condition, net, seed = 1))

steps <- c("read_inputs", "define_contrasts", "transform_counts", "gene_responses",
           "regulator_responses", "fit_network", "build_priors", "calibrate_contrasts",
           "contrast_inflation", "contrast_source", "build_swaps", "calibrated_source",
           "check_posterior_memory", "run_contrasts", "run_posterior", "pool_chains",
           "build_fit", "add_calibration")
ns <- asNamespace("norvo")
timer <- new.env()
for (w in steps) local({
  orig <- get(w, ns)
  timer[[w]] <- 0
  f <- orig
  body(f) <- bquote({
    t0 <- proc.time()[[3]]
    on.exit(timer[[.(w)]] <- timer[[.(w)]] + proc.time()[[3]] - t0)
    .(body(orig))
  })
  environment(f) <- list2env(list(timer = timer), parent = environment(orig))
  unlockBinding(w, ns)
  assign(w, f, ns)
})
# Warm the timed copies once, then reset the timers.
fit <- suppressWarnings(norvo(expr, condition, net, seed = 1))
for (w in steps) timer[[w]] <- 0
total <- 0
for (i in seq_len(n_calls)) {
  invisible(gc())
  total <- total + system.time(fit <- suppressWarnings(norvo(expr, condition, net, seed = 1)))[[3]]
}
per <- unlist(mget(steps, envir = timer)) / n_calls
outside <- total / n_calls - per[["run_posterior"]] - per[["pool_chains"]]
lines <- c(sprintf("# r_steps %s: %s, %d warm calls, R %s", label, format(Sys.time(), "%Y-%m-%d %H:%M"),
                   n_calls, getRversion()),
           sprintf("%-24s %8.1f ms", "whole call", 1000 * total / n_calls),
           sprintf("%-24s %8.1f ms", "outside sampler+pooling", 1000 * outside),
           sprintf("%-24s %8.1f ms", names(per), 1000 * per))
cat(lines, sep = "\n")
if (nzchar(out)) cat(c(lines, ""), file = out, sep = "\n", append = TRUE)
