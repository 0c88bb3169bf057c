# Single-cell input: the counts of a SingleCellExperiment or a Seurat
# object summed per cell type and sample (pseudobulk), and one group of
# pseudobulk samples per cell type for norvo() to compare between
# conditions. The cells x genes matrix is never made dense: the sums are
# one product with a sparse cells x groups indicator matrix.

is_single_cell <- function(x) inherits(x, "SingleCellExperiment") || inherits(x, "Seurat")

# The counts (genes x cells, as stored: sparse stays sparse) and the cell
# annotation of a single-cell object.
single_cell_data <- function(x, assay = NULL) {
  if (inherits(x, "SingleCellExperiment")) {
    if (!requireNamespace("SummarizedExperiment", quietly = TRUE)) {
      stop_input("'expr' is a SingleCellExperiment; install the SummarizedExperiment package to use it.")
    }
    assays <- SummarizedExperiment::assayNames(x)
    which <- assay %||% "counts"
    if (is.character(which) && length(which) == 1L && !which %in% assays) {
      stop_input(sprintf("the single-cell data in 'expr' have no assay \"%s\" of raw counts; its assays are: %s. Name the assay of counts with 'assay'.",
                         which, if (length(assays)) name_list(assays) else "none"))
    }
    if (!is.character(which) && (!is_whole(which) || which < 1 || which > length(assays))) {
      stop_input(sprintf("'assay' must be the name or number of an assay of 'expr' (1 to %d), not %s.",
                         length(assays), describe_value(which)))
    }
    m <- SummarizedExperiment::assay(x, which, withDimnames = TRUE)
    annot <- as.data.frame(SummarizedExperiment::colData(x))
    what <- sprintf("assay \"%s\"", if (is.character(which)) which else assays[[which]])
  } else {
    if (!requireNamespace("SeuratObject", quietly = TRUE)) {
      stop_input("'expr' is a Seurat object; install the SeuratObject package to use it.")
    }
    m <- seurat_counts(x, assay)
    annot <- x[[]]
    # The cells' identities (Idents()), where Seurat keeps cluster or cell
    # type labels, can be named as the column "ident".
    if (!"ident" %in% names(annot)) annot$ident <- SeuratObject::Idents(x)
    what <- "the counts"
  }
  if (is.data.frame(m)) m <- as.matrix(m)
  if (!((is.matrix(m) && is.numeric(m)) || inherits(m, "Matrix"))) {
    stop_input(sprintf("the %s of 'expr' must be a genes x cells matrix of counts, not %s.",
                       what, class(m)[[1]]))
  }
  if (is.null(rownames(m))) stop_input("the single-cell data in 'expr' need gene IDs as row names.")
  check_whole_counts(m, what)
  list(counts = m, annot = annot)
}

# The counts of a Seurat object's assay (the default assay when NULL).
# An object saved with its log-normalised data only (no counts) gets its
# counts back when they are exactly recoverable: Seurat's LogNormalize
# stores log1p(count / total * scale), the totals are in the cell
# metadata, and the smallest count of a cell is 1, which gives the scale.
seurat_counts <- function(x, assay = NULL) {
  assay <- assay %||% SeuratObject::DefaultAssay(x)
  if (!is.character(assay) || length(assay) != 1L || !assay %in% names(x@assays)) {
    stop_input(sprintf("'assay' must name an assay of the Seurat object (%s), not %s.",
                       name_list(names(x@assays)), describe_value(assay)))
  }
  ns <- asNamespace("SeuratObject")
  get_layer <- function(layer) {
    if (exists("LayerData", ns)) {
      tryCatch(get("LayerData", ns)(x, assay = assay, layer = layer), error = function(e) NULL)
    } else {
      SeuratObject::GetAssayData(x, assay = assay, slot = layer)
    }
  }
  m <- get_layer("counts")
  if (!is.null(m) && length(m)) return(m)
  data <- get_layer("data")
  total <- x[[]][[paste0("nCount_", assay)]]
  counts <- if (!is.null(data) && length(data) && !is.null(total)) {
    recover_counts(data, total)
  }
  if (is.null(counts)) {
    stop_input(sprintf("the Seurat object has no counts in its assay \"%s\", and its normalised data do not give them back; norvo needs raw counts to build pseudobulk.",
                       assay))
  }
  message(sprintf("the Seurat object has no counts in its assay \"%s\": they were recovered exactly from its log-normalised data and the cells' totals (nCount_%s).",
                  assay, assay))
  counts
}

# Counts from log1p(count / total * scale) and the cells' totals, or NULL
# when the values are not such (the recovered values are not whole).
recover_counts <- function(data, total) {
  m <- methods::as(data, "CsparseMatrix")
  m <- methods::as(m, "generalMatrix")
  if (!length(m@x) || any(m@x < 0) || length(total) != ncol(m) || any(!is.finite(total))) return(NULL)
  m@x <- expm1(m@x)
  cell <- rep(seq_len(ncol(m)), diff(m@p))
  smallest <- vapply(split(m@x, factor(cell, levels = seq_len(ncol(m)))),
                     function(v) if (length(v)) min(v) else NA_real_, numeric(1))
  scale <- stats::median(smallest * total, na.rm = TRUE)
  if (!is.finite(scale) || scale <= 0) return(NULL)
  m@x <- m@x * total[cell] / scale
  if (max(abs(m@x - round(m@x))) > 1e-6 * max(1, max(m@x))) return(NULL)
  m@x <- round(m@x)
  m
}

# Counts must be non-negative whole numbers; the check reads only the
# stored values of a sparse matrix.
check_whole_counts <- function(m, what) {
  v <- if (methods::is(m, "sparseMatrix")) methods::as(methods::as(m, "CsparseMatrix"), "generalMatrix")@x else as.vector(m)
  bad <- !is.finite(v) | v < 0 | v != round(v)
  if (any(bad)) {
    stop_input(sprintf("the %s of the single-cell data in 'expr' must hold raw counts (non-negative whole numbers) to be summed into pseudobulk; it holds %s. Name the assay of raw counts with 'assay'.",
                       what, format(v[bad][[1]], digits = 4)))
  }
  invisible()
}

# One column of the cell annotation, named by `arg` (e.g. 'cell_type');
# NA where a cell has no value.
cell_column <- function(annot, name, arg) {
  if (!is.character(name) || length(name) != 1L || is.na(name)) {
    stop_input(sprintf("'%s' must name a column of the cells' annotation (colData or meta data), not %s.",
                       arg, describe_value(name)))
  }
  if (!name %in% names(annot)) {
    stop_input(sprintf("'%s' names \"%s\", which is not a column of the cells' annotation in 'expr'; its columns are: %s.",
                       arg, name, if (ncol(annot)) name_list(names(annot), 10L) else "none"))
  }
  v <- annot[[name]]
  if (!is.atomic(v)) stop_input(sprintf("the column \"%s\" ('%s') must hold one label per cell.", name, arg))
  v
}

#' Pseudobulk counts of single-cell data
#'
#' Sums the raw counts of a `SingleCellExperiment` or a Seurat object over
#' the cells of every cell type and sample, the input norvo's single-cell
#' route compares between conditions. Sparse counts stay sparse: the sums
#' are one product with a sparse indicator matrix, and the cells x genes
#' matrix is never made dense.
#'
#' Cells with a missing (`NA`) cell type, sample or condition are left out,
#' with a message. Every sample must belong to one condition.
#'
#' @md
#' @param x A `SingleCellExperiment`, or a Seurat object (needs the
#'   SeuratObject package), with raw counts.
#' @param cell_type,sample,condition Names of the columns of the cells'
#'   annotation (`colData()` or the Seurat meta data) that give each cell's
#'   cell type, sample (the biological replicate, e.g. the donor) and
#'   condition. For a Seurat object, `"ident"` names the cells' identities
#'   (`Idents()`) unless the meta data have a column of that name.
#' @param assay The assay of raw counts: for a `SingleCellExperiment` its
#'   name or number (default `"counts"`); for a Seurat object the assay's
#'   name (default its default assay), whose counts are used.
#' @return A list with
#'   * `counts`: genes x pseudobulk samples, the summed counts (a sparse
#'     `dgCMatrix` when the counts were sparse, a matrix otherwise), with
#'     columns named `"<cell type>|<sample>"`;
#'   * `samples`: one row per pseudobulk sample, in the columns' order:
#'     `id` (the column name), `cell_type`, `sample`, `condition` (factors,
#'     the condition keeping its levels), `n_cells` and `lib_size` (its
#'     total count).
#' @seealso [norvo()], which takes the single-cell object itself and
#'   compares the pseudobulk of every cell type between conditions.
#' @examples
#' \dontrun{
#' # Needs SingleCellExperiment, whose loading alone takes seconds.
#' if (requireNamespace("SingleCellExperiment", quietly = TRUE)) {
#'   set.seed(1)
#'   counts <- matrix(rpois(20 * 60, 5), 20, 60,
#'                    dimnames = list(paste0("g", 1:20), paste0("c", 1:60)))
#'   cells <- data.frame(cell_type = rep(c("B", "T"), 30),
#'                       sample = rep(paste0("s", 1:6), each = 10))
#'   cells$condition <- ifelse(cells$sample %in% c("s1", "s2", "s3"), "ctrl", "stim")
#'   sce <- SingleCellExperiment::SingleCellExperiment(list(counts = counts),
#'                                                     colData = cells)
#'   pb <- pseudobulk(sce)
#'   pb$samples
#' }
#' }
#' @export
pseudobulk <- function(x, cell_type = "cell_type", sample = "sample",
                       condition = "condition", assay = NULL) {
  if (missing(x) || !is_single_cell(x)) {
    stop_input("'x' must be a SingleCellExperiment or a Seurat object, not ",
               if (missing(x)) "missing" else describe_shape(x), ".")
  }
  sc <- single_cell_data(x, assay)
  annot <- sc$annot
  ct <- cell_column(annot, cell_type, "cell_type")
  smp <- cell_column(annot, sample, "sample")
  cond <- cell_column(annot, condition, "condition")
  labels <- lapply(list(ct, smp, cond), as.character)
  blank <- Reduce(`|`, lapply(labels, function(l) is.na(l) | !nzchar(trimws(l))))
  if (all(blank)) {
    stop_input("no cell has a cell type, sample and condition: the columns named by 'cell_type', 'sample' and 'condition' are missing or empty for every cell.")
  }
  if (any(blank)) {
    message(sprintf("%d of %d cells have no cell type, sample or condition (NA or empty) and are left out of the pseudobulk.",
                    sum(blank), length(blank)))
  }
  keep <- which(!blank)
  cond_f <- droplevels(as_condition_factor(cond[keep]))
  smp_c <- labels[[2]][keep]
  ct_f <- droplevels(as_condition_factor(ct[keep]))
  per_sample <- tapply(as.character(cond_f), smp_c, function(v) length(unique(v)))
  mixed <- names(per_sample)[per_sample > 1L]
  if (length(mixed)) {
    stop_input(sprintf("sample(s) %s have cells in more than one condition: every sample ('%s') must belong to one condition ('%s').",
                       name_list(mixed), sample, condition))
  }
  smp_f <- factor(smp_c, levels = unique(smp_c[order(as.integer(cond_f), smp_c)]))
  group <- interaction(ct_f, smp_f, drop = TRUE, lex.order = TRUE, sep = "|")
  ind <- Matrix::sparseMatrix(i = keep, j = as.integer(group), x = 1,
                              dims = c(ncol(sc$counts), nlevels(group)),
                              dimnames = list(NULL, levels(group)))
  counts <- sc$counts
  pb <- if (inherits(counts, "Matrix")) counts %*% ind else counts %*% as.matrix(ind)
  if (methods::is(pb, "sparseMatrix")) {
    pb <- methods::as(methods::as(pb, "CsparseMatrix"), "generalMatrix")
  } else {
    pb <- as.matrix(pb)
  }
  dimnames(pb) <- list(rownames(counts), levels(group))
  first <- match(levels(group), as.character(group))
  samples <- data.frame(
    id = levels(group),
    cell_type = ct_f[first],
    sample = smp_f[first],
    condition = cond_f[first],
    n_cells = tabulate(as.integer(group), nlevels(group)),
    lib_size = Matrix::colSums(pb),
    stringsAsFactors = FALSE
  )
  rownames(samples) <- NULL
  list(counts = pb, samples = samples)
}

# The groups of pseudobulk samples norvo() fits, one per cell type: its
# counts (genes x samples, dense: a few columns), the condition of every
# sample and a label. Conditions with fewer than `min_samples` samples in a
# cell type are left out of its fit, and a cell type left without the
# reference and another condition is not fitted; both are reported in one
# message. Returns the groups, the pseudobulk table, the reference, the
# count transform and the cell types skipped.
single_cell_groups <- function(x, condition, cell_type, sample, assay, counts,
                               regulator_expr = NULL, min_samples = 2L) {
  if (!is.null(regulator_expr)) {
    stop_input("'regulator_expr' cannot be used with single-cell input: the samples of the fit are pseudobulk samples that norvo builds. Leave 'regulator_expr' out.")
  }
  if (counts == "none") {
    stop_input("counts = \"none\" cannot be used with single-cell input: the pseudobulk sums are raw counts. Leave 'counts' at \"auto\", or choose \"voom\" or \"logcpm\".")
  }
  condition <- condition %||% "condition"
  if (!is.character(condition) || length(condition) != 1L) {
    stop_input("with single-cell input, 'condition' must name the column of the cells' annotation that gives each cell's condition (default \"condition\"), not ",
               describe_value(condition), ".")
  }
  pb <- pseudobulk(x, cell_type, sample, condition, assay)
  s <- pb$samples
  lev <- levels(s$condition)
  if (length(lev) < 2L) {
    stop_input(sprintf("the single-cell data have one condition (\"%s\" in column \"%s\"): pseudobulk needs two or more conditions to compare.",
                       lev, condition))
  }
  reference <- lev[[1]]
  empty <- s$lib_size <= 0
  if (any(empty)) {
    message(sprintf("pseudobulk sample(s) %s have no count and are left out.", name_list(s$id[empty])))
  }
  groups <- list()
  skipped <- character()
  partial <- character()
  for (ct in levels(s$cell_type)) {
    rows <- which(s$cell_type == ct & !empty)
    n <- table(factor(s$condition[rows], levels = lev))
    ok <- names(n)[n >= min_samples]
    describe <- paste(sprintf("%s %d", names(n), as.integer(n)), collapse = ", ")
    if (!reference %in% ok || length(ok) < 2L) {
      skipped <- c(skipped, sprintf("%s (%s)", ct, describe))
      next
    }
    if (length(ok) < length(lev)) partial <- c(partial, sprintf("%s (%s)", ct, describe))
    rows <- rows[s$condition[rows] %in% ok]
    m <- pb$counts[, rows, drop = FALSE]
    if (inherits(m, "Matrix")) m <- as.matrix(m)
    groups[[ct]] <- list(label = ct, counts = m,
                         condition = factor(as.character(s$condition[rows]), levels = ok))
  }
  if (length(skipped) || length(partial)) {
    message(sprintf("pseudobulk needs at least %d samples per condition in a cell type. %s%s",
                    min_samples,
                    if (length(skipped)) sprintf("Not fitted, too few samples: %s. ", paste(skipped, collapse = "; ")) else "",
                    if (length(partial)) sprintf("Fitted without the conditions with too few samples: %s.", paste(partial, collapse = "; ")) else ""))
  }
  if (!length(groups)) {
    stop_input(sprintf("no cell type has at least %d samples in the reference condition \"%s\" and in another condition, so there is no contrast to fit. Samples per cell type and condition: %s.",
                       min_samples, reference, paste(skipped, collapse = "; ")))
  }
  list(groups = groups, samples = s, reference = reference,
       counts = if (counts == "auto") default_count_transform else counts,
       skipped = skipped, genes = rownames(pb$counts))
}

# The seed of the k-th cell type's fit: the user's seed for the first, and
# distinct seeds for the others, so their chains use different streams.
cell_type_seed <- function(seed, k) {
  if (is.null(seed)) return(NULL)
  as.integer((as.double(seed) + 7919 * (k - 1) + .Machine$integer.max) %%
               (2 * .Machine$integer.max) - .Machine$integer.max)
}

# Evaluates a cell type's fit with its messages, warnings and errors
# prefixed by the cell type, so that they say which fit they come from.
with_cell_type <- function(label, expr) {
  tryCatch(withCallingHandlers(expr,
    message = function(m) {
      message(sprintf("[%s] %s", label, sub("\n$", "", conditionMessage(m))))
      invokeRestart("muffleMessage")
    },
    warning = function(w) {
      warning(sprintf("[%s] %s", label, conditionMessage(w)), call. = FALSE)
      invokeRestart("muffleWarning")
    }),
    error = function(e) stop_input(sprintf("[%s] %s", label, conditionMessage(e))))
}
