# Loading the package: the work the first fit of a session would otherwise
# do on its own is done once here, so that the first fit runs as fast as
# the ones after it.

.onLoad <- function(libname, pkgname) {
  warm_session(topenv())
}

# Fetches every object of the namespace from the lazy-load database (each
# is read and unserialised on first use) and asks parallelly once for the
# cores (its first answer reads the system's settings, its later ones are
# quick). Nothing is kept: every fit still looks the cores up itself.
# Nothing here may stop the load or print.
warm_session <- function(ns) {
  tryCatch({
    for (nm in ls(ns, all.names = TRUE)) get(nm, envir = ns, inherits = FALSE)
    suppressWarnings(suppressMessages(parallelly::availableCores()))
  }, error = function(e) NULL, warning = function(w) NULL)
  invisible()
}
