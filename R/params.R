# The parameter layout: which engine position feeds which coefficient, the
# readable names, starting values and fixed positions. Positions run across
# the blocks in the engine's order: transition intercepts, covariate slopes,
# history slopes, then the misclassification blocks.

param_layout <- function(model, xcov, hist, misc, constraint, fun) {
  labels <- model$labels
  P <- length(labels)
  known <- c("(Intercept)", xcov$columns, hist$terms)
  constraint <- check_constraint(constraint, known, P, labels, fun)
  all_cells <- function(rows) matrix(TRUE, length(rows), P, dimnames = list(rows, labels))
  blocks <- list(
    ti = make_block("(Intercept)", all_cells("(Intercept)"), constraint, labels, ""),
    tx = make_block(xcov$columns, xcov$present, constraint, labels, ""),
    th = make_block(hist$terms, all_cells(hist$terms), constraint, labels, "")
  )
  if (misc$type == misc_kind[["fixed"]]) {
    b <- make_block("", matrix(TRUE, 1, misc$Q), list(), misc$labels, "misc ")
    b$names <- trimws(b$names)
    blocks$mi <- b
  } else if (misc$type == misc_kind[["logit"]]) {
    mcells <- function(rows) matrix(TRUE, length(rows), misc$Q, dimnames = list(rows, misc$labels))
    blocks$mi <- make_block("(Intercept)", mcells("(Intercept)"), list(), misc$labels, "misc ")
    blocks$mx <- make_block(misc$design$columns, misc$design$present, list(), misc$labels, "misc ")
  }
  params <- do.call(rbind, lapply(names(blocks), function(b) {
    x <- blocks[[b]]
    if (!x$size) return(NULL)
    data.frame(name = c(x$names, if (x$zero) "(zero)"), block = b,
               hidden = c(rep(FALSE, length(x$names)), if (x$zero) TRUE),
               stringsAsFactors = FALSE)
  }))
  params$value <- 0
  params$fixed <- params$hidden
  if (misc$type == misc_kind[["fixed"]]) {
    mi <- params$block == "mi"
    params$value[mi] <- misc$probs
    params$fixed[mi] <- TRUE
  }
  list(blocks = blocks, params = params)
}

check_constraint <- function(constraint, known, P, labels, fun) {
  if (is.null(constraint)) return(list())
  if (!is.list(constraint) || is.null(names(constraint)) || any(names(constraint) == "")) {
    qstop(fun, "`constraint` must be a named list such as list(age = c(1, 1, 2))")
  }
  unknown <- setdiff(names(constraint), known)
  if (length(unknown)) {
    qstop(fun, "`constraint` names ", quote_all(unknown), ", which are not coefficients of the ",
          "model; use ", quote_all(known))
  }
  for (name in names(constraint)) {
    x <- constraint[[name]]
    if (!is.numeric(x) && !all(is.na(x)) || length(x) != P) {
      qstop(fun, "`constraint$", name, "` must have one entry per permitted transition (", P,
            ": ", quote_all(labels), "); got ", length(x))
    }
    ok <- is.na(x) | (x >= 1 & abs(x - round(x)) < 1e-8)
    if (!all(ok)) {
      qstop(fun, "`constraint$", name, "` must hold positive integers (or NA for no effect); got ",
            first_few(x[!ok]))
    }
    if (name == "(Intercept)" && anyNA(x)) {
      qstop(fun, "`constraint$(Intercept)` must not be NA: every transition has an intercept")
    }
    if (all(is.na(x))) {
      qstop(fun, "`constraint$", name, "` is NA for every transition; leave the term out instead")
    }
  }
  constraint
}

# One coefficient block: a parameter per group of cells that share a
# constraint code within a row; cells a row does not use point at one
# hidden position held at 0.
make_block <- function(rows, present, constraint, labels, prefix) {
  con <- matrix(0L, length(rows), length(labels))
  names <- character()
  for (k in seq_along(rows)) {
    codes <- constraint[[rows[k]]] %||% seq_along(labels)
    cells <- present[k, ] & !is.na(codes)
    for (code in unique(codes[cells])) {
      members <- which(cells & codes == code)
      name <- paste0(prefix, paste(labels[members], collapse = ","), " ", rows[k])
      names <- c(names, trimws(name))
      con[k, members] <- length(names)
    }
  }
  zero <- any(con == 0L)
  con[con == 0L] <- length(names) + 1L
  list(rows = rows, con = con, names = names, zero = zero && length(rows) > 0,
       size = if (length(rows)) length(names) + zero else 0L)
}

set_start <- function(params, start, misc, fun) {
  visible <- which(!params$hidden)
  apply_values <- function(values, where, what) {
    if (is.null(values)) return(params)
    if (!is.numeric(values) || any(!is.finite(values))) {
      qstop(fun, "`", what, "` must be finite numbers; got ", deparse(values))
    }
    if (is.null(names(values))) {
      if (length(values) != length(where)) {
        qstop(fun, "`", what, "` without names must give all ", length(where), " parameters (",
              first_few(params$name[where]), "); got ", length(values))
      }
      params$value[where] <- values
      return(params)
    }
    unknown <- setdiff(names(values), params$name[where])
    if (length(unknown)) {
      qstop(fun, "`", what, "` names unknown parameters ", quote_all(unknown), "; the model's ",
            "parameters are ", quote_all(params$name[where]))
    }
    params$value[match(names(values), params$name)] <- values
    params
  }
  if (misc$type == misc_kind[["logit"]]) {
    params <- apply_values(misc$start, which(params$block %in% c("mi", "mx")),
                           "misclassification$start")
  }
  params <- apply_values(start, visible, "start")
  fixed_probabilities <- params$name[params$block == "mi"]
  if (misc$type == misc_kind[["fixed"]] && !is.null(start) &&
      any(names(start) %in% fixed_probabilities)) {
    qstop(fun, "`start` must not set the fixed misclassification probabilities; ",
          "change the `misclassification` matrix instead")
  }
  params
}

set_fixed <- function(params, fixed, fun) {
  visible <- which(!params$hidden)
  if (is.null(fixed) || identical(fixed, FALSE)) return(params)
  if (isTRUE(fixed)) {
    params$fixed[] <- TRUE
    return(params)
  }
  if (is.character(fixed)) {
    unknown <- setdiff(fixed, params$name[visible])
    if (length(unknown)) {
      qstop(fun, "`fixed` names unknown parameters ", quote_all(unknown), "; the model's ",
            "parameters are ", quote_all(params$name[visible]))
    }
    params$fixed[match(fixed, params$name)] <- TRUE
    return(params)
  }
  if (is.numeric(fixed) && is_whole(fixed) && all(fixed >= 1 & fixed <= length(visible))) {
    params$fixed[visible[fixed]] <- TRUE
    return(params)
  }
  qstop(fun, "`fixed` must be TRUE, parameter names or indices 1 to ", length(visible),
        "; got ", deparse(fixed))
}

# The cells of a slope block that carry a parameter, one row per move and
# term (moves in their order, terms within a move in the block's order),
# with the name of the parameter each cell uses.
block_cells <- function(description, block) {
  b <- description$layout$blocks[[block]]
  labels <- if (block %in% c("mi", "mx")) description$misc$labels else description$labels
  if (is.null(b) || !length(b$rows)) {
    return(data.frame(move = character(), term = character(), parameter = character()))
  }
  cells <- which(b$con <= length(b$names), arr.ind = TRUE)
  cells <- cells[order(cells[, 2], cells[, 1]), , drop = FALSE]
  data.frame(move = labels[cells[, 2]], term = b$rows[cells[, 1]],
             parameter = b$names[b$con[cells]])
}
