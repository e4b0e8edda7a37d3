# Transition probabilities of a fit over a horizon on the lattice, from the
# engine's state occupation, and the one-step matrix at given path times from
# the fitted multinomial logits.

transition_probs <- function(fit, t = NULL, newdata = NULL, history = NULL, start_time = 0,
                             ci = c("none", "normal"), B = 1000, level = 0.95,
                             covariate_times = NULL, from = NULL) {
  fun <- "transition_probs"
  check_fit(fit, fun)
  # Earlier versions took `newdata` second: a data frame there still means it.
  if ((is.data.frame(t) || is.list(t)) && is.null(newdata)) {
    newdata <- t
    t <- NULL
  }
  description <- model_description(fit)
  h <- step_length(description)
  steps <- horizon_steps(t %||% h, description$step, "t", fun)
  start_time <- check_lattice_time(start_time, description$step, "start_time", fun)
  check_lattice_range(start_time + steps * h, description$step, "start_time + t", fun)
  ci <- check_ci(ci, fun)
  check_draws(B, level, fun)
  x <- covariate_rows(description$covariates, newdata, fun)
  rows <- row_labels(newdata, nrow(x))
  one_step_at <- NULL
  if (!is.null(history) && length(description$history$terms)) {
    at <- history_values(description$history, history, fun)
    if (steps == 1L) {
      one_step_at <- at
    } else if (steps > 1L && any(at != history_values(description$history, NULL, fun))) {
      qstop(fun, "`history` other than the start values (", start_text(description$history),
            ") applies to one step only (t = ", format_fraction(description$step), "): over ",
            steps, " steps a path's history times are produced by the path itself")
    }
  }
  start <- check_from(from, description, newdata, nrow(x), fun)
  states <- description$states
  if (!is.null(covariate_times)) {
    pieces <- covariate_pieces(covariate_times, nrow(x), start_time, steps, description, fun)
    estimate <- function(values) {
      out <- state_array(states, "piecewise", c("from", "to"))
      P <- diag(length(states))
      for (j in seq_len(nrow(x))) {
        if (pieces[j] > 0) P <- P %*% horizon_matrix(fit, values, x[j, ], 0, pieces[j] * h)
      }
      out[, , 1] <- P
      if (is.null(start)) return(out)
      occupied <- start(values)[1, , drop = FALSE] %*% P
      dimnames(occupied) <- list(row = "piecewise", to = states)
      occupied
    }
    return(with_limits(fit, estimate, ci, B, level, fun))
  }
  estimate <- function(values) {
    out <- state_array(states, rows, c("from", "to"))
    for (i in seq_len(nrow(x))) {
      out[, , i] <- if (is.null(one_step_at)) {
        horizon_matrix(fit, values, x[i, ], start_time, steps * h)
      } else {
        one_step_matrix(description, values, x[i, ], one_step_at)
      }
    }
    if (!is.null(start)) {
      # Occupation from a starting distribution: one row per covariate row.
      p <- start(values)
      occupied <- t(vapply(seq_len(nrow(x)), function(i) as.vector(p[i, ] %*% out[, , i]),
                           numeric(length(states))))
      dimnames(occupied) <- list(row = rows, to = states)
      return(occupied)
    }
    out
  }
  with_limits(fit, estimate, ci, B, level, fun)
}

# `from` of transition_probs: NULL, a probability vector over the states, or
# "initial" for the fit's starting probabilities (at the rows of `newdata`
# for a logit with covariates). A function of the parameter values giving
# one distribution per covariate row.
check_from <- function(from, description, newdata, rows, fun) {
  if (is.null(from)) return(NULL)
  S <- length(description$states)
  if (identical(from, "initial")) {
    starts <- description$starts
    kind <- starts$kind %||% "state"
    if (!kind %in% c("fixed", "estimate")) {
      return(function(values) {
        p <- numeric(S)
        if (identical(description$initial, "first")) {
          qstop(fun, "`from = \"initial\"` needs a fit whose paths start in a state or by ",
                "probabilities; this one starts in the state first observed")
        }
        p[description$initial] <- 1
        matrix(p, rows, S, byrow = TRUE)
      })
    }
    Z <- NULL
    if (kind == "estimate") {
      Z <- if (is.null(starts$formula)) {
        matrix(1, rows, 1)
      } else {
        if (is.null(newdata)) {
          qstop(fun, "`from = \"initial\"` with `initial_covariates` needs `newdata` with ",
                "their columns")
        }
        frame <- stats::model.frame(starts$formula, as.data.frame(newdata),
                                    na.action = stats::na.pass)
        stats::model.matrix(starts$formula, frame)
      }
    }
    return(function(values) {
      start_probabilities(description, values, if (is.null(Z)) matrix(0, rows, 0) else Z)
    })
  }
  if (!is.numeric(from)) {
    qstop(fun, "`from` must be a probability vector over the states or \"initial\"; got ",
          class(from)[1])
  }
  p <- check_initial_probabilities(from, description$states, fun, "from")
  function(values) matrix(p, rows, S, byrow = TRUE)
}

# The lattice steps each row of newdata holds for when row j applies from
# covariate_times[j - 1] (row 1 from start_time) up to the next change or
# the horizon. Only models without history terms: a path's history times
# would carry over from one piece to the next, which a product of
# matrices does not follow.
covariate_pieces <- function(covariate_times, n, start_time, steps, description, fun) {
  if (length(description$history$terms)) {
    qstop(fun, "`covariate_times` needs a model without history terms: over pieces of ",
          "covariate values a path's history times carry over from piece to piece")
  }
  h <- step_length(description)
  if (!is.numeric(covariate_times) || anyNA(covariate_times) || length(covariate_times) != n - 1L) {
    qstop(fun, "`covariate_times` must give the ", n - 1L, " time(s) at which the covariates ",
          "change to the next row of `newdata` (one fewer than its ", n, " rows); got ",
          paste(deparse(covariate_times), collapse = " "))
  }
  cuts <- vapply(covariate_times, function(u) {
    check_lattice_time(u, description$step, "covariate_times", fun)
  }, numeric(1))
  end <- start_time + steps * h
  if (length(cuts) && (is.unsorted(cuts, strictly = TRUE) || cuts[1] <= start_time ||
                         cuts[length(cuts)] >= end)) {
    qstop(fun, "`covariate_times` must increase strictly and lie between `start_time` (",
          start_time, ") and the horizon (", end, "); got ", first_few(covariate_times))
  }
  as.integer(round(diff(c(start_time, cuts, end)) / h))
}

# Rows: the state entered at `start_time`; columns: the state `horizon`
# later; one occupation run per row.
horizon_matrix <- function(fit, values, x, start_time, horizon) {
  states <- model_description(fit)$states
  out <- matrix(0, length(states), length(states), dimnames = list(states, states))
  requests <- lapply(seq_along(states), function(r) {
    occupation_request(r, start_time, x, start_time + horizon)
  })
  occupied <- engine_occupations(fit$engine, values, requests, "transition_probs", "`t`")
  for (r in seq_along(states)) out[r, ] <- occupied[[r]][1, ]
  out
}

# The one-step matrix at centred covariate row `x` and history-term values
# `at` (one per term of the fit).
one_step_matrix <- function(description, values, x, at) {
  eta <- move_predictors(description, values, x, matrix(at, 1))
  logit_matrix(eta[1, ], description$transitions)
}

# Linear predictors of the moves (columns, in the order of description$labels)
# at one centred covariate row `x`, for each row of history-term values in `H`.
move_predictors <- function(description, values, x, H) {
  params <- description$layout$params
  b <- description$layout$blocks
  block <- function(name) values[params$block == name]
  eta <- block("ti")[b$ti$con[1, ]]
  for (k in seq_along(x)) eta <- eta + x[[k]] * block("tx")[b$tx$con[k, ]]
  out <- matrix(eta, nrow(H), length(eta), byrow = TRUE)
  for (j in seq_len(ncol(H))) out <- out + outer(H[, j], block("th")[b$th$con[j, ]])
  out
}

# Rows: state left; columns: state entered; staying is the reference. The
# largest logit of a row is taken out before exponentiating, so that large
# linear predictors give probabilities near 0 and 1 instead of overflowing,
# and infinite ones their limits, 0 and 1, as the engine gives them.
logit_matrix <- function(eta, allowed) {
  S <- nrow(allowed)
  # The moves run by state left, then by state entered, as in t(allowed).
  logits <- matrix(-Inf, S, S)
  logits[which(t(allowed) == 1L)] <- eta
  logits <- t(logits)
  diag(logits) <- 0
  top <- apply(logits, 1, max)
  e <- exp(logits - top)
  # An infinite predictor gives the limit: its moves share the row.
  infinite <- top == Inf
  e[infinite, ] <- 1 * (logits[infinite, , drop = FALSE] == Inf)
  out <- e / rowSums(e)
  dimnames(out) <- dimnames(allowed)
  out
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
  # Rows are named as newdata names them (simulate() hands in its visits
  # reordered, under their original row names).
  for (info in cov$info) {
    vars <- all.vars(info$terms)
    unknown <- setdiff(vars, names(newdata))
    if (length(unknown)) qstop(fun, "`newdata` lacks the covariate(s) ", quote_all(unknown))
    for (v in vars) {
      value <- newdata[[v]]
      if (anyNA(value)) {
        qstop(fun, "`newdata` has missing covariate values: column \"", v, "\" in rows ",
              first_few(rownames(newdata)[is.na(value)]))
      }
      if (is.numeric(value) && any(is.infinite(value))) {
        qstop(fun, "`newdata` has infinite covariate values: column \"", v, "\" in rows ",
              first_few(rownames(newdata)[is.infinite(value)]))
      }
    }
    # New factor levels and columns of another type than the fitted ones
    # stop here (model.frame's warnings only precede those errors).
    frame <- tryCatch(suppressWarnings({
      frame <- stats::model.frame(info$terms, newdata, xlev = info$xlev, na.action = stats::na.pass)
      classes <- attr(info$terms, "dataClasses")
      if (!is.null(classes)) stats::.checkMFClasses(classes, frame)
      frame
    }), error = function(e) {
      qstop(fun, "`newdata` does not fit the model's covariates: ", conditionMessage(e))
    })
    mm <- stats::model.matrix(info$terms, frame, contrasts.arg = info$contrasts)
    lost <- setdiff(info$columns, colnames(mm))
    if (length(lost)) {
      qstop(fun, "`newdata` columns ", quote_all(vars), " do not give the fit's covariate ",
            "column(s) ", quote_all(lost), "; give them the types of the fitted data")
    }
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
  value <- history_matrix(hist, times[["TIS"]], times[["TIP"]], times[["TSO"]])[1, ]
  if (any(!is.finite(value))) {
    qstop(fun, "`history` gives a logarithm of a time that is not positive")
  }
  value
}

# One row of history-term values per element of the path times.
history_matrix <- function(hist, TIS, TIP, TSO) {
  times <- list(TIS = TIS, TIP = TIP, TSO = TSO)
  n <- max(lengths(times))
  out <- vapply(hist$terms, function(term) {
    base <- sub("^LN\\((.*)\\)$", "\\1", term)
    value <- rep_len(times[[base]], n)
    if (base == term) value else suppressWarnings(log(value))
  }, numeric(n))
  matrix(out, n, length(hist$terms), dimnames = list(NULL, hist$terms))
}

start_text <- function(hist) {
  paste0(c("TIS", "TIP", "TSO"), " = ", hist$start, collapse = ", ")
}
