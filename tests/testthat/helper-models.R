# Small data sets for the R interface tests, made in the tests themselves.

# Three states with recovery (1 <-> 2, both -> 3), every unit time observed,
# a covariate that changes from visit to visit.
observed_cohort <- function(n = 150, visits = 6, seed = 11) {
  set.seed(seed)
  rows <- lapply(seq_len(n), function(i) {
    s <- sample(1:2, 1, prob = c(0.7, 0.3))
    x <- round(rnorm(visits + 1), 2)
    state <- s
    for (t in seq_len(visits)) {
      if (s == 3) break
      eta <- if (s == 1) c(-1 + 0.8 * x[t + 1], -2.5) else c(-1.2, -1.5 + 0.4 * x[t + 1])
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
