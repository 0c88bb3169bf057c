# The contrasts step: which comparisons of samples a fit infers the active
# regulators of. Every contrast becomes one response over the genes and one
# run of the sampler.
#
# * Two or more conditions: every condition other than the reference (the
#   first level) against the reference, a two-group comparison.
# * One condition with several samples: its samples are replicates of one
#   contrast against zero (log fold changes, say), a one-sample comparison.
# * `condition = NULL`, or a single sample: every column is a contrast of its
#   own, given as it is (a genes x contrasts matrix of statistics or log fold
#   changes).
define_contrasts <- function(condition, samples) {
  n <- length(samples)
  if (is.null(condition) || n == 1L) {
    labels <- if (is.null(condition)) samples else levels(condition)
    if (!is.null(condition)) {
      message(sprintf("'expr' has a single sample: its column is taken as given, a contrast of statistics or log fold changes labelled \"%s\" (as with condition = NULL); there is no reference.",
                      labels))
    }
    return(list(kind = "given", labels = labels, reference = NA_character_,
                columns = lapply(seq_len(n), identity), condition = condition))
  }
  lev <- levels(condition)
  if (length(lev) == 1L) {
    message(sprintf("'condition' has one level, \"%s\": its %d samples are taken as replicates of one contrast, and each gene's response is the one-sample moderated t of its values against 0, so 'expr' must hold changes (log fold changes, say), not log expression. Give two or more levels to compare groups of samples.",
                    lev, n))
    return(list(kind = "one-sample", labels = lev, reference = NA_character_,
                columns = list(seq_len(n)), condition = condition))
  }
  list(kind = "two-group", labels = lev[-1], reference = lev[[1]],
       columns = lapply(lev[-1], function(l) which(condition == l)),
       condition = condition)
}
