# One-step transition probabilities of a fit at given covariate values and
# path times, from the fitted multinomial logits.

transition_probs <- function(fit, newdata = NULL, history = NULL) {
  fun <- "transition_probs"
  if (!inherits(fit, "qorvel")) qstop(fun, "`fit` must be a fit made by qorvel()")
  spec <- fit$spec
  x <- covariate_rows(spec$covariates, newdata, fun)
  h <- history_values(spec$history, history, fun)
  values <- fit_values(fit)
  params <- spec$layout$params
  b <- spec$layout$blocks
  block <- function(name) values[params$block == name]
  S <- length(spec$states)
  P <- length(spec$labels)
  out <- array(0, c(S, S, nrow(x)), dimnames = list(spec$states, spec$states, NULL))
  for (r in seq_len(nrow(x))) {
    eta <- block("ti")[b$ti$con[1, ]]
    for (k in seq_len(ncol(x))) eta <- eta + x[r, k] * block("tx")[b$tx$con[k, ]]
    for (j in seq_along(h)) eta <- eta + h[j] * block("th")[b$th$con[j, ]]
    out[, , r] <- logit_matrix(eta, spec$transitions)
  }
  if (nrow(x) == 1L) out[, , 1] else out
}

# Rows: state left; columns: state entered; staying is the reference.
logit_matrix <- function(eta, allowed) {
  S <- nrow(allowed)
  m <- matrix(0, S, S, dimnames = dimnames(allowed))
  cells <- which(t(allowed) == 1L)
  mt <- t(m)
  mt[cells] <- exp(eta)
  m <- t(mt)
  diag(m) <- 1
  m / rowSums(m)
}

# The centred design rows of newdata, in the fit's covariate columns.
covariate_rows <- function(cov, newdata, fun) {
  columns <- cov$columns
  if (!length(columns)) return(matrix(0, max(1L, NROW(newdata)), 0))
  if (is.null(newdata)) {
    return(matrix(cov$means - cov$center, 1, dimnames = list(NULL, columns)))
  }
  if (is.list(newdata) && !is.data.frame(newdata)) newdata <- as.data.frame(newdata)
  if (!is.data.frame(newdata) || !nrow(newdata)) {
    qstop(fun, "`newdata` must be a data frame with at least one row")
  }
  x <- matrix(0, nrow(newdata), length(columns), dimnames = list(NULL, columns))
  for (info in cov$info) {
    unknown <- setdiff(all.vars(info$terms), names(newdata))
    if (length(unknown)) qstop(fun, "`newdata` lacks the covariate(s) ", quote_all(unknown))
    frame <- stats::model.frame(info$terms, newdata, xlev = info$xlev, na.action = stats::na.pass)
    mm <- stats::model.matrix(info$terms, frame, contrasts.arg = info$contrasts)
    x[, info$columns] <- mm[, info$columns, drop = FALSE]
  }
  if (anyNA(x)) qstop(fun, "`newdata` has missing covariate values")
  sweep(x, 2, cov$center)
}

# Values of the history terms from the path times TIS, TIP and TSO; a time
# not given takes the start value of the primitives.
history_values <- function(hist, history, fun) {
  if (!length(hist$terms)) return(numeric())
  times <- c(TIS = hist$start, TIP = hist$start, TSO = hist$start)
  if (!is.null(history)) {
    if (!is.numeric(history) || is.null(names(history)) || any(!is.finite(history))) {
      qstop(fun, "`history` must be a named numeric vector such as c(TIS = 2)")
    }
    unknown <- setdiff(names(history), names(times))
    if (length(unknown)) {
      qstop(fun, "`history` names ", quote_all(unknown), "; give the times \"TIS\", \"TIP\" ",
            "or \"TSO\" (logarithms are taken from them)")
    }
    times[names(history)] <- history
  }
  value <- vapply(hist$terms, function(term) {
    base <- sub("^LN\\((.*)\\)$", "\\1", term)
    if (base == term) times[[term]] else log(times[[base]])
  }, numeric(1))
  if (any(!is.finite(value))) qstop(fun, "`history` gives a logarithm of a time that is not positive")
  value
}
