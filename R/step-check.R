# The effect of the lattice step on a fit's answers: the fit refitted at half
# its step from its own estimates, what changes, and the extrapolation to
# step 0. On the lattice the answers err by about a constant times the step,
# so theta(h) - theta(h/2) is about the error left at h/2 and
# 2 theta(h/2) - theta(h) removes it.

step_check <- function(fit, statistic = NULL, t = NULL, newdata = NULL, tolerance = 0.01,
                       envir = parent.frame()) {
  fun <- "step_check"
  check_fit(fit, fun)
  if (!is.null(statistic) && !is.function(statistic)) {
    qstop(fun, "`statistic` must be a function of a fit returning numbers, such as ",
          "function(f) sojourn(f)[1, 1]")
  }
  if (!is.numeric(tolerance) || length(tolerance) != 1L || is.na(tolerance) || tolerance <= 0) {
    qstop(fun, "`tolerance` must be one positive number, such as 0.01; got ",
          paste(deparse(tolerance), collapse = " "))
  }
  if (!is.environment(envir)) qstop(fun, "`envir` must be an environment")
  description <- model_description(fit)
  step <- description$step
  half <- if (step[1] %% 2L == 0L) c(step[1] %/% 2L, step[2]) else c(step[1], 2L * step[2])
  if (half[2] > 1000L) {
    qstop(fun, "the fit's step ", format_fraction(step), " halved (", format_fraction(half),
          ") has a denominator above 1000, the finest step qorvel() takes")
  }
  t <- t %||% typical_gap(description)
  horizon_steps(t, step, "t", fun)
  x <- covariate_rows(description$covariates, newdata, fun)
  if (nrow(x) != 1L) qstop(fun, "`newdata` must have one row; got ", nrow(x))

  refit <- refit_at_step(fit, half, envir, fun)
  quantities <- function(f) {
    step_quantities(f, statistic, t, newdata, fun)
  }
  at_h <- quantities(fit)
  at_half <- quantities(refit)
  table <- merge(at_h, at_half, by = c("what", "quantity"), sort = FALSE,
                 suffixes = c("_h", "_half"))
  table <- table[order(match(table$what, unique(at_h$what))), , drop = FALSE]
  # Probabilities of moves no path makes are 0 at every step.
  table <- table[!(table$what == "P(t)" & table$value_h == 0 & table$value_half == 0), ,
                 drop = FALSE]
  names(table)[3:4] <- c("step", "half_step")
  table$change <- table$half_step - table$step
  table$extrapolated <- 2 * table$half_step - table$step
  judged <- table$what != "-2 log-likelihood"
  table$within <- ifelse(judged, abs(table$change) <= tolerance * pmax(1, abs(table$half_step)),
                         NA)
  rownames(table) <- NULL
  structure(list(table = table, verdict = step_verdict(table, step, half, tolerance),
                 step = format_fraction(step), half_step = format_fraction(half), t = t,
                 tolerance = tolerance, refit = refit),
            class = "qorvel_step_check")
}

print.qorvel_step_check <- function(x, digits = 4L, ...) {
  cat("Halving the lattice step from ", x$step, " to ", x$half_step,
      " (transition probabilities over t = ", format(x$t), "):\n\n", sep = "")
  table <- x$table
  number <- function(x, d) vapply(x, function(v) format(signif(v, d)), character(1))
  shown <- data.frame(quantity = trimws(paste(table$what, table$quantity)),
                      step = number(table$step, digits),
                      half_step = number(table$half_step, digits),
                      change = number(table$change, 2), step_0 = number(table$extrapolated, digits),
                      ok = ifelse(is.na(table$within), "", ifelse(table$within, "yes", "NO")))
  names(shown)[2:5] <- c(paste("at", x$step), paste("at", x$half_step), "change", "at step 0")
  print(shown, row.names = FALSE, right = FALSE)
  cat("\n", strwrap(x$verdict), sep = "\n")
  invisible(x)
}

# The fit's call evaluated again with the step halved, starting from the
# fit's estimates (transition intercepts lowered by log 2, since a per-step
# probability about halves with the step) and with the fit's threads; the
# cluster is the call's own.
refit_at_step <- function(fit, half, envir, fun) {
  description <- model_description(fit)
  params <- description$layout$params
  call <- fit$call
  failed <- function(e) {
    qstop(fun, "could not refit the fit at step ", format_fraction(half), " from its call (",
          conditionMessage(e), "); call step_check() where the fit's data and arguments are ",
          "found, or give them in `envir`")
  }
  start <- tryCatch(eval(call$start, envir), error = failed)
  mine <- params[!params$hidden & !params$fixed, , drop = FALSE]
  values <- stats::coef(fit)[mine$name]
  intercept <- mine$block == "ti"
  values[intercept] <- values[intercept] - log(2)
  if (!is.null(start) && !is.null(names(start))) {
    start <- c(start[setdiff(names(start), names(values))], values)
  } else {
    start <- values
  }
  call$step <- format_fraction(half)
  call$start <- start
  call$threads <- description$threads
  tryCatch(eval(call, envir), error = failed)
}

# The quantities compared: -2 log-likelihood, slopes, the rates of the moves,
# P(t) from each transient state, sojourns and the user's statistic, at the
# covariate row `newdata` (the means by default).
step_quantities <- function(f, statistic, t, newdata, fun) {
  description <- model_description(f)
  states <- description$states
  transient <- which(rowSums(description$transitions) > 0)
  part <- function(what, values, names) {
    data.frame(what = rep(what, length(values)), quantity = names, value = as.vector(values))
  }
  cf <- stats::coef(f)
  slopes <- description$layout$params
  slopes <- slopes$name[!slopes$hidden & slopes$block %in% c("tx", "th", "mx")]
  Q <- suppressWarnings(rates(f, newdata = newdata))[, , 1]
  moves <- which(description$transitions == 1L, arr.ind = TRUE)
  P <- transition_probs(f, t = t, newdata = newdata)[, , 1]
  cells <- expand.grid(from = transient, to = seq_along(states))
  out <- rbind(
    part("-2 log-likelihood", f$minus2loglik, ""),
    part("slope", cf[slopes], slopes),
    part("rate", Q[moves], paste(states[moves[, 1]], states[moves[, 2]], sep = "-")),
    part("P(t)", P[as.matrix(cells)], paste(states[cells$from], states[cells$to], sep = "-")),
    part("sojourn", sojourn(f, newdata = newdata)[1, ], states[transient])
  )
  if (!is.null(statistic)) {
    value <- tryCatch(statistic(f), error = function(e) {
      qstop(fun, "`statistic` failed on a fit: ", conditionMessage(e))
    })
    if (!is.numeric(value) || !length(value)) {
      qstop(fun, "`statistic` must return numbers; got ", class(value)[1])
    }
    labels <- names(value) %||% as.character(seq_along(value))
    out <- rbind(out, part("statistic", value, labels))
  }
  out
}

step_verdict <- function(table, step, half, tolerance) {
  judged <- table[!is.na(table$within), , drop = FALSE]
  h <- format_fraction(step)
  if (all(judged$within)) {
    return(paste0("Step ", h, " is fine for these quantities: halving it changes none by more ",
                  "than ", format(tolerance), " (absolute, or relative where it exceeds 1)."))
  }
  size <- abs(judged$change) / pmax(1, abs(judged$half_step))
  worst <- judged[which.max(size), ]
  paste0("Step ", h, " is too coarse: halving it changes ", worst$what, " ", worst$quantity,
         " by ", format(signif(worst$change, 2)), " (", sum(!judged$within), " of ",
         nrow(judged), " quantities change by more than ", format(tolerance), "). The error ",
         "left at step ", format_fraction(half), " is about that change; refit at step ",
         format_fraction(half), " or finer and check again, or use the values at step 0.")
}

# The median time between a subject's consecutive visits, on the lattice
# (at least one step).
typical_gap <- function(description) {
  obs <- description$obs
  h <- step_length(description)
  gaps <- diff(obs$time)[obs$code[-1] == obs$code[-length(obs$code)]]
  max(1, round(stats::median(gaps) / h)) * h
}
