# Sparse counts of 120 genes in 2 cell types x 6 samples x 8 cells (96
# cells); "ctrl" samples s1-s3, "stim" s4-s6; in cell type "A" regulator
# "up" raises its targets in "stim".
nc_sce <- function(seed = 5, cells_per = 8) {
  set.seed(seed)
  genes <- sprintf("g%03d", 1:120)
  network <- do.call(rbind, lapply(c("up", paste0("r", 1:3)), function(r) {
    data.frame(source = r, target = sample(genes, 12), mor = 1, type = "tf")
  }))
  cells <- expand.grid(cell = seq_len(cells_per), sample = paste0("s", 1:6),
                       cell_type = c("A", "B"), stringsAsFactors = FALSE)
  cells$condition <- ifelse(cells$sample %in% c("s1", "s2", "s3"), "ctrl", "stim")
  base <- 2^runif(120, 0, 4)
  mu <- matrix(base, 120, nrow(cells))
  hit <- match(network$target[network$source == "up"], genes)
  on <- cells$cell_type == "A" & cells$condition == "stim"
  mu[hit, on] <- mu[hit, on] * 4
  x <- matrix(rpois(length(mu), mu), 120, dimnames = list(genes, paste0("c", seq_len(nrow(cells)))))
  rownames(cells) <- colnames(x)
  sce <- SingleCellExperiment::SingleCellExperiment(
    list(counts = methods::as(methods::as(x, "CsparseMatrix"), "generalMatrix")),
    colData = S4Vectors::DataFrame(cells[c("cell_type", "sample", "condition")]))
  list(sce = sce, network = network, dense = x, cells = cells)
}

test_that("pseudobulk sums the counts per cell type and sample, and sparse counts stay sparse", {
  skip_if_not_installed("SingleCellExperiment")
  d <- nc_sce()
  pb <- pseudobulk(d$sce)
  expect_s4_class(pb$counts, "dgCMatrix")
  key <- paste(d$cells$cell_type, d$cells$sample, sep = "|")
  dense <- t(rowsum(t(d$dense), key))
  expect_equal(as.matrix(pb$counts), dense[, colnames(pb$counts)])
  s <- pb$samples
  expect_identical(s$id, colnames(pb$counts))
  expect_identical(as.character(s$condition), rep(rep(c("ctrl", "stim"), each = 3), 2))
  expect_identical(s$n_cells, rep(8L, 12))
  expect_equal(s$lib_size, unname(colSums(dense[, s$id])))

  # A cells x genes matrix far too large to be dense (10^10 entries) is
  # summed from its stored values alone.
  big <- Matrix::sparseMatrix(i = c(1, 5, 1e5), j = c(1, 2, 1e5), x = c(3, 4, 5),
                              dims = c(1e5, 1e5), dimnames = list(paste0("g", 1:1e5), NULL))
  cells <- data.frame(cell_type = "T", sample = rep(c("a", "b"), each = 5e4),
                      condition = rep(c("x", "y"), each = 5e4))
  sce <- SingleCellExperiment::SingleCellExperiment(list(counts = big), colData = cells)
  pb <- pseudobulk(sce)
  expect_s4_class(pb$counts, "dgCMatrix")
  expect_equal(pb$samples$lib_size, c(7, 5))
  expect_equal(as.matrix(pb$counts[c(1, 5, 1e5), ]), matrix(c(3, 4, 0, 0, 0, 5), 3,
                                                dimnames = list(c("g1", "g5", "g100000"), c("T|a", "T|b"))))

  # Cells without a label are left out, and said so.
  sce <- d$sce
  sce$cell_type[1:3] <- NA
  expect_message(pb <- pseudobulk(sce), "3 of 96 cells have no cell type, sample or condition")
  expect_identical(pb$samples$n_cells[[1]], 5L)
})

test_that("single-cell input that cannot make pseudobulk contrasts is refused with the reason", {
  skip_if_not_installed("SingleCellExperiment")
  d <- nc_sce()
  one <- d$sce
  one$condition <- "ctrl"
  mixed <- d$sce
  mixed$condition[1] <- "stim"
  logged <- d$sce
  SummarizedExperiment::assay(logged, "logcounts") <- log1p(SummarizedExperiment::assay(logged, "counts")) / 3
  few <- d$sce[, d$sce$sample %in% c("s1", "s2", "s4")]
  net <- d$network
  cases <- list(
    list(quote(pseudobulk(d$sce, cell_type = "celltype")),
         "'cell_type' names \"celltype\", which is not a column.*cell_type, sample, condition"),
    list(quote(norvo(d$sce, network = net, sample = "donor")), "'sample' names \"donor\""),
    list(quote(norvo(one, network = net)), "one condition .*needs two or more conditions"),
    list(quote(pseudobulk(mixed)), "sample\\(s\\) s1 have cells in more than one condition"),
    list(quote(pseudobulk(logged, assay = "logcounts")), "must hold raw counts"),
    list(quote(pseudobulk(d$sce, assay = "umi")), "no assay \"umi\" of raw counts; its assays are: counts"),
    list(quote(pseudobulk(d$dense)), "'x' must be a SingleCellExperiment or a Seurat object"),
    list(quote(norvo(d$sce, network = net, regulator_expr = d$dense[1:2, ])), "'regulator_expr' cannot be used"),
    list(quote(norvo(d$sce, network = net, counts = "none")), "counts = \"none\" cannot be used"),
    list(quote(norvo(d$sce, condition = d$cells$condition, network = net)), "'condition' must name the column"),
    list(quote(norvo(few, network = net)), "no cell type has at least 2 samples.*A \\(ctrl 2, stim 1\\)")
  )
  for (cs in cases) {
    expect_error(suppressMessages(eval(cs[[1]])), cs[[2]], label = deparse(cs[[1]])[1])
  }
})

test_that("norvo fits every cell type's pseudobulk contrast and labels the result by cell type", {
  skip_if_not_installed("SingleCellExperiment")
  d <- nc_sce()
  # Cell type B has too few stim samples: reported, not dropped silently.
  sce <- d$sce[, !(d$sce$cell_type == "B" & d$sce$sample %in% c("s5", "s6"))]
  msgs <- character()
  fit <- withCallingHandlers(
    norvo(sce, network = d$network, iterations = 2000, chains = 2, seed = 1),
    message = function(m) {
      msgs <<- c(msgs, conditionMessage(m))
      invokeRestart("muffleMessage")
    })
  expect_match(msgs, "Not fitted, too few samples: B \\(ctrl 3, stim 1\\)", all = FALSE)
  # The cell type's own messages say which cell type they come from.
  expect_match(msgs, "^\\[A\\] 'expr' holds raw counts", all = FALSE)
  expect_identical(fit$conditions, "A: stim")
  expect_identical(fit$reference, "ctrl")

  fit <- suppressMessages(norvo(d$sce, network = d$network, iterations = 2000, chains = 2, seed = 1))
  expect_identical(fit$conditions, c("A: stim", "B: stim"))
  act <- fit$activity
  expect_identical(levels(act$cell_type), c("A", "B"))
  expect_identical(act$regulator[act$call], "up")
  expect_identical(as.character(act$cell_type[act$call]), "A")
  expect_identical(dim(fit$prob), c(4L, 2L))
  expect_identical(fit$cell_types$samples, c(6L, 6L))

  # The first cell type's fit is the fit of its pseudobulk counts.
  pb <- pseudobulk(d$sce)
  a <- pb$samples$cell_type == "A"
  direct <- suppressMessages(norvo(as.matrix(pb$counts[, a]), pb$samples$condition[a], d$network,
                                   counts = "voom", iterations = 2000, chains = 2, seed = 1))
  expect_equal(unname(fit$prob[rownames(direct$prob), 1]), unname(direct$prob[, 1]))
})

test_that("a Seurat object goes the same way, also with counts recovered from its normalised data", {
  skip_if_not_installed("SeuratObject")
  skip_if_not_installed("SingleCellExperiment")
  d <- nc_sce()
  so <- suppressWarnings(SeuratObject::CreateSeuratObject(
    counts = SummarizedExperiment::assay(d$sce, "counts"),
    meta.data = as.data.frame(SummarizedExperiment::colData(d$sce))))
  expect_equal(pseudobulk(so), pseudobulk(d$sce))
  # The identities stand for a cell type column.
  SeuratObject::Idents(so) <- factor(d$cells$cell_type)
  so$cell_type <- NULL
  expect_equal(pseudobulk(so, cell_type = "ident"), pseudobulk(d$sce))

  # Saved with log-normalised data only: log1p(count / total * 10^4).
  x <- d$dense
  total <- colSums(x)
  norm <- Matrix::Matrix(log1p(sweep(x, 2, total, "/") * 1e4), sparse = TRUE)
  so2 <- suppressWarnings(SeuratObject::CreateSeuratObject(
    counts = norm, meta.data = as.data.frame(SummarizedExperiment::colData(d$sce))))
  so2 <- SeuratObject::SetAssayData(so2, slot = "data", new.data = norm)
  so2 <- SeuratObject::SetAssayData(so2, slot = "counts", new.data = matrix(numeric(), 0, 0))
  so2$nCount_RNA <- total
  expect_message(pb <- pseudobulk(so2), "recovered exactly from its log-normalised data")
  expect_equal(pb, pseudobulk(d$sce))
})

test_that("a regulator without a tested target in one cell type is absent there, not made up", {
  skip_if_not_installed("SingleCellExperiment")
  d <- nc_sce()
  net <- rbind(data.frame(source = "rare", target = c("g001", "g002"), mor = 1, type = "tf"), d$network)
  m <- SummarizedExperiment::assay(d$sce, "counts")
  m[c("g001", "g002"), d$sce$cell_type == "B"] <- 0
  SummarizedExperiment::assay(d$sce, "counts") <- m
  fit <- suppressMessages(norvo(d$sce, network = net, iterations = 2000, chains = 2, seed = 1,
                                runs = norvo_runs(record_states = TRUE)))
  act <- fit$activity
  expect_identical(sort(act$regulator[act$cell_type == "B"]), c("r1", "r2", "r3", "up"))
  expect_true("rare" %in% act$regulator[act$cell_type == "A"])
  expect_true(is.na(fit$prob["rare", "B: stim"]))
  expect_false(anyNA(fit$prob[, "A: stim"]))
  expect_identical(fit$cell_types$regulators, c(5L, 4L))
  expect_identical(fit$regulators$regulator[[1]], "rare")
  # The recorded states of B point at B's regulators by name.
  if (requireNamespace("coda", quietly = TRUE)) {
    s <- as.matrix(coda::as.mcmc(fit, contrast = "B: stim", coef = TRUE))
    expect_true(all(s[, "coef[rare]"] == 0))
    expect_gt(mean(s[, "coef[r2]"] != 0) + mean(s[, "coef[up]"] != 0), 0)
  }
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_no_error(plot(fit, c("activity", "calibration"), contrast = "B: stim"))
})
