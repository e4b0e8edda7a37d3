# Small helpers shared by the model description, the fit and the methods.

# An argument that takes one of two strings, the first by default (the
# whole vector of choices, as a function's default gives it, means the first).
check_choice <- function(value, choices, name, fun) {
  if (identical(value, choices)) return(choices[1])
  if (!is.character(value) || length(value) != 1L || is.na(value) || !value %in% choices) {
    qstop(fun, "`", name, "` must be ", paste0("\"", choices, "\"", collapse = " or "),
          "; got ", paste(deparse(value), collapse = " "))
  }
  value
}

# "collapsed" merges partial paths that end alike (polynomial in the lattice);
# "exhaustive" enumerates every path. Both give the same numbers.
check_evaluator <- function(evaluator, fun) {
  check_choice(evaluator, c("collapsed", "exhaustive"), "evaluator", fun)
}

# The native threads an engine splits its subjects over: one whole number
# from 1 to 1024, at most 2 where R CMD check limits the cores a package uses.
check_threads <- function(threads, fun) {
  if (!is.numeric(threads) || length(threads) != 1L || !is.finite(threads) || threads < 1 ||
        threads > 1024 || threads != round(threads)) {
    qstop(fun, "`threads` must be one whole number from 1 to 1024; got ",
          paste(deparse(threads), collapse = " "))
  }
  limit <- Sys.getenv("_R_CHECK_LIMIT_CORES_", "")
  if (nzchar(limit) && !identical(toupper(limit), "FALSE")) threads <- min(threads, 2)
  as.integer(threads)
}

# Errors name the user-facing function; call. = FALSE keeps R's own prefix
# from repeating an internal function's name.
qstop <- function(fun, ...) stop(fun, ": ", ..., call. = FALSE)
qwarn <- function(fun, ...) warning(fun, ": ", ..., call. = FALSE)

# "a, b, c and 4 others": lists of bad subjects or rows stay readable.
first_few <- function(x, n = 5L) {
  x <- as.character(x)
  if (length(x) <= n) return(paste(x, collapse = ", "))
  paste0(paste(x[seq_len(n)], collapse = ", "), " and ", length(x) - n, " others")
}

quote_all <- function(x) paste0("\"", x, "\"", collapse = ", ")

is_whole <- function(x) is.numeric(x) && all(is.finite(x)) && all(abs(x - round(x)) < 1e-8)

# The step as an exact fraction with a small denominator: "1/4", 0.25 and
# 1/3 (within rounding) all work; 0.1234567 does not.
as_fraction <- function(step, fun = "qorvel") {
  bad <- function() {
    qstop(fun, "`step` must be a positive fraction with a denominator of at most 1000, ",
          "such as 1, 0.5 or \"1/4\"; got ", deparse(step))
  }
  if (length(step) != 1L) bad()
  if (is.character(step)) {
    parts <- strsplit(trimws(step), "/", fixed = TRUE)[[1]]
    num <- suppressWarnings(as.numeric(parts))
    if (!length(num) || length(num) > 2L || anyNA(num)) bad()
    value <- if (length(num) == 2L) num[1] / num[2] else num
  } else if (is.numeric(step)) {
    value <- step
  } else {
    bad()
  }
  if (!is.finite(value) || value <= 0) bad()
  for (den in seq_len(1000L)) {
    num <- round(value * den)
    if (num >= 1 && num < .Machine$integer.max && abs(num / den - value) <= 1e-9 * max(1, value)) {
      return(c(as.integer(num), den))
    }
  }
  bad()
}

format_fraction <- function(f) if (f[2] == 1L) as.character(f[1]) else paste0(f[1], "/", f[2])

# The engine's codes for the kinds of misclassification (its
# MisclassificationKind), named so that each is written once.
misc_kind <- c(none = 0L, logit = 1L, fixed = 2L)

# The results of an engine run (the engine's RunResults), in its order; the
# engine entries return length(run_results) of them.
run_results <- c("m2ll", "cases", "paths", "nodes", "rejected", "path_nodes")

# One TRUE or FALSE, returned.
check_flag <- function(x, what, fun) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    qstop(fun, "`", what, "` must be TRUE or FALSE; got ", paste(deparse(x), collapse = " "))
  }
  x
}
