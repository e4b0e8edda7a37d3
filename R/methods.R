# The usual methods for a fitted model.

print.qorvel <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Call:\n")
  print(x$call)
  cat("\n", describe_model(x), "\n\n", sep = "")
  cat("Coefficients:\n")
  print(format(x$coefficients, digits = digits), quote = FALSE)
  fixed <- names(x$fixed)[x$fixed]
  if (length(fixed)) cat("Held fixed:", paste(fixed, collapse = ", "), "\n")
  cat("\n-2 log-likelihood: ", format(x$minus2loglik, digits = digits + 4L),
      "   AIC: ", format(stats::AIC(x), digits = digits + 4L), "\n", sep = "")
  cat(convergence_text(x), "\n", sep = "")
  invisible(x)
}

describe_model <- function(x) {
  spec <- x$spec
  misc <- switch(as.character(spec$misc$type), "0" = "none", "1" = "multinomial logit",
                 "2" = "fixed probabilities")
  initial <- if (identical(spec$initial, "first")) "state first observed" else
    paste0("state ", spec$states[spec$initial])
  paste0("States: ", paste(spec$states, collapse = ", "),
         "; transitions: ", paste(spec$labels, collapse = ", "),
         "\nMisclassification: ", misc, "; paths start in: ", initial,
         "; lattice step: ", format_fraction(spec$step),
         if (length(spec$history$terms)) paste0("\nHistory terms: ",
                                                paste(spec$history$terms, collapse = ", "),
                                                " (start ", spec$history$start, ")"),
         "\n", x$n_subjects, " subjects, ", x$n_visits, " visits (", x$n_observed,
         " with an observed state)")
}

convergence_text <- function(x) {
  opt <- x$optim
  msg <- if (is.null(opt$message)) "" else paste0(" (", opt$message, ")")
  if (opt$convergence == 0L) paste0("Converged", msg) else
    paste0("Did not converge: optim code ", opt$convergence, msg)
}

coef.qorvel <- function(object, ...) object$coefficients

vcov.qorvel <- function(object, ...) object$vcov

logLik.qorvel <- function(object, par = NULL, ...) {
  m2ll <- if (is.null(par)) object$minus2loglik else fit_minus2loglik(object, par)
  structure(-m2ll / 2, df = sum(!object$fixed), nobs = object$n_observed, class = "logLik")
}

nobs.qorvel <- function(object, ...) object$n_observed

# The -2 log-likelihood at other values of the coefficients, through the
# fit's engines (rebuilt if the fit was read back from a file).
fit_minus2loglik <- function(object, par) {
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
  engine_compute(object$engine, fit_values(object, current))[["m2ll"]]
}

confint.qorvel <- function(object, parm, level = 0.95, ...) {
  cf <- stats::coef(object)
  if (missing(parm)) parm <- names(cf) else if (is.numeric(parm)) parm <- names(cf)[parm]
  unknown <- setdiff(parm, names(cf))
  if (length(unknown)) qstop("confint", "`parm` names unknown coefficients ", quote_all(unknown))
  se <- sqrt(diag(object$vcov))[parm]
  a <- (1 - level) / 2
  z <- stats::qnorm(1 - a)
  out <- cbind(cf[parm] - z * se, cf[parm] + z * se)
  dimnames(out) <- list(parm, paste(format(100 * c(a, 1 - a), trim = TRUE, digits = 3), "%"))
  out
}

summary.qorvel <- function(object, level = 0.95, ...) {
  cf <- stats::coef(object)
  se <- sqrt(diag(object$vcov))
  z <- cf / se
  ci <- stats::confint(object, level = level)
  table <- cbind(Estimate = cf, `Std. Error` = se, `z value` = z,
                 `Pr(>|z|)` = 2 * stats::pnorm(-abs(z)), ci)
  structure(list(call = object$call, model = describe_model(object), coefficients = table,
                 fixed = object$fixed, minus2loglik = object$minus2loglik,
                 aic = stats::AIC(object), bic = stats::BIC(object),
                 convergence = convergence_text(object), counts = object$counts,
                 iterations = object$optim$counts, elapsed = object$elapsed),
            class = "summary.qorvel")
}

print.summary.qorvel <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Call:\n")
  print(x$call)
  cat("\n", x$model, "\n\n", sep = "")
  table <- x$coefficients
  shown <- format(as.data.frame(signif(table, digits)))
  shown[x$fixed, -1] <- ""
  shown[x$fixed, 2] <- "(fixed)"
  print(shown, quote = FALSE)
  cat("\n-2 log-likelihood: ", format(x$minus2loglik, digits = digits + 4L),
      "   AIC: ", format(x$aic, digits = digits + 4L),
      "   BIC: ", format(x$bic, digits = digits + 4L), "\n", sep = "")
  cat(x$convergence, "; ", x$iterations[1], " evaluations, ", format(x$elapsed, digits = 3),
      " s\n", sep = "")
  counts <- x$counts
  cat("One evaluation: ", counts[["cases"]], " subjects, ", counts[["paths"]], " paths, ",
      counts[["nodes"]], " nodes evaluated\n", sep = "")
  invisible(x)
}
