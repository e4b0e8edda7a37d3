# Where visits sit on the lattice and which covariates the steps between
# them read, against likelihoods summed over the lattice by hand.

visit_transitions <- rbind(c(0, 1, 1), c(1, 0, 1), c(0, 0, 0))
visit_errors <- rbind(c(0, 1, 0), c(1, 0, 0), c(0, 0, 0))

# Deaths off the lattice, a visit with no recorded state, a subject that
# stays alive; no two visits of a subject share a point at steps 1 and 1/2
# whether deaths round or go up.
visit_data <- data.frame(
  id = c(1, 1, 1, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4),
  time = c(0, 1.2, 2.6, 0, 1.4, 2.7, 0, 0.9, 2.1, 3.2, 0, 2, 4),
  state = c(1, 2, 3, 1, 1, 3, 1, 1, 2, 1, 1, NA, 2),
  x = c(0.5, -1, 2, 1, 0.3, -0.7, -0.4, 1.1, 0.6, -1.3, 0.8, -0.9, 1.6),
  z = c(0.2, -0.5, 0, 1, 0.4, 0, -1, 0.3, 0.9, -0.2, 0.5, 1.2, -0.8)
)

visit_values <- c(`1-2 (Intercept)` = -1.1, `1-3 (Intercept)` = -2.2, `2-1 (Intercept)` = -1.6,
                  `2-3 (Intercept)` = -1.3, `1-2 x` = 0.9, `1-3 x` = -0.6, `2-1 x` = 0.5,
                  `2-3 x` = 1.2, `misc 1-2 (Intercept)` = -2.4, `misc 2-1 (Intercept)` = -1.9,
                  `misc 1-2 z` = 0.8, `misc 2-1 z` = -1.1)

# -2 log-likelihood of `d` on the lattice of step h, summed point by point:
# the step into point j reads the covariate x of the visit that opens its
# interval (at = "start") or of the latest visit at or before j ("end");
# an observation is scored with its own z. Exact deaths go to the point at
# or after their time and are entered only there.
hand_lattice_m2ll <- function(d, values, h, at, exact, errors) {
  S <- 3
  logit <- function(prefix, cells, covariate) {
    P <- diag(S)
    for (cell in cells) {
      P[cell[1], cell[2]] <- exp(values[[paste0(prefix, cell[1], "-", cell[2], " (Intercept)")]] +
                                   values[[paste0(prefix, cell[1], "-", cell[2], " ",
                                                  names(covariate))]] * covariate)
    }
    P / rowSums(P)
  }
  moves <- list(c(1, 2), c(1, 3), c(2, 1), c(2, 3))
  total <- 0
  for (id in unique(d$id)) {
    v <- d[d$id == id, ]
    dead <- !is.na(v$state) & v$state == 3
    k <- ifelse(exact & dead, ceiling(v$time / h - 1e-9), floor(v$time / h + 0.5))
    alpha <- as.numeric(seq_len(S) == v$state[1])
    for (j in seq(k[1] + 1, k[length(k)])) {
      row <- if (at == "start") max(which(k < j)) else max(which(k <= j))
      alpha <- as.vector(alpha %*% logit("", moves, c(x = v$x[row])))
      if (exact && !any(k[dead] == j)) alpha[3] <- 0
      visit <- match(j, k)
      if (!is.na(visit) && !is.na(v$state[visit])) {
        seen <- if (errors) {
          logit("misc ", list(c(1, 2), c(2, 1)), c(z = v$z[visit]))[, v$state[visit]]
        } else {
          as.numeric(seq_len(S) == v$state[visit])
        }
        alpha <- alpha * seen
      }
    }
    total <- total - 2 * log(sum(alpha))
  }
  total
}

test_that("covariates hold from each visit to the next on every route, or are read at the end", {
  cases <- expand.grid(at = c("start", "end"), exact = c(FALSE, TRUE), step = c("1", "1/2"),
                       errors = c(FALSE, TRUE), stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    case <- cases[i, ]
    label <- paste(names(case), unlist(case), collapse = ", ")
    misc <- if (case$errors) list(allowed = visit_errors, covariates = ~ z)
    description <- qorvel:::describe_model(
      state ~ time, "id", visit_data, visit_transitions, covariates = ~ x, step = case$step,
      center = FALSE, exact_absorbing = case$exact, misclassification = misc,
      initial = if (case$errors) 1, covariates_at = case$at)
    description$evaluator <- "collapsed"  # the matrix products, as a fit takes them
    values <- visit_values[description$layout$params$name]
    h <- eval(parse(text = case$step))
    expected <- hand_lattice_m2ll(visit_data, values, h, case$at, case$exact, case$errors)
    engine <- qorvel:::new_engine(description)
    expect_equal(qorvel:::engine_compute(engine, values)[["m2ll"]], expected,
                 tolerance = 1e-10, label = label)
    expect_equal(qorvel:::engine_gradient(engine, values)$m2ll, expected, tolerance = 1e-10,
                 label = label)
    # The enumeration of every path.
    description$evaluator <- "exhaustive"
    expect_equal(qorvel:::engine_compute(qorvel:::new_engine(description), values)[["m2ll"]],
                 expected, tolerance = 1e-10, label = label)
  }
  expect_error(qorvel(state ~ time, subject = id, data = visit_data,
                      transitions = visit_transitions, covariates_at = "middle"),
               "`covariates_at` must be \"start\" or \"end\"; got \"middle\"", fixed = TRUE)
})

test_that("a fit holds the covariates by default, and the reading is kept with the fit", {
  fit_with <- function(...) {
    qorvel(state ~ time, subject = id, data = visit_data, transitions = visit_transitions,
           covariates = ~ x, center = FALSE, exact_absorbing = TRUE, step = "1/2",
           start = visit_values[1:8], fixed = TRUE, ...)
  }
  held <- fit_with()
  ended <- fit_with(covariates_at = "end")
  expect_identical(held$description$covariates_at, "start")
  # A description from before the choice existed read the rows at the end.
  older <- held
  older$description$covariates_at <- NULL
  expect_identical(model_formula(older)$covariates_at, "end")
  expect_false(qorvel:::holds_covariates(older$description))
  expected <- function(at) hand_lattice_m2ll(visit_data, visit_values, 0.5, at, TRUE, FALSE)
  expect_equal(held$minus2loglik_lattice, expected("start"), tolerance = 1e-10)
  expect_equal(ended$minus2loglik_lattice, expected("end"), tolerance = 1e-10)
  # Posterior states and most likely paths run over the same lattice.
  post <- posterior_states(held)
  expect_equal(nrow(post), nrow(visit_data))
  expect_equal(unname(rowSums(post[, c("1", "2", "3")])), rep(1, nrow(visit_data)),
               tolerance = 1e-12)
})

test_that("exact deaths sit at the lattice point at or after their time", {
  # Two states, hazard 0.5: death times at the quantiles of the exponential,
  # a visit at 1.3 for those alive then, follow-up ending at 3.
  n <- 400
  dead_at <- stats::qexp((seq_len(n) - 0.5) / n, rate = 0.5)
  rows <- lapply(seq_len(n), function(i) {
    visits <- c(0, 1.3)[c(0, 1.3) < dead_at[i]]
    if (dead_at[i] < 3) return(data.frame(id = i, time = c(visits, dead_at[i]),
                                          state = c(rep(1, length(visits)), 2)))
    data.frame(id = i, time = c(visits, 3), state = 1)
  })
  d <- do.call(rbind, rows)
  h <- 1 / 4
  fit <- qorvel(state ~ time, subject = id, data = d, transitions = two_state_transitions,
                exact_absorbing = TRUE, step = "1/4", hessian = FALSE)
  # On the lattice a death at point k is k - 1 survived steps and a death,
  # so the one-step death probability's estimate is deaths over steps at risk.
  dead <- dead_at < 3
  steps <- sum(ceiling(dead_at[dead] / h)) + sum(!dead) * 3 / h
  p <- sum(dead) / steps
  expect_equal(unname(coef(fit)), stats::qlogis(p), tolerance = 1e-6)
  # Rounding the deaths to the nearest point would have moved the estimate.
  rounded <- sum(dead) / (sum(floor(dead_at[dead] / h + 0.5)) + sum(!dead) * 3 / h)
  expect_gt(abs(stats::qlogis(rounded) - stats::qlogis(p)), 0.05)
  # P(dead by 2) on the lattice, against the continuous-time 1 - exp(-1).
  expect_lt(abs(1 - (1 - p)^(2 / h) - (1 - exp(-1))), 0.01)
})

test_that("viterbi decodes the most likely states at the visits, the paths between them summed", {
  states <- list(c(1, 2, 1, 1), c(1, 1, 2, 2), c(1, 2, 2, 1), c(1, 1, 1, 3), c(1, 2, 1, 2),
                 c(1, NA, 2, 1), c(1, 2, 3, 3))
  times <- c(0, 1, 2, 3.5)
  d <- data.frame(id = rep(seq_along(states), each = 4), time = rep(times, length(states)),
                  state = unlist(states))
  d <- d[!(d$state %in% 3 & duplicated(data.frame(d$id, d$state))), ]
  values <- c(`1-2 (Intercept)` = -2.5, `1-3 (Intercept)` = -3.5, `2-1 (Intercept)` = -2,
              `2-3 (Intercept)` = -2.8, `misc 1-2 (Intercept)` = -1.6,
              `misc 2-1 (Intercept)` = -1.9)
  h <- 1 / 4
  fit <- qorvel(state ~ time, subject = id, data = d, transitions = visit_transitions,
                misclassification = list(allowed = visit_errors), initial = 1, step = "1/4",
                start = values, fixed = TRUE)
  # The one-step matrix, the error matrix and, over all sequences of states
  # at the visits, the product of the gaps' matrix powers and the errors.
  odds <- function(cells) {
    M <- diag(3)
    for (cell in names(cells)) {
      ij <- as.integer(strsplit(cell, "-")[[1]])
      M[ij[1], ij[2]] <- exp(cells[[cell]])
    }
    M / rowSums(M)
  }
  P <- odds(c(`1-2` = -2.5, `1-3` = -3.5, `2-1` = -2, `2-3` = -2.8))
  E <- odds(c(`1-2` = -1.6, `2-1` = -1.9))
  power <- function(g) Reduce(`%*%`, rep(list(P), g), diag(3))
  decoded <- viterbi(fit)
  on_lattice <- viterbi(fit, lattice = TRUE)
  for (id in unique(d$id)) {
    v <- d[d$id == id, ]
    gaps <- diff(round(v$time / h))
    sequences <- as.matrix(expand.grid(rep(list(1:3), nrow(v) - 1)))
    probability <- apply(sequences, 1, function(s) {
      path <- c(1, s)
      prod(vapply(seq_along(s), function(j) {
        seen <- v$state[j + 1]
        power(gaps[j])[path[j], path[j + 1]] * (if (is.na(seen)) 1 else E[path[j + 1], seen])
      }, numeric(1)))
    })
    best <- which.max(probability)
    label <- paste("subject", id)
    expect_equal(as.integer(as.character(decoded$state[decoded$subject == id])),
                 c(1L, unname(sequences[best, ])), label = label)
    expect_equal(attr(decoded, "log_probability")[[as.character(id)]], log(probability[best]),
                 tolerance = 1e-10, label = label)
    expect_equal(sort(probability, decreasing = TRUE)[2] < probability[best] * (1 - 1e-6), TRUE,
                 label = paste(label, "has no tie"))
    # A single lattice path is never more likely than the sum over those
    # through the same states at the visits.
    expect_lte(attr(on_lattice, "log_probability")[[as.character(id)]],
               log(probability[best]) + 1e-12)
  }
  expect_equal(nrow(decoded), nrow(d))
  expect_false("visit" %in% names(decoded))
})

test_that("model_formula() says how a fit reads its covariates", {
  for (at in c("start", "end")) {
    fit <- qorvel(state ~ time, subject = id, data = visit_data, transitions = visit_transitions,
                  covariates = ~ x, start = visit_values[1:8], fixed = TRUE, covariates_at = at)
    expect_identical(model_formula(fit)$covariates_at, at)
    expect_output(print(model_formula(fit)), if (at == "start") {
      "Covariates: held from each visit to the next"
    } else {
      "Covariates: of the latest visit at or before each lattice point"
    })
  }
})

test_that("simulation holds the covariates of the visit a step leaves", {
  values <- visit_values[1:8]
  values[["1-2 x"]] <- 1.5
  n <- 2000
  newdata <- data.frame(id = rep(seq_len(n), each = 2), time = c(0, 1), state = 1,
                        x = c(1, -1))
  for (at in c("start", "end")) {
    fit <- qorvel(state ~ time, subject = id, data = visit_data, transitions = visit_transitions,
                  covariates = ~ x, center = FALSE, start = values, fixed = TRUE,
                  covariates_at = at)
    sim <- simulate(fit, newdata = newdata, seed = 8)
    x <- if (at == "start") 1 else -1
    odds <- exp(c(values[["1-2 (Intercept)"]] + 1.5 * x, values[["1-3 (Intercept)"]] - 0.6 * x))
    expected <- c(1, odds) / (1 + sum(odds))
    shares <- as.vector(table(factor(sim$state[sim$time == 1], 1:3))) / n
    expect_close(shares, expected, 0.04, label = at)
  }
})
