# Simulation from a fit: the random stream, stacked simulations, new visit
# schedules with their own covariates, and exact absorbing times.

fit_x <- function(n = 60, seed = 3) {
  qorvel(state ~ time, subject = id, data = observed_cohort(n = n, seed = seed),
         transitions = recovery_transitions, covariates = list("1-2" = ~ x))
}

test_that("a seed leaves the caller's random stream exactly as it was", {
  fit <- fit_x(n = 30)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  runs <- list(simulate = function() simulate(fit, seed = 1),
               plot = function() plot(fit))
  for (name in names(runs)) {
    set.seed(99)
    before <- .Random.seed
    first <- runs[[name]]()
    expect_identical(.Random.seed, before, label = name)
    expect_identical(runs[[name]](), first, label = name)
    # With no stream yet, none is left behind.
    rm(".Random.seed", envir = globalenv())
    expect_identical(runs[[name]](), first, label = name)
    expect_false(exists(".Random.seed", envir = globalenv(), inherits = FALSE), label = name)
  }
  set.seed(1)
  expect_identical(simulate(fit), simulate(fit, seed = 1), ignore_attr = TRUE)
  # Without a seed the stream moves on.
  set.seed(5)
  expect_false(identical(simulate(fit)$state, simulate(fit)$state))
  expect_error(simulate(fit, seed = "a"),
               "simulate: `seed` must be NULL or a single number for set.seed(); got \"a\"",
               fixed = TRUE)
})

test_that("simulations are stacked in one data frame with their number", {
  fit <- fit_x()
  n <- nrow(fit$data)
  three <- simulate(fit, nsim = 3, seed = 2)
  expect_equal(names(three), c("sim", names(fit$data)))
  expect_equal(three$sim, rep(1:3, each = n))
  for (column in c("id", "time", "x")) {
    expect_equal(three[[column]], rep(fit$data[[column]], 3))
  }
  # The first of several is the single simulation from the same seed.
  expect_equal(three[three$sim == 1, ], simulate(fit, seed = 2), ignore_attr = TRUE)
  expect_false(identical(three$state[three$sim == 1], three$state[three$sim == 2]))
  expect_error(simulate(fit, nsim = 1e8),
               paste0("simulate: `nsim` = 100000000 simulations of ", n, " visits would give"),
               fixed = TRUE)
  for (bad in list(0, 1.5, -1, NA, "2", c(1, 2))) {
    expect_error(simulate(fit, nsim = bad), "simulate: `nsim` must be a positive whole number",
                 fixed = TRUE)
  }
})

test_that("new visits are simulated with the fit's covariate centring", {
  fit <- fit_x(n = 150, seed = 11)
  # One step from each living state at x = 2, far from the fit's mean of x.
  n <- 1500
  newdata <- data.frame(id = rep(seq_len(2 * n), each = 2), time = c(0, 1),
                        state = rep(rep(1:2, each = n), each = 2), x = 2)
  sim <- simulate(fit, newdata = newdata, seed = 4)
  expect_equal(sim[c("id", "time", "x")], newdata[c("id", "time", "x")], ignore_attr = TRUE)
  expect_equal(sim$state[sim$time == 0], newdata$state[newdata$time == 0])
  p <- transition_probs(fit, data.frame(x = 2))[, , 1]
  at_mean <- transition_probs(fit, data.frame(x = fit$description$covariates$means[["x"]]))[, , 1]
  expect_gt(abs(p[1, 2] - at_mean[1, 2]), 0.1)
  moved <- sim$state[sim$time == 1]
  start <- sim$state[sim$time == 0]
  for (s in 1:2) {
    shares <- as.vector(table(factor(moved[start == s], 1:3))) / n
    expect_close(shares, unname(p[s, ]), 0.05, label = paste("from", s))
  }
})

test_that("new visits feed the misclassification covariates too", {
  d <- cohort[cohort$id <= 100, ]
  start <- c("1-2 (Intercept)" = -1, "1-3 (Intercept)" = -2, "2-3 (Intercept)" = -1.5,
             "1-2 age" = 0.05, "misc 1-2 (Intercept)" = -1, "misc 2-1 (Intercept)" = -0.5,
             "misc 1-2 age" = 0.1)
  fit <- qorvel(state ~ years, subject = id, data = d,
                transitions = rbind(c(0, 1, 1), c(0, 0, 1), c(0, 0, 0)),
                covariates = list("1-2" = ~ age),
                misclassification = list(allowed = rbind(c(0, 1, 0), c(1, 0, 0), c(0, 0, 0)),
                                         covariates = list("1-2" = ~ age)),
                initial = 1, start = start, fixed = TRUE)
  n <- 3000
  newdata <- data.frame(id = rep(seq_len(n), each = 2), years = c(0, 1), age = 72)
  sim <- simulate(fit, newdata = newdata, seed = 7)
  # Both covariates centred at the fit's mean age.
  a <- 72 - mean(d$age)
  q12 <- plogis(-1 + 0.1 * a)
  q21 <- plogis(-0.5)
  error <- rbind(c(1 - q12, q12, 0), c(q21, 1 - q21, 0), c(0, 0, 1))
  eta <- c(-1 + 0.05 * a, -2)
  move <- c(1, exp(eta)) / (1 + sum(exp(eta)))
  expected <- list("0" = error[1, ], "1" = as.vector(move %*% error))
  for (t in c("0", "1")) {
    shares <- as.vector(table(factor(sim$state[sim$years == as.numeric(t)], 1:3))) / n
    expect_close(shares, expected[[t]], 0.04, label = paste("time", t))
  }
})

test_that("new visits need the columns the model reads", {
  fit <- fit_x(n = 20)
  good <- data.frame(id = c(1, 1, 2, 2), time = c(0, 1, 0, 1), state = 1, x = 0)
  cases <- list(
    list(good["x"],
         paste("`newdata` lacks the column(s) \"id\", \"time\", \"state\" that the fit's model",
               "needs (the paths start in the state first observed)")),
    list(good[c("id", "time", "state")],
         "`newdata` lacks the column(s) \"x\" that the fit's model needs"),
    list(good[0, ], "`newdata` must be a data frame with at least one row"),
    list(as.list(good), "`newdata` must be a data frame with at least one row"),
    list(transform(good, time = c(0, 0, 0, 1)),
         "`newdata` has two visits of one subject at the same time: subject 1 at time 0"),
    list(transform(good, x = c(0, NA, 0, 0)), "`newdata` has missing covariate values"),
    list(transform(good, state = c(1, 1, 4, 1)), "observed states must be integers 1 to 3 or NA")
  )
  for (case in cases) {
    expect_error(simulate(fit, newdata = case[[1]]), paste0("simulate: ", case[[2]]), fixed = TRUE)
  }
  # A visit whose state is missing stays unobserved.
  sim <- simulate(fit, newdata = transform(good, state = c(1, NA, 2, 2)), seed = 1)
  expect_equal(is.na(sim$state), c(FALSE, TRUE, FALSE, FALSE))
})

test_that("with exact absorbing times a death is recorded when it happens", {
  # Alive (1) or dead (2), visits at 0 and 3 on a lattice of step 1, death
  # with probability p on each step; half the subjects have an unrecorded
  # visit at 2.
  p <- 0.2
  n <- 4000
  d <- do.call(rbind, lapply(seq_len(n), function(i) {
    if (i %% 2) data.frame(id = i, time = c(0, 3), state = c(1, 1 + (i %% 4 == 1)))
    else data.frame(id = i, time = c(0, 2, 3), state = c(1, NA, 1 + (i %% 4 == 0)))
  }))
  fits <- lapply(c(exact = TRUE, later = FALSE), function(exact) {
    qorvel(state ~ time, subject = id, data = d, transitions = two_state_transitions,
           exact_absorbing = exact, start = c("1-2 (Intercept)" = qlogis(p)), fixed = TRUE)
  })
  sim <- simulate(fits$exact, nsim = 2, seed = 5)
  expect_equal(unique(sim$sim), 1:2)
  last <- !duplicated(sim[c("sim", "id")], fromLast = TRUE)
  # A death is the last row of its subject, at the step it happened.
  expect_true(all(sim$state[!last] %in% c(1, NA)))
  ends <- table(factor(paste(sim$time[last], sim$state[last]),
                       c("1 2", "2 2", "3 2", "3 1"))) / (2 * n)
  expect_close(as.vector(ends), c(p, (1 - p) * p, (1 - p)^2 * p, (1 - p)^3), 0.025)
  # The unrecorded visit stays unrecorded unless the death fell on it.
  at_two <- sim$time == 2
  expect_true(all(sim$state[at_two & sim$id %% 2 == 1] == 2))
  expect_true(all(sim$state[at_two & sim$id %% 2 == 0] %in% c(NA, 2)))
  expect_true(all(sim$time %in% 0:3))

  # Otherwise deaths show at the next visit, and the visits stay the fit's.
  later <- simulate(fits$later, seed = 5)
  expect_equal(later[c("id", "time")], fits$later$data[c("id", "time")], ignore_attr = TRUE)
  dead <- later$state == 2 & !is.na(later$state)
  expect_true(all(later$time[dead] == 3))
  expect_close(mean(dead), (1 - (1 - p)^3) * n / nrow(d), 0.02)
})

# A model with recovery and a time-in-state effect on every move, held at
# known values, on a lattice of half-years.
tis_fit <- function(exact) {
  start <- c("1-2 (Intercept)" = -1.5, "1-3 (Intercept)" = -3, "2-1 (Intercept)" = -2,
             "2-3 (Intercept)" = -2.5, "1-2 x" = 0.8, "1-2 TIS" = -0.1, "1-3 TIS" = 0.1,
             "2-1 TIS" = 0.25, "2-3 TIS" = 0.3)
  qorvel(state ~ time, subject = id, data = observed_cohort(n = 20, seed = 2),
         transitions = recovery_transitions, covariates = list("1-2" = ~ x), history = "TIS",
         step = "1/2", exact_absorbing = exact, start = start, fixed = TRUE)
}

test_that("true paths come with the simulated visits, reproducibly", {
  fit <- tis_fit(FALSE)
  one <- simulate(fit, seed = 3, paths = TRUE)
  expect_named(one, c("visits", "paths"))
  expect_identical(simulate(fit, seed = 3, paths = TRUE), one)
  # The visits are those of a simulation without paths: the same draws.
  expect_identical(one$visits, simulate(fit, seed = 3))
  expect_identical(attr(one, "seed"), attr(one$visits, "seed"))
  expect_named(one$paths, c("sim", "subject", "time", "state", "visit"))
  # Every half-year from each subject's first visit to its last.
  span <- tapply(fit$data$time, fit$data$id, function(t) length(seq(min(t), max(t), by = 0.5)))
  expect_equal(as.vector(table(one$paths$subject)), as.vector(span))
  expect_equal(sum(one$paths$visit), nrow(fit$data))
  two <- simulate(fit, nsim = 2, seed = 3, paths = TRUE)
  expect_equal(two$paths[two$paths$sim == 1, ], one$paths, ignore_attr = TRUE)
  expect_false(identical(two$paths$state[two$paths$sim == 1], two$paths$state[two$paths$sim == 2]))
  for (bad in list(NA, "yes", c(TRUE, FALSE))) {
    expect_error(simulate(fit, paths = bad),
                 paste0("simulate: `paths` must be TRUE or FALSE; got ", deparse(bad)),
                 fixed = TRUE)
  }
})

test_that("true paths agree with the visits and with the transition probabilities", {
  n <- 3000
  visits <- data.frame(id = rep(seq_len(n), each = 3), time = c(0, 1.5, 3), state = 1, x = 0.5)
  times <- seq(0.5, 3, by = 0.5)
  for (exact in c(FALSE, TRUE)) {
    label <- paste("exact_absorbing =", exact)
    fit <- tis_fit(exact)
    sim <- simulate(fit, newdata = visits, seed = 8, paths = TRUE)
    paths <- sim$paths
    # Without misclassification a visit records the true state; with exact
    # absorbing times a death adds a visit when it happens and ends the visits.
    at_visit <- paths[paths$visit, ]
    expect_equal(at_visit$subject, sim$visits$id, label = label)
    expect_equal(at_visit$time, sim$visits$time, label = label)
    expect_equal(at_visit$state, sim$visits$state, label = label)
    if (exact) expect_true(any(!sim$visits$time %in% c(0, 1.5, 3)), label = label)
    # The share of each true state at each lattice time is the probability
    # of being there, from state 1 at time 0.
    expect_equal(unique(paths$time), c(0, times), label = label)
    for (t in times) {
      shares <- as.vector(table(factor(paths$state[paths$time == t], 1:3))) / n
      expected <- transition_probs(fit, t = t, newdata = data.frame(x = 0.5))[1, , 1]
      expect_close(shares, unname(expected), 0.035, label = paste(label, "at", t))
    }
  }
})
