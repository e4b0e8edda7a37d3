# Predictions from a fit over a horizon on the lattice: predict() for the
# transition probabilities, the expected time spent in each state, and the
# limits from draws of the coefficients that these share.

predict.qorvel <- function(object, newdata = NULL, t = NULL, ...) {
  transition_probs(object, t = t, newdata = newdata, ...)
}

# h * (occupation at s, s + h, ..., s + t - h): the state a path is in at a
# lattice point counts for the step that follows it.
total_los <- function(fit, t, newdata = NULL, start_time = 0) {
  fun <- "total_los"
  check_fit(fit, fun)
  description <- model_description(fit)
  if (missing(t)) qstop(fun, "`t` must give the horizon, a multiple of the lattice step")
  steps <- horizon_steps(t, description$step, "t", fun)
  start_time <- check_lattice_time(start_time, description$step, "start_time", fun)
  check_lattice_range(start_time + steps * step_length(description), description$step,
                      "start_time + t", fun)
  x <- covariate_rows(description$covariates, newdata, fun)
  h <- step_length(description)
  states <- description$states
  S <- length(states)
  values <- fit_values(fit)
  out <- array(0, c(S, S, nrow(x)), dimnames = list(states, states, NULL))
  if (steps > 0) {
    times <- start_time + (seq_len(steps) - 1) * h
    cells <- expand.grid(r = seq_len(S), i = seq_len(nrow(x)))
    requests <- lapply(seq_len(nrow(cells)), function(k) {
      occupation_request(cells$r[k], start_time, x[cells$i[k], ], times)
    })
    occupied <- engine_occupations(fit$engine, values, requests, fun, "`t`")
    for (k in seq_len(nrow(cells))) {
      out[cells$r[k], , cells$i[k]] <- h * colSums(occupied[[k]])
    }
  }
  if (nrow(x) == 1L) out[, , 1] else out
}

check_fit <- function(fit, fun) {
  if (!inherits(fit, "qorvel")) qstop(fun, "`fit` must be a fit made by qorvel()")
}

step_length <- function(description) description$step[1] / description$step[2]

# The number of lattice steps in a horizon: a single non-negative multiple
# of the step.
horizon_steps <- function(t, step, what, fun) {
  h <- step[1] / step[2]
  if (!is.numeric(t) || length(t) != 1L || is.na(t)) {
    qstop(fun, "`", what, "` must be a single number, a multiple of the lattice step ",
          format_fraction(step), "; got ", paste(deparse(t), collapse = " "))
  }
  if (!is.finite(t)) qstop(fun, "`", what, "` must be finite; got ", t)
  if (t < 0) qstop(fun, "`", what, "` must not be negative; got ", t)
  k <- round(t / h)
  if (abs(t / h - k) > 1e-9 * max(1, t / h)) {
    qstop(fun, "`", what, "` = ", t, " is not on the lattice: it must be a multiple of the ",
          "step ", format_fraction(step))
  }
  if (k > 1e7) qstop(fun, "`", what, "` = ", t, " is more than 1e7 lattice steps")
  as.integer(k)
}

check_lattice_time <- function(time, step, what, fun) {
  h <- step[1] / step[2]
  if (!is.numeric(time) || length(time) != 1L || !is.finite(time)) {
    qstop(fun, "`", what, "` must be a single finite lattice time; got ",
          paste(deparse(time), collapse = " "))
  }
  if (abs(time / h - round(time / h)) > 1e-9 * max(1, abs(time / h))) {
    qstop(fun, "`", what, "` = ", time, " is not on the lattice: it must be a multiple of the ",
          "step ", format_fraction(step))
  }
  check_lattice_range(time, step, what, fun)
  round(time / h) * h
}

# The engine numbers lattice points by int: times must lie within
# 2^31 - 1 steps of 0, a horizon's end included.
check_lattice_range <- function(time, step, what, fun) {
  k <- round(time / (step[1] / step[2]))
  beyond <- abs(k) > .Machine$integer.max
  if (any(beyond)) {
    qstop(fun, "`", what, "` = ", format(time[beyond][1], scientific = FALSE), " lies beyond the ",
          "lattice: with step ", format_fraction(step), " times must lie within 2^31 - 1 steps ",
          "of 0, up to ", format(.Machine$integer.max * step[1] / step[2], scientific = FALSE))
  }
}

check_ci <- function(ci, fun) {
  choices <- c("none", "normal")
  if (identical(ci, choices)) return("none")
  if (!is.character(ci) || length(ci) != 1L || !ci %in% choices) {
    qstop(fun, "`ci` must be \"none\" or \"normal\"; got ", paste(deparse(ci), collapse = " "))
  }
  ci
}

check_draws <- function(B, level, fun) {
  check_count(B, "B", fun)
  check_level(level, fun)
}

# A positive whole number, such as a number of simulations or draws.
check_count <- function(x, what, fun) {
  if (!is.numeric(x) || length(x) != 1L || !is_whole(x) || x < 1) {
    qstop(fun, "`", what, "` must be a positive whole number; got ",
          paste(deparse(x), collapse = " "))
  }
  x
}

# `estimate(values)` at the fitted engine vector, and with ci = "normal" the
# quantiles of it over B draws of the free coefficients from their
# approximate normal distribution, N(estimates, vcov). The draws come from
# R's random stream as it is.
with_limits <- function(fit, estimate, ci, B, level, fun) {
  values <- fit_values(fit)
  point <- estimate(values)
  if (ci == "none") return(point)
  # The draws, their estimates and the quantiles' copies of them.
  n_free <- sum(!model_description(fit)$layout$params$fixed)
  check_result_size(8 * B * (3 * length(point) + n_free + length(values)),
                    paste0("`B` = ", format(B, scientific = FALSE), " draws of ", length(point),
                           " values each"), "use a smaller `B`", fun)
  draws <- parameter_draws(fit, values, B, fun)
  sims <- matrix(vapply(draws, function(v) as.vector(estimate(v)), numeric(length(point))),
                 nrow = length(point))
  a <- (1 - level) / 2
  limits <- apply(sims, 1, stats::quantile, probs = c(a, 1 - a), names = FALSE, na.rm = TRUE)
  lower <- upper <- point
  lower[] <- limits[1, ]
  upper[] <- limits[2, ]
  list(estimate = point, lower = lower, upper = upper)
}

# B full engine vectors with the free coefficients drawn from
# N(estimates, vcov): theta = estimates + z %*% chol(vcov), z standard normal.
parameter_draws <- function(fit, values, B, fun) {
  params <- model_description(fit)$layout$params
  free <- !params$fixed
  names <- params$name[free]
  if (!length(names)) qstop(fun, "the fit has no free coefficients to draw for `ci` = \"normal\"")
  V <- fit_vcov(fit)[names, names, drop = FALSE]
  if (anyNA(V)) {
    if (is.null(fit$optim$hessian)) {
      qstop(fun, "`ci` = \"normal\" needs the covariance matrix of the coefficients, which this ",
            "fit lacks; refit with hessian = TRUE")
    }
    qstop(fun, "`ci` = \"normal\" needs the covariance matrix of the coefficients, but the fit's ",
          "Hessian is singular (some coefficients are not identified by the data; see ",
          "summary()); fix or constrain those coefficients and refit")
  }
  R <- tryCatch(chol(V), error = function(e) {
    qstop(fun, "the covariance matrix of the coefficients is not positive definite, so no draws ",
          "can be made for `ci` = \"normal\"")
  })
  z <- matrix(stats::rnorm(B * length(names)), B)
  theta <- sweep(z %*% R, 2, values[free], "+")
  lapply(seq_len(B), function(b) {
    v <- values
    v[free] <- theta[b, ]
    v
  })
}
