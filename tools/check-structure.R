# Shape check of the package's R files.
#
#   Rscript tools/check-structure.R [R-folder]
#
# Parses every file under R/ with base R, lists for each file the functions
# it defines and the other files whose functions it calls, and prints every
# cycle of "file A calls a function defined in file B" (directly or through
# other files). Exits with status 1 when there is a cycle.

main <- function(args) {
  dir <- if (length(args)) args[[1]] else "R"
  files <- sort(list.files(dir, pattern = "[.][Rr]$", full.names = TRUE))
  exprs <- lapply(files, function(f) parse(f, keep.source = FALSE))
  names(exprs) <- basename(files)

  defined <- lapply(exprs, top_level_functions)
  owner <- character()
  for (f in names(defined)) {
    dup <- intersect(names(defined[[f]]), names(owner))
    if (length(dup)) {
      cat(sprintf("defined twice: %s (%s and %s)\n", dup, owner[dup], f), sep = "")
    }
    owner[names(defined[[f]])] <- f
  }

  calls <- lapply(names(exprs), function(f) {
    used <- unique(unlist(lapply(exprs[[f]], called_names)))
    used <- used[used %in% names(owner)]
    targets <- setdiff(unique(owner[used]), f)
    vapply(targets, function(t) paste(sort(used[owner[used] == t]), collapse = ", "),
           character(1))
  })
  names(calls) <- names(exprs)

  for (f in names(exprs)) {
    cat(sprintf("%s (%d functions)\n", f, length(defined[[f]])))
    for (t in names(calls[[f]])) cat(sprintf("  -> %s: %s\n", t, calls[[f]][[t]]))
  }

  edges <- lapply(calls, names)
  cycles <- find_cycles(edges)
  in_cycle <- unique(unlist(lapply(cycles, attr, "members")))
  cat(sprintf("\n%d files, %d in a call cycle\n", length(files), length(in_cycle)))
  for (cy in cycles) cat("cycle: ", paste(c(cy, cy[[1]]), collapse = " -> "), "\n", sep = "")
  if (length(in_cycle)) cat("files in a cycle: ", paste(sort(in_cycle), collapse = ", "), "\n", sep = "")
  invisible(length(cycles) == 0)
}

# Objects assigned at the top level of a file (functions, and the tables
# and constants they read): name -> value expression.
top_level_functions <- function(exprs) {
  out <- list()
  for (e in exprs) {
    if (is.call(e) && (identical(e[[1]], as.name("<-")) || identical(e[[1]], as.name("="))) &&
        (is.name(e[[2]]) || is.character(e[[2]]))) {
      out[[as.character(e[[2]])]] <- e[[3]]
    }
  }
  out
}

# The empty symbol of a missing argument (x[, 1], function(a) defaults).
is_empty <- function(x) is.name(x) && !nzchar(as.character(x))

# Every name used as a function (f(...)), or passed by name where a function
# is expected (lapply(x, f), do.call("f", ...), match.fun), in an expression.
called_names <- function(e) {
  out <- character()
  walk <- function(x) {
    if (is.call(x)) {
      head <- x[[1]]
      if (is.name(head)) out <<- c(out, as.character(head))
      if (is.character(head)) out <<- c(out, head)
      if (is.name(head) && as.character(head) %in% c("do.call", "match.fun") &&
          length(x) >= 2 && is.character(x[[2]])) {
        out <<- c(out, x[[2]])
      }
      for (i in seq_along(x)[-1]) {
        if (is_empty(x[[i]])) next
        if (is.name(x[[i]])) out <<- c(out, as.character(x[[i]]))
        walk(x[[i]])
      }
      if (is.call(head)) walk(head)
    } else if (is.pairlist(x) || is.list(x)) {
      for (i in seq_along(x)) if (!is_empty(x[[i]])) walk(x[[i]])
    }
  }
  walk(e)
  unique(out)
}

# Strongly connected components with more than one file (Tarjan), each one
# reported as a cycle through its members.
find_cycles <- function(edges) {
  nodes <- names(edges)
  index <- integer(); low <- integer(); on_stack <- logical()
  stack <- character(); counter <- 0L; comps <- list()
  strong <- function(v) {
    counter <<- counter + 1L
    index[v] <<- counter; low[v] <<- counter
    stack <<- c(stack, v); on_stack[v] <<- TRUE
    for (w in edges[[v]]) {
      if (is.na(index[w])) {
        strong(w)
        low[v] <<- min(low[v], low[w])
      } else if (isTRUE(on_stack[w])) {
        low[v] <<- min(low[v], index[w])
      }
    }
    if (low[v] == index[v]) {
      comp <- character()
      repeat {
        w <- stack[[length(stack)]]
        stack <<- stack[-length(stack)]
        on_stack[w] <<- FALSE
        comp <- c(comp, w)
        if (w == v) break
      }
      if (length(comp) > 1) {
        comps[[length(comps) + 1]] <<- structure(cycle_path(rev(comp), edges), members = comp)
      }
    }
  }
  for (v in nodes) if (is.na(index[v])) strong(v)
  comps
}

# One closed walk through the members of a strongly connected component,
# found by depth-first search from its first member.
cycle_path <- function(comp, edges) {
  start <- comp[[1]]
  walk <- function(path) {
    v <- path[[length(path)]]
    for (w in intersect(edges[[v]], comp)) {
      if (w == start) return(path)
      if (!w %in% path) {
        found <- walk(c(path, w))
        if (!is.null(found)) return(found)
      }
    }
    NULL
  }
  walk(start)
}

ok <- main(commandArgs(trailingOnly = TRUE))
if (!isTRUE(ok)) quit(status = 1)
