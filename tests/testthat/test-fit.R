# Fits checked against independent computations of the same likelihood.

test_that("with every lattice point observed, the fit equals one-step multinomial logits", {
  skip_if_not_installed("nnet")
  d <- observed_cohort()
  for (at in c("start", "end")) {
    fit <- qorvel(state ~ time, subject = id, data = d, transitions = recovery_transitions,
                  covariates = ~ x, center = FALSE, control = list(reltol = 1e-12),
                  covariates_at = at)
    # One row per step: the state left, the state entered, and the covariates
    # of the visit the step starts from (held to the next visit), or of the
    # visit it ends at.
    x <- if (at == "start") d$x[-nrow(d)] else d$x[-1]
    step <- data.frame(from = d$state[-nrow(d)], to = d$state[-1], x = x)[diff(d$id) == 0, ]
    reference <- list()
    m2ll <- 0
    for (from in 1:2) {
      s <- step[step$from == from, ]
      s$to <- factor(s$to, levels = c(from, setdiff(c(1, 2, 3), from)))
      m <- nnet::multinom(to ~ x, data = s, trace = FALSE, reltol = 1e-12, maxit = 500)
      cf <- coef(m)
      labels <- paste(from, rownames(cf), sep = "-")
      reference[paste(labels, "(Intercept)")] <- cf[, 1]
      reference[paste(labels, "x")] <- cf[, 2]
      m2ll <- m2ll + deviance(m)
    }
    reference <- unlist(reference)
    expect_equal(coef(fit)[names(reference)], reference, tolerance = 1e-4, label = at)
    expect_equal(fit$minus2loglik, m2ll, tolerance = 1e-8, label = at)
    expect_equal(as.numeric(logLik(fit)), -m2ll / 2, tolerance = 1e-8, label = at)
    # Centring moves the intercepts only.
    centred <- qorvel(state ~ time, subject = id, data = d, transitions = recovery_transitions,
                      covariates = ~ x, control = list(reltol = 1e-12), covariates_at = at)
    slopes <- grep(" x$", names(reference), value = TRUE)
    expect_equal(coef(centred)[slopes], reference[slopes], tolerance = 1e-4, label = at)
    expect_equal(centred$minus2loglik, m2ll, tolerance = 1e-8, label = at)
  }
})

test_that("history slopes are read from the node a step leaves", {
  skip_if_not_installed("nnet")
  d <- observed_cohort(seed = 5)
  fit <- qorvel(state ~ time, subject = id, data = d, transitions = recovery_transitions,
                history = "TIS", constraint = list(TIS = c(1, 1, 2, 2)),
                control = list(reltol = 1e-12))
  # Time in the current state at the node before each step, starting at 0.
  tis <- stats::ave(d$time, d$id, cumsum(c(1, diff(d$state) != 0 | diff(d$id) != 0)),
                    FUN = function(t) t - t[1])
  step <- data.frame(from = d$state[-nrow(d)], to = d$state[-1], tis = tis[-nrow(d)])
  step <- step[diff(d$id) == 0, ]
  m2ll <- 0
  for (from in 1:2) {
    s <- step[step$from == from, ]
    s$to <- factor(s$to, levels = c(from, setdiff(1:3, from)))
    # A shared slope per state left: the logits of both moves share "tis".
    nll <- function(b) {
      eta <- cbind(0, b[1] + b[3] * s$tis, b[2] + b[3] * s$tis)
      -sum(eta[cbind(seq_len(nrow(s)), as.integer(s$to))] - log(rowSums(exp(eta))))
    }
    m2ll <- m2ll + 2 * optim(c(-1, -1, 0), nll, method = "BFGS",
                             control = list(reltol = 1e-12))$value
  }
  expect_equal(fit$minus2loglik, m2ll, tolerance = 1e-6)
  expect_named(coef(fit), c("1-2 (Intercept)", "1-3 (Intercept)", "2-1 (Intercept)",
                            "2-3 (Intercept)", "1-2,1-3 TIS", "2-1,2-3 TIS"))
})

test_that("a fixed misclassification matrix enters the likelihood as given", {
  # Two states, 1 -> 2 with log-odds a; true 2 is observed as 1 with
  # probability e. A subject seen in state 1 twice either stayed, or moved
  # and was misread: L = (1 + e * exp(a)) / (1 + exp(a)).
  a <- -0.7
  e <- 0.15
  d <- data.frame(id = c(1, 1), t = c(0, 1), s = c(1, 1))
  M <- matrix(c(0, 0, e, 0), 2, byrow = TRUE)
  fit <- qorvel(s ~ t, subject = id, data = d, transitions = matrix(c(0, 1, 0, 0), 2, byrow = TRUE),
                misclassification = M, initial = 1, start = c("1-2 (Intercept)" = a), fixed = TRUE)
  expect_equal(fit$minus2loglik, -2 * log((1 + e * exp(a)) / (1 + exp(a))), tolerance = 1e-12)
  expect_equal(coef(fit), c("1-2 (Intercept)" = a, "misc 2-1" = e))
  expect_true(all(fit$fixed))
  expect_equal(fit$optim$counts[[1]], 1L)
})

test_that("subjects are grouped by the state they are first seen in", {
  d <- observed_cohort(n = 60)
  fit <- qorvel(state ~ time, subject = id, data = d, transitions = recovery_transitions)
  # The same likelihood from each group on its own, at the fitted values.
  first <- d$state[!duplicated(d$id)][match(d$id, unique(d$id))]
  parts <- vapply(1:2, function(k) {
    g <- qorvel(state ~ time, subject = id, data = d[first == k, ],
                transitions = recovery_transitions, initial = k, start = coef(fit), fixed = TRUE)
    g$minus2loglik
  }, numeric(1))
  expect_equal(sum(parts), fit$minus2loglik, tolerance = 1e-10)
  expect_equal(fit$counts[["cases"]], 60)
})

test_that("constraints share parameters and fixed parameters keep their values", {
  d <- observed_cohort(n = 80)
  fit <- qorvel(state ~ time, subject = id, data = d, transitions = recovery_transitions,
                covariates = list("1-2" = ~ x, "2-3" = ~ x), constraint = list(x = c(1, NA, NA, 1)),
                start = c("2-1 (Intercept)" = -1), fixed = "2-1 (Intercept)")
  expect_named(coef(fit), c("1-2 (Intercept)", "1-3 (Intercept)", "2-1 (Intercept)",
                            "2-3 (Intercept)", "1-2,2-3 x"))
  expect_equal(coef(fit)[["2-1 (Intercept)"]], -1)
  expect_true(is.na(vcov(fit)["2-1 (Intercept)", "2-1 (Intercept)"]))
  expect_equal(attr(logLik(fit), "df"), 4L)
  # Sharing equals two separate slopes held at one value.
  cf <- coef(fit)
  apart <- qorvel(state ~ time, subject = id, data = d, transitions = recovery_transitions,
                  covariates = list("1-2" = ~ x, "2-3" = ~ x),
                  start = c(cf[1:4], "1-2 x" = cf[[5]], "2-3 x" = cf[[5]]), fixed = TRUE)
  expect_equal(apart$minus2loglik, fit$minus2loglik, tolerance = 1e-10)
})

test_that("the collapsed and the exhaustive evaluator give the same fit and counts", {
  # Visits every third time unit: paths between visits can return from 2 to 1.
  data <- observed_cohort(n = 40, visits = 6, seed = 5, held = FALSE)
  data <- data[data$time %% 3 == 0, ]
  arguments <- list(state ~ time, subject = quote(id), data = data,
                    transitions = recovery_transitions, history = "TIS", history_start = 1)
  # No subject is seen to go from 1 to 3 between visits, so that intercept
  # runs off towards the boundary, and the fit says so.
  expect_warning(collapsed <- do.call(qorvel, c(arguments, evaluator = "collapsed")),
                 "towards the boundary.*1-3 \\(Intercept\\)")
  expect_warning(exhaustive <- do.call(qorvel, c(arguments, evaluator = "exhaustive")),
                 "towards the boundary")
  expect_equal(coef(collapsed), coef(exhaustive), tolerance = 1e-6)
  expect_equal(as.numeric(logLik(collapsed)), as.numeric(logLik(exhaustive)), tolerance = 1e-8)
  counts <- lapply(c("collapsed", "exhaustive"), function(e) {
    do.call(qorvel_count, c(arguments, evaluator = e))$total
  })
  # Both count the same paths; only the collapsed one also reports its merged nodes.
  expect_equal(counts[[1]][names(counts[[2]])], counts[[2]])
  expect_error(do.call(qorvel, c(arguments, evaluator = "fast")),
               'qorvel: `evaluator` must be "collapsed" or "exhaustive"; got "fast"', fixed = TRUE)
})
