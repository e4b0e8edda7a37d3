# Starting probabilities, the first visit weighed, known, censored and
# exactly timed visits: every result against a sum over every path and
# starting state written out here.

# Three states: 1 <-> 2, both into the absorbing 3; intercept-only logits.
init_q <- rbind(c(0, 1, 1), c(1, 0, 1), c(0, 0, 0))
init_start <- c("1-2 (Intercept)" = -1, "1-3 (Intercept)" = -2, "2-1 (Intercept)" = -1.5,
                "2-3 (Intercept)" = -1)
init_m <- rbind(c(0, 0.1, 0), c(0.15, 0, 0), c(0, 0, 0))
init_data <- data.frame(id = c(1, 1, 1, 2, 2, 3, 3, 3, 4, 4),
                        t = c(0, 1, 3, 0, 2, 0, 1, 3, 1, 2),
                        s = c(1, 2, 2, 2, 3, 1, 99, 2, 2, 1),
                        x = c(0.5, 0, 0, -1, 0, 0.2, 0, 0, 1.5, 0),
                        gold = c(FALSE, FALSE, FALSE, FALSE, FALSE, TRUE, FALSE, FALSE,
                                 FALSE, FALSE),
                        exact = c(FALSE, FALSE, TRUE, FALSE, FALSE, FALSE, FALSE, FALSE,
                                  FALSE, FALSE))

init_p <- function(coef) {
  eta <- matrix(-Inf, 3, 3)
  eta[1, 2:3] <- coef[1:2]
  eta[2, c(1, 3)] <- coef[3:4]
  diag(eta) <- 0
  e <- exp(eta)
  e / rowSums(e)
}

# -2 log L and the posterior of the first visit's true state, by listing
# every state sequence over each subject's lattice (step 1). `start(i)`: the
# starting probabilities of subject i; `record(state, row, first)`: what a
# visit's record weighs true state `state` by.
init_brute <- function(d, coef, start, record, exact = rep(FALSE, nrow(d))) {
  P <- init_p(coef)
  total <- 0
  first <- list()
  for (i in unique(d$id)) {
    rows <- which(d$id == i)
    times <- seq(d$t[rows[1]], d$t[rows[length(rows)]])
    at <- vapply(times, function(t) max(rows[d$t[rows] <= t]), numeric(1))
    visit <- d$t[at] == times
    paths <- as.matrix(expand.grid(rep(list(1:3), length(times))))
    like <- numeric(nrow(paths))
    for (p in seq_len(nrow(paths))) {
      s <- paths[p, ]
      v <- start(i)[s[1]] * record(s[1], at[1], TRUE)
      for (k in seq_along(times)[-1]) {
        v <- v * P[s[k - 1], s[k]]
        if (visit[k]) v <- v * record(s[k], at[k], FALSE)
        # Inside the interval before an exactly timed visit: the previous record.
        nxt <- at[k] + 1
        if (!visit[k] && nxt <= max(rows) && exact[nxt] && s[k] != d$s[at[k]]) v <- 0
      }
      like[p] <- v
    }
    total <- total + log(sum(like))
    first[[length(first) + 1]] <- tapply(like, factor(paths[, 1], 1:3), sum) / sum(like)
  }
  list(m2ll = -2 * total, first = do.call(rbind, first))
}

# P(record | true) with the error matrix M (rows true, columns recorded);
# a censored code records one of `set`.
init_error <- function(M) {
  E <- M
  diag(E) <- 1 - rowSums(M)
  E
}

test_that("starting probabilities and a weighed first visit give the sum over paths and starts", {
  E <- init_error(init_m)
  d <- init_data[init_data$s != 99, ]
  pi0 <- c(0.6, 0.4, 0)
  cases <- list(
    list(first_visit = "weighed", weigh = TRUE),
    list(first_visit = "known", weigh = FALSE))
  for (case in cases) {
    for (evaluator in c("collapsed", "exhaustive")) {
      fit <- qorvel(s ~ t, subject = id, data = d, transitions = init_q, misclassification = init_m,
                    initial = pi0, first_visit = case$first_visit, start = init_start,
                    fixed = TRUE, evaluator = evaluator)
      record <- function(s, r, first) {
        if (first && !case$weigh) return(as.numeric(s == d$s[r]))  # known: the record is true
        E[s, d$s[r]]
      }
      ref <- init_brute(d, init_start, function(i) pi0, record)
      expect_equal(fit$minus2loglik, ref$m2ll, tolerance = 1e-10,
                   info = paste(case$first_visit, evaluator))
      if (evaluator == "collapsed") {
        post <- posterior_states(fit)
        firsts <- post[!duplicated(post$subject), c("1", "2", "3")]
        expect_equal(unname(as.matrix(firsts)), unname(ref$first), tolerance = 1e-10,
                     info = case$first_visit)
      }
    }
  }
  # A named vector gives the same; a single state stays as it always was.
  named <- qorvel(s ~ t, subject = id, data = d, transitions = init_q, misclassification = init_m,
                  initial = c("2" = 0.4, "1" = 0.6), start = init_start, fixed = TRUE)
  ref <- init_brute(d, init_start, function(i) pi0, function(s, r, first) E[s, d$s[r]])
  expect_equal(named$minus2loglik, ref$m2ll, tolerance = 1e-10)
})

test_that("known, censored and exactly timed visits weigh paths as documented", {
  E <- init_error(init_m)
  d <- init_data
  pi0 <- c(0.5, 0.5, 0)
  set <- c(1, 2)
  # Both readings of the covariates: the points inside an interval carry the
  # earlier visit's row ("end") or the later one's ("start").
  for (errors in c(TRUE, FALSE)) for (covariates_at in c("start", "end")) {
    args <- list(s ~ t, subject = "id", data = d, transitions = init_q, initial = pi0,
                 known_true = "gold", censor = list("99" = 1:2), exact_times = "exact",
                 start = init_start, fixed = TRUE, covariates_at = covariates_at)
    if (errors) args$misclassification <- init_m
    fit <- do.call(qorvel, args)
    # The visit before an exactly timed one is known too.
    known <- d$gold | c(d$exact[-1] & d$id[-1] == d$id[-nrow(d)], FALSE)
    record <- function(s, r, first) {
      if (d$s[r] == 99) return(if (errors) sum(E[s, set]) else as.numeric(s %in% set))
      if (!errors || known[r]) return(as.numeric(s == d$s[r]))
      E[s, d$s[r]]
    }
    ref <- init_brute(d, init_start, function(i) pi0, record, exact = d$exact)
    expect_equal(fit$minus2loglik, ref$m2ll, tolerance = 1e-10,
                 info = paste("errors", errors, covariates_at))
  }
})

test_that("estimated starting probabilities: likelihood, exact gradient and accessor", {
  E <- init_error(init_m)
  d <- init_data[init_data$s != 99, ]
  beta <- c("init 2 (Intercept)" = -0.3, "init 2 x" = 0.8)
  fit <- qorvel(s ~ t, subject = id, data = d, transitions = init_q, misclassification = init_m,
                initial = "estimate", initial_covariates = ~ x,
                start = c(init_start, beta), fixed = TRUE)
  expect_equal(names(coef(fit)), c(names(init_start), "misc 1-2", "misc 2-1", names(beta)))
  x1 <- d$x[!duplicated(d$id)]
  start <- function(i) {
    e <- exp(beta[[1]] + beta[[2]] * x1[i])
    c(1, e, 0) / (1 + e)
  }
  ref <- init_brute(d, init_start, start, function(s, r, first) E[s, d$s[r]])
  expect_equal(fit$minus2loglik, ref$m2ll, tolerance = 1e-10)

  # The engine's gradient, initial parameters included, against central
  # differences of the sum over paths.
  values <- qorvel:::fit_values(fit)
  grad <- qorvel:::engine_gradient(fit$engine, values)$gradient
  h <- 1e-6
  numeric_grad <- vapply(seq_along(values), function(k) {
    up <- down <- values
    up[k] <- up[k] + h
    down[k] <- down[k] - h
    m2ll <- function(v) {
      b <- v[7:8]
      st <- function(i) {
        e <- exp(b[1] + b[2] * x1[i])
        c(1, e, 0) / (1 + e)
      }
      init_brute(d, v[1:4], st, function(s, r, first) E[s, d$s[r]])$m2ll
    }
    -(m2ll(up) - m2ll(down)) / (4 * h)
  }, numeric(1))
  params <- fit$description$layout$params
  # Positions 5 and 6: the fixed misclassification probabilities.
  expect_equal(params$name[7:8], names(beta))
  expect_equal(grad[-(5:6)], numeric_grad[-(5:6)], tolerance = 1e-6)

  p <- initial_probs(fit)
  expect_equal(p$probability[p$state == "2"], vapply(seq_along(x1), function(i) start(i)[2],
                                                     numeric(1)), tolerance = 1e-12)
  newp <- initial_probs(fit, newdata = data.frame(x = c(0, 1)))
  expect_equal(newp$probability[newp$state == "2"], plogis(beta[[1]] + beta[[2]] * c(0, 1)))

  # The anova heading names the starting model of each fit.
  fixed_start <- qorvel(s ~ t, subject = id, data = d, transitions = init_q,
                        misclassification = init_m, initial = "estimate",
                        start = c(init_start, beta[1]), fixed = TRUE)
  heading <- attr(suppressWarnings(anova(fixed_start, fit)), "heading")[2]
  expect_match(heading, "fixed_start: [^\n]*; initial: estimated\n")
  expect_match(heading, "fit: [^\n]*; initial: estimated ~ x$")
})

test_that("a fit estimates starting probabilities with limits, and simulation draws each start", {
  set.seed(42)
  n <- 400
  start_state <- ifelse(runif(n) < 0.3, 2, 1)
  # Some subjects move by their last visit, so that the moves' logits stay finite.
  moved <- runif(n) < 0.2
  d <- do.call(rbind, lapply(seq_len(n), function(i) {
    last <- if (moved[i]) 3 - start_state[i] else start_state[i]
    data.frame(id = i, t = 0:2, s = c(start_state[i], start_state[i], last))
  }))
  Q <- rbind(c(0, 1), c(1, 0))
  fit <- qorvel(s ~ t, subject = id, data = d, transitions = Q, initial = "estimate")
  p <- initial_probs(fit, newdata = data.frame(row = 1), ci = TRUE)
  expect_equal(p$probability[2], mean(start_state == 2), tolerance = 1e-4)
  expect_true(p$lower[2] < p$probability[2] && p$probability[2] < p$upper[2])
  expect_true("init 2 (Intercept)" %in% rownames(summary(fit)$coefficients))
  # Shares of simulated starts within four standard errors of the fitted probability.
  sim <- simulate(fit, nsim = 1, seed = 3, paths = TRUE)$paths
  firsts <- sim[!duplicated(sim$subject), ]
  share <- mean(firsts$state == 2)
  se <- sqrt(p$probability[2] * (1 - p$probability[2]) / n)
  expect_lt(abs(share - p$probability[2]), 4 * se)
})

test_that("bad starting and visit arguments are refused by name", {
  d <- init_data[init_data$s != 99, ]
  good <- list(formula = s ~ t, subject = "id", data = d, transitions = init_q)
  cases <- list(
    list(list(initial = c(0.5, 0.6, 0)), "`initial` probabilities must sum to 1; they sum to 1.1"),
    list(list(initial = c(-0.5, 1.5, 0)),
         "`initial` probabilities must be finite and not negative"),
    list(list(initial = c(NA, 1, 0)), "`initial` probabilities must not be NA"),
    list(list(initial = c(0.5, 0.5)),
         "`initial` as probabilities must have one per state (3); got 2"),
    list(list(initial = c(a = 1)), "the names of `initial` must be distinct states"),
    list(list(initial = "estimate", transitions = rbind(c(0, 1), c(0, 0)),
              data = transform(d, s = pmin(s, 2))),
         "`initial = \"estimate\"` needs two or more states a path may start in"),
    list(list(known_true = "x"), "`known_true` must name a logical column of `data`; got numeric"),
    list(list(known_true = "nope"), "unknown column in `known_true`: \"nope\""),
    list(list(known_true = rep(TRUE, nrow(d)), data = transform(d, s = replace(s, 2, NA))),
         "`known_true` is TRUE at visits without a recorded state: subject 1 at time 1"),
    list(list(censor = list("2" = 1:2)), "`censor` codes \"2\" are states of `transitions`"),
    list(list(censor = list("99" = integer())),
         "`censor$\"99\"` must be a non-empty set of states"),
    list(list(censor = list("99" = 5)), "`censor$\"99\"` must be a non-empty set of states"),
    list(list(censor = 1:3), "`censor` must be a named list"),
    list(list(exact_times = "gold", data = transform(d, gold = c(TRUE, rep(FALSE, nrow(d) - 1)))),
         "`exact_times` is TRUE at first visits, which have no interval before them: subjects 1"),
    list(list(first_visit = "maybe"),
         "`first_visit` must be \"weighed\" or \"known\"; got \"maybe\""),
    list(list(first_visit = "weighed"), "`first_visit = \"weighed\"` needs `initial` as a state"),
    list(list(initial_covariates = ~ x), "`initial_covariates` needs `initial = \"estimate\"`")
  )
  for (case in cases) {
    args <- utils::modifyList(good, case[[1]])
    expect_error(do.call(qorvel, args), case[[2]], fixed = TRUE, info = case[[2]])
  }
})

test_that("expected prevalence starts from the fitted starting distribution", {
  d <- data.frame(id = rep(1:3, each = 3), t = rep(0:2, 3), s = c(1, 1, 2, 2, 2, 1, 1, 2, 2))
  pi0 <- c(0.6, 0.4, 0)
  fit <- qorvel(s ~ t, subject = id, data = d, transitions = init_q, initial = pi0,
                start = init_start, fixed = TRUE)
  prev <- prevalence(fit, times = 1:2)
  P <- init_p(init_start)
  for (k in 1:2) {
    expected <- as.vector(pi0 %*% Reduce(`%*%`, rep(list(P), k)))
    expect_equal(prev$expected[prev$time == k], expected, tolerance = 1e-12, info = k)
  }
})

test_that("transition_probs from a distribution is the distribution times the matrix", {
  d <- init_data[init_data$s != 99, ]
  pi0 <- c(0.6, 0.4, 0)
  fit <- qorvel(s ~ t, subject = id, data = d, transitions = init_q, initial = pi0,
                start = init_start, fixed = TRUE)
  P2 <- init_p(init_start) %*% init_p(init_start)
  expect_equal(as.vector(transition_probs(fit, t = 2, from = c(0.2, 0.8, 0))),
               as.vector(c(0.2, 0.8, 0) %*% P2), tolerance = 1e-12)
  expect_equal(as.vector(transition_probs(fit, t = 2, from = "initial")),
               as.vector(pi0 %*% P2), tolerance = 1e-12)
  expect_error(transition_probs(fit, t = 2, from = c(0.5, 0.6, 0)),
               "transition_probs: `from` probabilities must sum to 1", fixed = TRUE)
})

test_that("setStarts checks its arguments and names them", {
  d <- init_data[init_data$s != 99, ]
  description <- qorvel:::describe_model(s ~ t, "id", d, init_q)
  args <- qorvel:::engine_vectors(description, description$layout$params$value, 1L,
                                  seq_along(description$obs$code))
  h <- do.call(.Call, c(list(qorvel:::C_makeManager), qorvel:::vector_arguments(args)))
  set <- function(p = double(), known = logical(), rows = integer(), states = integer()) {
    .Call(qorvel:::C_setStarts, h, p, 0L, known, rows, states, logical(), double(), integer())
  }
  expect_error(set(p = c(1, 0)), "setStarts: argument 'probabilities' must have 9 x 3 values",
               fixed = TRUE)
  expect_error(set(p = rep(c(0.5, 0.6, 0), each = 9)),
               "Starting probabilities of row 0 sum to 1.100000, not 1", fixed = TRUE)
  expect_error(set(known = c(TRUE, NA, rep(FALSE, 7))),
               "setStarts: argument 'knownTrue' is NA at row 2", fixed = TRUE)
  expect_error(set(rows = 1L, states = 4L),
               "Censored visits: row 0 records state 3, not a state of the model", fixed = TRUE)
  # A failed call changes nothing; a distribution applies from the next setParams.
  before <- .Call(qorvel:::C_compute, h, 1L)[1]
  set(p = rep(c(0.6, 0.4, 0), each = 9))
  expect_identical(.Call(qorvel:::C_compute, h, 1L)[1], before)
  do.call(.Call, c(list(qorvel:::C_setParams, h), qorvel:::vector_arguments(args)))
  expect_false(identical(.Call(qorvel:::C_compute, h, 1L)[1], before))
})

test_that("simulation over new visits draws starts from their own covariates", {
  set.seed(5)
  n <- 300
  x <- rep(c(-2, 2), length.out = n)
  d <- do.call(rbind, lapply(seq_len(n), function(i) {
    s <- if (runif(1) < plogis(-0.5 + x[i])) 2 else 1
    data.frame(id = i, t = 0:1, s = c(s, if (runif(1) < 0.2) 3 - s else s), x = x[i])
  }))
  Q <- rbind(c(0, 1), c(1, 0))
  fit <- qorvel(s ~ t, subject = id, data = d, transitions = Q, initial = "estimate",
                initial_covariates = ~ x)
  new <- data.frame(id = rep(1:2000, each = 2), t = rep(0:1, 2000), x = rep(c(-2, 2), each = 2000))
  sim <- simulate(fit, seed = 9, newdata = new, paths = TRUE)$paths
  firsts <- sim[!duplicated(sim$subject), ]
  p <- initial_probs(fit, newdata = data.frame(x = c(-2, 2)))
  p2 <- p$probability[p$state == "2"]
  for (g in 1:2) {
    share <- mean(firsts$state[firsts$subject %in% which(new$x[!duplicated(new$id)] ==
                                                             c(-2, 2)[g])] == 2)
    expect_lt(abs(share - p2[g]), 4 * sqrt(p2[g] * (1 - p2[g]) / 1000))
  }
})

test_that("update() keeps the starting and visit arguments", {
  d <- init_data
  fit <- qorvel(s ~ t, subject = id, data = d, transitions = init_q, misclassification = init_m,
                initial = "estimate", initial_covariates = ~ x, known_true = "gold",
                censor = list("99" = 1:2), start = init_start, fixed = TRUE)
  again <- update(fit, step = 1)
  expect_equal(again$minus2loglik, fit$minus2loglik, tolerance = 1e-12)
  expect_identical(names(coef(again)), names(coef(fit)))

  # Flags given as vectors follow their rows when the fit keeps the visits
  # in another order than the caller's data.
  set.seed(4)
  shuffled <- d[sample(nrow(d)), ]
  by_vector <- qorvel(s ~ t, subject = id, data = shuffled, transitions = init_q,
                      misclassification = init_m, initial = "estimate", known_true = shuffled$gold,
                      censor = list("99" = 1:2), start = init_start, fixed = TRUE)
  by_column <- update(fit, data = shuffled, initial_covariates = NULL, start = init_start)
  expect_equal(by_vector$minus2loglik, by_column$minus2loglik, tolerance = 1e-12)
  expect_equal(update(by_vector, step = 1)$minus2loglik, by_vector$minus2loglik,
               tolerance = 1e-12)
})

test_that("gof() refuses fits it cannot check yet", {
  fit <- qorvel(s ~ t, subject = id, data = init_data[init_data$s != 99, ], transitions = init_q,
                initial = c(0.6, 0.4, 0), start = init_start, fixed = TRUE)
  expect_error(gof(fit, B = 2), "gof: fits with starting probabilities", fixed = TRUE)
})
