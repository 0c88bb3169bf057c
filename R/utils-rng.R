# Random-number helpers: a block run under a fixed seed, and the streams of
# the chains. They call nothing else of the package.

with_seed <- function(seed, expr) {
  if (is.null(seed)) return(expr)
  genv <- globalenv()
  old_kind <- RNGkind()
  had <- exists(".Random.seed", envir = genv, inherits = FALSE)
  old <- if (had) get(".Random.seed", envir = genv, inherits = FALSE)
  on.exit({
    RNGkind(old_kind[[1]], old_kind[[2]], old_kind[[3]])
    if (had) assign(".Random.seed", old, envir = genv)
    else if (exists(".Random.seed", envir = genv, inherits = FALSE)) rm(".Random.seed", envir = genv)
  }, add = TRUE)
  set.seed(seed, kind = "Mersenne-Twister", normal.kind = "Inversion")
  expr
}

# One L'Ecuyer-CMRG stream per contrast and chain, in the order contrast 1
# chain 1, contrast 1 chain 2, ..., so that a chain's stream does not depend
# on how the chains are grouped into futures. With a seed the streams start
# from it; without one, from a number drawn from the session's generator.
stream_seeds <- function(n_contrasts, chains, seed) {
  if (is.null(seed)) seed <- sample.int(.Machine$integer.max, 1L)
  RNGkind("L'Ecuyer-CMRG")
  set.seed(seed)
  s <- get(".Random.seed", envir = globalenv(), inherits = FALSE)
  lapply(seq_len(n_contrasts), function(k) {
    lapply(seq_len(chains), function(c) {
      s <<- parallel::nextRNGStream(s)
      s
    })
  })
}
