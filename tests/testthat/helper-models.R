# Small data sets for the R interface tests, made in the tests themselves.

# Three states with recovery (1 <-> 2, both -> 3), every unit time observed,
# a covariate that changes from visit to visit and holds from each visit to
# the next (the step out of visit t reads the x recorded at t), or with
# `held = FALSE` is read at the visit each step ends at.
observed_cohort <- function(n = 150, visits = 6, seed = 11, held = TRUE) {
  set.seed(seed)
  rows <- lapply(seq_len(n), function(i) {
    s <- sample(1:2, 1, prob = c(0.7, 0.3))
    x <- round(rnorm(visits + 1), 2)
    state <- s
    for (t in seq_len(visits)) {
      if (s == 3) break
      xt <- if (held) x[t] else x[t + 1]
      eta <- if (s == 1) c(-1 + 0.8 * xt, -2.5) else c(-1.2, -1.5 + 0.4 * xt)
      to <- if (s == 1) c(2, 3) else c(1, 3)
      p <- c(1, exp(eta)) / (1 + sum(exp(eta)))
      s <- sample(c(s, to), 1, prob = p)
      state <- c(state, s)
    }
    data.frame(id = i, time = seq_along(state) - 1, state = state, x = x[seq_along(state)])
  })
  do.call(rbind, rows)
}

recovery_transitions <- matrix(c(0, 1, 1,
                                 1, 0, 1,
                                 0, 0, 0), 3, byrow = TRUE)

# Two states, 1 -> 2 absorbing.
two_state_transitions <- matrix(c(0, 1, 0, 0), 2, byrow = TRUE)

# Monte-Carlo shares against their probabilities, within an absolute margin
# (a few standard errors of the simulation).
expect_close <- function(actual, expected, within, label = NULL) {
  expect_lt(max(abs(actual - expected)), within, label = label)
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# Short fits of every model kind (cut short on purpose: the tests need fits,
# not optima), made once and shared by the tests that read them.
lattice_fits <- local({
  d <- observed_cohort(n = 40, seed = 21)
  d$state[c(5, 17, 30)] <- NA
  misc <- matrix(c(0, 1, 0, 1, 0, 0, 0, 0, 0), 3, byrow = TRUE)
  short <- function(..., data = d) {
    # Cut short on purpose: the tests need fits, not optima.
    suppressWarnings(qorvel(state ~ time, subject = id, data = data, control = list(maxit = 5),
                            hessian = FALSE, ...))
  }
  fits <- NULL
  function() {
    fits <<- fits %||% list(
      covariates_and_constraint = short(transitions = recovery_transitions, covariates = ~ x,
                                        constraint = list(x = c(1, 1, 2, 2))),
      time_in_state_fixed = short(transitions = recovery_transitions, history = "TIS",
                                  history_start = 0.5, step = "1/2",
                                  fixed = "1-2 (Intercept)", start = c(`1-2 (Intercept)` = -1.5)),
      logit_misclassification = short(transitions = recovery_transitions,
                                      covariates = list("1-2" = ~ x),
                                      misclassification = list(allowed = misc), initial = 1),
      fixed_misclassification = short(transitions = recovery_transitions,
                                      misclassification = misc * 0.1,
                                      initial = 1),
      exact_absorbing = short(transitions = recovery_transitions, history = "LN(TIS)",
                              history_start = 1, exact_absorbing = TRUE,
                              data = subset(d, !is.na(state)))
    )
  }
})
