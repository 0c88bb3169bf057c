# Small fixtures for the tests of the R interface.

# Five genes, two conditions given interleaved (ctrl, trt, ctrl, trt), TFs
# tA (no expression data) and tB (data), miRNA m1 (data with one NA) and
# other regulator q1.
nv_tiny <- function() {
  expr <- rbind(
    g1 = c(1, 5, 3, 7),
    g2 = c(2, 2, 2, 2),
    g3 = c(0, 4, 2, 6),
    g4 = c(1, 1, 3, 3),
    g5 = c(5, 0, 5, 0)
  )
  colnames(expr) <- c("c1", "t1", "c2", "t2")
  network <- data.frame(
    source = c("tA", "tA", "tB", "m1", "m1", "q1", "q1", "tA"),
    target = c("g2", "g4", "g1", "g3", "g5", "g1", "g2", "gX"),
    mor = c(1, -1, 2, -1, -0.5, 1, 1, 1),
    type = c("tf", "tf", "tf", "mirna", "mirna", "other", "other", "tf"),
    stringsAsFactors = FALSE
  )
  regulator_expr <- rbind(
    tB = c(1, 4, 3, 6),
    m1 = c(2, NA, 2, 0),
    zz = c(9, 9, 9, 9)
  )
  colnames(regulator_expr) <- colnames(expr)
  list(expr = expr, condition = c("ctrl", "trt", "ctrl", "trt"), network = network,
       regulator_expr = regulator_expr)
}

# A small simulated problem where TF "tf1" shifts its targets in condition
# "B" only. Used by the tests that run the sampler.
nv_sim <- function(n_genes = 60, seed = 11) {
  old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (!is.null(old)) assign(".Random.seed", old, globalenv()))
  set.seed(seed)
  genes <- sprintf("g%02d", seq_len(n_genes))
  regs <- c(paste0("tf", 1:4), paste0("mir", 1:2))
  network <- do.call(rbind, lapply(regs, function(r) {
    data.frame(source = r, target = sample(genes, 12), mor = sample(c(-1, 1), 12, TRUE),
               type = if (startsWith(r, "mir")) "mirna" else "tf", stringsAsFactors = FALSE)
  }))
  expr <- matrix(rnorm(n_genes * 4, sd = 0.3), n_genes, 4,
                 dimnames = list(genes, c("a1", "a2", "b1", "b2")))
  hit <- network[network$source == "tf1", ]
  idx <- match(hit$target, genes)
  expr[idx, 3:4] <- expr[idx, 3:4] + 2 * hit$mor
  reg <- matrix(rnorm(3 * 4), 3, 4, dimnames = list(c("tf1", "tf3", "mir1"), colnames(expr)))
  reg["tf1", 3:4] <- reg["tf1", 3:4] + 3
  reg["mir1", 2] <- NA
  list(expr = expr, condition = factor(c("A", "A", "B", "B")), network = network,
       regulator_expr = reg)
}

nv_quiet <- function(expr) suppressMessages(expr)

# Evaluates `expr` with every message muffled but those matching `keep`.
nv_quiet_but <- function(expr, keep) {
  withCallingHandlers(expr, message = function(m) {
    if (!grepl(keep, conditionMessage(m))) invokeRestart("muffleMessage")
  })
}

# Workers and child R sessions a test starts find the package where this
# session found it:
# R_LIBS is this session's library path until the calling test ends.
nv_worker_libs <- function(env = parent.frame()) {
  old <- Sys.getenv("R_LIBS")
  Sys.setenv(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
  do.call(on.exit, list(substitute(Sys.setenv(R_LIBS = old), list(old = old)), add = TRUE),
          envir = env)
}

# A multisession plan of `workers` whose workers load norvo, or a skip.
nv_multisession <- function(workers) {
  started <- tryCatch({
    future::plan(future::multisession, workers = workers)
    future::value(future::future(requireNamespace("norvo", quietly = TRUE)))
  }, error = function(e) FALSE)
  if (!isTRUE(started)) skip("multisession workers cannot start or load norvo here")
}
