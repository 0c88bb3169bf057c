# Set-up and entry script of a norvo checkout.
#
#   Rscript tools/norvo.R example   install what is missing, then run an example
#   Rscript tools/norvo.R test      install what is missing, then run every test
#
# Missing R packages come from Debian's r-cran-* / r-bioc-* packages: as root
# on a system with apt-get they are installed by apt; a plain user on
# Debian's R gets the same builds unpacked into the personal library (no
# root, no compiler, and no system headers such as libuv's for fs or
# libxml2's for xml2). CRAN supplies what Debian lacks, what DESCRIPTION
# needs in a newer version than Debian's, or everything on an R that is not
# Debian's.

# Packages that come from Bioconductor rather than CRAN.
bioc_packages <- c("SummarizedExperiment", "Biobase", "S4Vectors", "limma", "edgeR", "decoupleR",
                   "progeny", "SingleCellExperiment")

main <- function(args) {
  mode <- if (length(args)) args[[1]] else "example"
  if (!mode %in% c("example", "test")) {
    stop("usage: Rscript tools/norvo.R [example|test]", call. = FALSE)
  }
  root <- find_root()
  setup_library()
  deps <- package_deps(file.path(root, "DESCRIPTION"))
  # testthat reads the C++ tests' report with xml2.
  if (mode == "test") deps$required <- union(deps$required, "xml2")
  # pandoc builds the vignette; qpdf is what R CMD check --as-cran asks for.
  install_missing(deps$required, deps$optional, system_deps = c("pandoc", "qpdf"),
                  minimum = deps$minimum)
  install_norvo(root)
  if (mode == "example") run_example(root) else run_tests(root)
}

# The checkout's top folder: the parent of this script's folder.
find_root <- function() {
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  script <- if (length(file_arg)) sub("^--file=", "", file_arg[[1]]) else "tools/norvo.R"
  normalizePath(file.path(dirname(script), ".."))
}

# Make sure packages can be installed: the first library must be writable,
# otherwise the user's personal library is created and put first.
setup_library <- function() {
  if (file.access(.libPaths()[[1]], 2) == 0) return(invisible())
  user_lib <- Sys.getenv("R_LIBS_USER")
  user_lib <- path.expand(strsplit(user_lib, .Platform$path.sep)[[1]][[1]])
  dir.create(user_lib, recursive = TRUE, showWarnings = FALSE)
  .libPaths(c(user_lib, .libPaths()))
  Sys.setenv(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
}

# Packages named in DESCRIPTION: Imports and LinkingTo are required, Suggests
# are installed where they can be (they only enable extra features and tests).
# `minimum` holds the versions DESCRIPTION asks for ("(>= x.y)"), by package.
package_deps <- function(desc_file) {
  desc <- read.dcf(desc_file)
  entries <- function(name) {
    if (!name %in% colnames(desc)) return(character())
    x <- trimws(strsplit(desc[, name], ",")[[1]])
    x[nzchar(x)]
  }
  base <- c("R", rownames(installed.packages(priority = "base")))
  field <- function(name) setdiff(sub("\\s*\\(.*\\)$", "", entries(name)), base)
  all <- unlist(lapply(c("Imports", "LinkingTo", "Suggests"), entries))
  list(required = unique(c(field("Imports"), field("LinkingTo"))),
       optional = setdiff(field("Suggests"), c(field("Imports"), field("LinkingTo"))),
       minimum = minimum_versions(all[!sub("\\s*\\(.*\\)$", "", all) %in% base]))
}

# The ">=" version requirements of dependency entries such as
# "future (>= 1.80.0)", named by package (the highest where one repeats).
minimum_versions <- function(entries) {
  m <- regmatches(entries, regexec("^([A-Za-z0-9.]+)\\s*\\(\\s*>=\\s*([0-9.-]+)\\s*\\)$", trimws(entries)))
  m <- m[lengths(m) == 3L]
  out <- character()
  for (x in m) {
    if (is.na(out[x[[2]]]) || package_version(x[[3]]) > package_version(out[[x[[2]]]])) out[[x[[2]]]] <- x[[3]]
  }
  out
}

is_installed <- function(pkg) {
  vapply(pkg, function(p) nzchar(system.file(package = p)), logical(1))
}

# The version of `pkg` that library() would load (the first on the library
# path); NA when it is not installed.
installed_version <- function(pkg) {
  v <- suppressWarnings(tryCatch(as.character(utils::packageVersion(pkg)), error = function(e) NA_character_))
  if (is.null(v) || !length(v)) NA_character_ else v
}

# Packages of `minimum` that are installed in a version older than asked
# for, together with the packages CRAN's releases of them need newer than
# installed (Debian's builds are often older than what a new release
# requires), followed through their own requirements.
cran_upgrades <- function(minimum) {
  outdated <- function(pkg, version) {
    v <- installed_version(pkg)
    !is.na(v) && package_version(v) < package_version(version)
  }
  todo <- minimum[vapply(names(minimum), function(p) outdated(p, minimum[[p]]), logical(1))]
  if (!length(todo)) return(character())
  repos_ready()
  ap <- tryCatch(utils::available.packages(), error = function(e) NULL)
  out <- character()
  while (length(todo)) {
    pkg <- names(todo)[[1]]
    todo <- todo[-1]
    if (pkg %in% out) next
    out <- c(out, pkg)
    if (is.null(ap) || !pkg %in% rownames(ap)) next
    deps <- unlist(lapply(c("Depends", "Imports", "LinkingTo"), function(f) {
      x <- ap[pkg, f]
      if (is.na(x)) character() else trimws(strsplit(gsub("\n", " ", x), ",")[[1]])
    }))
    need <- minimum_versions(deps)
    need <- need[names(need) != "R"]
    need <- need[vapply(names(need), function(p) outdated(p, need[[p]]), logical(1))]
    todo <- c(todo, need[!names(need) %in% c(out, names(todo))])
  }
  out
}

# A CRAN mirror for install.packages() and available.packages().
repos_ready <- function() {
  if (identical(getOption("repos")[["CRAN"]], "@CRAN@")) {
    utils::chooseCRANmirror(graphics = FALSE, ind = 1)
  }
}

install_missing <- function(required, optional, system_deps = character(), minimum = character()) {
  missing_req <- required[!is_installed(required)]
  missing_opt <- optional[!is_installed(optional)]
  use_apt <- is_root() && nzchar(Sys.which("apt-get"))
  if (use_apt) {
    sys_missing <- system_deps[!nzchar(Sys.which(system_deps))]
    apt_install(c(debian_name(c(missing_req, missing_opt)), sys_missing))
  }
  # A plain user on Debian's R takes Debian's builds from its archives,
  # unpacked into the user's library: CRAN's sources of packages such as fs,
  # xml2 or curl would need system headers that only root can install.
  left <- c(missing_req, missing_opt)
  left <- left[!is_installed(left)]
  if (length(left) && !use_apt && is_debian_r()) {
    message("Unpacking Debian's builds of ", length(left), " R package(s) and their dependencies into ",
            .libPaths()[[1]])
    unpack_debian(left, .libPaths()[[1]])
    left <- left[!is_installed(left)]
  }
  # What Debian could not give comes from CRAN (Bioconductor packages, which
  # CRAN lacks, stay missing), and so do the packages DESCRIPTION needs in a
  # newer version than Debian's (with what those releases need in turn).
  cran <- setdiff(left, bioc_packages)
  upgrades <- setdiff(cran_upgrades(minimum[names(minimum) %in% c(required, optional)]), bioc_packages)
  if (length(upgrades)) {
    message("Taking CRAN's release of ", paste(upgrades, collapse = ", "),
            " (DESCRIPTION, or what it needs, asks for a newer version than installed)")
  }
  cran <- union(cran, upgrades)
  if (length(cran)) {
    repos_ready()
    utils::install.packages(cran, lib = .libPaths()[[1]])
  }
  still <- required[!is_installed(required)]
  if (length(still)) {
    stop("could not install the required packages: ", paste(still, collapse = ", "),
         call. = FALSE)
  }
  req_min <- minimum[names(minimum) %in% required]
  old <- names(req_min)[vapply(names(req_min), function(p) {
    package_version(installed_version(p)) < package_version(req_min[[p]])
  }, logical(1))]
  if (length(old)) {
    stop("could not install the versions DESCRIPTION requires: ",
         paste(sprintf("%s (>= %s; installed %s)", old, req_min[old],
                       vapply(old, installed_version, "")), collapse = ", "), call. = FALSE)
  }
  skipped <- optional[!is_installed(optional)]
  if (length(skipped)) {
    message("Optional packages not installed (their features and tests are skipped): ",
            paste(skipped, collapse = ", "))
  }
}

# Without root, Debian's builds of Bioconductor packages can still be had:
# apt downloads them (with private package lists, no lock and no root), and
# their R library folders are unpacked into `lib`. R packages they depend on
# that are missing come along the same way.
unpack_debian <- function(pkgs, lib) {
  lib <- normalizePath(lib, mustWork = TRUE)
  if (!nzchar(Sys.which("apt-get")) || !nzchar(Sys.which("dpkg-deb"))) return(invisible(FALSE))
  work <- tempfile("norvo-debs-")
  for (d in file.path(work, c("lists/partial", "cache/archives/partial", "unpacked"))) {
    dir.create(d, recursive = TRUE, showWarnings = FALSE)
  }
  on.exit(unlink(work, recursive = TRUE), add = TRUE)
  apt_opts <- paste(sprintf("-o Dir::State::Lists=%s", shQuote(file.path(work, "lists"))),
                    sprintf("-o Dir::Cache=%s", shQuote(file.path(work, "cache"))),
                    "-o Debug::NoLocking=1 -q")
  run <- function(cmd) system(cmd, ignore.stdout = TRUE, ignore.stderr = TRUE) == 0
  if (!run(paste("apt-get", apt_opts, "update"))) return(invisible(FALSE))
  debs <- debian_name(pkgs)
  deps <- suppressWarnings(system(paste("apt-cache", apt_opts,
                                        "depends --recurse --no-recommends --no-suggests",
                                        "--no-conflicts --no-breaks --no-replaces --no-enhances",
                                        paste(debs, collapse = " ")), intern = TRUE))
  deps <- unique(trimws(sub(".*:", "", deps)))
  deps <- grep("^r-(cran|bioc)-", deps, value = TRUE)
  r_name <- function(deb) sub("^r-(cran|bioc)-", "", deb)
  installed <- tolower(rownames(utils::installed.packages()))
  todo <- unique(c(debs, deps[!r_name(deps) %in% installed]))
  old <- setwd(work)
  on.exit(setwd(old), add = TRUE)
  fetch <- function(debs) {
    for (deb in debs) {
      if (!run(paste("apt-get", apt_opts, "download", deb))) {
        message("apt-get could not download ", deb)
        next
      }
    }
    for (f in list.files(work, "\\.deb$")) {
      run(paste("dpkg-deb -x", shQuote(f), "unpacked"))
      unlink(f)
    }
  }
  fetch(todo)
  site <- file.path(work, "unpacked", "usr", "lib", "R", "site-library")
  # Some packages (bslib, shiny, rmarkdown, ...) link their web assets to
  # the Debian packages that ship them (libjs-*, node-*, fonts-*) by
  # relative links, which resolve in the unpacked tree once those are
  # unpacked next to them; the copy below then follows them.
  broken <- dangling_links(site)
  if (length(broken)) {
    owners <- tolower(unique(sub("/.*", "", broken)))
    fetch(asset_debs(intersect(c(paste0("r-cran-", owners), paste0("r-bioc-", owners)), todo),
                     apt_opts))
    broken <- dangling_links(site)
  }
  for (p in list.files(site)) {
    if (dir.exists(file.path(lib, p))) next
    # Links that still resolve nowhere are left out (one message below).
    suppressWarnings(file.copy(file.path(site, p), lib, recursive = TRUE))
  }
  if (length(broken)) {
    message(sprintf("%d file(s) of %s link to Debian packages that could not be had; the features that use them may not work.",
                    length(broken), paste(unique(sub("/.*", "", broken)), collapse = ", ")))
  }
  invisible(TRUE)
}

# Files under `dir` (relative paths) that are symbolic links to nothing.
dangling_links <- function(dir) {
  files <- list.files(dir, recursive = TRUE, all.files = TRUE, no.. = TRUE)
  paths <- file.path(dir, files)
  files[nzchar(Sys.readlink(paths)) & !file.exists(paths)]
}

# The Debian packages of web assets and fonts that `debs` depend on,
# directly or through each other.
asset_debs <- function(debs, apt_opts) {
  seen <- character()
  todo <- debs
  while (length(todo)) {
    out <- suppressWarnings(system(paste("apt-cache", apt_opts, "depends", paste(todo, collapse = " ")),
                                   intern = TRUE, ignore.stderr = TRUE))
    # "Depends: name" lines, and the providers apt lists (indented, without
    # a colon) under a virtual "Depends: <name>", which cannot be downloaded.
    dep <- trimws(sub(".*Depends:", "", out[grepl("Depends:", out) | !grepl(":", out)]))
    dep <- unique(grep("^(libjs-|node-|fonts-)", dep, value = TRUE))
    todo <- setdiff(dep, seen)
    seen <- c(seen, todo)
  }
  seen
}

# Debian's R, whose r-cran-* and r-bioc-* builds fit it: R in /usr/lib/R
# with dpkg knowing r-base-core.
is_debian_r <- function() {
  if (normalizePath(R.home(), mustWork = FALSE) != "/usr/lib/R") return(FALSE)
  if (!nzchar(Sys.which("dpkg-query"))) return(FALSE)
  status <- suppressWarnings(system2("dpkg-query", c("-W", "-f='${Status}'", "r-base-core"),
                                     stdout = TRUE, stderr = FALSE))
  any(grepl("install ok installed", status, fixed = TRUE))
}

is_root <- function() {
  id <- suppressWarnings(tryCatch(system("id -u", intern = TRUE), error = function(e) ""))
  identical(id, "0")
}

debian_name <- function(pkg) {
  ifelse(pkg %in% bioc_packages, paste0("r-bioc-", tolower(pkg)), paste0("r-cran-", tolower(pkg)))
}

# Installs Debian packages; refreshes the package lists once when they are
# missing or stale, and falls back to one package at a time so that an
# unavailable optional package does not block the others.
apt_install <- function(debs) {
  if (!length(debs)) return(invisible(TRUE))
  run <- function(cmd) system(cmd, ignore.stdout = TRUE) == 0
  apt <- "DEBIAN_FRONTEND=noninteractive apt-get install -y -qq"
  if (run(paste(apt, paste(debs, collapse = " ")))) return(invisible(TRUE))
  run("apt-get update -qq")
  if (run(paste(apt, paste(debs, collapse = " ")))) return(invisible(TRUE))
  for (d in debs) if (!run(paste(apt, d))) message("apt-get could not install ", d)
  invisible(FALSE)
}

install_norvo <- function(root) {
  lib <- .libPaths()[[1]]
  # Compile the native sources in parallel unless the caller chose otherwise.
  if (!nzchar(Sys.getenv("MAKEFLAGS"))) {
    Sys.setenv(MAKEFLAGS = paste0("-j", max(1L, parallel::detectCores(), na.rm = TRUE)))
  }
  status <- system2(file.path(R.home("bin"), "R"),
                    c("CMD", "INSTALL", "--no-multiarch", "-l", shQuote(lib), shQuote(root)),
                    stdout = FALSE, stderr = FALSE)
  if (status != 0) {
    # Run again with the compiler's output shown, so the failure is visible.
    system2(file.path(R.home("bin"), "R"),
            c("CMD", "INSTALL", "--no-multiarch", "-l", shQuote(lib), shQuote(root)))
    stop("R CMD INSTALL of norvo failed", call. = FALSE)
  }
}

run_example <- function(root) {
  source(file.path(root, "tools", "example.R"), echo = FALSE)
}

# Runs the R and C++ tests against the installed package and ends with a
# "N passed, N failed" line; the exit status is non-zero on any failure.
run_tests <- function(root) {
  library(testthat)
  results <- testthat::test_dir(file.path(root, "tests", "testthat"), package = "norvo",
                                load_package = "installed", stop_on_failure = FALSE,
                                reporter = testthat::ProgressReporter$new(show_praise = FALSE))
  df <- as.data.frame(results)
  failed <- df$failed > 0 | df$error
  skipped <- df$skipped & !failed
  n_failed <- sum(failed)
  n_passed <- sum(!failed & !skipped)
  if (nrow(df) == 0) stop("no test ran", call. = FALSE)
  cat(sprintf("\n%d passed, %d failed, %d skipped\n", n_passed, n_failed, sum(skipped)))
  if (n_failed > 0) quit(status = 1)
}

main(commandArgs(trailingOnly = TRUE))
