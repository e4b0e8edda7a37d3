# step_check(): the fit refitted at half its step, and what changes.

test_that("step_check refits at half the step and compares the answers of both fits", {
  d <- observed_cohort(n = 60, seed = 4)
  fit <- qorvel(state ~ time, subject = id, data = d, transitions = recovery_transitions,
                covariates = list("1-2" = ~ x), step = "1/2", threads = 2)
  stay <- function(f) c(stay = sojourn(f)[1, "1"])
  check <- step_check(fit, statistic = stay)
  fresh <- qorvel(state ~ time, subject = id, data = d, transitions = recovery_transitions,
                  covariates = list("1-2" = ~ x), step = "1/4")
  expect_equal(coef(check$refit), coef(fresh), tolerance = 1e-4)
  expect_equal(check$refit$description$threads, 2L)
  expect_identical(check$half_step, "1/4")
  # The median gap between visits is one time unit.
  expect_equal(check$t, 1)
  table <- check$table
  row <- function(what, quantity) table[table$what == what & table$quantity == quantity, ]
  pairs <- list(
    list(row("-2 log-likelihood", ""), function(f) f$minus2loglik),
    list(row("slope", "1-2 x"), function(f) coef(f)[["1-2 x"]]),
    list(row("rate", "2-3"), function(f) rates(f)["2", "3", 1]),
    list(row("P(t)", "1-2"), function(f) transition_probs(f, t = 1)["1", "2", 1]),
    list(row("sojourn", "2"), function(f) sojourn(f)[1, "2"]),
    list(row("statistic", "stay"), function(f) stay(f)[[1]])
  )
  for (p in pairs) {
    expect_equal(nrow(p[[1]]), 1L)
    expect_equal(p[[1]]$step, p[[2]](fit), tolerance = 1e-10)
    expect_equal(p[[1]]$half_step, p[[2]](fresh), tolerance = 1e-3)
  }
  expect_equal(table$change, table$half_step - table$step)
  expect_equal(table$extrapolated, 2 * table$half_step - table$step)
  expect_equal(table$within, ifelse(table$what == "-2 log-likelihood", NA,
                                    abs(table$change) <= 0.01 * pmax(1, abs(table$half_step))))
  expect_match(check$verdict, "^Step 1/2 is too coarse: halving it changes ")
  expect_output(print(check), "Halving the lattice step from 1/2 to 1/4")
  loose <- step_check(fit, tolerance = 10)
  expect_match(loose$verdict, "^Step 1/2 is fine for these quantities")
  # Fits at different steps have no likelihood-ratio test.
  expect_error(anova(fit, fresh),
               paste("anova: `fresh` uses the lattice step 1/4 and `fit` the step 1/2; likelihoods",
                     "on different lattices are not nested, so no likelihood-ratio test applies;",
                     "step_check() measures what the step changes"), fixed = TRUE)
  cases <- list(
    list(function() step_check(fit, statistic = 3),
         "step_check: `statistic` must be a function of a fit returning numbers"),
    list(function() step_check(fit, tolerance = -1),
         "step_check: `tolerance` must be one positive number, such as 0.01; got -1"),
    list(function() step_check(fit, t = 0.3),
         "step_check: `t` = 0.3 is not on the lattice: it must be a multiple of the step 1/2"),
    list(function() step_check(fit, statistic = function(f) "a"),
         "step_check: `statistic` must return numbers; got character"),
    list(function() step_check(fit, envir = new.env(parent = baseenv())),
         "step_check: could not refit the fit at step 1/4 from its call ("),
    list(function() step_check("fit"), "step_check: `fit` must be a fit made by qorvel()")
  )
  for (case in cases) expect_error(case[[1]](), case[[2]], fixed = TRUE)
})
