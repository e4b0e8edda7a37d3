# The continuous-time scale of a fit: rates from the one-step matrix and what
# a chain with those rates gives, each against closed forms or linear
# algebra written out here.

# A known chain: healthy (1) and ill (2) move both ways and die (3).
known_q <- matrix(c(-0.5, 0.35, 0.15,
                    0.25, -0.45, 0.2,
                    0, 0, 0), 3, byrow = TRUE, dimnames = list(1:3, 1:3))

# expm(Q t) by the eigen decomposition (this Q has distinct real
# eigenvalues), and the integral of expm(Q s) over [0, t].
eigen_exp <- function(Q, t, integral = FALSE) {
  e <- eigen(Q)
  f <- if (integral) ifelse(abs(e$values) < 1e-14, t, expm1(e$values * t) / e$values) else
    exp(e$values * t)
  Re(e$vectors %*% diag(f) %*% solve(e$vectors))
}

# log(P) by its series around the identity, for P near I.
log_series <- function(P) {
  A <- P - diag(nrow(P))
  out <- term <- diag(nrow(P)) * 0
  power <- diag(nrow(P))
  for (k in 1:200) {
    power <- power %*% A
    out <- out + (-1)^(k + 1) * power / k
  }
  out
}

# Two states moving both ways, without absorption.
loop_moves <- matrix(c(0, 1, 1, 0), 2)
loop_data <- data.frame(id = rep(1:4, each = 3), time = rep(0:2, 4),
                        state = c(1, 2, 1, 2, 1, 2, 1, 1, 2, 2, 2, 1))

# A fit whose one-step matrix at x = 0 is expm(Q h): the logits of the
# permitted moves are log(P_rs / P_rr); x acts on 1 -> 2 with slope 0.6.
known_fit <- local({
  fits <- list()
  function(step = "1/4") {
    if (!is.null(fits[[step]])) return(fits[[step]])
    h <- eval(parse(text = step))
    P <- eigen_exp(known_q, h)
    eta <- c(`1-2 (Intercept)` = log(P[1, 2] / P[1, 1]), `1-3 (Intercept)` = log(P[1, 3] / P[1, 1]),
             `2-1 (Intercept)` = log(P[2, 1] / P[2, 2]), `2-3 (Intercept)` = log(P[2, 3] / P[2, 2]),
             `1-2 x` = 0.6)
    d <- data.frame(id = rep(1:6, each = 4), time = rep(0:3, 6), state = rep(c(1, 2), each = 12),
                    x = rep(c(0, 1, -1), each = 8))
    fits[[step]] <<- qorvel(state ~ time, subject = id, data = d,
                            transitions = recovery_transitions, covariates = list("1-2" = ~ x),
                            center = FALSE, step = step, fixed = TRUE, start = eta)
    fits[[step]]
  }
})

test_that("rates are the matrix logarithm of the one-step matrix over the step", {
  fit <- known_fit()
  h <- 1 / 4
  rows <- data.frame(x = c(0, 1), row.names = c("base", "exposed"))
  Q <- rates(fit, newdata = rows)
  expect_identical(dimnames(Q), list(from = c("1", "2", "3"), to = c("1", "2", "3"),
                                     row = c("base", "exposed")))
  expect_equal(unname(Q[, , "base"]), unname(known_q), tolerance = 1e-10)
  # Near the identity too, where the one-step matrix differs from I by q h.
  fine <- rates(known_fit("1/52"), newdata = rows)
  expect_equal(unname(fine[, , "base"]), unname(known_q), tolerance = 1e-10)
  expect_equal(unname(fine[, , "exposed"]),
               log_series(unname(transition_probs(known_fit("1/52"),
                                                  newdata = data.frame(x = 1))[, , 1])) * 52,
               tolerance = 1e-9)
  # At x = 1 the one-step matrix is the logits' with 0.6 more on 1 -> 2.
  P <- transition_probs(fit, newdata = data.frame(x = 1))[, , 1]
  one_two <- exp(log(eigen_exp(known_q, h)[1, 2] / eigen_exp(known_q, h)[1, 1]) + 0.6)
  expect_equal(P[1, 2] / P[1, 1], one_two, tolerance = 1e-12)
  expect_equal(unname(Q[, , "exposed"]), log_series(unname(P)) / h, tolerance = 1e-10)
  expect_equal(unname(rowSums(Q[, , "exposed"])), rep(0, 3), tolerance = 1e-12)
  # Hazard ratios: the rate at x = 1 over the rate at x = 0, for 1 -> 2.
  ratios <- hazard_ratios(fit, newdata = data.frame(x = 0), ci = "none")
  expect_equal(ratios$hazard_ratio, Q["1", "2", "exposed"] / known_q[1, 2], tolerance = 1e-10)
  expect_identical(ratios$move, "1-2")
})

test_that("a progressive chain's rates leave out moves the model does not permit", {
  # 1 -> 2 -> 3 only: log(P) has a small negative 1 -> 3 entry (two moves in
  # a step), which rates() sets to 0; the permitted rates are the series'.
  d <- data.frame(id = rep(1:3, each = 3), time = rep(0:2, 3), state = 1)
  chain <- matrix(c(0, 1, 0, 0, 0, 1, 0, 0, 0), 3, byrow = TRUE)
  fit <- qorvel(state ~ time, subject = id, data = d, transitions = chain, step = "1/2",
                fixed = TRUE, start = c(-1.5, -2))
  P <- transition_probs(fit)[, , 1]
  L <- log_series(unname(P)) / 0.5
  expect_lt(L[1, 3], -1e-3)
  Q <- rates(fit)[, , 1]
  expect_equal(unname(Q[cbind(c(1, 2), c(2, 3))]), L[cbind(c(1, 2), c(2, 3))], tolerance = 1e-10)
  expect_equal(Q[["1", "3"]], 0)
  expect_equal(unname(diag(Q)), c(-L[1, 2], -L[2, 3], 0), tolerance = 1e-10)
  # A step so coarse that a move is likelier than staying, both ways: the
  # one-step matrix has the eigenvalue 1 - 2 * 0.9 < 0 and no real logarithm.
  coarse <- qorvel(state ~ time, subject = id, data = loop_data, transitions = loop_moves,
                   fixed = TRUE, start = c(qlogis(0.9), qlogis(0.9)))
  expect_warning(none <- rates(coarse), "no intensity matrix gives them")
  expect_true(all(is.na(none)))
  expect_warning(expect_true(all(is.na(first_passage(coarse, to = 2)))), "no intensity matrix")
})

test_that("next states, first passage, visits and passage follow from the rates", {
  fit <- known_fit()
  q <- known_q
  q1 <- -q[1, 1]
  q2 <- -q[2, 2]
  nd <- data.frame(x = 0)
  # Next state: -q_rs / q_rr.
  pnext <- next_state_probs(fit, newdata = nd)[, , 1]
  expect_equal(unname(pnext), rbind(c(0, q[1, 2] / q1, q[1, 3] / q1),
                                    c(q[2, 1] / q2, 0, q[2, 3] / q2), 0), tolerance = 1e-10)
  # First passage into death: E1 = 1/q1 + (q12/q1) E2, E2 = 1/q2 + (q21/q2) E1.
  e1 <- (q2 + q[1, 2]) / (q1 * q2 - q[1, 2] * q[2, 1])
  e2 <- (q1 + q[2, 1]) / (q1 * q2 - q[1, 2] * q[2, 1])
  expect_equal(unname(first_passage(fit, to = 3, newdata = nd)[1, ]), c(e1, e2, 0),
               tolerance = 1e-10)
  # Into ill: death may come first, so the mean is infinite; into ill or
  # dead: the first move.
  expect_equal(unname(first_passage(fit, to = "2", newdata = nd)[1, ]), c(Inf, 0, Inf))
  expect_equal(unname(first_passage(fit, to = 2:3, newdata = nd)[1, ]), c(1 / q1, 0, 0),
               tolerance = 1e-10)
  # Ever passing: through the first move, for ever; by t, the chain with the
  # state made absorbing.
  a <- q[1, 2] / q1
  b <- q[2, 1] / q2
  ever <- pass_probs(fit, newdata = nd)[, , 1]
  expect_equal(unname(ever), rbind(c(1, a, 1), c(b, 1, 1), c(0, 0, 1)), tolerance = 1e-10)
  by2 <- pass_probs(fit, t = 2, newdata = nd)[, , 1]
  stopped <- q
  stopped[2, ] <- 0
  expect_equal(unname(by2[, 2]), eigen_exp(stopped, 2)[, 2], tolerance = 1e-10)
  expect_equal(unname(by2[, 3]), eigen_exp(q, 2)[, 3], tolerance = 1e-10)
  # Entries into each state, the start not counted: geometric over the
  # returns 1 -> 2 -> 1 (each with probability a * b).
  visits <- expected_visits(fit, newdata = nd)[, , 1]
  expect_equal(unname(visits), rbind(c(a * b, a, 1) / c(1 - a * b, 1 - a * b, 1),
                                     c(b, a * b, 1) / c(1 - a * b, 1 - a * b, 1), 0),
               tolerance = 1e-10)
  # Within t: the time in each state times its rates out.
  within <- expected_visits(fit, t = 3, newdata = nd)[, , 1]
  time <- eigen_exp(q, 3, integral = TRUE)
  off <- q
  diag(off) <- 0
  expect_equal(unname(within), unname(time %*% off), tolerance = 1e-10)
})

test_that("total time in states for ever sums the lattice until absorption", {
  fit <- known_fit()
  h <- 1 / 4
  P <- unname(transition_probs(fit, newdata = data.frame(x = 0))[, , 1])
  # The left sums h (I + P + P^2 + ...) over enough steps to vanish.
  power <- diag(3)
  sums <- matrix(0, 3, 3)
  for (k in 1:4000) {
    sums <- sums + power
    power <- power %*% P
  }
  lattice <- total_los(fit, t = Inf, newdata = data.frame(x = 0), scale = "lattice")[, , 1]
  expect_equal(unname(lattice[1:2, 1:2]), h * sums[1:2, 1:2], tolerance = 1e-10)
  expect_equal(unname(lattice[, 3]), c(Inf, Inf, Inf))
  expect_equal(unname(lattice[3, 1:2]), c(0, 0))
  continuous <- total_los(fit, t = Inf, newdata = data.frame(x = 0))[, , 1]
  expect_equal(unname(continuous[1:2, 1:2]), h * sums[1:2, 1:2] - diag(2) * h / 2,
               tolerance = 1e-10)
  # ... which is the rates' -Q_TT^-1 up to the lattice's second order.
  expect_lt(max(abs(continuous[1:2, 1:2] - solve(-known_q[1:2, 1:2]))), 0.01)
  # Limits: draws of a free fit's coefficients around its estimate.
  free <- qorvel(state ~ time, subject = id, data = observed_cohort(n = 60),
                 transitions = recovery_transitions)
  set.seed(2)
  out <- total_los(free, t = Inf, ci = "normal", B = 100)
  expect_identical(out$estimate, total_los(free, t = Inf))
  finite <- is.finite(out$estimate)
  expect_true(all(out$lower[finite] < out$estimate[finite] &
                    out$estimate[finite] < out$upper[finite] | out$estimate[finite] == 0))
})

test_that("total time for ever of a path-dependent fit sums its occupations", {
  d <- observed_cohort(n = 40, seed = 21)
  fit <- qorvel(state ~ time, subject = id, data = d, transitions = recovery_transitions,
                history = "TIS", history_start = 0.5, fixed = TRUE,
                start = c(-1.5, -2.2, -1.1, -2, 0.3, 0.1, -0.2, 0.4))
  forever <- total_los(fit, t = Inf, scale = "lattice")[, , 1]
  # Beyond 300 steps the paths are absorbed to far below 1e-8.
  long <- total_los(fit, t = 300, scale = "lattice")[, , 1]
  expect_equal(forever[1:2, 1:2], long[1:2, 1:2], tolerance = 1e-7)
  expect_equal(unname(forever[, 3]), rep(Inf, 3))
  expect_equal(total_los(fit, t = Inf)[, , 1][1:2, 1:2], forever[1:2, 1:2] - diag(2) / 2,
               tolerance = 1e-12, ignore_attr = TRUE)
})

test_that("misclassification probabilities are the fitted logits at newdata", {
  d <- observed_cohort(n = 40, seed = 21)
  misc <- matrix(c(0, 1, 0, 1, 0, 0, 0, 0, 0), 3, byrow = TRUE)
  fit <- qorvel(state ~ time, subject = id, data = d, transitions = recovery_transitions,
                misclassification = list(allowed = misc, covariates = ~ x), initial = 1,
                center = FALSE, fixed = TRUE,
                start = c(`1-2 (Intercept)` = -1, `1-3 (Intercept)` = -2.5,
                          `2-1 (Intercept)` = -1.2, `2-3 (Intercept)` = -1.5,
                          `misc 1-2 (Intercept)` = -1.5,
                          `misc 2-1 (Intercept)` = -2, `misc 1-2 x` = 0.8, `misc 2-1 x` = -0.5))
  e <- misclassification_probs(fit, newdata = data.frame(x = c(0.5, -1)))
  expect_identical(dimnames(e)$row, c("1", "2"))
  for (i in 1:2) {
    x <- c(0.5, -1)[i]
    expect_equal(unname(e[, , i]), rbind(c(1 - plogis(-1.5 + 0.8 * x), plogis(-1.5 + 0.8 * x), 0),
                                         c(plogis(-2 - 0.5 * x), 1 - plogis(-2 - 0.5 * x), 0),
                                         c(0, 0, 1)), tolerance = 1e-12)
  }
  none <- known_fit()
  expect_equal(unname(misclassification_probs(none)[, , 1]), diag(3))
})

test_that("results are labelled by newdata row and keep their shape for one row", {
  fit <- known_fit()
  for (rows in list(data.frame(x = 0.5, row.names = "a"),
                    data.frame(x = c(0.5, -1), row.names = c("a", "b")))) {
    n <- nrow(rows)
    shapes <- list(
      transition_probs = transition_probs(fit, t = 1, newdata = rows),
      total_los = total_los(fit, t = 1, newdata = rows),
      rates = rates(fit, newdata = rows),
      next_state_probs = next_state_probs(fit, newdata = rows),
      expected_visits = expected_visits(fit, newdata = rows),
      pass_probs = pass_probs(fit, newdata = rows),
      misclassification_probs = misclassification_probs(fit, newdata = rows)
    )
    for (name in names(shapes)) {
      expect_equal(dim(shapes[[name]]), c(3, 3, n), label = name)
      expect_identical(dimnames(shapes[[name]])$row, rownames(rows), label = name)
    }
    per_state <- list(sojourn = sojourn(fit, newdata = rows),
                      first_passage = first_passage(fit, 3, newdata = rows))
    for (name in names(per_state)) {
      expect_identical(dimnames(per_state[[name]])[[1]], rownames(rows), label = name)
      expect_identical(names(dimnames(per_state[[name]]))[1], "row", label = name)
    }
  }
  # Without newdata: one row, "1", at the covariate means.
  expect_identical(dimnames(rates(fit))$row, "1")
  expect_equal(dim(sojourn(fit)), c(1, 2))
})

test_that("bad arguments of the continuous-time functions are rejected by name", {
  fit <- known_fit()
  loop <- qorvel(state ~ time, subject = id, data = loop_data, transitions = loop_moves,
                 fixed = TRUE, start = c(-1, -1))
  pieces <- function(newdata, times) {
    transition_probs(fit, t = 1, newdata = newdata, covariate_times = times)
  }
  cases <- list(
    list(function() rates(fit, ci = "boot"),
         "rates: `ci` must be \"none\" or \"normal\"; got \"boot\""),
    list(function() rates(fit, newdata = data.frame(y = 1)),
         "rates: `newdata` lacks the covariate(s) \"x\""),
    list(function() rates(fit, B = 0), "rates: `B` must be a positive whole number; got 0"),
    list(function() sojourn(fit, scale = "grid"),
         "sojourn: `scale` must be \"continuous\" or \"lattice\"; got \"grid\""),
    list(function() total_los(fit, t = Inf, scale = NA),
         "total_los: `scale` must be \"continuous\" or \"lattice\"; got NA"),
    list(function() total_los(loop, t = Inf),
         "total_los: `t` = Inf needs a model with an absorbing state; give a finite `t`"),
    list(function() total_los(fit, t = 0.3),
         "total_los: `t` = 0.3 is not on the lattice: it must be a multiple of the step 1/4"),
    list(function() expected_visits(loop),
         "expected_visits: `t` = Inf needs a model with an absorbing state; give a finite `t`"),
    list(function() expected_visits(fit, t = -1),
         "expected_visits: `t` must be one non-negative number or Inf; got -1"),
    list(function() pass_probs(fit, t = "a"),
         "pass_probs: `t` must be one non-negative number or Inf; got \"a\""),
    list(function() first_passage(fit),
         "first_passage: `to` must name the state or states to reach"),
    list(function() first_passage(fit, to = 4),
         "first_passage: `to` must name states of the model (\"1\", \"2\", \"3\") or give their"),
    list(function() hazard_ratios(fit, newdata = data.frame(x = 1:2)),
         paste("hazard_ratios: `newdata` must have one row, the covariate values the ratios are",
               "taken at; got 2")),
    list(function() hazard_ratios(loop),
         "hazard_ratios: the fit has no covariate or history slopes"),
    list(function() misclassification_probs(fit, newdata = data.frame()),
         "misclassification_probs: `newdata` must be a data frame with at least one row"),
    list(function() pieces(data.frame(x = 1:2), 2),
         paste("transition_probs: `covariate_times` must increase strictly and lie between",
               "`start_time` (0) and the horizon (1); got 2")),
    list(function() pieces(data.frame(x = 1:3), 0.5),
         paste("transition_probs: `covariate_times` must give the 2 time(s) at which the",
               "covariates change")),
    list(function() pieces(data.frame(x = 1:2), 0.3),
         "transition_probs: `covariate_times` = 0.3 is not on the lattice"),
    list(function() prevalence(fit, censtime = NA),
         "prevalence: `censtime` must be one time or one per subject (6), without NA; got NA"),
    list(function() prevalence(fit, censtime = c(1, 2)),
         "prevalence: `censtime` must be one time or one per subject (6); got 2 values"),
    list(function() prevalence(fit, censtime = stats::setNames(rep(1, 6), c(1, 9, 2:5))),
         paste("prevalence: `censtime` names must be the fit's subjects, each once; unknown: 9;",
               "missing: 6")),
    list(function() prevalence(fit, ci = "wide"),
         "prevalence: `ci` must be \"none\" or \"normal\"; got \"wide\"")
  )
  for (case in cases) expect_error(case[[1]](), case[[2]], fixed = TRUE)
  path <- qorvel(state ~ time, subject = id, data = observed_cohort(n = 20),
                 transitions = recovery_transitions, history = "TIS", fixed = TRUE,
                 start = c(-1, -2, -1, -2, 0, 0, 0, 0))
  expect_error(transition_probs(path, t = 2, newdata = data.frame(x = 1:2), covariate_times = 1),
               "transition_probs: `covariate_times` needs a model without history terms",
               fixed = TRUE)
})
