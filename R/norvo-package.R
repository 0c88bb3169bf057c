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
NULL
