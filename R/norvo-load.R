# Loading the package: work the first fit of a session would otherwise do
# on its own is done once here, so that the first fit runs about as fast as
# the ones after it.

.onLoad <- function(libname, pkgname) {
  warm_session()
}

# Asks parallelly once for the cores (its first answer reads the system's
# settings; later ones are quick) and then collects the garbage: R's first
# full collection of a session, which would otherwise fall in the first
# fit as its allocations outgrow the heap's starting size, happens here,
# and the heap's limits grow to what the session holds. Nothing is kept:
# every fit still looks the cores up itself. Nothing here may stop the
# load or print.
warm_session <- function() {
  tryCatch({
    suppressWarnings(suppressMessages(parallelly::availableCores()))
    invisible(gc(verbose = FALSE))
  }, error = function(e) NULL, warning = function(w) NULL)
  invisible()
}
