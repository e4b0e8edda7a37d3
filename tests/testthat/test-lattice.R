# The engine's merged-lattice results reached from R: the exact gradient of
# logLik, posterior states, most likely paths and state occupation, through
# the internal wrappers the modelling functions build on.

test_that("logLik's gradient equals central differences of the log-likelihood", {
  for (case in names(fits <- lattice_fits())) {
    fit <- fits[[case]]
    free <- names(fit$fixed)[!fit$fixed]
    par <- coef(fit)[free] + 0.05
    ll <- logLik(fit, par = par, gradient = TRUE)
    g <- attr(ll, "gradient")
    expect_identical(names(g), free, label = case)
    expect_equal(as.numeric(ll), as.numeric(logLik(fit, par = par)), tolerance = 1e-12,
                 label = case)
    numeric_gradient <- vapply(free, function(p) {
      h <- 1e-5 * max(1, abs(par[[p]]))
      up <- down <- par
      up[p] <- up[p] + h
      down[p] <- down[p] - h
      (as.numeric(logLik(fit, par = up)) - as.numeric(logLik(fit, par = down))) / (2 * h)
    }, numeric(1))
    expect_equal(g, numeric_gradient, tolerance = 1e-6, label = case)
  }
})

test_that("posterior states and most likely paths describe every visit", {
  fit <- lattice_fits()$logit_misclassification
  values <- fit_values(fit)
  post <- engine_posterior(fit$engine, values)
  obs <- fit$description$obs
  expect_equal(nrow(post), length(obs$id))
  expect_equal(post$subject, obs$id)
  expect_equal(post$time, obs$time)
  expect_equal(post$observed, obs$state)
  probs <- as.matrix(post[, fit$description$states])
  expect_equal(rowSums(probs), rep(1, nrow(probs)), tolerance = 1e-12)
  # Death is never misclassified, so a recorded death is certain.
  dead <- which(post$observed == 3)
  expect_true(length(dead) > 0)
  expect_equal(probs[dead, "3"], rep(1, length(dead)), tolerance = 1e-12)

  path <- engine_viterbi(fit$engine, values)
  expect_equal(path$time, obs$time)
  expect_true(all(path$state[dead] == 3))
  expect_equal(names(attr(path, "log_probability")), as.character(unique(obs$id)))
  # The decoded state at a visit is one the posterior gives weight to.
  expect_true(all(probs[cbind(seq_len(nrow(probs)), path$state)] > 0))

  every <- engine_posterior(fit$engine, values, lattice = TRUE)
  span <- tapply(obs$time, obs$id, function(t) diff(range(t)) + 1)
  expect_equal(nrow(every), sum(span))
  expect_equal(every[every$observation, names(post)], post, ignore_attr = TRUE)
})

test_that("occupation of a Markov fit is a row of the one-step matrix's power", {
  fit <- lattice_fits()$covariates_and_constraint
  values <- fit_values(fit)
  x <- 0.8
  row <- matrix(x - fit$description$covariates$center, 1)
  one_step <- transition_probs(fit, data.frame(x = x))[, , 1]
  power <- diag(3)
  occupied <- engine_occupation(fit$engine, values, start = 2, start_time = 3, x = row,
                                times = 3:9)
  for (k in 0:6) {
    expect_equal(unname(occupied[k + 1, ]), unname(power[2, ]), tolerance = 1e-12)
    power <- power %*% one_step
  }
  expect_equal(unname(rowSums(occupied)), rep(1, 7), tolerance = 1e-12)
})

test_that("bad occupation arguments and failing runs leave the engine usable", {
  fit <- lattice_fits()$time_in_state_fixed
  values <- fit_values(fit)
  engine <- fit$engine
  before <- engine_compute(engine, values)[["m2ll"]]
  bad <- list(
    list(start = 4, start_time = 0, x = numeric(), times = 1,
         message = "the start state 4 is not a state of the model \\(1 to 3\\)"),
    list(start = 1, start_time = 0, x = 1, times = 1,
         message = "1 covariate values given; the model's data have 0"),
    list(start = 1, start_time = 2, x = numeric(), times = c(3, 1),
         message = "the time 1 lies before the start time 2"),
    list(start = 1, start_time = 0, x = numeric(), times = 0.25,
         message = "a time 0.25 is not a lattice time")
  )
  for (case in bad) {
    expect_error(engine_occupation(engine, values, case$start, case$start_time, case$x,
                                   case$times), case$message)
  }
  expect_equal(engine_compute(engine, values)[["m2ll"]], before)

  # A subject whose visits no path explains: the gradient raises the
  # likelihood's error, and the engine still computes afterwards.
  args <- engine_args(subject = c(1, 1, 2, 2), time = c(0, 1, 0, 1), state = c(0, 1, 0, 2),
                      transitions = matrix(c(0, 1, 0, 0, 0, 0, 0, 0, 0), 3, byrow = TRUE),
                      free = -1)
  handle <- make_handle(args)
  expect_error(.Call("computeGradient", handle, PACKAGE = "qorvel"),
               "Model is inconsistent with data at case 2")
  # The failing case comes as a value too, until the next entry.
  expect_identical(.Call("lastFailedCase", PACKAGE = "qorvel"), 2L)
  select_subset(handle, 1L)
  out <- .Call("computeGradient", handle, PACKAGE = "qorvel")
  expect_identical(.Call("lastFailedCase", PACKAGE = "qorvel"), NA_integer_)
  p <- plogis(-1)
  expect_equal(out$results[1], -2 * log(p))
  expect_equal(out$gradient, 1 - p)
  .Call("finalizeManager", handle, PACKAGE = "qorvel")
  expect_error(.Call("computeGradient", handle, PACKAGE = "qorvel"), "no longer exists")
  expect_error(.Call("posteriorStates", make_handle(args), NA_integer_, PACKAGE = "qorvel"),
               "argument 'everyPoint' must be a single integer value")
})
