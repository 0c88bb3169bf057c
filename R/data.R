#' Simulated example data with planted active regulators
#'
#' A small data set made by [simulate_norvo()]: 2,000 genes measured in two
#' conditions with three replicates each, a signed network of 40
#' transcription factors and 30 microRNAs with overlapping target sets, the
#' regulators' own expression with about 10\% missing values, and the planted
#' truth. Six regulators (three TFs and three miRNAs) are active in the
#' treated condition and inactive in the control condition. The script that
#' makes it is `data-raw/norvo_example.R` in the package sources.
#'
#' @format A list with seven elements:
#' \describe{
#'   \item{`expr`}{numeric matrix, 2,000 genes x 6 samples, log-scale
#'     expression; row names are gene IDs (`G0001`, ...), column names the
#'     samples (`control_1`, ..., `treated_3`).}
#'   \item{`condition`}{factor of length 6 with levels `control` (the
#'     reference) and `treated`, one label per column of `expr`.}
#'   \item{`network`}{data frame with one row per regulator-target pair:
#'     `source` (regulator), `target` (gene ID), `mor` (signed weight; miRNA
#'     weights are negative) and `type` (`"tf"` or `"mirna"`).}
#'   \item{`regulator_expr`}{numeric matrix, 70 regulators x 6 samples, with
#'     the columns of `expr`; some values are `NA`.}
#'   \item{`truth`}{data frame with columns `source`, `type`, `condition` and
#'     `active`: the planted state of every regulator in both conditions.}
#'   \item{`effects`}{named numeric vector with the effect size of each
#'     planted regulator.}
#'   \item{`shifted`}{the regulators whose own expression shifts in the
#'     treated condition.}
#' }
#' @source Simulated with `simulate_norvo(seed = 2024)`; see
#'   `data-raw/norvo_example.R`.
#' @seealso [simulate_norvo()], [norvo()].
#' @examples
#' data(norvo_example)
#' str(norvo_example$expr)
#' head(norvo_example$network)
#' subset(norvo_example$truth, active)
"norvo_example"
