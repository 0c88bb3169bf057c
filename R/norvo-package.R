#' norvo: Bayesian inference of active transcriptional regulators
#'
#' norvo infers, for every experimental condition, which transcriptional
#' regulators are active: transcription factors, microRNAs and other
#' regulators or regulator interactions. Start with [norvo()], which takes
#' expression data, the conditions of the samples and a regulator-target
#' network and returns a `norvo_fit`; see `vignette("norvo")` for a complete
#' analysis.
#'
#' @md
#' @docType package
#' @name norvo-package
#' @aliases norvo-package
#' @keywords internal
#' @useDynLib norvo, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @importFrom stats setNames
#' @importFrom parallelly availableCores
NULL
# parallelly is imported, so loaded with the package: every fit counts the
# cores it may use for its threads.
