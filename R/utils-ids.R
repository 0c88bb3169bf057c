# IDs as users write them. Numbers become text without scientific notation
# (100000 is "100000", not "1e+05"), and IDs that R already turned into
# scientific notation (row names set from numbers) are written out the same
# way, so that a gene or regulator matches however its ID was given.
as_ids <- function(x) {
  if (is.factor(x)) x <- as.character(x)
  if (is.numeric(x)) return(format_numbers(x))
  x <- as.character(x)
  # ASCII text is read natively, in one pass.
  sci <- .Call(scientificEntries, x)
  if (!is.null(sci)) {
    if (length(sci)) x[sci] <- format_numbers(as.numeric(x[sci]))
    return(x)
  }
  # Only text with an "e" or "E" can be in scientific notation: the pattern
  # runs on those alone (a fixed search is several times faster).
  maybe <- which(grepl("e", x, fixed = TRUE, useBytes = TRUE) |
                   grepl("E", x, fixed = TRUE, useBytes = TRUE))
  if (!length(maybe)) return(x)
  sci <- maybe[grepl("^[-+]?[0-9]+(\\.[0-9]+)?[eE][+]?[0-9]+$", x[maybe])]
  if (length(sci)) x[sci] <- format_numbers(as.numeric(x[sci]))
  x
}

# Whole numbers below 1e15 in full, other numbers with 15 significant digits.
format_numbers <- function(v) {
  out <- as.character(v)
  ok <- !is.na(v) & is.finite(v)
  whole <- ok & v == round(v) & abs(v) < 1e15
  out[whole] <- sprintf("%.0f", v[whole])
  frac <- ok & !whole
  out[frac] <- sprintf("%.15g", v[frac])
  out
}
