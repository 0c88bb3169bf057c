#' How norvo runs its chains
#'
#' `norvo_runs()` collects the settings of the runs of [norvo()]: how the
#' chains of the contrasts are grouped into futures, and what the fit keeps
#' beyond its summaries. Pass its result as `runs` to [norvo()].
#'
#' Every future carries only the data of its own contrasts and the network
#' once, runs the chains of each contrast in one native call, on `threads`
#' threads (when they exceed the chains of one contrast, the chains of
#' several of its contrasts run in one call, up to one per thread at once),
#' and sends back summaries
#' (activity probabilities, scores, coefficient means, the log-likelihood at the recorded samples and the chain
#' diagnostics), never a per-iteration record. Futures are labelled
#' `"contrast:chains"` (for example `"B:1-4"`), so an error names the
#' contrast and chain that failed and the cause. The futures that are still
#' running are then stopped, and so they are on an interrupt or a time limit
#' ([setTimeLimit()]), with a message naming them: on a multisession,
#' multicore or local cluster plan each is interrupted, which leaves its
#' worker up and idle for the next call; batchtools jobs and remote workers
#' are cancelled through the future framework. A worker that dies (killed,
#' or out of memory) fails the fit at once, naming the contrasts and chains
#' it ran, and is started again. The registries of `future.batchtools`
#' futures are removed. Each chain has its own random-number stream, derived
#' from `seed` in [norvo()], so the results are the same whatever the
#' chunking and the plan.
#'
#' @md
#' @param chunk How many contrasts one future runs: `"auto"` (the default:
#'   one future per contrast, its chains run in one native call inside it,
#'   as long as there are at most 4 contrasts per worker of the plan; beyond
#'   that, chunks of contrasts that make about 4 futures per worker, since
#'   every future carries the network once and costs its launch), a whole
#'   number (1 is one future per contrast; larger chunks suit thousands of
#'   small contrasts), or `"chain"` for one future per contrast and chain
#'   (more parallelism for a few large contrasts). With `"auto"`, a future
#'   also gets as many contrasts as its threads run all the chains of at
#'   once, as long as every worker keeps a future (on a sequential plan with
#'   15 cores, 3 contrasts of 4 chains are one future running 12 chains at
#'   once). The results do not depend on it.
#' @param record_states If `TRUE`, every chain also keeps the active
#'   regulators and their coefficients at every recorded sample
#'   (`fit$chains[[contrast]][[chain]]`: `active`, 1-based rows of
#'   the regulator table, `ptr`, 0-based offsets of every sample's entries,
#'   and `coef`, their coefficients on the scale of the reported `coef`).
#'   Needed for `coda::as.mcmc(fit, coef = TRUE)`.
#' @param keep_response If `TRUE`, the fit keeps the genes x contrasts matrix
#'   of responses the regression explained (`fit$response`); by default it
#'   does not, since at 20,000 genes it alone takes 156 KiB per contrast.
#' @param threads Threads of one future, on which it runs the chains of its
#'   contrasts side by side: `"auto"` (the default; `NULL` is the same) takes
#'   the cores the plan leaves free, so that the futures running at once
#'   times their threads stay within [parallelly::availableCores()] (all of
#'   them, up to one per chain of its contrasts, on a sequential plan; one per worker on a
#'   plan with a worker per core), or a whole number. On a batchtools plan
#'   that sends jobs to other machines, `"auto"` takes the cores each job
#'   finds where it runs. A whole number is also what the session's own
#'   steps around the runs (the network's columns, the swap partners, the
#'   rank transform and the calibration) take. The results do not depend on
#'   it.
#' @return A list of class `norvo_runs`.
#' @seealso [norvo()]
#' @examples
#' norvo_runs(chunk = 10)
#' @export
norvo_runs <- function(chunk = "auto", record_states = FALSE, keep_response = FALSE,
                       threads = "auto") {
  if (!(identical(chunk, "chain") || identical(chunk, "auto") ||
        (is_whole(chunk) && chunk >= 1 && chunk < .Machine$integer.max))) {
    stop_input("'chunk' must be a whole number >= 1 (contrasts per future), \"auto\" or \"chain\" (one future per contrast and chain), not ",
               describe_value(chunk), ".")
  }
  for (nm in c("record_states", "keep_response")) {
    v <- get(nm)
    if (!is.logical(v) || length(v) != 1L || is.na(v)) stop_input(sprintf("'%s' must be TRUE or FALSE.", nm))
  }
  if (is.null(threads)) threads <- "auto"
  if (!(identical(threads, "auto") || (is_whole(threads) && threads >= 1 && threads <= 1024))) {
    stop_input("'threads' must be \"auto\" or a whole number from 1 to 1024 (threads of one future), not ",
               describe_value(threads), ".")
  }
  structure(list(chunk = if (is.character(chunk)) chunk else as.integer(chunk),
                 record_states = record_states, keep_response = keep_response,
                 threads = if (is.character(threads)) threads else as.integer(threads)),
            class = "norvo_runs")
}

as_runs <- function(runs) {
  if (is.null(runs)) return(norvo_runs())
  if (!inherits(runs, "norvo_runs")) {
    if (!is.list(runs)) stop_input("'runs' must be the result of norvo_runs(), not ", describe_value(runs), ".")
    unknown <- setdiff(names(runs), names(formals(norvo_runs)))
    if (length(unknown) || is.null(names(runs))) {
      stop_input("'runs' has unknown setting(s) ", name_list(unknown), "; use norvo_runs().")
    }
    runs <- do.call(norvo_runs, runs)
  }
  runs
}
