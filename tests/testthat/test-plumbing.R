# The methods a fit offers beyond its coefficients: the printed summary, the
# model and the data it used, tidy tables, likelihood-ratio tests and odds
# ratios, checked against closed forms where there are any.

# Two states, 1 -> 2 absorbing, seen at every unit time until the move: on a
# lattice of step 1 the likelihood is a product of per-step probabilities,
# so with an intercept per group of `g` the estimates, the -2 log-likelihood
# and the standard errors have closed forms in the counts of steps at risk
# and moves.
two_state_cohort <- function(n = 160, seed = 21) {
  set.seed(seed)
  rows <- lapply(seq_len(n), function(i) {
    g <- i %% 2
    p <- stats::plogis(-1.2 + 0.9 * g)
    s <- 1
    for (t in 1:4) {
      if (runif(1) < p) {
        s <- c(s, 2)
        break
      }
      s <- c(s, 1)
    }
    data.frame(id = i, time = seq_along(s) - 1, state = s, g = g, h = round(runif(1), 2))
  })
  do.call(rbind, rows)
}

# Steps at risk and moves, by group, straight from consecutive visits.
risk_counts <- function(d) {
  nxt <- c(d$state[-1], NA)
  at_risk <- c(d$id[-1] == d$id[-nrow(d)], FALSE) & d$state == 1
  list(n = tapply(at_risk, d$g, sum), m = tapply(at_risk & nxt == 2, d$g, sum))
}

binomial_m2ll <- function(m, n) -2 * sum(m * log(m / n) + (n - m) * log(1 - m / n))

fit_two <- function(d, ...) {
  qorvel(state ~ time, subject = id, data = d, transitions = two_state_transitions, ...)
}

test_that("likelihood-ratio tests, tidy tables and odds ratios match the closed forms", {
  d <- two_state_cohort()
  k <- risk_counts(d)
  n <- sum(k$n)
  m <- sum(k$m)
  f0 <- fit_two(d, fixed = TRUE, start = c("1-2 (Intercept)" = 0))
  f1 <- fit_two(d)
  f2 <- fit_two(d, covariates = ~ g)
  m2ll <- c(f0 = -2 * n * log(1 / 2), f1 = binomial_m2ll(m, n), f2 = binomial_m2ll(k$m, k$n))
  expect_equal(c(f0$minus2loglik, f1$minus2loglik, f2$minus2loglik), unname(m2ll),
               tolerance = 1e-7)

  # Given in any order, the fits are tested in order of their free parameters.
  table <- anova(f2, f0, f1)
  expect_s3_class(table, c("anova", "data.frame"))
  expect_equal(rownames(table), c("f0", "f1", "f2"))
  expect_equal(table$Df, c(0, 1, 2))
  stat <- c(m2ll[["f0"]] - m2ll[["f1"]], m2ll[["f1"]] - m2ll[["f2"]])
  expect_equal(table$Chisq, c(NA, stat), tolerance = 1e-6)
  expect_equal(table$`Df diff`, c(NA, 1, 1))
  expect_equal(table$`Pr(>Chisq)`, c(NA, pchisq(stat, 1, lower.tail = FALSE)), tolerance = 1e-5)
  expect_output(print(table), "Likelihood-ratio tests of nested qorvel fits")
  aic <- AIC(f0, f1)
  expect_equal(aic$AIC, unname(m2ll[1:2] + 2 * c(0, 1)), tolerance = 1e-7)

  # Per-step odds ratio of g and Woolf's standard error of its logarithm.
  odds <- k$m / (k$n - k$m)
  log_or <- log(odds[["1"]] / odds[["0"]])
  se <- sqrt(sum(1 / k$m) + sum(1 / (k$n - k$m)))
  z <- qnorm(0.95)
  or <- odds_ratios(f2, level = 0.9)
  expect_equal(or[c("move", "term", "parameter")],
               data.frame(move = "1-2", term = "g", parameter = "1-2 g"))
  expect_equal(unlist(or[c("odds_ratio", "lower", "upper")]),
               exp(log_or + c(odds_ratio = 0, lower = -z, upper = z) * se), tolerance = 1e-3)

  skip_if_not_installed("generics")
  tidied <- generics::tidy(f2)
  expect_equal(names(tidied), c("term", "estimate", "std.error", "statistic", "p.value"))
  row <- tidied[tidied$term == "1-2 g", ]
  expect_equal(c(row$estimate, row$std.error), c(log_or, se), tolerance = 1e-3)
  expect_equal(row$p.value, 2 * pnorm(-abs(row$estimate / row$std.error)))
  wide <- generics::tidy(f2, conf.int = TRUE, conf.level = 0.9, exponentiate = TRUE)
  expect_equal(unlist(wide[wide$term == "1-2 g", c("estimate", "conf.low", "conf.high")]),
               unlist(or[c("odds_ratio", "lower", "upper")]), ignore_attr = TRUE)
  expect_equal(wide$std.error, tidied$std.error)
  # The intercept of group 0 (g centred at its mean) is the log odds there.
  shift <- f2$description$covariates$center[["g"]]
  expect_equal(tidied$estimate[1] - shift * tidied$estimate[2], log(odds[["0"]]),
               tolerance = 1e-4)

  glanced <- generics::glance(f2)
  expect_equal(unlist(glanced[c("logLik", "AIC", "BIC")]),
               c(logLik = -m2ll[["f2"]] / 2, AIC = m2ll[["f2"]] + 4,
                 BIC = m2ll[["f2"]] + log(nrow(d)) * 2), tolerance = 1e-7)
  expect_equal(unlist(glanced[c("nobs", "df", "subjects")]),
               c(nobs = nrow(d), df = 2, subjects = 160))
  expect_true(glanced$converged)
})

test_that("glance counts every likelihood evaluation of the fit", {
  skip_if_not_installed("generics")
  d <- two_state_cohort(n = 40)
  seen <- 0L
  fit <- withCallingHandlers(fit_two(d, covariates = ~ g, verbose = TRUE), message = function(m) {
    seen <<- seen + grepl("^qorvel: evaluation [0-9]+:", conditionMessage(m))
    invokeRestart("muffleMessage")
  })
  expect_equal(generics::glance(fit)$evaluations, seen)
  # Every evaluation is one the optimiser asked for: the value at the start
  # is computed once, and the Hessian comes from gradients alone.
  expect_equal(seen, unname(fit$optim$counts[["function"]]))
  expect_output(print(summary(fit)), paste0("Converged.*\n", seen, " likelihood evaluations"))
})

test_that("anova refuses fits it cannot compare and says which one differs", {
  d <- two_state_cohort(n = 60)
  f1 <- fit_two(d)
  others <- list(
    list(fit = fit_two(d[d$id <= 50, ]), name = "fewer",
         message = "`fewer` was fitted to other data than `f1` (its states, subjects"),
    list(fit = fit_two(d, step = "1/2"), name = "halves",
         message = "`halves` uses the lattice step 1/2 and `f1` the step 1"),
    list(fit = fit_two(d, exact_absorbing = TRUE), name = "exact",
         message = "`exact` has exact_absorbing = TRUE and `f1` exact_absorbing = FALSE")
  )
  for (case in others) {
    env <- list2env(list(f1 = f1))
    assign(case$name, case$fit, envir = env)
    expect_error(eval(call("anova", quote(f1), as.name(case$name)), env), case$message,
                 fixed = TRUE)
  }
  expect_error(anova(f1), "anova: likelihood-ratio tests need at least two fits", fixed = TRUE)
  not_fit <- lm(time ~ 1, d)
  expect_error(anova(f1, not_fit), "every argument must be a fit made by qorvel(); \"not_fit\"",
               fixed = TRUE)

  # Equal numbers of free parameters, and names that do not nest.
  fg <- fit_two(d, covariates = ~ g)
  fh <- fit_two(d, covariates = ~ h)
  expect_warning(table <- anova(fg, fh),
                 paste("cannot tell from the parameter names that `fg` is nested in `fh`: its",
                       "free parameters \"1-2 g\""),
                 fixed = TRUE)
  expect_equal(table$`Pr(>Chisq)`, c(NA_real_, NA_real_))
  expect_no_warning(table <- anova(fg, fit_two(d, covariates = ~ g + h)))
  expect_equal(rownames(table), c("fg", "fit_two(d, covariates = ~g + h)"))
  expect_equal(rownames(do.call(anova, list(fh, f1))), c("model 2", "model 1"))
})

test_that("odds ratios have a row per move and term, shared slopes repeated", {
  d <- observed_cohort(n = 60, seed = 5)
  fit <- qorvel(state ~ time, subject = id, data = d, transitions = recovery_transitions,
                covariates = ~ x, history = "TIS", constraint = list(x = c(1, 1, 2, NA)))
  or <- odds_ratios(fit)
  expect_equal(or$move, c("1-2", "1-3", "2-1", "1-2", "1-3", "2-1", "2-3"))
  expect_equal(or$term, rep(c("x", "TIS"), c(3, 4)))
  expect_equal(or$parameter[1:2], rep("1-2,1-3 x", 2))
  cf <- coef(fit)[or$parameter]
  se <- sqrt(diag(vcov(fit)))[or$parameter]
  expect_equal(or$odds_ratio, unname(exp(cf)))
  expect_equal(log(or$upper / or$odds_ratio), unname(qnorm(0.975) * se))
  expect_equal(model_formula(fit)$terms[c("move", "term", "parameter")],
               or[c("move", "term", "parameter")])
})

test_that("confidence levels outside (0, 1) are refused by every function that takes one", {
  fit <- qorvel(state ~ time, subject = id, data = two_state_cohort(n = 30),
                transitions = two_state_transitions, covariates = ~ g)
  calls <- list(confint = function(l) confint(fit, level = l),
                summary = function(l) summary(fit, level = l),
                odds_ratios = function(l) odds_ratios(fit, level = l))
  if (requireNamespace("generics", quietly = TRUE)) {
    calls$tidy <- function(l) generics::tidy(fit, conf.int = TRUE, conf.level = l)
  }
  for (fun in names(calls)) {
    what <- if (fun == "tidy") "conf.level" else "level"
    for (level in list(2, 0, 1, -0.5, NA, NA_real_, "0.95", c(0.9, 0.95), NULL)) {
      expect_error(calls[[fun]](level),
                   paste0(fun, ": `", what, "` must be a single number between 0 and 1"),
                   fixed = TRUE)
    }
  }
})

test_that("the summary prints a coefficient table whose every digit is the estimate's", {
  d <- observed_cohort(n = 80, seed = 3)
  fit <- qorvel(state ~ time, subject = id, data = d, transitions = recovery_transitions,
                covariates = list("1-2" = ~ x), fixed = "1-3 (Intercept)",
                start = c("1-3 (Intercept)" = -2.5))
  s <- summary(fit)
  expect_true(all(c("coefficients", "minus2loglik", "aic", "bic", "convergence", "counts",
                    "iterations", "evaluations", "elapsed") %in% names(s)))
  out <- capture.output(print(s))
  expect_true(any(grepl("^Signif. codes:", out)))
  table <- s$coefficients
  free <- rownames(table)[!s$fixed]
  for (name in free) {
    line <- out[startsWith(out, paste0(name, " "))][1]
    fields <- strsplit(trimws(substring(line, nchar(name) + 1)), " +")[[1]]
    # Estimate, standard error and the two limits: each printed digit is a
    # digit of the value, rounded at the last printed place.
    true <- table[name, c(1, 2, 5, 6)]
    printed <- as.numeric(fields[1:4])
    places <- nchar(sub("^[^.]*\\.?", "", fields[1:4]))
    expect_true(all(abs(printed - true) <= 0.5 * 10^-places * (1 + 1e-9)), label = line)
    expect_true(all(places <= 6), label = line)
  }
  strong <- out[startsWith(out, "1-2 x ")]
  expect_match(strong, "\\*\\*\\*$")
  # The fixed intercept is not in the table but listed with its value.
  expect_false(any(startsWith(out[seq_len(grep("^Held fixed", out))], "1-3 (Intercept)")))
  expect_match(out[grep("^Held fixed", out) + 2], "^1-3 \\(Intercept\\) +-2.5$")
})

test_that("formula() describes the whole model and model.frame() the visits used", {
  d <- cohort[cohort$id <= 40, ]
  d <- d[rev(seq_len(nrow(d))), ]
  fit <- qorvel(state ~ years, subject = id, data = d,
                transitions = rbind(c(0, 1, 1), c(0, 0, 1), c(0, 0, 0)),
                covariates = list("1-2" = ~ age), history = "TIS",
                constraint = list(TIS = c(NA, NA, 1)),
                misclassification = list(allowed = rbind(c(0, 1, 0), c(1, 0, 0), c(0, 0, 0)),
                                         covariates = list("2-1" = ~ age)),
                initial = 1, fixed = TRUE)
  expect_equal(formula(fit), state ~ years + age, ignore_attr = TRUE)
  f <- model_formula(fit)
  expect_s3_class(f, "qorvel_formula")
  expect_equal(f$formula, state ~ years)
  expect_equal(f$subject, "id")
  expect_equal(f$covariates, list("1-2" = ~ age, "1-3" = NULL, "2-3" = NULL))
  expect_equal(f$terms, data.frame(move = c("1-2", "2-3", "2-1"), term = c("age", "TIS", "age"),
                                   parameter = c("1-2 age", "2-3 TIS", "misc 2-1 age"),
                                   kind = c("covariate", "history", "misclassification")))
  expect_equal(f$misclassification_covariates, list("1-2" = NULL, "2-1" = ~ age))
  shown <- capture.output(expect_identical(print(f), f))
  expect_match(shown[1], "^Visits: state ~ years; subject: id; lattice step: 1$")
  expect_true(any(grepl("^ 2-3 +none +TIS", shown)))
  expect_true("Misclassification: multinomial logit " %in% shown)

  mf <- model.frame(fit)
  expect_equal(names(mf), c("id", "state", "years", "age"))
  expect_equal(mf, d[order(match(d$id, unique(d$id)), d$years), names(mf)])

  # A subject's visits before its first observed state are not used.
  e <- observed_cohort(n = 5, seed = 1)
  e$state[e$id == 2 & e$time < 2] <- NA
  plain <- qorvel(state ~ time, subject = id, data = e, transitions = recovery_transitions,
                  fixed = TRUE)
  expect_equal(model.frame(plain), e[!(e$id == 2 & e$time < 2), c("id", "state", "time")])
})

test_that("residuals and fitted point to the per-visit results", {
  fit <- qorvel(state ~ time, subject = id, data = two_state_cohort(n = 10),
                transitions = two_state_transitions, fixed = TRUE)
  for (fun in c("residuals", "fitted", "resid")) {
    expect_error(get(fun)(fit), paste0(if (fun == "resid") "residuals" else fun,
                                       ": a multi-state fit has no single"), fixed = TRUE)
  }
  expect_error(residuals(fit), "use posterior_states() for the probabilities of the true states",
               fixed = TRUE)
  expect_error(fitted(fit), "viterbi() for the most likely true path, prevalence() for the",
               fixed = TRUE)
})
