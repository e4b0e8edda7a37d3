# Predictions from a fit over a horizon on the lattice: predict() for the
# transition probabilities, the expected time spent in each state, and the
# limits from draws of the coefficients that these share.

predict.qorvel <- function(object, newdata = NULL, t = NULL, ...) {
  transition_probs(object, t = t, newdata = newdata, ...)
}

# Expected time in each state (columns) within `t` of `start_time` from each
# start state (rows). On the lattice scale h * (occupation at s, s + h, ...,
# s + t - h): the state a path is in at a lattice point counts for the step
# that follows it. On the continuous scale the trapezoid rule over the same
# points, h * (sum of the occupations at s, ..., s + t, less half of the
# first and the last), which removes the lattice's offset of h/2 per stay.
# t = Inf sums until every path is absorbed.
# ci = "boot": percentile limits from B parametric refits (R/boot.R).
total_los <- function(fit, t, newdata = NULL, start_time = 0, ci = c("none", "normal", "boot"),
                      B = 1000, level = 0.95, scale = c("continuous", "lattice")) {
  fun <- "total_los"
  check_fit(fit, fun)
  if (identical(ci, c("none", "normal", "boot"))) ci <- "none"
  if (identical(ci, "boot")) {
    check_draws(B, level, fun)
    return(boot_limits(fit, function(f) total_los(f, t, newdata, start_time, scale = scale), B,
                       level, fun))
  }
  if (!is.character(ci) || length(ci) != 1L || !ci %in% c("none", "normal")) {
    qstop(fun, "`ci` must be \"none\", \"normal\" or \"boot\"; got ",
          paste(deparse(ci), collapse = " "))
  }
  description <- model_description(fit)
  if (missing(t)) qstop(fun, "`t` must give the horizon, a multiple of the lattice step, or Inf")
  infinite <- is.numeric(t) && length(t) == 1L && identical(t, Inf)
  if (infinite) check_absorbed(description, "t", fun)
  steps <- if (infinite) NA_integer_ else horizon_steps(t, description$step, "t", fun)
  start_time <- check_lattice_time(start_time, description$step, "start_time", fun)
  if (!infinite) {
    check_lattice_range(start_time + steps * step_length(description), description$step,
                        "start_time + t", fun)
  }
  scale <- check_scale(scale, fun)
  ci <- check_ci(ci, fun)
  check_draws(B, level, fun)
  x <- covariate_rows(description$covariates, newdata, fun)
  rows <- row_labels(newdata, nrow(x))
  truncated <- 0L
  estimate <- function(values) {
    out <- if (infinite) {
      los_forever(fit, values, x, start_time, rows, scale, function() truncated <<- truncated + 1L)
    } else {
      los_within(fit, values, x, start_time, steps, rows, scale)
    }
    out
  }
  out <- with_limits(fit, estimate, ci, B, level, fun)
  if (truncated) {
    qwarn(fun, "paths were still unabsorbed with probability above 1e-8 after ",
          format(max_stay_steps), " lattice steps in ", truncated, " of the computations",
          if (ci != "none") " (draws included)", "; those times are summed up to there only")
  }
  out
}

los_within <- function(fit, values, x, start_time, steps, rows, scale) {
  description <- model_description(fit)
  h <- step_length(description)
  states <- description$states
  S <- length(states)
  out <- state_array(states, rows, c("from", "to"))
  out[] <- 0
  if (steps == 0L) return(out)
  times <- start_time + (seq_len(steps + 1L) - 1) * h
  cells <- expand.grid(r = seq_len(S), i = seq_len(nrow(x)))
  requests <- lapply(seq_len(nrow(cells)), function(k) {
    occupation_request(cells$r[k], start_time, x[cells$i[k], ], times)
  })
  occupied <- engine_occupations(fit$engine, values, requests, "total_los", "`t`")
  for (k in seq_len(nrow(cells))) {
    o <- occupied[[k]]
    out[cells$r[k], , cells$i[k]] <- if (scale == "lattice") {
      h * colSums(o[-(steps + 1L), , drop = FALSE])
    } else {
      h * (colSums(o) - (o[1, ] + o[steps + 1L, ]) / 2)
    }
  }
  out
}

# Until absorption: for a model whose moves do not depend on the path's
# history, h (I - P_TT)^-1 over the transient states T from the one-step
# matrix P; otherwise the occupations summed in growing chunks until the
# probability of a transient state falls below 1e-8, which leaves out less
# than that share of the remaining time (`truncated()` is called where the
# cap of lattice steps comes first; a lattice too large for memory stops
# with a message). Absorbing states
# reached with positive probability take infinite time.
los_forever <- function(fit, values, x, start_time, rows, scale, truncated) {
  description <- model_description(fit)
  h <- step_length(description)
  states <- description$states
  S <- length(states)
  transient <- which(rowSums(description$transitions) > 0)
  absorbing <- setdiff(seq_len(S), transient)
  offset <- if (scale == "continuous") h / 2 else 0
  out <- state_array(states, rows, c("from", "to"))
  markov <- !history_acts(description, values)
  for (i in seq_len(nrow(x))) {
    los <- matrix(0, S, S)
    if (markov) {
      P <- one_step_matrix(description, values, x[i, ],
                           history_values(description$history, NULL, "total_los"))
      N <- solve(diag(length(transient)) - P[transient, transient, drop = FALSE])
      los[transient, transient] <- h * N - offset * diag(length(transient))
      reached <- N %*% P[transient, absorbing, drop = FALSE] > 0
    } else {
      sums <- matrix(0, S, S)
      last <- diag(S)
      done <- 0
      chunk <- 1024
      repeat {
        times <- start_time + (done + seq_len(chunk) - 1) * h
        requests <- lapply(seq_len(S), function(r) {
          occupation_request(r, start_time, x[i, ], times)
        })
        occupied <- tryCatch(engine_occupations(fit$engine, values, requests), error = function(e) {
          qstop("total_los", "`t` = Inf sums a path-dependent model's occupation until every ",
                "path is absorbed, and paths are still unabsorbed with probability ",
                format(signif(max(last[, transient]), 2)), " after ", done, " lattice steps, ",
                "where the lattice runs out of room: ", conditionMessage(e), "; give a finite `t`")
        })
        for (r in seq_len(S)) sums[r, ] <- sums[r, ] + colSums(occupied[[r]])
        last <- t(vapply(occupied, function(o) o[chunk, ], numeric(S)))
        done <- done + chunk
        if (max(last[, transient]) < 1e-8) break
        if (done >= max_stay_steps) {
          truncated()
          break
        }
        chunk <- min(2 * chunk, max_stay_steps - done)
      }
      los[, transient] <- h * sums[, transient] - offset * diag(S)[, transient]
      los[absorbing, ] <- 0
      reached <- last[transient, absorbing, drop = FALSE] > 0
    }
    los[transient, absorbing] <- ifelse(reached, Inf, 0)
    los[cbind(absorbing, absorbing)] <- Inf
    out[, , i] <- los
  }
  out
}

# Whether a history coefficient acts on any move at the engine vector
# `values`: otherwise every step of a path is alike.
history_acts <- function(description, values) {
  if (!length(description$history$terms)) return(FALSE)
  th <- values[description$layout$params$block == "th"]
  any(th[description$layout$blocks$th$con] != 0)
}

check_scale <- function(scale, fun) {
  check_choice(scale, c("continuous", "lattice"), "scale", fun)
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
  check_choice(ci, c("none", "normal"), "ci", fun)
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
