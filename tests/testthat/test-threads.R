# Runs split over native threads give one thread's numbers to the last bit.

test_that("threads give the same likelihood, gradient, decoding and fit as one thread", {
  fits <- lattice_fits()
  for (name in names(fits)) {
    fit <- fits[[name]]
    par <- coef(fit) + 0.05
    one <- logLik(fit, par = par, gradient = TRUE, threads = 1)
    three <- logLik(fit, par = par, gradient = TRUE, threads = 3)
    expect_identical(three, one, label = name)
    expect_identical(logLik(fit, par = par, threads = 4), logLik(fit, par = par, threads = 1),
                     label = name)
    posterior <- qorvel:::with_threads(fit$engine, 3L, posterior_states(fit))
    expect_identical(posterior, posterior_states(fit), label = name)
    decoded <- qorvel:::with_threads(fit$engine, 3L, viterbi(fit))
    expect_identical(decoded, viterbi(fit), label = name)
    # Occupation requests, one per start state (and covariate row), on threads.
    for (after_fit in list(function(f) transition_probs(f, t = 2),
                           function(f) prevalence(f, times = c(1, 3)))) {
      expect_identical(qorvel:::with_threads(fit$engine, 3L, after_fit(fit)), after_fit(fit),
                       label = name)
    }
  }
  d <- observed_cohort(n = 60, seed = 5)
  fit <- function(threads) {
    qorvel(state ~ time, subject = id, data = d, transitions = recovery_transitions,
           history = "TIS", step = "1/2", threads = threads)
  }
  one <- fit(1)
  two <- fit(2)
  expect_identical(coef(two), coef(one))
  expect_identical(vcov(two), vcov(one))
  expect_identical(logLik(two), logLik(one))
  expect_identical(two$evaluations, one$evaluations)
  count <- function(threads) {
    qorvel_count(state ~ time, subject = id, data = d, transitions = recovery_transitions,
                 history = "TIS", step = "1/2", threads = threads)$total
  }
  expect_identical(count(2), count(1))
})

test_that("a failing run on threads names the subject one thread names", {
  d <- observed_cohort(n = 30, seed = 8)
  fit <- qorvel(state ~ time, subject = id, data = d, transitions = recovery_transitions,
                history = "TIS", control = list(maxit = 3), hessian = FALSE) |>
    suppressWarnings()
  # Subjects 12 and 25 leave the absorbing state, which no path can do.
  bad <- d
  for (id in c(12, 25)) {
    rows <- which(bad$id == id)
    bad$state[rows[length(rows) - 1]] <- 3
    bad$state[rows[length(rows)]] <- 1
  }
  run <- function(threads) {
    tryCatch(qorvel(state ~ time, subject = id, data = bad, transitions = recovery_transitions,
                    history = "TIS", start = coef(fit), threads = threads),
             error = conditionMessage)
  }
  expect_match(run(1), "subject 12", fixed = TRUE)
  expect_identical(run(4), run(1))
})

test_that("threads must be a whole number from 1 to 1024, at most 2 under R CMD check", {
  d <- observed_cohort(n = 10)
  for (bad in list(0, 1.5, "2", NA, c(1, 2), 2000, Inf)) {
    expect_error(qorvel(state ~ time, subject = id, data = d, transitions = recovery_transitions,
                        threads = bad),
                 "qorvel: `threads` must be one whole number from 1 to 1024", fixed = TRUE)
  }
  fit <- lattice_fits()[[1]]
  expect_error(logLik(fit, threads = -1), "logLik: `threads` must be one whole number",
               fixed = TRUE)
  old <- Sys.getenv("_R_CHECK_LIMIT_CORES_", NA)
  on.exit(if (is.na(old)) Sys.unsetenv("_R_CHECK_LIMIT_CORES_") else
    Sys.setenv(`_R_CHECK_LIMIT_CORES_` = old))
  Sys.setenv(`_R_CHECK_LIMIT_CORES_` = "TRUE")
  expect_identical(qorvel:::check_threads(8, "qorvel"), 2L)
  Sys.setenv(`_R_CHECK_LIMIT_CORES_` = "false")
  expect_identical(qorvel:::check_threads(8, "qorvel"), 8L)
})

test_that("an engine's threads work again in a forked process", {
  skip_on_os("windows")
  fit <- lattice_fits()$time_in_state_fixed
  par <- coef(fit) + 0.01
  # The threads exist in this process before the fork; the children have none.
  here <- logLik(fit, par = par, gradient = TRUE, threads = 2)
  there <- parallel::mclapply(1:2, function(i) {
    logLik(fit, par = par, gradient = TRUE, threads = 2)
  }, mc.cores = 2)
  for (x in there) expect_identical(x, here)
})
