# Likelihood-ratio tests between nested fits of the same visits.

anova.qorvel <- function(object, ...) {
  fun <- "anova"
  fits <- c(list(object), list(...))
  labels <- make.unique(fit_labels(as.list(substitute(list(object, ...)))[-1]))
  bad <- !vapply(fits, inherits, logical(1), "qorvel")
  if (any(bad)) qstop(fun, "every argument must be a fit made by qorvel(); ",
                      quote_all(labels[bad]), " is not")
  if (length(fits) < 2L) {
    qstop(fun, "likelihood-ratio tests need at least two fits of the same data; got one")
  }
  for (i in seq_along(fits)[-1]) check_comparable(fits[[1]], fits[[i]], labels[c(1, i)], fun)
  df <- vapply(fits, function(f) sum(!f$fixed), numeric(1))
  ord <- order(df)
  fits <- fits[ord]
  labels <- labels[ord]
  df <- df[ord]
  m2ll <- vapply(fits, `[[`, numeric(1), "minus2loglik")
  statistic <- c(NA, -diff(m2ll))
  df_diff <- c(NA, diff(df))
  p <- ifelse(!is.na(df_diff) & df_diff > 0,
              stats::pchisq(pmax(statistic, 0), df_diff, lower.tail = FALSE), NA_real_)
  for (i in seq_along(fits)[-1]) {
    smaller <- names(fits[[i - 1]]$fixed)[!fits[[i - 1]]$fixed]
    larger <- names(fits[[i]]$fixed)[!fits[[i]]$fixed]
    extra <- setdiff(smaller, larger)
    if (length(extra)) {
      qwarn(fun, "cannot tell from the parameter names that `", labels[i - 1], "` is nested in `",
            labels[i], "`: its free parameters ", quote_all(extra), " are not free in `",
            labels[i], "`; the test holds only if the smaller model is a special case of the ",
            "larger")
    } else if (df_diff[i] > 0 && statistic[i] < 0) {
      qwarn(fun, "`", labels[i], "` has a higher -2 log-likelihood than the smaller `",
            labels[i - 1], "` it contains; it may not have converged")
    }
  }
  table <- data.frame(df, m2ll, statistic, df_diff, p, row.names = labels)
  names(table) <- c("Df", "-2LL", "Chisq", "Df diff", "Pr(>Chisq)")
  heading <- c("Likelihood-ratio tests of nested qorvel fits\n",
               paste0(labels, ": ", vapply(fits, model_line, character(1)), collapse = "\n"))
  structure(table, heading = heading, class = c("anova", "data.frame"))
}

# The fits are named as the call wrote them (fit1, fits$small); values
# handed in by do.call() and long expressions are "model 1", "model 2", ...
fit_labels <- function(exprs) {
  vapply(seq_along(exprs), function(i) {
    e <- exprs[[i]]
    text <- if (is.symbol(e) || is.call(e)) paste(deparse(e, width.cutoff = 500L), collapse = " ")
    if (is.null(text) || nchar(text) > 40L) paste("model", i) else text
  }, character(1))
}

# Fits compared by a likelihood ratio must have used the same visits, states
# and observed states, on the same lattice and with the same treatment of
# absorbing states.
check_comparable <- function(a, b, labels, fun) {
  da <- model_description(a)
  db <- model_description(b)
  same <- function(field) identical(da$obs[[field]], db$obs[[field]])
  # Checked first: visits can move between lattice points with the step.
  if (!identical(da$step, db$step)) {
    qstop(fun, "`", labels[2], "` uses the lattice step ", format_fraction(db$step),
          " and `", labels[1], "` the step ", format_fraction(da$step),
          "; likelihoods on different lattices are not nested, so no likelihood-ratio test ",
          "applies; step_check() measures what the step changes")
  }
  if (!identical(da$states, db$states) ||
      !identical(as.character(da$obs$id), as.character(db$obs$id)) ||
      !same("time") || !same("state")) {
    qstop(fun, "`", labels[2], "` was fitted to other data than `", labels[1], "` (its states, ",
          "subjects, visit times or observed states differ); likelihood-ratio tests need fits ",
          "of the same visits")
  }
  if (!identical(da$exact_absorbing, db$exact_absorbing)) {
    qstop(fun, "`", labels[2], "` has exact_absorbing = ", db$exact_absorbing, " and `",
          labels[1], "` exact_absorbing = ", da$exact_absorbing,
          "; their likelihoods are of different data")
  }
}

# One line on what a fit's model holds, for the table's heading.
model_line <- function(fit) {
  f <- model_formula(fit)
  slopes <- function(kind) {
    t <- f$terms[f$terms$kind == kind, , drop = FALSE]
    if (!nrow(t)) "none" else paste(t$move, t$term, collapse = ", ")
  }
  starts <- model_description(fit)$starts
  initial <- if (identical(starts$kind, "estimate")) {
    paste0("; initial: estimated",
           if (!is.null(starts$formula)) paste0(" ~ ", paste(all.vars(starts$formula),
                                                              collapse = " + ")))
  }
  paste0(sum(!fit$fixed), " free parameters; covariates: ", slopes("covariate"),
         "; history: ", slopes("history"), "; misclassification: ", f$misclassification,
         initial)
}
