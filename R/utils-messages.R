# Helpers shared by every file: errors in the user's terms, lists of names,
# descriptions of values. They call nothing else of the package.

`%||%` <- function(a, b) if (is.null(a)) b else a

stop_input <- function(...) stop(paste0(...), call. = FALSE)

# "a, b, c and 4 more"
name_list <- function(x, max = 5L) {
  x <- as.character(x)
  if (length(x) <= max) return(paste(x, collapse = ", "))
  paste0(paste(x[seq_len(max)], collapse = ", "), " and ", length(x) - max, " more")
}

# A short description of a value for error messages.
describe_value <- function(v) {
  if (is.null(v)) return("NULL")
  if (!is.atomic(v)) return(paste("an object of class", class(v)[[1]]))
  if (length(v) != 1L) return(sprintf("a %s vector of length %d", typeof(v), length(v)))
  if (is.character(v)) return(sprintf("\"%s\"", v))
  format(v)
}

# What a value is, in words, for the error that refuses it: matrices and
# data frames by their size and type, the rest as describe_value() does.
describe_shape <- function(v) {
  if (is.matrix(v)) return(sprintf("a %d x %d %s matrix", nrow(v), ncol(v), typeof(v)))
  if (is.data.frame(v)) return(sprintf("a data frame of %d x %d", nrow(v), ncol(v)))
  describe_value(v)
}

# One of a few named choices, with an error that names the argument.
match_choice <- function(x, choices, name) {
  if (identical(x, choices)) return(choices[[1]])
  if (!is.character(x) || length(x) != 1L || is.na(x) || !x %in% choices) {
    stop_input(sprintf("'%s' must be one of %s, not %s.", name,
                       paste0("\"", choices, "\"", collapse = ", "), describe_value(x)))
  }
  x
}

is_whole <- function(x) is.numeric(x) && length(x) == 1L && is.finite(x) && x == round(x)
