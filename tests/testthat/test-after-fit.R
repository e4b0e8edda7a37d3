# What a fit says after fitting: transition probabilities over a horizon,
# sojourn times, time spent in each state, prevalence, posterior states and
# most likely paths, each against a computation written out here.

# The one-step matrix from the fit's coefficients, by name: move "a-b" has
# the logit "a-b (Intercept)" + sum of "a-b <covariate>" * value + sum of
# "a-b <term>" * term value, staying is the reference. `x` holds raw
# covariate values (the fixtures do not centre), `times` the path times.
move_matrix <- function(fit, x = list(), times = c(TIS = 0, TIP = 0, TSO = 0)) {
  cf <- coef(fit)
  states <- fit$spec$states
  allowed <- fit$spec$transitions
  term <- function(name) {
    base <- sub("^LN\\((.*)\\)$", "\\1", name)
    if (base == name) times[[name]] else log(times[[base]])
  }
  P <- matrix(0, length(states), length(states), dimnames = list(states, states))
  for (a in seq_along(states)) {
    w <- numeric(length(states))
    w[a] <- 1
    for (b in which(allowed[a, ] == 1)) {
      move <- paste(states[a], states[b], sep = "-")
      eta <- cf[[paste(move, "(Intercept)")]]
      for (v in names(x)) eta <- eta + (cf[paste(move, v)] %|% 0) * x[[v]]
      for (h in fit$spec$history$terms) eta <- eta + (cf[paste(move, h)] %|% 0) * term(h)
      w[b] <- exp(eta)
    }
    P[a, ] <- w / sum(w)
  }
  P
}
`%|%` <- function(a, b) if (is.na(a)) b else unname(a)

# P(state after k steps | start in r) by listing every path: a move resets
# TIS to the start value and sets TIP to the time since the path's start
# plus the start value; TSO grows by a step per step.
paths_from <- function(fit, r, k, x = list()) {
  h <- fit$spec$step[1] / fit$spec$step[2]
  start <- fit$spec$history$start
  out <- numeric(length(fit$spec$states))
  walk <- function(state, tis, tip, tso, p, left) {
    if (left == 0) {
      out[state] <<- out[state] + p
      return(invisible())
    }
    P <- move_matrix(fit, x, c(TIS = tis, TIP = tip, TSO = tso))
    for (b in which(P[state, ] > 0)) {
      if (b == state) walk(b, tis + h, tip, tso + h, p * P[state, b], left - 1)
      else walk(b, start, tso + h, tso + h, p * P[state, b], left - 1)
    }
  }
  walk(r, start, start, start, 1, k)
  out
}

# Every visit at every step from 0 to 5, the state staying at a start state
# (so that any coefficients explain the data); x is fixed per subject.
flat_design <- function(n = 40, seed = 5) {
  set.seed(seed)
  start <- sample(1:2, n, replace = TRUE, prob = c(0.7, 0.3))
  entry <- sample(0:1, n, replace = TRUE, prob = c(0.8, 0.2))
  x <- round(rnorm(n), 2)
  do.call(rbind, lapply(seq_len(n), function(i) {
    time <- seq(entry[i], 5)
    data.frame(id = i, time = time, state = start[i], x = x[i])
  }))
}

after_fits <- local({
  fits <- NULL
  function() {
    if (!is.null(fits)) return(fits)
    d <- flat_design()
    fixed_fit <- function(...) {
      qorvel(state ~ time, subject = id, data = d, transitions = recovery_transitions,
             center = FALSE, fixed = TRUE, ...)
    }
    fits <<- list(
      markov = fixed_fit(covariates = list("1-2" = ~ x), step = "1/2",
                         start = c(`1-2 (Intercept)` = -1.2, `1-3 (Intercept)` = -2.5,
                                   `2-1 (Intercept)` = -1, `2-3 (Intercept)` = -1.8,
                                   `1-2 x` = 0.7)),
      path = fixed_fit(history = c("TIS", "TIP", "LN(TSO)"), history_start = 0.5, step = "1/2",
                       covariates = list("2-3" = ~ x),
                       start = c(`1-2 (Intercept)` = -1.5, `1-3 (Intercept)` = -2.2,
                                 `2-1 (Intercept)` = -1.1, `2-3 (Intercept)` = -2,
                                 `2-3 x` = 0.4, `1-2 TIS` = 0.5, `1-3 TIS` = 0.2,
                                 `2-1 TIS` = 0.3, `2-3 TIS` = 0.6, `2-1 TIP` = -0.3,
                                 `1-3 TIP` = 0.25, `1-2 LN(TSO)` = -0.4, `2-3 LN(TSO)` = 0.3))
    )
    fits
  }
})

test_that("transition probabilities over a horizon follow every path of the lattice", {
  fits <- after_fits()
  for (case in names(fits)) {
    fit <- fits[[case]]
    x <- 0.8
    newdata <- data.frame(x = x)
    one <- move_matrix(fit, list(x = x), c(TIS = 0.5, TIP = 0.5, TSO = 0.5))
    # The engine's one step agrees with the logits at the start values.
    expect_equal(transition_probs(fit, newdata = newdata), one, tolerance = 1e-12, label = case)
    expect_equal(transition_probs(fit, newdata = newdata, history = c(TIS = 0.5)), one,
                 tolerance = 1e-12, label = case)
    power <- diag(3)
    for (k in 0:4) {
      listed <- t(vapply(1:3, function(r) paths_from(fit, r, k, list(x = x)), numeric(3)))
      got <- transition_probs(fit, t = k / 2, newdata = newdata)
      expect_equal(unname(got), listed, tolerance = 1e-12, label = paste(case, k))
      if (case == "markov") expect_equal(unname(got), unname(power), tolerance = 1e-12)
      power <- power %*% one
    }
    # History times count from the path's start, wherever it starts.
    expect_equal(transition_probs(fit, t = 1.5, newdata = newdata, start_time = 2.5),
                 transition_probs(fit, t = 1.5, newdata = newdata), tolerance = 1e-12)
    # Several covariate rows give one matrix each; predict() is the same.
    both <- transition_probs(fit, t = 1, newdata = data.frame(x = c(x, -1)))
    expect_equal(dim(both), c(3, 3, 2))
    expect_equal(both[, , 2], transition_probs(fit, t = 1, newdata = data.frame(x = -1)))
    expect_identical(predict(fit, data.frame(x = c(x, -1)), t = 1), both)
  }
  # One step at other path times, from the logits.
  fit <- fits$path
  times <- c(TIS = 2, TIP = 1.5, TSO = 4)
  expect_equal(transition_probs(fit, newdata = data.frame(x = -0.3), history = times),
               move_matrix(fit, list(x = -0.3), times), tolerance = 1e-12)
  # Earlier calls gave newdata second.
  expect_identical(transition_probs(fits$markov, data.frame(x = 2)),
                   transition_probs(fits$markov, newdata = data.frame(x = 2)))
})

test_that("the one-step matrix stays finite for large linear predictors", {
  fit <- after_fits()$path
  times <- c(TIS = 2, TIP = 0.5, TSO = 0.5)
  for (slope in c(500, -500)) {
    fit$coefficients[["1-2 TIS"]] <- slope
    p <- transition_probs(fit, newdata = data.frame(x = 0), history = times)
    # The logit of 1 -> 2 is near +-1000; exp() of it overflows or vanishes.
    expected <- if (slope > 0) c(0, 1, 0) else move_matrix(fit, list(x = 0), times)[1, ]
    expect_equal(unname(p[1, ]), unname(expected), tolerance = 1e-12, label = slope)
    expect_equal(p[2:3, ], move_matrix(fit, list(x = 0), times)[2:3, ], tolerance = 1e-12)
  }
})
