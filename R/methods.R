# The usual methods for a fitted model.

print.qorvel <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Call:\n")
  print(x$call)
  cat("\n", wrap_lines(model_text(x)), "\n\n", sep = "")
  cat("Coefficients:\n")
  print(format(x$coefficients, digits = digits), quote = FALSE)
  fixed <- names(x$fixed)[x$fixed]
  if (length(fixed)) cat("Held fixed:", paste(fixed, collapse = ", "), "\n")
  cat("\n-2 log-likelihood: ", format(x$minus2loglik, digits = digits + 4L),
      "   AIC: ", format(stats::AIC(x), digits = digits + 4L), "\n", sep = "")
  cat(wrap_lines(convergence_text(x)), "\n", sep = "")
  memory <- kept_memory_text(x)
  if (!is.null(memory)) cat(memory, "\n", sep = "")
  invisible(x)
}

model_text <- function(x) {
  description <- model_description(x)
  misc <- misc_type_text(description$misc$type)
  starts <- description$starts
  states <- description$states
  initial <- switch(starts$kind %||% "state",
    fixed = paste0("states ", paste0(states[starts$support], " (",
                                     format(starts$probs[starts$support], digits = 3), ")",
                                     collapse = ", ")),
    estimate = paste0("states ", paste(states[starts$support], collapse = ", "),
                      " (probabilities estimated)"),
    if (identical(description$initial, "first")) "state first observed" else
      paste0("state ", states[description$initial]))
  if (isTRUE(starts$weighed)) initial <- paste0(initial, ", first visit weighed")
  paste0("States: ", paste(description$states, collapse = ", "),
         "; transitions: ", paste(description$labels, collapse = ", "),
         "\nMisclassification: ", misc, "; paths start in: ", initial,
         "; lattice step: ", format_fraction(description$step),
         if (length(description$history$terms)) {
           paste0("\nHistory terms: ", paste(description$history$terms, collapse = ", "),
                  " (start ", description$history$start, ")")
         },
         "\n", x$n_subjects, " subjects, ", x$n_visits, " visits (", x$n_observed,
         " with an observed state)")
}

# Whether the fit converged: its diagnostics' verdict.
fit_converged <- function(x) isTRUE(x$diagnostics$converged)

convergence_text <- function(x) {
  d <- x$diagnostics
  if (!d$converged) return(paste0("Did not converge: ", paste(d$reasons, collapse = "; ")))
  paste0("Converged (largest gradient ", format(d$max_gradient, digits = 2),
         if (!is.na(d$newton_decrement)) paste0(", Newton decrement ",
                                                format(d$newton_decrement, digits = 2)), ")")
}

coef.qorvel <- function(object, ...) object$coefficients

vcov.qorvel <- function(object, ...) fit_vcov(object)

# The covariance matrix of the visible coefficients, NA where unknown (no
# Hessian, a singular one, or a fit made without one).
fit_vcov <- function(object) {
  cf <- object$coefficients
  V <- object$vcov
  if (is.matrix(V) && all(names(cf) %in% rownames(V)) && all(names(cf) %in% colnames(V))) {
    return(V[names(cf), names(cf), drop = FALSE])
  }
  matrix(NA_real_, length(cf), length(cf), dimnames = list(names(cf), names(cf)))
}

# Standard errors of the visible coefficients, NA where unknown.
fit_se <- function(object) {
  v <- diag(fit_vcov(object))
  se <- ifelse(!is.na(v) & v >= 0, sqrt(pmax(v, 0)), NA_real_)
  stats::setNames(se, names(object$coefficients))
}

logLik.qorvel <- function(object, par = NULL, gradient = FALSE, threads = NULL, ...) {
  if (!is.logical(gradient) || length(gradient) != 1L || is.na(gradient)) {
    qstop("logLik", "`gradient` must be TRUE or FALSE; got ", deparse(gradient))
  }
  if (!is.null(threads)) threads <- check_threads(threads, "logLik")
  values <- if (is.null(par)) {
    fit_values(object)
  } else {
    fit_values(object, fit_coefficients(object, par))
  }
  out <- NULL
  m2ll <- with_threads(object$engine, threads, if (gradient) {
    out <- fit_gradient(object, values)
    out$m2ll
  } else if (is.null(par)) {
    object$minus2loglik
  } else {
    engine_compute(object$engine, values)[["m2ll"]]
  })
  # Where an observation is impossible the log-likelihood is -Inf and has no
  # gradient.
  if (gradient && !is.finite(m2ll)) out$gradient[] <- NA_real_
  # The engine's values are on the lattice scale; the fit's own is not.
  if (gradient || !is.null(par)) m2ll <- m2ll + density_offset(model_description(object))
  structure(-m2ll / 2, df = sum(!object$fixed), nobs = object$n_observed,
            gradient = out$gradient, class = "logLik")
}

nobs.qorvel <- function(object, ...) object$n_observed

# The fit's coefficients with those `par` names (or all, in order) replaced;
# the likelihood at them comes through the fit's engines (rebuilt if the fit
# was read back from a file).
fit_coefficients <- function(object, par) {
  current <- object$coefficients
  if (!is.numeric(par)) qstop("logLik", "`par` must be a numeric vector of coefficients")
  if (!all(is.finite(par))) qstop("logLik", "`par` must be finite numbers; got ", deparse(par))
  if (is.null(names(par))) {
    if (length(par) != length(current)) {
      qstop("logLik", "`par` without names must give all ", length(current), " coefficients; got ",
            length(par))
    }
    names(par) <- names(current)
  }
  unknown <- setdiff(names(par), names(current))
  if (length(unknown)) qstop("logLik", "`par` names unknown coefficients ", quote_all(unknown))
  current[names(par)] <- par
  current
}

confint.qorvel <- function(object, parm, level = 0.95, ...) {
  cf <- stats::coef(object)
  if (missing(parm)) parm <- names(cf) else if (is.numeric(parm)) parm <- names(cf)[parm]
  unknown <- setdiff(parm, names(cf))
  if (length(unknown)) qstop("confint", "`parm` names unknown coefficients ", quote_all(unknown))
  check_level(level, "confint")
  se <- fit_se(object)[parm]
  a <- (1 - level) / 2
  z <- stats::qnorm(1 - a)
  out <- cbind(cf[parm] - z * se, cf[parm] + z * se)
  dimnames(out) <- list(parm, paste(format(100 * c(a, 1 - a), trim = TRUE, digits = 3), "%"))
  out
}

summary.qorvel <- function(object, level = 0.95, ...) {
  check_level(level, "summary")
  cf <- stats::coef(object)
  se <- fit_se(object)
  z <- cf / se
  ci <- stats::confint(object, level = level)
  table <- cbind(Estimate = cf, `Std. Error` = se, `z value` = z,
                 `Pr(>|z|)` = 2 * stats::pnorm(-abs(z)), ci)
  structure(list(call = object$call, model = model_text(object), coefficients = table,
                 fixed = object$fixed, minus2loglik = object$minus2loglik,
                 aic = stats::AIC(object), bic = stats::BIC(object),
                 convergence = convergence_text(object), counts = object$counts,
                 iterations = object$optim$counts, evaluations = fit_evaluations(object),
                 gradient_evaluations = object$gradient_evaluations,
                 diagnostics = object$diagnostics, scale = likelihood_scale_text(object),
                 merged_nodes = merged_nodes(object),
                 elapsed = object$elapsed, memory = kept_memory_text(object)),
            class = "summary.qorvel")
}

# The merged lattice nodes one likelihood evaluation walks (what the default
# evaluator does; path counts can run to 1e+87 that no evaluation visits),
# from one run at the estimates; NULL for the exhaustive evaluator, NA where
# the run fails.
merged_nodes <- function(object) {
  description <- model_description(object)
  if (identical(description$evaluator, "exhaustive")) return(NULL)
  tryCatch({
    handles <- engine_prepare(object$engine, fit_values(object))
    sum(vapply(handles, function(h) .Call(C_latticeSize, h)[1], numeric(1)))
  }, error = function(e) NA_real_)
}

# With exact absorbing times, which scale the -2 log-likelihood is on.
likelihood_scale_text <- function(object) {
  if (!isTRUE(model_description(object)$exact_absorbing)) return(NULL)
  paste0("(density scale for the exact absorbing times; on the lattice scale -2 log-likelihood ",
         format(object$minus2loglik_lattice, digits = 10), ")")
}

# Likelihood evaluations of the whole fit (the optimiser's own count leaves
# out those of its numerical gradients and Hessian).
fit_evaluations <- function(object) object$evaluations

# Free coefficients in the usual coefficient table (limits formatted with
# the estimates, significance stars); fixed ones after it with their values.
# nolint start: object_name_linter. (signif.stars is the name the printers of stats use)
print.summary.qorvel <- function(x, digits = max(3L, getOption("digits") - 3L),
                                 signif.stars = getOption("show.signif.stars"), ...) {
  # nolint end
  cat("Call:\n")
  print(x$call)
  cat("\n", wrap_lines(x$model), "\n\n", sep = "")
  table <- x$coefficients
  free <- table[!x$fixed, c(1, 2, 5, 6, 3, 4), drop = FALSE]
  if (nrow(free)) {
    cat("Coefficients:\n")
    print_coefficients(free, digits, signif.stars)
  }
  if (any(x$fixed)) {
    cat(if (nrow(free)) "\n", "Held fixed:\n", sep = "")
    print(matrix(table[x$fixed, 1], dimnames = list(rownames(table)[x$fixed], "Value")),
          digits = digits)
  }
  cat("\n-2 log-likelihood: ", format(x$minus2loglik, digits = digits + 4L),
      "   AIC: ", format(x$aic, digits = digits + 4L),
      "   BIC: ", format(x$bic, digits = digits + 4L), "\n", sep = "")
  if (!is.null(x$scale)) cat(x$scale, "\n", sep = "")
  cat(wrap_lines(x$convergence), "\n", sep = "")
  d <- x$diagnostics
  if (!is.null(d) && d$infeasible > 0) {
    cat(d$infeasible, " trial point(s) could not be evaluated and were backed off from\n", sep = "")
  }
  cat(x$evaluations, " likelihood evaluations",
      if (!is.null(x$gradient_evaluations)) paste0(", ", x$gradient_evaluations,
                                                   " gradient evaluations"),
      ", ", format(x$elapsed, digits = 3), " s\n", sep = "")
  counts <- x$counts
  work <- if (!is.null(x$merged_nodes) && !is.na(x$merged_nodes)) {
    paste0(format(x$merged_nodes, big.mark = ","), " merged lattice nodes evaluated")
  } else {
    paste0(counts[["paths"]], " paths, ", counts[["nodes"]], " nodes evaluated")
  }
  cat("One evaluation: ", counts[["cases"]], " subjects, ", work, "\n", sep = "")
  if (!is.null(x$memory)) cat(x$memory, "\n", sep = "")
  invisible(x)
}

# The coefficient table as text within the console width: estimates, errors
# and limits to `digits` significant digits in fixed notation (one tiny
# estimate does not turn the column to e-notation), p-values, stars; the z
# values are left out, with a note, where the table would not fit.
print_coefficients <- function(table, digits, stars) {
  number <- function(x) {
    out <- formatC(signif(x, digits), digits = digits, format = "fg", flag = "#")
    out[is.na(x)] <- "NA"
    out
  }
  text <- cbind(apply(table[, 1:4, drop = FALSE], 2, number),
                formatC(round(table[, 5], 2), format = "f", digits = 2),
                format.pval(table[, 6], digits = max(1L, digits - 1L), eps = 1e-16))
  text[is.na(table[, 5]), 5] <- "NA"
  colnames(text) <- colnames(table)
  rownames(text) <- rownames(table)
  star <- isTRUE(stars) && any(!is.na(table[, 6]))
  if (star) {
    text <- cbind(text, " " = as.character(stats::symnum(
      table[, 6], corr = FALSE, na = FALSE, cutpoints = c(0, 0.001, 0.01, 0.05, 0.1, 1),
      symbols = c("***", "**", "*", ".", " "))))
  }
  width <- function(m) {
    sum(pmax(nchar(colnames(m)), apply(nchar(m), 2, max)) + 1L) + max(nchar(rownames(m)))
  }
  dropped <- width(text) > getOption("width")
  if (dropped) text <- text[, -5, drop = FALSE]
  print(text, quote = FALSE, right = TRUE)
  if (star) cat("---\nSignif. codes:  0 '***' 0.001 '**' 0.01 '*' 0.05 '.' 0.1 ' ' 1\n")
  if (dropped) cat("(z values left out to fit the width; see summary(fit)$coefficients)\n")
}

# Each line of `text` wrapped at the console width, continued with an indent.
wrap_lines <- function(text) {
  lines <- strsplit(text, "\n", fixed = TRUE)[[1]]
  paste(vapply(lines, function(l) {
    paste(strwrap(l, width = getOption("width"), exdent = 2), collapse = "\n")
  }, character(1)), collapse = "\n")
}

# A confidence level: one number strictly between 0 and 1.
check_level <- function(level, fun, what = "level") {
  if (!is.numeric(level) || length(level) != 1L || is.na(level) || level <= 0 || level >= 1) {
    qstop(fun, "`", what, "` must be a single number between 0 and 1, such as 0.95; got ",
          paste(deparse(level), collapse = " "))
  }
  level
}

# The model of a fit as a whole, in printable form: the visits' formula and
# subject, the covariates and history terms of each move (as the fit has
# coefficients for them, after `constraint`), and the misclassification.
model_formula <- function(fit) {
  check_fit(fit, "model_formula")
  description <- model_description(fit)
  misc <- description$misc
  cells <- function(block, kind) {
    d <- block_cells(description, block)
    d$kind <- rep(kind, nrow(d))
    d
  }
  terms <- rbind(cells("tx", "covariate"), cells("th", "history"), cells("mx", "misclassification"))
  structure(list(
    formula = fit_formula(description),
    subject = description$obs$subject_column,
    covariates = stats::setNames(description$covariates$formulas, description$labels),
    history = description$history$terms,
    history_start = description$history$start,
    terms = terms,
    misclassification = misc_type_text(misc$type),
    misclassification_covariates = if (misc$type == misc_kind[["logit"]]) {
      stats::setNames(misc$design$formulas, misc$labels)
    },
    step = format_fraction(description$step),
    exact_absorbing = description$exact_absorbing,
    covariates_at = covariates_read_at(description)
  ), class = "qorvel_formula")
}

print.qorvel_formula <- function(x, ...) {
  cat("Visits: ", paste(deparse(x$formula), collapse = " "), "; subject: ", x$subject,
      "; lattice step: ", x$step,
      if (x$exact_absorbing) "; absorbing states entered at their recorded times", "\n", sep = "")
  moves <- names(x$covariates)
  # The terms each move has a coefficient for: a covariate that `constraint`
  # drops from a move is not shown for it.
  cell_text <- function(kind, m) {
    h <- x$terms$term[x$terms$kind == kind & x$terms$move == m]
    if (length(h)) paste(h, collapse = ", ") else "none"
  }
  cat("Transitions (staying is the reference):\n")
  print(data.frame(move = moves,
                   covariates = vapply(moves, cell_text, character(1), kind = "covariate"),
                   history = vapply(moves, cell_text, character(1), kind = "history")),
        row.names = FALSE, right = FALSE)
  if (any(!vapply(x$covariates, is.null, logical(1)))) {
    cat("Covariates:", if (identical(x$covariates_at, "start")) {
      "held from each visit to the next"
    } else {
      "of the latest visit at or before each lattice point"
    }, "\n")
  }
  if (length(x$history)) cat("History terms start at", x$history_start, "\n")
  cat("Misclassification:", x$misclassification, "\n")
  if (!is.null(x$misclassification_covariates)) {
    mmoves <- names(x$misclassification_covariates)
    print(data.frame(move = mmoves, covariates = vapply(mmoves, cell_text, character(1),
                                                        kind = "misclassification")),
          row.names = FALSE, right = FALSE)
  }
  invisible(x)
}

misc_type_text <- function(type) {
  c(none = "none", logit = "multinomial logit",
    fixed = "fixed probabilities")[[names(misc_kind)[match(type, misc_kind)]]]
}

fit_formula <- function(description) description$formula

# The visits the fit used (in its order: by subject, then time), with the
# subject, time, state and covariate columns.
model.frame.qorvel <- function(formula, ...) {
  desc <- model_description(formula)
  misc_formulas <- if (desc$misc$type == misc_kind[["logit"]]) desc$misc$design$formulas
  vars <- unique(c(desc$obs$subject_column, all.vars(fit_formula(desc)),
                   unlist(lapply(c(desc$covariates$formulas, misc_formulas), all.vars))))
  formula$data[, intersect(vars, names(formula$data)), drop = FALSE]
}

residuals.qorvel <- function(object, ...) no_per_visit("residuals")

fitted.qorvel <- function(object, ...) no_per_visit("fitted")

no_per_visit <- function(fun) {
  what <- if (fun == "fitted") "fitted value" else "residual"
  qstop(fun, "a multi-state fit has no single ", what,
        " per visit; use posterior_states() for the probabilities of the true states at each ",
        "visit, viterbi() for the most likely true path, prevalence() for the expected shares ",
        "of the states over time, or transition_probs() for the transition probabilities")
}
