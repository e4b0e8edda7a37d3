# What a fit says after fitting: transition probabilities over a horizon,
# sojourn times, time spent in each state, prevalence, posterior states and
# most likely paths, each against a computation written out here.

# The one-step matrix from the fit's coefficients, by name: move "a-b" has
# the logit "a-b (Intercept)" + sum of "a-b <covariate>" * value + sum of
# "a-b <term>" * term value, staying is the reference. `x` holds raw
# covariate values (the fixtures do not centre), `times` the path times.
move_matrix <- function(fit, x = list(), times = c(TIS = 0, TIP = 0, TSO = 0)) {
  cf <- coef(fit)
  states <- fit$description$states
  allowed <- fit$description$transitions
  term <- function(name) {
    base <- sub("^LN\\((.*)\\)$", "\\1", name)
    if (base == name) times[[name]] else log(times[[base]])
  }
  P <- matrix(0, length(states), length(states), dimnames = list(from = states, to = states))
  for (a in seq_along(states)) {
    w <- numeric(length(states))
    w[a] <- 1
    for (b in which(allowed[a, ] == 1)) {
      move <- paste(states[a], states[b], sep = "-")
      eta <- cf[[paste(move, "(Intercept)")]]
      for (v in names(x)) eta <- eta + (cf[paste(move, v)] %|% 0) * x[[v]]
      for (h in fit$description$history$terms) eta <- eta + (cf[paste(move, h)] %|% 0) * term(h)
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
  h <- fit$description$step[1] / fit$description$step[2]
  start <- fit$description$history$start
  out <- numeric(length(fit$description$states))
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

# Healthy (1) and ill (2) may be recorded as each other.
misclassified_12 <- matrix(c(0, 1, 0, 1, 0, 0, 0, 0, 0), 3, byrow = TRUE)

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
                                 `1-3 TIP` = 0.25, `1-2 LN(TSO)` = -0.4, `2-3 LN(TSO)` = 0.3)),
      misclassified = fixed_fit(history = "TIS", history_start = 0.5, step = "1/2", initial = 1,
                                misclassification = list(allowed = misclassified_12,
                                                         covariates = ~ x),
                                start = c(`1-2 (Intercept)` = -1.3, `1-3 (Intercept)` = -2.4,
                                          `2-1 (Intercept)` = -0.9, `2-3 (Intercept)` = -1.7,
                                          `2-3 TIS` = 0.5, `misc 1-2 (Intercept)` = -1.5,
                                          `misc 2-1 (Intercept)` = -2, `misc 1-2 x` = 0.8,
                                          `misc 2-1 x` = -0.5))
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
    expect_equal(transition_probs(fit, newdata = newdata)[, , 1], one, tolerance = 1e-12,
                 label = case)
    expect_equal(transition_probs(fit, newdata = newdata, history = c(TIS = 0.5))[, , 1], one,
                 tolerance = 1e-12, label = case)
    power <- diag(3)
    for (k in 0:4) {
      listed <- t(vapply(1:3, function(r) paths_from(fit, r, k, list(x = x)), numeric(3)))
      got <- transition_probs(fit, t = k / 2, newdata = newdata)
      expect_equal(unname(got[, , 1]), listed, tolerance = 1e-12, label = paste(case, k))
      if (case == "markov") expect_equal(unname(got[, , 1]), unname(power), tolerance = 1e-12)
      power <- power %*% one
    }
    # History times count from the path's start, wherever it starts.
    expect_equal(transition_probs(fit, t = 1.5, newdata = newdata, start_time = 2.5),
                 transition_probs(fit, t = 1.5, newdata = newdata), tolerance = 1e-12)
    # Several covariate rows give one matrix each; predict() is the same.
    both <- transition_probs(fit, t = 1, newdata = data.frame(x = c(x, -1)))
    expect_equal(dim(both), c(3, 3, 2))
    expect_equal(both[, , 2], transition_probs(fit, t = 1, newdata = data.frame(x = -1))[, , 1])
    expect_identical(predict(fit, data.frame(x = c(x, -1)), t = 1), both)
  }
  # One step at other path times, from the logits.
  fit <- fits$path
  times <- c(TIS = 2, TIP = 1.5, TSO = 4)
  expect_equal(transition_probs(fit, newdata = data.frame(x = -0.3), history = times)[, , 1],
               move_matrix(fit, list(x = -0.3), times), tolerance = 1e-12)
  # Covariates that change at given times: the product of each piece's
  # matrix power.
  fit <- fits$markov
  M <- function(x) move_matrix(fit, list(x = x))
  pieces <- transition_probs(fit, t = 2.5, newdata = data.frame(x = c(0.8, -1, 2)),
                             covariate_times = c(1, 1.5))
  expect_equal(dimnames(pieces)$row, "piecewise")
  expect_equal(unname(pieces[, , 1]), unname(M(0.8) %*% M(0.8) %*% M(-1) %*% M(2) %*% M(2)),
               tolerance = 1e-12)
  expect_equal(transition_probs(fit, t = 1, newdata = data.frame(x = 0.8), covariate_times = NULL),
               transition_probs(fit, t = 1, newdata = data.frame(x = 0.8)))
  # Earlier calls gave newdata second.
  expect_identical(transition_probs(fits$markov, data.frame(x = 2)),
                   transition_probs(fits$markov, newdata = data.frame(x = 2)))
})

test_that("the one-step matrix stays finite for large linear predictors", {
  fit <- after_fits()$path
  times <- c(TIS = 2, TIP = 0.5, TSO = 0.5)
  for (slope in c(500, -500)) {
    fit$coefficients[["1-2 TIS"]] <- slope
    p <- transition_probs(fit, newdata = data.frame(x = 0), history = times)[, , 1]
    # The logit of 1 -> 2 is near +-1000; exp() of it overflows or vanishes.
    expected <- if (slope > 0) c(0, 1, 0) else move_matrix(fit, list(x = 0), times)[1, ]
    expect_equal(unname(p[1, ]), unname(expected), tolerance = 1e-12, label = slope)
    expect_equal(p[2:3, ], move_matrix(fit, list(x = 0), times)[2:3, ], tolerance = 1e-12)
  }
})

test_that("sojourn times and total time in states add up the steps of a stay", {
  fits <- after_fits()
  h <- 0.5
  newdata <- data.frame(x = 0.8)
  # Markov: every step of a stay alike, h / (1 - p_rr).
  one <- move_matrix(fits$markov, list(x = 0.8))
  expect_equal(sojourn(fits$markov, newdata, scale = "lattice")[1, ], h / (1 - diag(one)[1:2]),
               tolerance = 1e-12)
  # Path-dependent: the chance to leave changes with the times of the stay
  # (TIS and TSO grow, TIP stays at its start value); E = sum over stay
  # lengths n of n h P(leave after exactly n steps).
  fit <- fits$path
  direct <- vapply(1:2, function(r) {
    n <- 1:400
    stay <- vapply(n - 1, function(j) {
      move_matrix(fit, list(x = 0.8), c(TIS = 0.5 + j * h, TIP = 0.5, TSO = 0.5 + j * h))[r, r]
    }, numeric(1))
    before <- c(1, cumprod(stay))[n]
    sum(n * h * before * (1 - stay))
  }, numeric(1))
  expect_equal(sojourn(fit, newdata, scale = "lattice")[1, ], c(`1` = direct[1], `2` = direct[2]),
               tolerance = 1e-10)
  # The continuous-time mean: a stay's last move falls within its last step.
  expect_equal(sojourn(fit, newdata)[1, ], direct - h / 2, tolerance = 1e-10, ignore_attr = TRUE)
  two <- sojourn(fit, data.frame(x = c(0.8, -1)))
  expect_equal(dim(two), c(2, 2))
  expect_equal(two[1, , drop = FALSE], sojourn(fit, newdata))

  # Time in each state up to t: h times the occupation at the lattice points
  # of [0, t); matrix powers for the Markov fit, every path for the other.
  for (case in names(fits)) {
    f <- fits[[case]]
    # Column r of each listing holds the probabilities from state r.
    steps <- lapply(0:2, function(k) {
      vapply(1:3, function(r) paths_from(f, r, k, list(x = 0.8)), numeric(3))
    })
    expected <- h * t(Reduce(`+`, steps))
    los <- total_los(f, t = 1.5, newdata = newdata, scale = "lattice")[, , 1]
    expect_equal(unname(los), expected, tolerance = 1e-12, label = case)
    expect_equal(unname(rowSums(los)), rep(1.5, 3), tolerance = 1e-12, label = case)
    expect_equal(unname(total_los(f, t = 0, newdata = newdata)[, , 1]), matrix(0, 3, 3))
    # The continuous scale: the trapezoid rule over the points 0 to t.
    ends <- h * (t(steps[[1]]) - t(vapply(1:3, function(r) paths_from(f, r, 3, list(x = 0.8)),
                                          numeric(3)))) / 2
    expect_equal(unname(total_los(f, t = 1.5, newdata = newdata)[, , 1]), expected - ends,
                 tolerance = 1e-12, label = case)
  }
  one <- move_matrix(fits$markov, list(x = 0.8))
  expect_equal(unname(total_los(fits$markov, 1.5, newdata, scale = "lattice")[, , 1]),
               unname(h * (diag(3) + one + one %*% one)), tolerance = 1e-12)

  # A stay whose chance to end fades away is summed to a cap, with a warning.
  fading <- fit
  fading$coefficients[c("1-2 TIS", "1-3 TIS")] <- -3
  expect_warning(stay <- sojourn(fading, newdata),
                 "sojourn: the probability of still being in a state after 1048576 lattice steps")
  expect_gt(stay[1, "1"], 1e4)
})

# Two states, 1 -> 2 with an x slope and a TIS term, fitted to data
# simulated from known values, with and without the TIS term.
ci_fits <- function() {
  set.seed(8)
  design <- data.frame(id = rep(1:150, each = 5), time = 0:4, state = 1,
                       x = rep(round(rnorm(150), 2), each = 5))
  truth <- c(`1-2 (Intercept)` = -1.6, `1-2 x` = 0.6, `1-2 TIS` = 0.3)
  model <- qorvel(state ~ time, subject = id, data = design, transitions = two_state_transitions,
                  covariates = ~ x, history = "TIS", center = FALSE, start = truth, fixed = TRUE)
  sim <- simulate(model, seed = 9)
  dead <- stats::ave(sim$state == 2, sim$id, FUN = function(d) c(FALSE, cumsum(d)[-length(d)] > 0))
  fit <- function(...) {
    qorvel(state ~ time, subject = id, data = sim[!dead, ], transitions = two_state_transitions,
           covariates = ~ x, center = FALSE, ...)
  }
  list(tis = fit(history = "TIS"), markov = fit())
}

test_that("normal limits are quantiles over draws from the coefficients' distribution", {
  fits <- ci_fits()
  fit <- fits$tis
  z <- qnorm(0.95)
  # p(1 -> 2) = plogis(eta) and the sojourn 1 + exp(-eta) are monotone in
  # the linear predictor eta = c'beta, whose draws are N(c'beta, c'Vc):
  # their limits are those of eta, carried over (the sojourn of a Markov fit).
  cases <- list(
    list(fit = fit, tis = 0, run = function() {
      transition_probs(fit, newdata = data.frame(x = 1.2), ci = "normal", B = 2000, level = 0.9)
    }, eta = function(p) qlogis(p[1, 2, 1])),
    list(fit = fit, tis = 2, run = function() {
      transition_probs(fit, newdata = data.frame(x = 1.2), history = c(TIS = 2), ci = "normal",
                       B = 2000, level = 0.9)
    }, eta = function(p) qlogis(p[1, 2, 1])),
    list(fit = fits$markov, tis = NULL, run = function() {
      sojourn(fits$markov, newdata = data.frame(x = 1.2), ci = "normal", B = 2000, level = 0.9)
    }, eta = function(s) -log(s[1, "1"] + 0.5 - 1))
  )
  for (case in cases) {
    cvec <- c(1, 1.2, case$tis)
    eta <- sum(cvec * coef(case$fit))
    sd <- sqrt(drop(t(cvec) %*% vcov(case$fit) %*% cvec))
    set.seed(4)
    out <- case$run()
    expect_equal(case$eta(out$estimate), eta, tolerance = 1e-10)
    limits <- sort(c(case$eta(out$lower), case$eta(out$upper)))
    expect_lt(max(abs(limits - (eta + c(-z, z) * sd))), 0.2 * sd)
    set.seed(4)
    expect_identical(case$run(), out)
  }
  lost <- fit
  lost$vcov[] <- NA
  expect_error(transition_probs(lost, ci = "normal"),
               paste("transition_probs: `ci` = \"normal\" needs the covariance matrix of the",
                     "coefficients"),
               fixed = TRUE)
})

test_that("expected prevalence is the mean share of simulations of the fit's visits", {
  fits <- after_fits()
  for (case in names(fits)) {
    fit <- fits[[case]]
    shares <- prevalence(fit)
    expect_equal(unique(shares$time), 0:5)
    expect_equal(shares$n_at_risk[shares$state == "1"],
                 vapply(0:5, function(t) length(unique(fit$data$id[fit$data$time <= t])), 1))
    # Simulations record states through the misclassification.
    sims <- simulate(fit, nsim = 300, seed = 1)
    counts <- table(sims$time, factor(sims$state, 1:3))
    simulated <- as.vector(t(counts / rowSums(counts)))
    expect_close(shares$expected_recorded, simulated, within = 0.02, label = case)
    expect_equal(tapply(shares$expected, shares$time, sum), rep(1, 6), ignore_attr = TRUE)
    if (case != "misclassified") expect_identical(shares$expected_recorded, shares$expected)
  }
  # At time 0 every path is healthy, recorded ill with odds exp(-1.5 + 0.8 x).
  fit <- fits$misclassified
  shares <- prevalence(fit)
  x <- fit$data$x[fit$data$time == 0]
  ill <- mean(plogis(-1.5 + 0.8 * x))
  expect_equal(shares$expected[1:3], c(1, 0, 0))
  expect_equal(shares$expected_recorded[1:3], c(1 - ill, ill, 0), tolerance = 1e-12)
})

test_that("observed prevalence carries the latest state forward, the dead staying dead", {
  d <- data.frame(id = c(1, 1, 1, 2, 2, 2, 2, 3, 3),
                  time = c(0, 1, 3, 0, 2, 3, 4, 1, 2),
                  state = c(1, 2, 3, 1, 1, NA, 2, 2, 3))
  fit <- qorvel(state ~ time, subject = id, data = d, transitions = recovery_transitions,
                fixed = TRUE, start = c(-1, -2, -0.5, -1.5))
  shares <- prevalence(fit)
  # Times 0 to 4. Subject 3 enters at 1 and dies at 2, subject 1 dies at 3;
  # the dead count as dead for ever. Subject 2's visit at 3 has no state:
  # its state of time 2 stands.
  counts <- rbind(c(2, 0, 0),   # 1: 1, 2: 1
                  c(1, 2, 0),   # 1: 2, 2: 1 (from 0), 3: 2
                  c(1, 1, 1),   # 1: 2 (from 1), 2: 1, 3: dead
                  c(1, 0, 2),   # 1: dead, 2: 1 (from 2), 3: dead
                  c(0, 1, 2))   # 1: dead, 2: 2, 3: dead
  expect_equal(shares$time, rep(0:4, each = 3))
  expect_equal(shares$state, factor(rep(1:3, 5), levels = c("1", "2", "3")))
  expect_equal(shares$observed, as.vector(t(counts / rowSums(counts))))
  expect_equal(shares$n_observed, rep(c(2, 3, 3, 3, 3), each = 3))
  expect_equal(shares$n_at_risk, rep(c(2, 3, 3, 3, 3), each = 3))
  # Expected: subjects 1 and 2 start in state 1 at 0, subject 3 in state 2 at 1.
  P <- move_matrix(fit)
  expect_equal(shares$expected[4:6], unname((2 * P[1, ] + c(0, 1, 0)) / 3), tolerance = 1e-12)
  expect_equal(shares$expected[7:9], unname((2 * (P %*% P)[1, ] + P[2, ]) / 3), tolerance = 1e-12)
  # Given times take the shares at those times.
  two <- prevalence(fit, times = c(1, 3))
  expect_equal(two$observed, as.vector(t(counts[c(2, 4), ] / 3)))
  expect_equal(two$n_observed, rep(3, 6))
  # censtime ends follow-up: the dead leave at theirs, the living at the
  # earlier of it and their last visit.
  for (censtime in list(c(`1` = 3, `3` = 2, `2` = 3), c(3, 3, 2))) {
    cut <- prevalence(fit, censtime = censtime)
    expect_equal(cut$n_at_risk, rep(c(2, 3, 3, 2, 0), each = 3))
    expect_equal(cut$observed[10:12], c(1, 0, 1) / 2)
    expect_true(all(is.na(cut$observed[13:15])))
  }
  one <- prevalence(fit, censtime = 2)
  expect_equal(one$n_at_risk, rep(c(2, 3, 3, 0, 0), each = 3))
  # Limits of the expected shares from draws of the coefficients hold the
  # estimate: a free fit of the same visits.
  free <- qorvel(state ~ time, subject = id, data = observed_cohort(n = 60),
                 transitions = recovery_transitions)
  set.seed(3)
  limits <- prevalence(free, times = c(0, 2, 4), ci = "normal", B = 200)
  expect_identical(limits$expected, prevalence(free, times = c(0, 2, 4))$expected)
  inside <- limits$expected_lower <= limits$expected + 1e-12 &
    limits$expected <= limits$expected_upper + 1e-12
  expect_true(all(inside))
  expect_gt(mean(limits$expected_upper[4:9] - limits$expected_lower[4:9]), 0.01)
  # plot() draws these shares and returns them.
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(fit), shares)
})

test_that("by default prevalence is taken at the visit waves", {
  # Visits every two years, each within two months of its date, on a
  # monthly lattice: more than 20 lattice points, five waves.
  set.seed(6)
  d <- do.call(rbind, lapply(1:60, function(i) {
    data.frame(id = i, time = round(seq(0, 8, by = 2) + c(0, runif(4, -2, 2) / 12), 3),
               state = 1)
  }))
  d$state[d$id <= 10 & d$time > 5] <- 2
  fit <- qorvel(state ~ time, subject = id, data = d, transitions = two_state_transitions,
                step = "1/12", fixed = TRUE, start = -4)
  k <- round(d$time * 12)
  wave <- ave(d$time, d$id, FUN = seq_along)
  expect_equal(unique(prevalence(fit)$time), round(tapply(k, wave, median)) / 12,
               ignore_attr = TRUE)
})

test_that("posterior states and most likely paths agree with every path listed", {
  d <- data.frame(id = c("a", "a", "a", "b", "b", "b", "c", "c", "c"),
                  time = c(0, 1, 3, 0, 2, 3, 0, 1, 2),
                  state = c(1, 2, 2, 1, NA, 3, 2, 1, 1))
  M <- matrix(c(0, 0.1, 0, 0.15, 0, 0, 0, 0, 0), 3, byrow = TRUE)
  fit <- qorvel(state ~ time, subject = id, data = d, transitions = recovery_transitions,
                misclassification = M, initial = 1, history = "TIS", fixed = TRUE,
                start = c(`1-2 (Intercept)` = -1, `1-3 (Intercept)` = -2.5,
                          `2-1 (Intercept)` = -0.7, `2-3 (Intercept)` = -1.5,
                          `1-2 TIS` = 0.3, `1-3 TIS` = 0.1, `2-1 TIS` = -0.2, `2-3 TIS` = 0.4))
  error <- M
  diag(error) <- 1 - rowSums(M)
  post <- posterior_states(fit, lattice = TRUE)
  path <- viterbi(fit, lattice = TRUE)
  expect_identical(post$subject, rep(c("a", "b", "c"), c(4, 4, 3)))
  expect_equal(post$time, c(0:3, 0:3, 0:2))
  expect_identical(post$observed, factor(c(1, 2, NA, 2, 1, NA, NA, 3, 2, 1, 1), levels = 1:3))
  for (id in c("a", "b", "c")) {
    visits <- d[d$id == id, ]
    times <- seq(min(visits$time), max(visits$time))
    # Paths start in state 1 at the first visit; the probability of a path
    # is that of its moves times that of the later visits' records.
    later <- expand.grid(rep(list(1:3), length(times) - 1))
    paths <- unname(cbind(1, as.matrix(later)))
    prob <- apply(paths, 1, function(s) {
      p <- 1
      tis <- 0
      for (k in seq_along(s)[-1]) {
        p <- p * move_matrix(fit, times = c(TIS = tis, TIP = 0, TSO = 0))[s[k - 1], s[k]]
        tis <- if (s[k] == s[k - 1]) tis + 1 else 0
        seen <- visits$state[visits$time == times[k]]
        if (length(seen) && !is.na(seen)) p <- p * error[s[k], seen]
      }
      p
    })
    rows <- post$subject == id
    listed <- vapply(1:3, function(s) colSums(prob * (paths == s)) / sum(prob),
                     numeric(length(times)))
    expect_equal(unname(as.matrix(post[rows, c("1", "2", "3")])), listed, tolerance = 1e-12)
    best <- paths[which.max(prob), ]
    expect_identical(path$state[rows], factor(best, levels = 1:3))
    expect_equal(attr(path, "log_probability")[[id]], log(max(prob)), tolerance = 1e-12)
    on_visit <- times %in% visits$time
    expect_identical(post$visit[rows], on_visit)
  }
  at_visits <- posterior_states(fit)
  expect_equal(at_visits, post[post$visit, names(at_visits)], ignore_attr = TRUE)
  expect_identical(viterbi(fit)$state, path$state[path$visit])
})

test_that("bad arguments after a fit are rejected with messages that name them", {
  fits <- after_fits()
  markov <- fits$markov
  path <- fits$path
  cases <- list(
    list(function() transition_probs("fit"),
         "transition_probs: `fit` must be a fit made by qorvel()"),
    list(function() transition_probs(markov, t = -1),
         "transition_probs: `t` must not be negative; got -1"),
    list(function() transition_probs(markov, t = 0.3),
         paste("transition_probs: `t` = 0.3 is not on the lattice: it must be a multiple of the",
               "step 1/2")),
    list(function() transition_probs(markov, t = Inf),
         "transition_probs: `t` must be finite; got Inf"),
    list(function() transition_probs(markov, t = c(1, 2)),
         paste("transition_probs: `t` must be a single number, a multiple of the lattice step 1/2;",
               "got c(1, 2)")),
    list(function() transition_probs(markov, start_time = 0.25),
         "transition_probs: `start_time` = 0.25 is not on the lattice"),
    list(function() transition_probs(markov, newdata = data.frame(x = NA)),
         "transition_probs: `newdata` has missing covariate values: column \"x\" in rows 1"),
    list(function() transition_probs(markov, newdata = data.frame(x = c(1, -Inf))),
         "transition_probs: `newdata` has infinite covariate values: column \"x\" in rows 2"),
    # Rows as newdata numbers them, also where simulate() reorders visits.
    list(function() {
      simulate(markov, newdata = data.frame(id = c(2, 1, 1, 2), time = c(1, 0, 1, 0), state = 1,
                                            x = c(NA, 0, 0, 0)))
    }, "simulate: `newdata` has missing covariate values: column \"x\" in rows 1"),
    list(function() transition_probs(markov, newdata = data.frame(y = 1)),
         "transition_probs: `newdata` lacks the covariate(s) \"x\""),
    list(function() transition_probs(markov, newdata = data.frame(x = "a")),
         paste("transition_probs: `newdata` does not fit the model's covariates: variable 'x'",
               "was fitted with type \"numeric\" but type \"character\" was supplied")),
    list(function() transition_probs(markov, level = 1.5),
         paste("transition_probs: `level` must be a single number between 0 and 1, such as 0.95;",
               "got 1.5")),
    list(function() transition_probs(markov, B = 2.5),
         "transition_probs: `B` must be a positive whole number; got 2.5"),
    list(function() transition_probs(markov, B = 0),
         "transition_probs: `B` must be a positive whole number; got 0"),
    list(function() transition_probs(markov, ci = "boot"),
         "transition_probs: `ci` must be \"none\" or \"normal\"; got \"boot\""),
    list(function() transition_probs(markov, ci = "normal"),
         "transition_probs: the fit has no free coefficients to draw for `ci` = \"normal\""),
    list(function() transition_probs(path, t = 1, history = c(TIS = 2)),
         paste("transition_probs: `history` other than the start values (TIS = 0.5, TIP = 0.5,",
               "TSO = 0.5) applies to one step only (t = 1/2): over 2 steps a path's history",
               "times are produced by the path itself")),
    list(function() predict(markov, t = -1), "transition_probs: `t` must not be negative; got -1"),
    list(function() sojourn(markov, newdata = data.frame(x = NA)),
         "sojourn: `newdata` has missing covariate values: column \"x\" in rows 1"),
    list(function() sojourn(markov, level = 0),
         "sojourn: `level` must be a single number between 0 and 1"),
    list(function() total_los(markov),
         "total_los: `t` must give the horizon, a multiple of the lattice step"),
    list(function() total_los(markov, t = -0.5), "total_los: `t` must not be negative; got -0.5"),
    list(function() total_los(markov, t = 1, start_time = NA),
         "total_los: `start_time` must be a single finite lattice time; got NA"),
    list(function() prevalence(markov, times = 0.25),
         "prevalence: `times` must be multiples of the lattice step 1/2; got 0.25"),
    list(function() prevalence(markov, times = c(1, NA)),
         "prevalence: `times` must be finite lattice times"),
    list(function() prevalence(list()), "prevalence: `fit` must be a fit made by qorvel()"),
    list(function() posterior_states(markov, lattice = NA),
         "posterior_states: `lattice` must be TRUE or FALSE; got NA"),
    list(function() viterbi(markov, lattice = "yes"),
         "viterbi: `lattice` must be TRUE or FALSE; got \"yes\"")
  )
  for (case in cases) expect_error(case[[1]](), case[[2]], fixed = TRUE)
})

test_that("residuals and fitted name functions that exist", {
  text <- tryCatch(residuals(after_fits()$markov), error = conditionMessage)
  named <- regmatches(text, gregexpr("[a-z_]+(?=\\(\\))", text, perl = TRUE))[[1]]
  expect_setequal(named, c("posterior_states", "viterbi", "prevalence", "transition_probs"))
  expect_true(all(named %in% getNamespaceExports("qorvel")))
})
