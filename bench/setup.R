# Installs what bench/real.R needs beyond norvo's own dependencies:
#   decoupleR (its bulk FOXA2 knock-out and PBMC data), limma, Matrix,
#   HSMMSingleCell (myoblast differentiation; Debian r-bioc-hsmmsinglecell),
#   msigdbr 7.5.1 from CRAN's archive (it carries the gene sets itself;
#   later versions download them) and its dependency babelgene.
# Debian's builds are used where apt is available as root; otherwise CRAN.
# The packages go to the first library of .libPaths() (set R_LIBS to choose).
#
#   Rscript bench/setup.R
options(repos = c(CRAN = "https://cloud.r-project.org"))
lib <- .libPaths()[[1]]
have <- function(p) requireNamespace(p, quietly = TRUE)
root <- identical(Sys.info()[["effective_user"]], "root") && nzchar(Sys.which("apt-get"))

apt <- function(debs) {
  if (!root || !length(debs)) return(invisible())
  system2("apt-get", c("install", "-y", "--no-install-recommends", debs))
}

debian <- c(decoupleR = "r-bioc-decoupler", limma = "r-bioc-limma",
            HSMMSingleCell = "r-bioc-hsmmsinglecell")
missing <- names(debian)[!vapply(names(debian), have, logical(1))]
apt(debian[missing])

cran <- c("babelgene", "Matrix")
for (p in cran) if (!have(p)) utils::install.packages(p, lib = lib)
if (!have("msigdbr") || utils::packageVersion("msigdbr") != "7.5.1") {
  for (p in c("tibble", "dplyr", "magrittr", "rlang")) if (!have(p)) utils::install.packages(p, lib = lib)
  utils::install.packages("https://cran.r-project.org/src/contrib/Archive/msigdbr/msigdbr_7.5.1.tar.gz",
                          repos = NULL, type = "source", lib = lib)
}
for (p in c("decoupleR", "limma", "HSMMSingleCell")) {
  if (!have(p)) {
    stop(sprintf("package '%s' is missing: it comes from Bioconductor (Debian: %s).", p, debian[[p]]))
  }
}
cat("bench/real.R: all packages present\n")
