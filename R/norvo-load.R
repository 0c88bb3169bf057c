# Loading the package: work the first fit of a session would otherwise do
# on its own is done once here, so that the first fit runs about as fast as
# the ones after it.

.onLoad <- function(libname, pkgname) {
  warm_session()
}

# Asks parallelly once for the cores (its first answer reads the system's
# settings; later ones are quick) and then collects the young garbage: the
# heap's limits then grow to what the session holds, and the full
# collection that the first fit's allocations would otherwise set off on
# a heap of its starting size does not fall in that fit. (A young
# collection does this at a fraction of a full one's cost.) Nothing is
# kept: every fit still looks the cores up itself. Nothing here may stop
# the load or print.
warm_session <- function() {
  tryCatch({
    suppressWarnings(suppressMessages(parallelly::availableCores()))
    invisible(gc(verbose = FALSE, full = FALSE))
  }, error = function(e) NULL, warning = function(w) NULL)
  invisible()
}
