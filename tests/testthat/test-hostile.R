# Hostile and careless input to the surfaces over threads, horizons and
# schedules: every case is refused by name before memory is taken, or gives
# the limiting value; none aborts, hangs or returns NaN.

hostile_fits <- local({
  fits <- NULL
  function() {
    if (is.null(fits)) {
      Q <- rbind(c(0, 1, 1), c(0, 0, 1), c(0, 0, 0))
      d <- data.frame(id = rep(1:3, each = 3), t = rep(c(0, 2, 5), 3),
                      s = c(1, 1, 2, 1, 2, 3, 1, 1, 1), age = c(50, 50, 50, 60, 60, 60, 70, 70, 70))
      markov <- qorvel(s ~ t, subject = id, data = d, transitions = Q,
                       covariates = list("1-2" = ~ age))
      # Its estimates run off towards the boundary, which is not the point here.
      tis <- suppressWarnings(qorvel(s ~ t, subject = id, data = d, transitions = Q,
                                     history = "TIS", hessian = FALSE))
      fits <<- list(Q = Q, d = d, markov = markov, tis = tis)
    }
    fits
  }
})

test_that("hostile horizons, schedules and sizes are refused by name before allocating", {
  f <- hostile_fits()
  fit <- f$markov
  far <- data.frame(id = 1, t = c(0, 1e8), s = c(1, 1), age = 50)
  same_point <- data.frame(id = 1, t = c(0, 1, 1.2), s = c(1, 1, 1), age = 50)
  no_hessian <- fit
  no_hessian$optim$hessian <- NULL
  no_hessian$vcov[] <- NA
  singular <- fit
  singular$vcov[] <- NA
  gap <- rbind(f$d, data.frame(id = 4, t = c(0, 2e8), s = c(1, 1), age = 1))
  cases <- data.frame(stringsAsFactors = FALSE, expr = c(
    "transition_probs(fit, t = 1, start_time = 2^31)",
    "transition_probs(fit, t = 2, start_time = 2^31 - 2)",
    "total_los(fit, t = 1, start_time = -2^31 - 1)",
    "prevalence(fit, times = c(1, 2^31))",
    "simulate(fit, newdata = far)",
    "simulate(fit, newdata = far, paths = TRUE)",
    "simulate(fit, close_visits = \"last\")",
    "simulate(fit, newdata = same_point)",
    "simulate(fit, nsim = 2e8)",
    "transition_probs(fit, t = 1, ci = \"normal\", B = 1e8)",
    "transition_probs(no_hessian, t = 1, ci = \"normal\", B = 10)",
    "transition_probs(singular, t = 1, ci = \"normal\", B = 10)",
    "qorvel(s ~ t, subject = id, data = gap, transitions = f$Q)",
    "qorvel_count(s ~ t, subject = id, data = gap, transitions = f$Q)"
  ), message = c(
    "transition_probs: `start_time` = 2147483648 lies beyond the lattice: with step 1 times must",
    "transition_probs: `start_time + t` = 2147483648 lies beyond the lattice",
    "total_los: `start_time` = -2147483649 lies beyond the lattice",
    "prevalence: `times` = 2147483648 lies beyond the lattice",
    paste("simulate: The lattice of subject 1 from time 0 to 1e+08 (100000001 points) needs about",
          "16594 MB before any path is walked, more than 4096 MB (the memory limit); use a larger",
          "step, or raise the limit (option `qorvel.memory_limit`, in MB)"),
    paste("simulate: `nsim` = 1 simulations of 2 visits and 100,000,001 lattice points of true",
          "paths would take about 19,074 MB"),
    paste("simulate: unused argument(s) \"close_visits\": simulate() takes `nsim`, `seed`,",
          "`newdata` and `paths`"),
    paste("simulate: two visits of one subject fall on one lattice point with `step` 1: subject 1",
          "at times 1 and 1.2; give `newdata` at most one visit of a subject per lattice point"),
    "simulate: `nsim` = 200000000 simulations of 9 visits would take about 247,193 MB",
    paste("transition_probs: `B` = 100000000 draws of 9 values each would take about 27,466 MB,",
          "more than the memory limit of 4,096 MB (option `qorvel.memory_limit`, in MB); use a",
          "smaller `B`, or raise the limit"),
    "transition_probs: `ci` = \"normal\" needs the covariance matrix of the coefficients, which",
    paste("transition_probs: `ci` = \"normal\" needs the covariance matrix of the coefficients,",
          "but the fit's Hessian is singular"),
    paste("qorvel: the likelihood could not be computed: The lattice of subject 4 from time 0 to",
          "2e+08 (200000001 points) needs about"),
    "The lattice of subject 4 from time 0 to 2e+08 (200000001 points) needs about"
  ))
  for (k in seq_len(nrow(cases))) {
    expect_error(eval(parse(text = cases$expr[k])), cases$message[k], fixed = TRUE,
                 info = cases$expr[k])
  }
})

test_that("horizons over a memory limit are refused by the function and argument", {
  f <- hostile_fits()
  old <- options(qorvel.memory_limit = 1)
  on.exit(options(old))
  cases <- data.frame(stringsAsFactors = FALSE, expr = c(
    "transition_probs(f$tis, t = 1e4)",
    "transition_probs(f$tis, t = 400)",
    "total_los(f$tis, t = 400)",
    "posterior_states(f$markov, lattice = TRUE)",
    "viterbi(f$markov, lattice = TRUE)"
  ), message = c(
    paste("transition_probs: the lattice of the horizon `t` of 10000 lattice steps (10001 points)",
          "needs about"),
    paste("transition_probs: the merged lattice of the horizon `t` of 400 lattice steps needs more",
          "than 1 MB (the memory limit) by lattice point"),
    "total_los: the merged lattice of the horizon `t` of 400 lattice steps needs more than 1 MB",
    paste("posterior_states: `lattice = TRUE` gives 18 lattice points, which would take about 1",
          "MB, more than the memory limit of 0.005 MB"),
    "viterbi: `lattice = TRUE` gives 18 lattice points, which would take about 1 MB"
  ))
  for (k in seq_len(nrow(cases))) {
    if (k <= 3) options(qorvel.memory_limit = 1) else options(qorvel.memory_limit = 0.005)
    expect_error(eval(parse(text = cases$expr[k])), cases$message[k], fixed = TRUE,
                 info = cases$expr[k])
  }
  # A horizon without history terms takes products of the one-step matrix,
  # in memory of the order of the states: 1e7 steps under a 1 MB limit.
  options(qorvel.memory_limit = 1)
  one_matrix <- function(t) matrix(transition_probs(f$markov, t = t), 3, 3)
  P <- one_matrix(1)
  for (t in c(37, 1e6)) {
    power <- diag(3)
    for (bit in rev(as.integer(intToBits(t))[1:20])) {
      power <- power %*% power
      if (bit) power <- power %*% P
    }
    expect_equal(one_matrix(t), power, tolerance = 1e-12, info = t)
  }
  expect_equal(one_matrix(1e7)[, 3], c(1, 1, 1))
})

test_that("infinite linear predictors give the limiting probabilities, not NaN", {
  f <- hostile_fits()
  cases <- data.frame(stringsAsFactors = FALSE,
    fit = c("markov", "markov", "tis", "tis"),
    coefficient = c("1-2 age", "1-2 age", "2-3 TIS", "2-3 TIS"),
    value = c(1e308, -1e308, 1e308, -1e308),
    # The same limit at a finite value whose probabilities already round to 0 and 1.
    finite = c(1e4, -1e4, 1e4, -1e4))
  for (k in seq_len(nrow(cases))) {
    fit <- f[[cases$fit[k]]]
    par <- stats::setNames(cases$value[k], cases$coefficient[k])
    at_limit <- logLik(fit, par = par, gradient = TRUE)
    near <- logLik(fit, par = stats::setNames(cases$finite[k], cases$coefficient[k]))
    expect_false(is.nan(as.numeric(at_limit)), info = k)
    expect_identical(as.numeric(at_limit), as.numeric(near), info = k)
    if (is.finite(at_limit)) {
      expect_true(all(is.finite(attr(at_limit, "gradient"))), info = k)
    } else {
      expect_true(all(is.na(attr(at_limit, "gradient"))), info = k)
    }
  }
  # Subject 1 is seen moving 1 -> 2, impossible when that move's
  # probability is 0 at every age.
  expect_identical(as.numeric(logLik(f$markov, par = c("1-2 age" = -1e308))), -Inf)
  # One-step matrices from R's own logit take infinities the same way.
  expect_equal(unname(qorvel:::logit_matrix(c(Inf, 0, 0), f$Q)),
               rbind(c(0, 1, 0), c(0, 0.5, 0.5), c(0, 0, 1)))
  expect_equal(unname(qorvel:::logit_matrix(c(Inf, Inf, -Inf), f$Q)),
               rbind(c(0, 0.5, 0.5), c(0, 1, 0), c(0, 0, 1)))
})

test_that("summaries of a fit without covariances give NA standard errors", {
  fit <- hostile_fits()$markov
  bare <- fit
  bare$vcov <- NULL
  s <- summary(bare)
  expect_true(all(is.na(s$coefficients[, "Std. Error"])))
  expect_equal(unname(s$coefficients[, "Estimate"]), unname(coef(fit)))
  expect_true(all(is.na(confint(bare))))
  expect_identical(dim(vcov(bare)), c(4L, 4L))
})

test_that("threads = 1024 and memory limits give one thread's results", {
  f <- hostile_fits()
  for (name in c("markov", "tis")) {
    fit <- f[[name]]
    par <- coef(fit) + 0.1
    expect_identical(logLik(fit, par = par, gradient = TRUE, threads = 1024),
                     logLik(fit, par = par, gradient = TRUE, threads = 1), info = name)
  }
  count <- function(threads) {
    qorvel_count(s ~ t, subject = id, data = f$d, transitions = f$Q, history = "TIS",
                 threads = threads)
  }
  expect_identical(count(1024), count(1))
  # Four subjects whose lattices fit the limit one at a time, not together.
  d <- data.frame(id = rep(1:4, each = 2), t = rep(c(0, 120), 4), s = rep(c(1, 2), 4))
  fit <- qorvel(s ~ t, subject = id, data = d, transitions = f$Q, history = c("TIS", "TSO"),
                fixed = TRUE, hessian = FALSE)
  size <- qorvel_count(s ~ t, subject = id, data = d, transitions = f$Q,
                       history = c("TIS", "TSO"))$total[["peak_mb"]]
  old <- options(qorvel.memory_limit = 2.5 * size)
  on.exit(options(old))
  expect_identical(logLik(fit, par = coef(fit) + 0.1, threads = 4),
                   logLik(fit, par = coef(fit) + 0.1, threads = 1))
})

test_that("per-subject counts from one run agree with each subject counted alone", {
  f <- hostile_fits()
  counts <- qorvel_count(s ~ t, subject = id, data = f$d, transitions = f$Q, history = "TIS")
  for (id in unique(f$d$id)) {
    alone <- qorvel_count(s ~ t, subject = id, data = f$d[f$d$id == id, ], transitions = f$Q,
                          history = "TIS")
    row <- counts$by_subject[counts$by_subject$subject == id, ]
    expect_equal(unlist(row[c("paths", "nodes", "rejected", "path_nodes", "merged_nodes")]),
                 unlist(alone$total[c("paths", "nodes", "rejected", "path_nodes",
                                      "merged_nodes")]), info = id)
  }
})

test_that("the one-shot entry is typed and R reaches it only through its checked door", {
  args <- cohort_args()
  expect_identical(one_shot(args), one_shot_raw(args))
  cases <- data.frame(stringsAsFactors = FALSE, field = c("subject", "nObservations",
                                                          "misclassificationType",
                                                          "misclassificationType",
                                                          "misclassificationType"),
                      raw = c("character", "50000000", "3", "7", "-1"),
                      message = c(
                        "wrong type for argument 6 in call to qorvelCEntry",
                        paste("oneShot: argument 'subject' must have at least 50000000 elements",
                              "(nObservations); got 9"),
                        paste("'misclassificationType' must be 0 (none), 1 (multinomial logit)",
                              "or 2 (fixed probabilities); got 3"),
                        "'misclassificationType' must be 0 (none), 1 (multinomial logit) or 2",
                        paste("'misclassificationType' must be 0 (none), 1 (multinomial logit)",
                              "or 2 (fixed probabilities); got -1")))
  checked_door <- function(a) do.call(.Call, c(list(qorvel:::C_oneShot, 1L), unname(a)))
  for (k in seq_len(nrow(cases))) {
    bad <- args
    bad[[cases$field[k]]] <- if (cases$raw[k] == "character") {
      as.character(args[[cases$field[k]]])
    } else {
      as.integer(cases$raw[k])
    }
    run <- switch(as.character(k), "1" = one_shot_raw, "2" = checked_door, one_shot)
    expect_error(run(bad), cases$message[k], fixed = TRUE, info = cases$message[k])
    if (k > 2) {
      expect_error(make_handle(bad), paste("makeManager: argument", cases$message[k]),
                   fixed = TRUE)
    }
  }
})
