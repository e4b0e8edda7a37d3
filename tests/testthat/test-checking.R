# Checking a fit: the goodness-of-fit statistic against one computed by hand,
# the observed moves counted by hand, the Kaplan-Meier curve against
# survival::survfit and the fitted survival against transition_probs, the
# bootstrap's seeds, parallel runs and limits, and the R conventions of
# formula(), update() and terms().

# One-step matrix of a model without covariates from its intercepts, with
# staying as reference, and its g-th power.
hand_matrix <- function(fit, transitions) {
  S <- nrow(transitions)
  cf <- coef(fit)
  P <- matrix(0, S, S)
  for (r in seq_len(S)) {
    to <- which(transitions[r, ] != 0)
    if (!length(to)) {
      P[r, r] <- 1
      next
    }
    e <- c(1, exp(cf[paste0(r, "-", to, " (Intercept)")]))
    P[r, c(r, to)] <- e / sum(e)
  }
  P
}
mat_power <- function(P, g) Reduce(`%*%`, rep(list(P), g), diag(nrow(P)))

# Two states, 1 -> 2 absorbing, visited every unit until the move.
absorbing_cohort <- function(n, seed) {
  set.seed(seed)
  do.call(rbind, lapply(seq_len(n), function(i) {
    s <- 1
    while (length(s) < 6 && s[length(s)] == 1) s <- c(s, if (runif(1) < 0.2) 2 else 1)
    data.frame(id = i, time = seq_along(s) - 1, state = s)
  }))
}

# Visits every one or two time units, so the intervals have two lengths.
uneven_cohort <- function(n, seed) {
  d <- observed_cohort(n = n, visits = 6, seed = seed)
  d[d$time %in% c(0, 1, 3, 4, 6), ]
}

test_that("the Pearson statistic equals one computed by hand", {
  d <- uneven_cohort(60, 2)
  fit <- qorvel(state ~ time, subject = id, data = d, transitions = recovery_transitions)
  P <- hand_matrix(fit, recovery_transitions)
  # Pairs of consecutive visits that leave a transient state.
  pairs <- do.call(rbind, lapply(split(d, d$id), function(s) {
    if (nrow(s) < 2) return(NULL)
    k <- seq_len(nrow(s) - 1)
    data.frame(start = s$time[k], from = s$state[k], to = s$state[k + 1],
               gap = diff(s$time))
  }))
  pairs <- pairs[pairs$from != 3, ]
  by_hand <- function(group) {
    total <- 0
    for (key in unique(paste(group, pairs$from))) {
      p <- pairs[paste(group, pairs$from) == key, ]
      expected <- Reduce(`+`, lapply(seq_len(nrow(p)), function(i) {
        mat_power(P, p$gap[i])[p$from[i], ]
      }))
      observed <- tabulate(p$to, 3)
      keep <- expected > 0
      total <- total + sum((observed[keep] - expected[keep])^2 / expected[keep])
    }
    total
  }
  cases <- data.frame(timegroups = c(1, 1, 3), intervalgroups = c(1, 2, 2))
  for (i in seq_len(nrow(cases))) {
    tg <- cases$timegroups[i]
    ig <- cases$intervalgroups[i]
    # Start times 0, 1, 3, 4 in three groups by their quantiles: {0}, {1}, {3, 4}.
    time_group <- if (tg == 1) 1 else findInterval(pairs$start, c(0, 0.5, 2, 5))
    interval_group <- if (ig == 1) 1 else pairs$gap
    g <- gof(fit, B = 2, timegroups = tg, intervalgroups = ig, seed = 1)
    expect_equal(g$statistic, by_hand(paste(time_group, interval_group)), tolerance = 1e-8,
                 label = paste("statistic with groups", tg, ig))
    expect_equal(sum(g$cells$observed), nrow(pairs))
    expect_equal(sum(g$cells$expected), nrow(pairs), tolerance = 1e-10)
  }
  expect_gt(g$p.value, 0)
  expect_lte(g$p.value, 1)
  expect_identical(gof(fit, B = 3, seed = 5)$null, gof(fit, B = 3, seed = 5)$null)
})

test_that("the expected moves of Markov fits multiply to their likelihood", {
  # A covariate that changes from visit to visit, held over each interval or
  # (covariates_at = "end") read from the later visit on the step into it.
  d <- uneven_cohort(50, 7)
  for (at in c("start", "end")) {
    fit <- qorvel(state ~ time, subject = id, data = d, transitions = recovery_transitions,
                  covariates = ~ x, covariates_at = at)
    description <- qorvel:::model_description(fit)
    pairs <- qorvel:::visit_pairs(description)
    probs <- qorvel:::pair_probabilities(fit, pairs)
    expect_equal(sum(log(probs[cbind(seq_len(nrow(pairs)), pairs$to)])),
                 as.numeric(logLik(fit)), tolerance = 1e-10, label = at)
  }
  # With misclassification the earlier visit's true state is filtered, and
  # the chain of predictive probabilities is the likelihood (whose paths
  # start with probability 1 at the first visit, its record included).
  misc <- qorvel(state ~ time, subject = id, data = d, transitions = recovery_transitions,
                 covariates = ~ x, initial = 1,
                 misclassification = list(allowed = rbind(c(0, 1, 0), c(1, 0, 0), c(0, 0, 0))))
  description <- qorvel:::model_description(misc)
  pairs <- qorvel:::visit_pairs(description)
  probs <- qorvel:::pair_probabilities(misc, pairs)
  expect_equal(rowSums(probs), rep(1, nrow(pairs)))
  expect_equal(sum(log(probs[cbind(seq_len(nrow(pairs)), pairs$to)])),
               as.numeric(logLik(misc)), tolerance = 1e-8)
  g <- gof(fit, B = 2, seed = 1)
  expect_setequal(levels(g$cells$covariate), c("1", "2", "3"))
  shown <- capture.output(print(g))
  expect_match(shown[2], "^Statistic [0-9.]+ over [0-9]+ cells; p = [0-9.]+$")
  expect_match(shown[3], "^from 2 data sets simulated from the fit and refitted$")
  pdf(NULL)
  on.exit(dev.off())
  expect_identical(plot(g), g)
})

test_that("gof refuses bad arguments and data without moves", {
  fit <- qorvel(state ~ time, subject = id, data = uneven_cohort(20, 3),
                transitions = recovery_transitions, fixed = TRUE)
  expect_error(gof(fit, B = 0), "gof: `B` must be a positive whole number; got 0", fixed = TRUE)
  expect_error(gof(fit, timegroups = 1.5), "gof: `timegroups` must be a positive whole number",
               fixed = TRUE)
  expect_error(gof(fit, refit = NA), "gof: `refit` must be TRUE or FALSE; got NA", fixed = TRUE)
  expect_error(gof(list()), "gof: `fit` must be a fit made by qorvel()", fixed = TRUE)
})

test_that("state_table counts the moves between consecutive observed visits", {
  d <- data.frame(id = c(1, 1, 1, 1, 2, 2, 2, 3, 3),
                  time = c(0, 1, 2, 3, 0, 2, 3, 0, 1),
                  state = c(1, 2, NA, 1, 1, 1, 3, 2, 3),
                  sex = c("f", "f", "f", "f", "m", "m", "m", "f", "f"))
  fit <- qorvel(state ~ time, subject = id, data = d, transitions = recovery_transitions,
                fixed = TRUE)
  # Subject 1: 1-2, 2-1 (over the unobserved visit); 2: 1-1, 1-3; 3: 2-3.
  expected <- matrix(c(1, 1, 1,
                       1, 0, 1,
                       0, 0, 0), 3, byrow = TRUE)
  tab <- state_table(fit)
  expect_equal(unclass(tab), expected, ignore_attr = TRUE)
  expect_equal(names(dimnames(tab)), c("from", "to"))
  by_sex <- state_table(fit, by = "sex")
  expect_equal(dim(by_sex), c(3, 3, 2))
  expect_equal(as.vector(by_sex[, , "m"]), c(1, 0, 0, 0, 0, 0, 1, 0, 0))
  expect_equal(by_sex[, , "f"] + by_sex[, , "m"], tab, ignore_attr = TRUE)
  expect_equal(unclass(state_table(fit, by = ~ time >= 1))[, , "FALSE"],
               matrix(c(1, 0, 0, 1, 0, 0, 0, 1, 0), 3), ignore_attr = TRUE)
  expect_error(state_table(fit, by = "age"),
               "state_table: `by` must name a column of the fit's data; got \"age\"", fixed = TRUE)
})

test_that("plot(fit) draws prevalence()'s limits from a seed of its own", {
  fit <- qorvel(state ~ time, subject = id, data = uneven_cohort(40, 11),
                transitions = recovery_transitions)
  pdf(NULL)
  on.exit(dev.off())
  set.seed(7)
  before <- .Random.seed
  shown <- plot(fit, B = 20)
  expect_identical(.Random.seed, before)
  set.seed(1)
  expect_identical(shown, prevalence(fit, ci = "normal", B = 20))
  expect_identical(plot(fit, ci = FALSE), prevalence(fit))
  # Without a covariance matrix there is nothing to draw from.
  expect_equal(plot(update(fit, hessian = FALSE)), prevalence(fit), tolerance = 1e-6)
})

test_that("the survival plot's curves are survfit's and transition_probs'", {
  d <- uneven_cohort(100, 4)
  d <- d[d$id %in% d$id[d$time == 0 & d$state == 1], ]
  fit <- qorvel(state ~ time, subject = id, data = d, transitions = recovery_transitions,
                initial = 1)
  s <- survival_plot(fit, plot = FALSE, B = 20)[["3"]]
  times <- do.call(rbind, lapply(split(d, d$id), function(v) {
    dead <- v$time[v$state == 3]
    data.frame(time = if (length(dead)) min(dead) else max(v$time),
               event = as.integer(length(dead) > 0))
  }))
  km <- survival::survfit(survival::Surv(time, event) ~ 1, data = times)
  expect_equal(s$km$time, km$time)
  expect_equal(s$km$survival, km$surv)
  expect_equal(s$km$lower, km$lower)
  for (t in c(1, 3, 6)) {
    p <- transition_probs(fit, t = t)
    expect_equal(s$fitted$survival[s$fitted$time == t], 1 - p[1, 3, 1], tolerance = 1e-12)
  }
  expect_true(all(s$fitted$lower <= s$fitted$survival & s$fitted$survival <= s$fitted$upper))
  # One row of newdata from a given state.
  one <- survival_plot(fit, newdata = data.frame(z = 1), from = 2, ci = FALSE, plot = FALSE)
  expect_equal(one[["3"]]$fitted$survival[4], 1 - transition_probs(fit, t = 3)[2, 3, 1],
               tolerance = 1e-12)
  expect_error(survival_plot(fit, newdata = data.frame(z = 1:2)),
               "survival_plot: `newdata` must be a data frame with one row; got 2 rows",
               fixed = TRUE)
  expect_error(survival_plot(fit, states = 2), "`states` must name absorbing states of the model",
               fixed = TRUE)
  pdf(NULL)
  on.exit(dev.off())
  drawn <- plot(fit, type = "survival", B = 10)
  expect_s3_class(drawn, "qorvel_survival")
})

test_that("boot is reproducible, equal over a cluster, and resamples subjects", {
  d <- uneven_cohort(40, 6)
  fit <- qorvel(state ~ time, subject = id, data = d, transitions = recovery_transitions)
  a <- boot(fit, B = 4, seed = 3)
  expect_identical(boot(fit, B = 4, seed = 3)$t, a$t)
  expect_false(identical(boot(fit, B = 4, seed = 4)$t, a$t))
  expect_equal(dim(a$t), c(4, length(coef(fit))))
  expect_equal(a$t0, coef(fit))
  expect_identical(boot(fit, B = 4, seed = 3, threads = 2)$t, a$t)
  cl <- start_local_cluster()
  if (!is.null(cl)) {
    on.exit(parallel::stopCluster(cl))
    expect_identical(boot(fit, B = 4, seed = 3, cluster = cl)$t, a$t)
    expect_identical(gof(fit, B = 3, seed = 1, cluster = cl)$null, gof(fit, B = 3, seed = 1)$null)
  }
  # Nonparametric: each data set draws 40 subjects with replacement.
  n <- boot(fit, function(f) c(subjects = f$n_subjects, visits = f$n_visits), B = 5,
            type = "nonparametric", seed = 2)
  expect_equal(unname(n$t[, "subjects"]), rep(40, 5))
  set.seed(2)
  drawn <- replicate(5, sample.int(40, 40, replace = TRUE), simplify = FALSE)
  visits <- as.vector(table(d$id))
  expect_equal(unname(n$t[, "visits"]), vapply(drawn, function(i) sum(visits[i]), numeric(1)))
  expect_output(print(a), "Parametric bootstrap: 4 of 4 refits")
  expect_error(boot(fit, B = 2, statistic = function(f) "a"),
               "boot: `statistic` must give a numeric vector; for the fit it gave character",
               fixed = TRUE)
  expect_error(boot(fit, type = "jackknife"),
               "boot: `type` must be \"parametric\" or \"nonparametric\"; got \"jackknife\"",
               fixed = TRUE)
})

test_that("boot's percentile limits agree with the closed-form interval", {
  # Two states, every step observed: the per-step probability of the move is
  # events / steps at risk, and its logit's standard error is
  # 1 / sqrt(steps p (1 - p)).
  d <- absorbing_cohort(n = 150, seed = 8)
  fit <- qorvel(state ~ time, subject = id, data = d, transitions = two_state_transitions)
  events <- sum(d$state == 2)
  steps <- sum(d$state == 1 & duplicated(d$id, fromLast = TRUE))
  p <- events / steps
  expect_equal(unname(coef(fit)), qlogis(p), tolerance = 1e-5)
  se <- 1 / sqrt(steps * p * (1 - p))
  b <- boot(fit, B = 100, seed = 11)
  # The 2.5% and 97.5% quantiles of 100 draws have a standard error of about
  # 0.3 standard errors of the estimate.
  expect_lt(abs(b$lower - (qlogis(p) - 1.96 * se)), se)
  expect_lt(abs(b$upper - (qlogis(p) + 1.96 * se)), se)
  expect_equal(sd(b$t[, 1]), se, tolerance = 0.25)
})

test_that("progress bars show on long runs only when the option allows", {
  fit <- qorvel(state ~ time, subject = id, data = uneven_cohort(20, 9),
                transitions = recovery_transitions)
  old <- options(qorvel.progress = TRUE, qorvel.progress_delay = 0)
  on.exit(options(old))
  shown <- capture.output(invisible(boot(fit, B = 3, seed = 1)), type = "message")
  expect_match(shown[1], "^boot: 3 runs$")
  # A fit's own progress line, rewritten in place, ends with a line break.
  shown <- capture.output(invisible(qorvel(state ~ time, subject = id, data = fit$data,
                                           transitions = recovery_transitions)),
                          type = "message")
  expect_match(shown[1], "^\\rqorvel: evaluation 1, -2 log-likelihood [0-9.]+ \\([0-9]+ s\\)")
  expect_match(shown[1], "\\rqorvel: Hessian")
  options(qorvel.progress = FALSE)
  expect_identical(capture.output(invisible(boot(fit, B = 3, seed = 1)), type = "message"),
                   character())
})

test_that("formula() is a formula that update() and terms() work with", {
  d <- observed_cohort(n = 60, seed = 12)
  d$age <- round(runif(nrow(d), 40, 80))
  fit <- qorvel(state ~ time, subject = id, data = d, transitions = recovery_transitions)
  expect_equal(formula(fit), state ~ time, ignore_attr = TRUE)
  larger <- update(fit, . ~ . + x)
  fresh <- qorvel(state ~ time, subject = id, data = d, transitions = recovery_transitions,
                  covariates = ~ x)
  expect_equal(coef(larger), coef(fresh))
  expect_equal(larger$minus2loglik, fresh$minus2loglik)
  expect_equal(formula(larger), state ~ time + x, ignore_attr = TRUE)
  expect_equal(all.vars(formula(larger)), c("state", "time", "x"))
  expect_equal(attr(terms(larger), "term.labels"), c("time", "x"))
  expect_equal(larger$call$covariates, ~ x, ignore_attr = TRUE)
  expect_equal(nobs(larger), nobs(fresh))
  expect_equal(attr(logLik(larger), "nobs"), nobs(larger))
  # Terms added to and dropped from every move of a list.
  per_move <- qorvel(state ~ time, subject = id, data = d, transitions = recovery_transitions,
                     covariates = list("1-2" = ~ x))
  both <- update(per_move, . ~ . + age)
  expect_equal(both$arguments$covariates,
               list("1-2" = ~ x + age, "1-3" = ~ age, "2-1" = ~ age, "2-3" = ~ age),
               ignore_attr = TRUE)
  expect_equal(coef(update(both, . ~ . - age)), coef(per_move), tolerance = 1e-6)
  expect_equal(coef(update(larger, . ~ . - x)), coef(fit), tolerance = 1e-6)
  # Other arguments refit too, and the visits' formula can change its left side.
  expect_equal(update(fit, step = "1/2")$description$step, c(1L, 2L))
  expect_identical(update(fit, step = "1/2", evaluate = FALSE)$step, "1/2")
  expect_error(update(fit, . ~ x), "update: the right-hand side of `formula.` must keep the time",
               fixed = TRUE)
  expect_error(update(fit, colour = 1), "update: arguments must be named arguments of qorvel()",
               fixed = TRUE)
  # A covariate that `constraint` drops from its only move has no coefficient.
  dropped <- qorvel(state ~ time, subject = id, data = d, transitions = recovery_transitions,
                    covariates = list("1-2" = ~ x, "2-1" = ~ age),
                    constraint = list(x = c(NA, NA, NA, 1)), fixed = TRUE)
  expect_equal(formula(dropped), state ~ time + age, ignore_attr = TRUE)
  shown <- capture.output(print(model_formula(dropped)))
  expect_true(any(grepl("^ 1-2 +none +none", shown)))
  expect_true(any(grepl("^ 2-1 +age +none", shown)))
})

test_that("the verbose trace is on the summary's scale and reports the Hessian", {
  d <- absorbing_cohort(n = 40, seed = 3)
  messages <- character()
  fit <- withCallingHandlers(
    qorvel(state ~ time, subject = id, data = d, transitions = two_state_transitions,
           exact_absorbing = TRUE, step = "1/2", verbose = TRUE),
    message = function(m) {
      messages <<- c(messages, conditionMessage(m))
      invokeRestart("muffleMessage")
    })
  values <- as.numeric(sub(".*-2 log-likelihood ([0-9.]+) .*", "\\1",
                           grep("evaluation", messages, value = TRUE)))
  expect_equal(min(values), fit$minus2loglik, tolerance = 1e-6)
  expect_false(isTRUE(all.equal(fit$minus2loglik, fit$minus2loglik_lattice)))
  expect_true(any(grepl("^qorvel: Hessian from differences of 1 exact gradient", messages)))
  expect_true(any(grepl("^qorvel: Hessian done", messages)))
})

test_that("summary tables fit 80 columns with four named states", {
  st <- c("healthy", "mild", "severe", "dead")
  tr <- matrix(c(0, 1, 0, 1, 1, 0, 1, 1, 0, 1, 0, 1, 0, 0, 0, 0), 4, byrow = TRUE,
               dimnames = list(st, st))
  set.seed(5)
  d <- do.call(rbind, lapply(1:60, function(i) {
    s <- 1
    for (t in 1:5) {
      if (s[t] == 4) break
      p <- rbind(c(0.8, 0.1, 0, 0.1), c(0.1, 0.7, 0.1, 0.1), c(0, 0.2, 0.6, 0.2))[s[t], ]
      s <- c(s, sample(4, 1, prob = p))
    }
    data.frame(id = i, years = seq_along(s) - 1, state = st[s], age = round(runif(1, 50, 80)))
  }))
  fit <- suppressWarnings(qorvel(state ~ years, subject = id, data = d, transitions = tr,
                                 covariates = ~ age))
  old <- options(width = 80)
  on.exit(options(old))
  for (shown in list(capture.output(print(summary(fit))), capture.output(print(fit)))) {
    expect_lte(max(nchar(shown)), 80)
  }
  shown <- capture.output(print(summary(fit)))
  expect_true(any(grepl("^healthy-mild age +-?[0-9.]+ +[0-9.]+ ", shown)))
})

test_that("total_los(ci = \"boot\") gives boot()'s percentile limits in its shape", {
  fit <- qorvel(state ~ time, subject = id, data = uneven_cohort(40, 10),
                transitions = recovery_transitions, covariates = ~ x)
  # One and several rows of newdata: the limits take the estimate's shape.
  for (rows in list(data.frame(x = 0.5), data.frame(x = c(-1, 1)))) {
    set.seed(4)
    los <- total_los(fit, t = 3, newdata = rows, ci = "boot", B = 5)
    point <- total_los(fit, t = 3, newdata = rows)
    expect_identical(los$estimate, point)
    expect_identical(dim(los$lower), dim(point))
    expect_identical(dimnames(los$upper), dimnames(point))
    b <- boot(fit, function(f) total_los(f, t = 3, newdata = rows), B = 5, seed = 4)
    expect_equal(as.vector(los$lower), unname(b$lower))
    expect_equal(as.vector(los$upper), unname(b$upper))
    expect_true(all(los$lower <= los$upper))
  }
  expect_error(total_los(fit, t = 3, ci = "jackknife"),
               "total_los: `ci` must be \"none\", \"normal\" or \"boot\"; got \"jackknife\"",
               fixed = TRUE)
})
