# Fitting from the defaults on any lattice: data-based starting values and
# the exact gradient reach the optimum, convergence is claimed only when it
# holds, the likelihood of exact absorbing times is comparable across steps,
# and visits that crowd one lattice point can be thinned.

readme_fit <- function(step, start = NULL, control = list()) {
  qorvel(state ~ years, subject = id, data = cohort, control = control,
         transitions = rbind(c(0, 1, 1), c(0, 0, 1), c(0, 0, 0)),
         covariates = list("1-2" = ~ age), history = "TIS", constraint = list(TIS = c(NA, NA, 1)),
         misclassification = list(allowed = rbind(c(0, 1, 0), c(1, 0, 0), c(0, 0, 0))),
         initial = 1, center = FALSE, step = step, start = start)
}

test_that("default starting values reach the optimum at steps 1, 1/2 and 1/4", {
  steps <- c("1", "1/2", "1/4")
  fits <- lapply(steps, readme_fit)
  for (k in 2:3) {
    # The previous step's optimum with per-step intercepts halved in odds.
    start <- coef(fits[[k - 1]])
    moves <- c("1-2 (Intercept)", "1-3 (Intercept)", "2-3 (Intercept)")
    start[moves] <- start[moves] - log(2)
    warm <- readme_fit(steps[k], start = start)
    expect_lt(abs(fits[[k]]$minus2loglik - warm$minus2loglik), 0.01)
    expect_true(fits[[k]]$diagnostics$converged)
    tis <- vapply(fits[(k - 1):k], function(f) coef(f)[["2-3 TIS"]], numeric(1))
    se <- sqrt(vcov(fits[[k]])["2-3 TIS", "2-3 TIS"])
    expect_lt(abs(diff(tis)), se)
  }
  # Evaluation counts are the engine's own.
  fit <- fits[[3]]
  runs <- .Call("runCounts", fit$engine$handles[[1]], PACKAGE = "qorvel")
  expect_equal(c(fit$evaluations, fit$gradient_evaluations), runs)
  expect_output(print(summary(fit)), paste0(runs[1], " likelihood evaluations, ", runs[2],
                                            " gradient evaluations"))
})

test_that("a fit cut short is not called converged, and says why", {
  expect_warning(fit <- readme_fit("1", control = list(maxit = 3)),
                 "did not converge: the optimiser reached the iteration limit")
  expect_false(fit$diagnostics$converged)
  expect_output(print(fit), "Did not converge: the optimiser reached the iteration limit")
})

# Illness-death in continuous time: visits every time unit, deaths at their
# exact times.
exact_deaths <- function(n = 400, seed = 8) {
  set.seed(seed)
  rows <- lapply(seq_len(n), function(i) {
    ill <- stats::rexp(1, 0.15)
    dead <- min(stats::rexp(1, 0.05), ill + stats::rexp(1, 0.3))
    visits <- 0:6
    visits <- visits[visits < dead]
    state <- ifelse(visits < ill, 1, 2)
    if (dead < 6) return(data.frame(id = i, time = c(visits, dead), state = c(state, 3)))
    data.frame(id = i, time = visits, state = state)
  })
  do.call(rbind, rows)
}

test_that("exact absorbing times give a density-scale likelihood comparable across steps", {
  d <- exact_deaths()
  fit_at <- function(step) {
    suppressMessages(qorvel(state ~ time, subject = id, data = d,
                            transitions = rbind(c(0, 1, 1), c(0, 0, 1), c(0, 0, 0)),
                            exact_absorbing = TRUE, step = step, close_visits = "last"))
  }
  quarter <- fit_at("1/4")
  eighth <- fit_at("1/8")
  expect_lt(abs(quarter$minus2loglik - eighth$minus2loglik), 2)
  deaths <- sum(d$state == 3)
  for (fit in list(quarter, eighth)) {
    h <- fit$description$step[1] / fit$description$step[2]
    expect_equal(fit$minus2loglik, fit$minus2loglik_lattice + 2 * deaths * log(h),
                 tolerance = 1e-12)
    expect_equal(-2 * as.numeric(logLik(fit)), fit$minus2loglik)
    expect_equal(-2 * as.numeric(logLik(fit, par = coef(fit))), fit$minus2loglik,
                 tolerance = 1e-10)
    expect_equal(AIC(fit), fit$minus2loglik + 2 * length(coef(fit)))
  }
  # The lattice scale drifts by the per-step factor the density scale removes.
  expect_gt(abs(quarter$minus2loglik_lattice - eighth$minus2loglik_lattice), 100)
})

test_that("close visits keep every recorded state they can: deaths move, observed states stay", {
  transitions <- rbind(c(0, 1, 1), c(0, 0, 1), c(0, 0, 0))
  # dropped: visits dropped with a recorded state and without; moved: deaths
  # moved to the next lattice point.
  cases <- list(
    list(time = c(0, 0.2, 1), state = c(1, 2, 2), exact = FALSE,
         kept = c(0, 1), states = c(1, 2), dropped = c(1, 0), moved = 0),
    list(time = c(0, 0.9, 1.2, 2), state = c(1, 1, 2, 2), exact = FALSE,
         kept = c(0, 1.2, 2), states = c(1, 2, 2), dropped = c(1, 0), moved = 0),
    list(time = c(0, 0.9, 1.2, 2), state = c(1, 2, NA, 2), exact = FALSE,
         kept = c(0, 0.9, 2), states = c(1, 2, 2), dropped = c(0, 1), moved = 0),
    list(time = c(0, 0.9, 1.2, 2), state = c(1, NA, 2, 2), exact = FALSE,
         kept = c(0, 1.2, 2), states = c(1, 2, 2), dropped = c(0, 1), moved = 0),
    list(time = c(0, 1, 1.1), state = c(1, 2, 3), exact = FALSE,
         kept = c(0, 1, 2), states = c(1, 2, 3), dropped = c(0, 0), moved = 1),
    list(time = c(0, 1, 1.2), state = c(1, NA, 3), exact = FALSE,
         kept = c(0, 1, 2), states = c(1, NA, 3), dropped = c(0, 0), moved = 1),
    list(time = c(0, 0.1), state = c(1, 3), exact = FALSE,
         kept = c(0, 1), states = c(1, 3), dropped = c(0, 0), moved = 1),
    # An exact death goes to the point at or after its time, and moves on
    # when a visit holds that point already.
    list(time = c(0, 0.6, 0.8), state = c(1, 2, 3), exact = TRUE,
         kept = c(0, 0.6, 2), states = c(1, 2, 3), dropped = c(0, 0), moved = 1),
    list(time = c(0, 0.1), state = c(1, 3), exact = TRUE,
         kept = c(0, 1), states = c(1, 3), dropped = c(0, 0), moved = 0)
  )
  for (case in cases) {
    d <- data.frame(id = 7, time = case$time, state = case$state)
    label <- paste(case$time, collapse = " ")
    fit_with <- function(...) {
      qorvel(state ~ time, subject = id, data = d, transitions = transitions,
             exact_absorbing = case$exact, fixed = TRUE, ...)
    }
    if (sum(case$dropped) + case$moved == 0) {
      expect_silent(fit <- fit_with(close_visits = "last"))
      expect_equal(fit$description$obs$time, case$kept, label = label)
      expect_equal(fit$minus2loglik, fit_with()$minus2loglik, label = label)
      next
    }
    expect_error(fit_with(), "use a smaller `step`, or `close_visits = \"last\"`", label = label)
    expect_message(fit <- fit_with(close_visits = "last"),
                   paste0("`close_visits = \"last\"` kept one visit per lattice point of step 1: ",
                          "dropped ", case$dropped[1], " visit(s) with a recorded state and ",
                          case$dropped[2], " without, and moved ", case$moved, " visit(s) ",
                          "recording an absorbing state to the next lattice point; the -2 ",
                          "log-likelihood is that of the kept visits"), fixed = TRUE,
                   label = label)
    expect_equal(fit$description$obs$time, case$kept, label = label)
    expect_equal(fit$description$obs$state, case$states, label = label)
    expect_equal(unname(fit$description$obs$close_visits),
                 c(sum(case$dropped), case$moved, case$dropped), label = label)
  }
  expect_error(qorvel(state ~ time, subject = id, data = data.frame(id = 1, time = 0:1, state = 1),
                      transitions = transitions, close_visits = "first"),
               "`close_visits` must be \"error\" or \"last\"")
})

test_that("a gap too short for the moves it needs names the step that would allow them", {
  d <- data.frame(id = c(1, 1, 2, 2), time = c(0, 1, 0, 3), state = c(1, 3, 1, 2))
  expect_error(qorvel(state ~ time, subject = id, data = d,
                      transitions = rbind(c(0, 1, 0), c(0, 0, 1), c(0, 0, 0))),
               paste0("permit no path .* subject 1 at time 1; the true state moves at most once ",
                      "per lattice step.*`step = \"1/2\"` or smaller would allow them"))
  # A move the model does not permit at all gets no such hint.
  back <- data.frame(id = 1, time = 0:1, state = 2:1)
  expect_error(qorvel(state ~ time, subject = id, data = back,
                      transitions = rbind(c(0, 1, 0), c(0, 0, 1), c(0, 0, 0))),
               "subject 1 at time 1$")
})

test_that("counting reports the merged nodes the default evaluator works with", {
  x <- qorvel_count(state ~ years, subject = id, data = cohort[cohort$id <= 30, ],
                    transitions = rbind(c(0, 1, 1), c(0, 0, 1), c(0, 0, 0)), history = "TIS",
                    misclassification = list(allowed = rbind(c(0, 1, 0), c(1, 0, 0), c(0, 0, 0))),
                    initial = 1, step = "1/2")
  expect_equal(x$total[["merged_nodes"]], sum(x$by_subject$merged_nodes))
  # Merged nodes never outnumber the nodes of the enumeration, and a subject
  # seen once has its root alone.
  expect_true(all(x$by_subject$merged_nodes <= x$by_subject$nodes))
  expect_gt(x$total[["peak_mb"]], 0)
  expect_output(print(x), "merges them into [0-9]+ nodes")
})

test_that("a lattice beyond the memory limit is refused with the subject and a remedy", {
  d <- data.frame(id = c(4, 4, 9, 9), time = c(0, 1, 0, 300), state = c(1, 1, 1, 1))
  fit_long <- function() {
    qorvel(state ~ time, subject = id, data = d, fixed = TRUE, history = "TIS",
           transitions = rbind(c(0, 1, 0), c(1, 0, 1), c(0, 0, 0)), step = "1/4")
  }
  old <- options(qorvel.memory_limit = 1)
  on.exit(options(old))
  expect_error(fit_long(), paste0("merged lattice of subject 9 needs more than 1 MB \\(the ",
                                  "memory limit\\).*use a larger step, or raise the limit ",
                                  "\\(option `qorvel.memory_limit`, in MB\\)"))
  options(qorvel.memory_limit = "lots")
  expect_error(fit_long(), "option `qorvel.memory_limit` must be one positive number of MB")
  options(old)
  expect_true(is.finite(fit_long()$minus2loglik))
})
