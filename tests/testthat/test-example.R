# The bundled cohort was simulated from a known model (see ?cohort and
# data-raw/cohort.R); a fit recovers its parameters.

test_that("a fit of the example cohort covers the true parameters", {
  truth <- c("1-2 (Intercept)" = -5.5, "1-3 (Intercept)" = -3.2, "2-3 (Intercept)" = -2.6,
             "1-2 age" = 0.06, "2-3 TIS" = 0.35,
             "misc 1-2 (Intercept)" = -2.2, "misc 2-1 (Intercept)" = -1.8)
  transitions <- matrix(c(0, 1, 1, 0, 0, 1, 0, 0, 0), 3, byrow = TRUE)
  fit <- qorvel(state ~ years, subject = id, data = cohort, transitions = transitions,
                covariates = list("1-2" = ~ age), history = "TIS",
                constraint = list(TIS = c(NA, NA, 1)),
                misclassification = list(allowed = matrix(c(0, 1, 0, 1, 0, 0, 0, 0, 0), 3,
                                                          byrow = TRUE)),
                initial = 1, center = FALSE)
  expect_equal(fit$optim$convergence, 0L)
  expect_named(coef(fit), names(truth))
  ci <- confint(fit)
  expect_true(all(ci[, 1] < truth & truth < ci[, 2]))
  expect_equal(fit$n_subjects, 300L)
})
