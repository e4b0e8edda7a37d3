# Refitting a model: the fit keeps the arguments qorvel() was called with
# (all but the data and the cluster), so update(), boot() and gof() refit
# without looking for the caller's variables. formula() and terms() give the
# visits' formula with the transition covariates on its right-hand side, as
# R's modelling functions expect.

# The fit's arguments with `changes` (a named list; NULL values kept) and
# `data` (the fit's visits if NULL), fitted again. The new fit's call is the
# old one with the changed arguments in it, as `exprs` writes them (else by
# their values).
refit <- function(fit, changes = list(), data = NULL, fun = "update", exprs = list()) {
  args <- fit$arguments
  if (is.null(args)) {
    qstop(fun, "this fit was made by an earlier version of qorvel that did not keep its ",
          "arguments; fit it again with qorvel()")
  }
  for (name in names(changes)) args[name] <- list(changes[[name]])
  args$data <- data %||% fit$data
  env <- list2env(args, parent = environment(qorvel))
  # `subject` is read unevaluated by qorvel(): it goes in as the column name.
  call <- as.call(c(list(quote(qorvel)), stats::setNames(lapply(names(args), function(n) {
    if (n == "subject") args$subject else as.name(n)
  }), names(args))))
  out <- eval(call, env)
  new_call <- fit$call
  for (name in names(changes)) new_call[name] <- list(exprs[[name]] %||% changes[[name]])
  if (!is.null(exprs$data)) new_call["data"] <- list(exprs$data)
  out$call <- new_call
  out
}

# The coefficients of a fit as starting values of a refit: all visible ones
# but fixed misclassification probabilities, which come from the matrix.
refit_start <- function(fit) {
  description <- model_description(fit)
  params <- description$layout$params
  visible <- params[!params$hidden, , drop = FALSE]
  keep <- !(description$misc$type == misc_kind[["fixed"]] & visible$block == "mi")
  stats::coef(fit)[keep]
}

# `formula.` is the name stats::update gives the argument.
update.qorvel <- function(object, formula., ..., evaluate = TRUE) { # nolint: object_name_linter.
  fun <- "update"
  changes <- list(...)
  unknown <- setdiff(names(changes), c(names(formals(qorvel)), ""))
  if (length(unknown) || (length(changes) && is.null(names(changes))) ||
        any(names(changes) == "")) {
    qstop(fun, "arguments must be named arguments of qorvel(); got ",
          quote_all(if (length(unknown)) unknown else "unnamed arguments"))
  }
  exprs <- as.list(substitute(list(...)))[-1]
  if (!missing(formula.)) changes <- c(changes, formula_changes(object, formula., fun))
  data <- changes$data
  changes$data <- NULL
  check_flag(evaluate, "evaluate", fun)
  if (!evaluate) {
    call <- object$call
    for (name in names(changes)) call[name] <- list(exprs[[name]] %||% changes[[name]])
    if (!is.null(data)) call["data"] <- list(exprs$data)
    return(call)
  }
  refit(object, changes, data, fun, exprs)
}

# A new formula for update(): its left-hand side and time give `formula`,
# the terms it adds or drops on the right-hand side are added to or dropped
# from the covariates of every move.
formula_changes <- function(object, new, fun) {
  if (!inherits(new, "formula") || length(new) != 3L) {
    qstop(fun, "`formula.` must be a two-sided formula such as . ~ . + age")
  }
  old <- stats::formula(object)
  time <- model_description(object)$obs$time_name
  updated <- stats::update.formula(old, new)
  labels <- function(f) attr(stats::terms(f), "term.labels")
  now <- labels(updated)
  if (!time %in% now) {
    qstop(fun, "the right-hand side of `formula.` must keep the time `", time, "`; got ",
          paste(deparse(updated), collapse = " "))
  }
  before <- setdiff(labels(old), time)
  now <- setdiff(now, time)
  added <- setdiff(now, before)
  dropped <- setdiff(before, now)
  env <- environment(old)
  visits <- stats::as.formula(call("~", updated[[2]], as.name(time)), env = env)
  covariates <- object$arguments$covariates
  edit <- function(f) {
    kept <- setdiff(if (is.null(f)) character() else labels(f), dropped)
    terms <- c(kept, setdiff(added, kept))
    if (!length(terms)) return(NULL)
    stats::as.formula(paste("~", paste(terms, collapse = " + ")),
                      env = if (is.null(f)) env else environment(f))
  }
  covariates <- if (is.list(covariates) && !inherits(covariates, "formula")) {
    moves <- model_description(object)$labels
    out <- lapply(moves, function(m) edit(covariates[[m]]))
    names(out) <- moves
    out <- out[!vapply(out, is.null, logical(1))]
    if (length(out)) out
  } else {
    edit(covariates)
  }
  list(formula = visits, covariates = covariates)
}

# The visits' formula with the transition covariates that have a coefficient
# for some move on its right-hand side: state ~ time + age.
formula.qorvel <- function(x, ...) {
  description <- model_description(x)
  visits <- fit_formula(description)
  used <- covariate_terms(x)
  if (!length(used)) return(visits)
  rhs <- paste(c(paste(deparse(visits[[3]]), collapse = " "), used), collapse = " + ")
  stats::as.formula(paste(paste(deparse(visits[[2]]), collapse = " "), "~", rhs),
                    env = environment(visits))
}

terms.qorvel <- function(x, ...) stats::terms(stats::formula(x))

# The term labels of the transition covariate formulas whose design columns
# carry a coefficient for at least one move.
covariate_terms <- function(fit) {
  description <- model_description(fit)
  cov <- description$covariates
  with_coefficient <- unique(block_cells(description, "tx")$term)
  used <- character()
  for (info in cov$info) {
    labels <- attr(info$terms, "term.labels")
    if (!length(labels)) next
    frame <- stats::model.frame(info$terms, fit$data, xlev = info$xlev,
                                na.action = stats::na.pass)
    mm <- stats::model.matrix(info$terms, frame, contrasts.arg = info$contrasts)
    assign <- attr(mm, "assign")
    for (k in seq_along(labels)) {
      if (any(colnames(mm)[assign == k] %in% with_coefficient)) used <- c(used, labels[k])
    }
  }
  unique(used)
}
