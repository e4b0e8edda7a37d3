# How paths start and how some visits are read: starting probabilities
# (fixed, or a multinomial logit estimated with the other parameters), the
# first visit weighed by its misclassification probability or taken as true,
# visits known to be recorded without error, censored visits ("one of these
# states") and exactly timed visits. The engine receives them through
# setStarts (R/engine.R); the logit's parameters come last in the parameter
# vector and the engine reports their gradient after the model's own.

# The form of `initial`: "estimate", a probability vector ("fixed"), or NULL
# for a single state or "first" (check_initial).
initial_form <- function(initial) {
  if (identical(initial, "estimate")) return("estimate")
  if (is.numeric(initial) && (length(initial) > 1L || !is.null(names(initial)))) return("fixed")
  NULL
}

# A probability vector over the states, in state order.
check_initial_probabilities <- function(initial, states, fun, what = "initial") {
  arg <- paste0("`", what, "`")
  S <- length(states)
  if (!is.null(names(initial))) {
    unknown <- setdiff(names(initial), states)
    if (length(unknown) || anyDuplicated(names(initial))) {
      qstop(fun, "the names of ", arg, " must be distinct states (", quote_all(states), "); got ",
            quote_all(names(initial)))
    }
    p <- stats::setNames(numeric(S), states)
    p[names(initial)] <- initial
    initial <- unname(p)
  } else if (length(initial) != S) {
    qstop(fun, arg, " as probabilities must have one per state (", S, "); got ",
          length(initial))
  }
  if (anyNA(initial)) qstop(fun, arg, " probabilities must not be NA; got ", deparse(initial))
  if (any(initial < 0) || any(!is.finite(initial))) {
    qstop(fun, arg, " probabilities must be finite and not negative; got ", deparse(initial))
  }
  if (abs(sum(initial) - 1) > 1e-8) {
    qstop(fun, arg, " probabilities must sum to 1; they sum to ", format(sum(initial)))
  }
  initial
}

check_first_visit <- function(first_visit, form, initial, misc, fun) {
  choices <- c("weighed", "known")
  if (is.null(first_visit)) {
    # With a starting distribution and misclassification the first record is
    # weighed, as in other hidden Markov fits; a single starting state keeps
    # the first record unweighed, as fits made before could rely on.
    weighs <- !is.null(form) && misc$type != misc_kind[["none"]]
    return(if (weighs) "weighed" else "known")
  }
  if (!is.character(first_visit) || length(first_visit) != 1L || !first_visit %in% choices) {
    qstop(fun, "`first_visit` must be \"weighed\" or \"known\"; got ",
          paste(deparse(first_visit), collapse = " "))
  }
  if (first_visit == "weighed" && identical(initial, "first")) {
    qstop(fun, "`first_visit = \"weighed\"` needs `initial` as a state, probabilities or ",
          "\"estimate\": under initial = \"first\" the first record is the starting state")
  }
  first_visit
}

# The states a path may start in under initial = "estimate": those not
# absorbing.
estimate_support <- function(model, fun) {
  support <- which(!model$absorbing)
  if (length(support) < 2L) {
    qstop(fun, "`initial = \"estimate\"` needs two or more states a path may start in; only ",
          quote_all(model$states[support]), " can (the others are absorbing)")
  }
  support
}

# Censor codes: values of the state column that record "one of these states".
# The data are returned with those values missing, and the set of each row.
check_censor <- function(censor, formula, data, states, fun) {
  if (is.null(censor)) return(list(data = data, sets = NULL))
  if (!is.list(censor) || is.null(names(censor)) || any(names(censor) == "")) {
    qstop(fun, "`censor` must be a named list mapping codes of the state column to states, ",
          "such as list(\"99\" = 1:3)")
  }
  codes <- names(censor)
  taken <- intersect(codes, c(states, as.character(seq_along(states))))
  if (length(taken)) {
    qstop(fun, "`censor` codes ", quote_all(taken), " are states of `transitions`; give codes ",
          "that the state column uses for nothing else")
  }
  sets <- lapply(codes, function(code) {
    x <- censor[[code]]
    k <- if (is.character(x) || is.factor(x)) match(as.character(x), states) else x
    if (!length(k) || anyNA(k) || !is.numeric(k) || !all(k %in% seq_along(states))) {
      qstop(fun, "`censor$\"", code, "\"` must be a non-empty set of states (numbers 1 to ",
            length(states), " or names ", quote_all(states), "); got ", deparse(x))
    }
    sort(unique(as.integer(k)))
  })
  names(sets) <- codes
  if (!is.data.frame(data) || !inherits(formula, "formula") || !is.symbol(formula[[2]]) ||
      !as.character(formula[[2]]) %in% names(data)) {
    qstop(fun, "`censor` needs the left side of `formula` to be a column of `data`")
  }
  column <- as.character(formula[[2]])
  value <- data[[column]]
  hit <- !is.na(value) & as.character(value) %in% codes
  row_sets <- vector("list", nrow(data))
  row_sets[hit] <- sets[as.character(value[hit])]
  if (is.factor(value)) value <- as.character(value)
  value[hit] <- NA
  data[[column]] <- value
  list(data = data, sets = row_sets)
}

# A logical per row of `data`: a column name, or one flag per row; `all`
# (for exact_times = TRUE) marks every row.
check_row_flags <- function(x, data, what, fun, allow_true = FALSE) {
  if (is.null(x) || identical(x, FALSE)) return(NULL)
  if (allow_true && identical(x, TRUE)) return(rep(TRUE, nrow(data)))
  if (is.character(x) && length(x) == 1L) {
    if (!x %in% names(data)) qstop(fun, "unknown column in `", what, "`: ", quote_all(x))
    x <- data[[x]]
  }
  if (!is.logical(x) || length(x) != nrow(data)) {
    qstop(fun, "`", what, "` must name a logical column of `data`",
          if (allow_true) " or be TRUE", "; got ",
          if (is.logical(x)) paste(length(x), "values for", nrow(data), "rows") else class(x)[1])
  }
  if (anyNA(x)) qstop(fun, "`", what, "` must not be NA; rows ", first_few(which(is.na(x))))
  x
}

# The starting design: one row per visit (the engine reads each subject's
# first), an intercept and the columns of `initial_covariates`.
start_design <- function(initial_covariates, data, obs, fun) {
  if (is.null(initial_covariates)) return(matrix(1, length(obs$row), 1,
                                                 dimnames = list(NULL, "(Intercept)")))
  if (!inherits(initial_covariates, "formula") || length(initial_covariates) != 2L) {
    qstop(fun, "`initial_covariates` must be a one-sided formula such as ~ age")
  }
  unknown <- setdiff(all.vars(initial_covariates), names(data))
  if (length(unknown)) {
    qstop(fun, "unknown column(s) in `initial_covariates`: ", quote_all(unknown))
  }
  frame <- stats::model.frame(initial_covariates, data, na.action = stats::na.pass)
  Z <- stats::model.matrix(initial_covariates, frame)[obs$row, , drop = FALSE]
  first <- !duplicated(obs$code)
  bad <- first & !stats::complete.cases(Z)
  if (any(bad)) {
    qstop(fun, "`initial_covariates` are missing at the first visit of subjects ",
          first_few(obs$id[bad]))
  }
  Z[!first, ] <- 0
  rownames(Z) <- NULL
  Z
}

# Everything about starts and visit records that the description keeps;
# NULL when none of it is used (the engine then runs as it always did).
describe_starts <- function(initial, form, first_visit, known, censored, exact, model, misc,
                            initial_covariates, data, obs, fun) {
  S <- model$S
  starts <- list(kind = form %||% "state", first_visit = first_visit,
                 weighed = first_visit == "weighed" && misc$type != misc_kind[["none"]])
  if (identical(form, "fixed")) {
    starts$probs <- initial
    starts$support <- which(initial > 0)
  } else if (identical(form, "estimate")) {
    starts$support <- estimate_support(model, fun)
    starts$Z <- start_design(initial_covariates, data, obs, fun)
    starts$columns <- colnames(starts$Z)
    starts$formula <- initial_covariates
  } else if (!is.null(initial_covariates)) {
    qstop(fun, "`initial_covariates` needs `initial = \"estimate\"`")
  }
  first <- !duplicated(obs$code)
  sets <- if (!is.null(censored)) censored[obs$row]
  known_row <- if (!is.null(known)) known[obs$row] else rep(FALSE, length(obs$row))
  bad <- known_row & is.na(obs$state)
  if (any(bad)) {
    qstop(fun, "`known_true` is TRUE at visits without a recorded state: ",
          first_few(paste0("subject ", obs$id[bad], " at time ", obs$time[bad])))
  }
  exact_row <- NULL
  if (!is.null(exact)) {
    exact_row <- exact[obs$row]
    if (identical(exact, rep(TRUE, length(exact)))) exact_row[first] <- FALSE
    bad <- exact_row & first
    if (any(bad)) {
      qstop(fun, "`exact_times` is TRUE at first visits, which have no interval before them: ",
            "subjects ", first_few(obs$id[bad]))
    }
    previous <- which(exact_row) - 1L
    bad <- is.na(obs$state[previous])
    if (any(bad)) {
      qstop(fun, "`exact_times` needs the visit before an exactly timed one to record a state: ",
            first_few(paste0("subject ", obs$id[previous[bad]], " at time ",
                             obs$time[previous[bad]])))
    }
    # The state is known throughout the interval, so at its start too.
    known_row[previous] <- TRUE
  }
  # "known": the first record is the true state.
  if (first_visit == "known" && !is.null(form)) known_row <- known_row | (first & !is.na(obs$state))
  starts$known <- if (any(known_row)) known_row
  starts$censor <- if (!is.null(sets) && any(lengths(sets) > 0)) sets
  starts$exact <- if (!is.null(exact_row) && any(exact_row)) exact_row
  needed <- !is.null(form) || starts$weighed || !is.null(starts$known) ||
    !is.null(starts$censor) || !is.null(starts$exact)
  if (!needed) return(NULL)
  starts
}

# The logit's parameters: for each state a path may start in but the first
# (the reference), one per design column, named "init <state> <column>".
start_params <- function(starts, states, obs) {
  if (!identical(starts$kind, "estimate")) return(NULL)
  others <- starts$support[-1]
  grid <- expand.grid(column = seq_along(starts$columns), state = others)
  names <- paste("init", states[grid$state], starts$columns[grid$column])
  # Data-based starting values: the shares of the first recorded states.
  first <- !duplicated(obs$code)
  seen <- obs$state[first]
  counts <- vapply(starts$support, function(s) sum(seen == s, na.rm = TRUE), numeric(1)) + 0.5
  value <- ifelse(starts$columns[grid$column] == "(Intercept)",
                  log(counts[match(grid$state, starts$support)] / counts[1]), 0)
  data.frame(name = names, block = "init", hidden = FALSE, value = value, fixed = FALSE,
             stringsAsFactors = FALSE)
}

# The starting probabilities of every visit's subject (rows of obs) at the
# full parameter vector `values`.
start_probabilities <- function(description, values, Z = NULL) {
  starts <- description$starts
  S <- length(description$states)
  if (identical(starts$kind, "fixed")) {
    n <- if (is.null(Z)) length(description$obs$code) else nrow(Z)
    return(matrix(starts$probs, n, S, byrow = TRUE))
  }
  Z <- Z %||% starts$Z
  B <- start_coefficients(description, values)
  eta <- Z %*% t(B)
  eta[, -starts$support] <- -Inf
  eta <- eta - apply(eta, 1, max)
  p <- exp(eta)
  p / rowSums(p)
}

# The logit's coefficients as a states x columns matrix (0 for the reference
# and the states no path starts in).
start_coefficients <- function(description, values) {
  starts <- description$starts
  params <- description$layout$params
  S <- length(description$states)
  B <- matrix(0, S, length(starts$columns))
  init <- params$block == "init"
  grid <- expand.grid(column = seq_along(starts$columns), state = starts$support[-1])
  B[cbind(grid$state, grid$column)] <- values[init]
  B
}

# What the engine's setStarts takes, for the rows `rows` of obs.
start_arguments <- function(description, values, rows) {
  starts <- description$starts
  obs <- description$obs
  S <- length(description$states)
  probs <- if (starts$kind %in% c("fixed", "estimate")) {
    start_probabilities(description, values)[rows, , drop = FALSE]
  } else {
    double()
  }
  pairs <- if (!is.null(starts$censor)) {
    sets <- starts$censor[rows]
    list(row = rep(seq_along(rows), lengths(sets)), state = unlist(sets))
  } else {
    list(row = integer(), state = integer())
  }
  design <- double()
  positions <- integer()
  if (identical(starts$kind, "estimate")) {
    design <- starts$Z[rows, , drop = FALSE]
    positions <- matrix(0L, S, length(starts$columns))
    grid <- expand.grid(column = seq_along(starts$columns), state = starts$support[-1])
    positions[cbind(grid$state, grid$column)] <- seq_len(nrow(grid))
  }
  list(probabilities = as.double(probs), weighs = as.integer(starts$weighed),
       known = as.logical(starts$known[rows] %||% logical()),
       censor_rows = as.integer(pairs$row), censor_states = as.integer(pairs$state),
       exact = as.logical(starts$exact[rows] %||% logical()),
       design = as.double(design), positions = as.integer(positions))
}

engine_set_starts <- function(handle, description, values, rows) {
  a <- start_arguments(description, values, rows)
  engine_call(description, .Call(C_setStarts, handle, a$probabilities, a$weighs, a$known,
                                 a$censor_rows, a$censor_states, a$exact, a$design,
                                 a$positions))
}

# The starting probabilities a fit implies, per subject of `newdata` (at its
# first row; all the fit's subjects by default), with limits drawn from the
# normal approximation of the estimates when `ci` is TRUE.
initial_probs <- function(fit, newdata = NULL, ci = FALSE, level = 0.95, n_sim = 1000) {
  fun <- "initial_probs"
  if (!inherits(fit, "qorvel")) qstop(fun, "`fit` must be a qorvel fit; got ", class(fit)[1])
  if (!is.logical(ci) || length(ci) != 1L || is.na(ci)) {
    qstop(fun, "`ci` must be TRUE or FALSE; got ", deparse(ci))
  }
  if (!is.numeric(level) || length(level) != 1L || !(level > 0 && level < 1)) {
    qstop(fun, "`level` must be one number between 0 and 1; got ", deparse(level))
  }
  description <- model_description(fit)
  states <- description$states
  starts <- description$starts
  kind <- starts$kind %||% "state"
  if (!kind %in% c("fixed", "estimate")) {
    qstop(fun, "the fit has no starting distribution: its paths start ",
          if (identical(description$initial, "first")) "in the state first observed" else
            paste0("in state ", quote_all(states[description$initial])))
  }
  values <- fit_values(fit)
  if (is.null(newdata)) {
    first <- !duplicated(description$obs$code)
    Z <- if (kind == "estimate") starts$Z[first, , drop = FALSE]
    subject <- description$obs$id[first]
  } else {
    if (!is.data.frame(newdata)) qstop(fun, "`newdata` must be a data frame")
    Z <- if (kind == "estimate") {
      if (is.null(starts$formula)) {
        matrix(1, nrow(newdata), 1)
      } else {
        unknown <- setdiff(all.vars(starts$formula), names(newdata))
        if (length(unknown)) qstop(fun, "`newdata` lacks column(s) ", quote_all(unknown))
        frame <- stats::model.frame(starts$formula, newdata, na.action = stats::na.pass)
        stats::model.matrix(starts$formula, frame)
      }
    }
    subject <- seq_len(nrow(newdata))
  }
  n <- if (kind == "estimate") nrow(Z) else length(subject)
  p <- start_probabilities(description, values, if (kind == "estimate") Z else matrix(0, n, 0))
  colnames(p) <- states
  out <- data.frame(subject = rep(subject, each = length(states)),
                    state = factor(rep(states, n), levels = states),
                    probability = as.vector(t(p)))
  if (ci) {
    lower <- upper <- out$probability
    init <- which(description$layout$params$block[!description$layout$params$hidden] == "init")
    if (kind == "estimate" && length(init)) {
      V <- stats::vcov(fit)[init, init, drop = FALSE]
      if (anyNA(V)) qstop(fun, "the fit has no covariance matrix for the starting parameters")
      draws <- draw_normal(n_sim, stats::coef(fit)[init], V)
      sims <- apply(draws, 1, function(beta) {
        v <- values
        v[description$layout$params$block == "init"] <- beta
        as.vector(t(start_probabilities(description, v, Z)))
      })
      alpha <- (1 - level) / 2
      lower <- apply(sims, 1, stats::quantile, alpha, names = FALSE)
      upper <- apply(sims, 1, stats::quantile, 1 - alpha, names = FALSE)
    }
    out$lower <- lower
    out$upper <- upper
  }
  out
}

# n draws from N(mean, V), one per row.
draw_normal <- function(n, mean, V) {
  e <- eigen((V + t(V)) / 2, symmetric = TRUE)
  root <- e$vectors %*% diag(sqrt(pmax(e$values, 0)), length(mean))
  z <- matrix(stats::rnorm(n * length(mean)), n, length(mean))
  sweep(z %*% t(root), 2, mean, `+`)
}
