# The fits of the cell types of single-cell input joined into one
# norvo_fit whose contrasts are labelled "<cell type>: <condition>".
#
# Each cell type keeps the genes with enough counts in its own pseudobulk,
# so a regulator left without a tested target in one cell type is absent
# from that cell type's fit: its entries of the regulators x contrasts
# matrices are NA there, and the activity table has no row for it.

combine_cell_type_fits <- function(fits, groups, call, seed) {
  cts <- names(groups$groups)
  labels_of <- function(k) paste0(cts[[k]], ": ", .subset2(fits[[k]], "conditions"))
  labels <- unlist(lapply(seq_along(fits), labels_of), use.names = FALSE)

  reg_all <- do.call(rbind, lapply(fits, function(f) .subset2(f, "regulators")))
  n_targets <- tapply(reg_all$n_targets, reg_all$regulator, max)
  reg <- reg_all[!duplicated(reg_all$regulator), , drop = FALSE]
  reg <- reg[order(match(reg$type, c("tf", "mirna", "other"))), , drop = FALSE]
  reg$n_targets <- as.integer(n_targets[reg$regulator])
  rownames(reg) <- NULL
  regs <- reg$regulator

  # Regulators x contrasts, NA where a cell type's fit lacks the regulator.
  join <- function(field) {
    parts <- lapply(seq_along(fits), function(k) {
      m <- .subset2(fits[[k]], field)
      out <- matrix(methods::as(NA, typeof(m)), length(regs), ncol(m))
      out[match(rownames(m), regs), ] <- m
      out
    })
    matrix(do.call(cbind, parts), length(regs), length(labels), dimnames = list(regs, labels))
  }
  relabel <- function(x, k) {
    if (!length(x)) return(x)
    stats::setNames(x, paste0(cts[[k]], ": ", names(x)))
  }
  stack <- function(field) unlist(lapply(seq_along(fits), function(k) {
    relabel(as.list(.subset2(fits[[k]], field)), k)
  }), recursive = FALSE)
  relabel_rows <- function(d, k) {
    if (!nrow(d)) return(d)
    d$contrast <- paste0(cts[[k]], ": ", as.character(d$contrast))
    d
  }

  act <- do.call(rbind, lapply(seq_along(fits), function(k) {
    a <- fits[[k]]$activity
    a <- relabel_rows(a, k)
    cbind(a[c("regulator", "type")], cell_type = cts[[k]], a[setdiff(names(a), c("regulator", "type"))],
          stringsAsFactors = FALSE)
  }))
  act$contrast <- factor(act$contrast, levels = labels)
  act$cell_type <- factor(act$cell_type, levels = cts)
  rownames(act) <- NULL

  sets <- do.call(rbind, lapply(seq_along(fits), function(k) relabel_rows(.subset2(fits[[k]], "sets"), k)))
  sets$contrast <- factor(as.character(sets$contrast), levels = labels)
  diagnostics <- do.call(rbind, lapply(seq_along(fits), function(k) {
    relabel_rows(.subset2(fits[[k]], "diagnostics"), k)
  }))
  rownames(diagnostics) <- NULL

  chains <- if (!is.null(.subset2(fits[[1]], "chains"))) {
    unlist(lapply(fits, function(f) {
      idx <- match(.subset2(f, "regulators")$regulator, regs)
      lapply(.subset2(f, "chains"), function(per_contrast) {
        lapply(per_contrast, function(st) {
          st$active <- idx[st$active]
          st
        })
      })
    }), recursive = FALSE)
  }
  response <- if (!is.null(.subset2(fits[[1]], "response"))) {
    stats::setNames(lapply(fits, function(f) .subset2(f, "response")), cts)
  }

  infl <- lapply(fits, function(f) .subset2(f, "inflation"))
  inflation <- infl[[1]]
  inflation$pooled <- unlist(lapply(seq_along(fits), function(k) relabel(infl[[k]]$pooled, k)))
  inflation$learning_rate <- unlist(lapply(seq_along(fits), function(k) relabel(infl[[k]]$learning_rate, k)))
  # One source for the fit (measured where any cell type's was), each cell
  # type's own in `by_cell_type`.
  measured <- vapply(infl, function(i) isTRUE(i$measured), logical(1))
  source <- vapply(infl, function(i) i$source, character(1))
  inflation$measured <- any(measured)
  inflation$source <- if (any(measured)) "rotations" else source[[1]]
  inflation$by_cell_type <- data.frame(cell_type = cts, measured = measured, source = source,
                                       stringsAsFactors = FALSE)
  inflation$regulator <- {
    parts <- lapply(infl, function(i) {
      out <- matrix(NA_real_, length(regs), ncol(i$regulator))
      out[match(rownames(i$regulator), regs), ] <- i$regulator
      out
    })
    matrix(do.call(cbind, parts), length(regs), length(labels), dimnames = list(regs, labels))
  }

  s <- groups$samples
  cell_types <- data.frame(
    cell_type = factor(cts, levels = cts),
    contrasts = vapply(seq_along(fits), function(k) paste(labels_of(k), collapse = ", "), character(1)),
    samples = vapply(fits, function(f) length(.subset2(f, "samples")), integer(1)),
    cells = vapply(cts, function(ct) sum(s$n_cells[s$cell_type == ct]), numeric(1)),
    genes = vapply(fits, function(f) as.integer(.subset2(f, "n_genes")), integer(1)),
    regulators = vapply(fits, function(f) nrow(.subset2(f, "regulators")), integer(1)),
    stringsAsFactors = FALSE
  )
  rownames(cell_types) <- NULL
  settings <- .subset2(fits[[1]], "settings")
  settings$seed <- seed

  joined <- list(
    prob = join("prob"), score = join("score"), coef = join("coef"),
    post = join("post"), map = join("map"), ess = join("ess"),
    intercept = unlist(lapply(seq_along(fits), function(k) relabel(.subset2(fits[[k]], "intercept"), k))),
    response = response,
    trace = stack("trace"),
    diagnostics = diagnostics,
    sets = sets, set_coactivation = stack("set_coactivation"),
    regulators = reg,
    conditions = labels,
    reference = groups$reference,
    samples = unlist(lapply(fits, function(f) .subset2(f, "samples")), use.names = FALSE),
    n_genes = max(cell_types$genes),
    chains = chains,
    settings = settings,
    call = compact_call(call),
    inflation = inflation,
    activity = act,
    cell_types = cell_types,
    pseudobulk = s
  )
  # What is the same in every cell type's fit (the recorded iterations, say)
  # is the first fit's.
  first <- unclass(fits[[1]])
  out <- c(joined, first[setdiff(names(first), names(joined))])
  structure(out[union(names(first), names(joined))], class = "norvo_fit")
}
