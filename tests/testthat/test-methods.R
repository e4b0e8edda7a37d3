# Methods of a fit, simulation, counting, transition probabilities, and a
# fit read back from a file.

fit_small <- function() {
  d <- observed_cohort(n = 80, seed = 3)
  qorvel(state ~ time, subject = id, data = d, transitions = recovery_transitions,
         covariates = list("1-2" = ~ x))
}

test_that("coef, vcov, logLik, nobs and confint agree with each other", {
  fit <- fit_small()
  cf <- coef(fit)
  expect_equal(dim(vcov(fit)), c(length(cf), length(cf)))
  expect_equal(rownames(vcov(fit)), names(cf))
  ll <- logLik(fit)
  expect_equal(AIC(fit), -2 * as.numeric(ll) + 2 * length(cf))
  expect_equal(BIC(fit), -2 * as.numeric(ll) + log(nobs(fit)) * length(cf))
  expect_equal(nobs(fit), sum(!is.na(fit$data$state)))
  ci <- confint(fit, level = 0.9)
  expect_equal(unname(ci[, 1]), unname(cf - qnorm(0.95) * sqrt(diag(vcov(fit)))))
  expect_equal(colnames(ci), c("5 %", "95 %"))
  s <- summary(fit)
  expect_equal(unname(s$coefficients[, "z value"]), unname(cf / sqrt(diag(vcov(fit)))))
  expect_equal(unname(s$counts[c("cases", "paths")]), c(80, 80))
  # Every visit pins the state and the step is a visit's gap: one merged
  # node per visit, however many paths there are.
  expect_equal(s$merged_nodes, fit$n_visits)
  expect_output(expect_identical(print(s), s),
                paste0("One evaluation: 80 subjects, ", fit$n_visits,
                       " merged lattice nodes evaluated"))
  expect_output(expect_identical(print(fit), fit), "Converged")
  # Standard errors from the Hessian match a numerical Hessian of -2 log L / 2.
  h <- optimHess(cf, function(b) logLik(fit, par = b)[[1]] * -1)
  expect_equal(vcov(fit), solve(h), tolerance = 1e-3)
})

test_that("verbose fits report each evaluation", {
  d <- observed_cohort(n = 10, seed = 4)
  expect_message(qorvel(state ~ time, subject = id, data = d, transitions = recovery_transitions,
                        fixed = TRUE, verbose = TRUE),
                 "^qorvel: evaluation 1: -2 log-likelihood [0-9.]+ \\([0-9.]+ s\\)")
})

test_that("simulation follows R's random stream and keeps the visits", {
  fit <- fit_small()
  set.seed(8)
  a <- simulate(fit)
  b <- simulate(fit)
  set.seed(8)
  expect_identical(simulate(fit), a)
  expect_false(identical(a$state, b$state))
  expect_identical(simulate(fit, seed = 4), simulate(fit, seed = 4))
  expect_equal(a[c("id", "time", "x")], fit$data[c("id", "time", "x")])
  # Paths start in the first observed state, and state 3 is never left.
  first <- !duplicated(a$id)
  expect_equal(a$state[first], fit$data$state[first])
  after_death <- stats::ave(a$state == 3, a$id, FUN = cummax) == 1
  expect_true(all(a$state[after_death] == 3))
  expect_equal(nrow(simulate(fit, nsim = 3)), 3 * nrow(a))
})

test_that("missing states stay missing in simulations", {
  d <- observed_cohort(n = 30, seed = 9)
  d$state[which(d$time > 0)[c(3, 10)]] <- NA
  fit <- qorvel(state ~ time, subject = id, data = d, transitions = recovery_transitions)
  sim <- simulate(fit, seed = 1)
  expect_equal(which(is.na(sim$state)), which(is.na(fit$data$state)))
  expect_equal(sum(is.na(sim$state)), 2)
})

test_that("counting gives per-subject work that adds up to the total", {
  d <- observed_cohort(n = 20, seed = 2)
  d$state[d$time == 2] <- NA
  count <- qorvel_count(state ~ time, subject = id, data = d, transitions = recovery_transitions,
                        step = "1/2")
  expect_equal(count$total[["cases"]], 20)
  for (what in c("paths", "nodes", "path_nodes")) {
    expect_equal(sum(count$by_subject[[what]]), count$total[[what]])
  }
  fit <- qorvel(state ~ time, subject = id, data = d, transitions = recovery_transitions,
                step = 0.5)
  expect_equal(fit$counts[["paths"]], count$total[["paths"]])
  expect_gt(count$total[["paths"]], 20)
  expect_equal(count$by_subject$subject, unique(d$id))
  expect_equal(count$by_subject$visits, as.vector(table(d$id)))
  expect_output(print(count), "One evaluation with lattice step 1/2: 20 subjects")
})

test_that("transition probabilities come from the fitted logits", {
  fit <- fit_small()
  cf <- coef(fit)
  x <- 0.7 - fit$description$covariates$center[["x"]]
  p <- transition_probs(fit, data.frame(x = 0.7))[, , 1]
  e12 <- exp(cf[["1-2 (Intercept)"]] + cf[["1-2 x"]] * x)
  e13 <- exp(cf[["1-3 (Intercept)"]])
  expect_equal(p[1, ], c("1" = 1, "2" = e12, "3" = e13) / (1 + e12 + e13))
  expect_equal(p[3, ], c("1" = 0, "2" = 0, "3" = 1))
  expect_equal(dimnames(p), list(from = c("1", "2", "3"), to = c("1", "2", "3")))
  expect_equal(dim(transition_probs(fit, data.frame(x = c(0, 1)))), c(3, 3, 2))
})

test_that("a fit read back from a file rebuilds its engine", {
  fit <- fit_small()
  path <- tempfile(fileext = ".rds")
  saveRDS(fit, path)
  back <- readRDS(path)
  expect_equal(as.numeric(logLik(back, par = coef(back))), as.numeric(logLik(fit)))
  expect_identical(simulate(back, seed = 6), simulate(fit, seed = 6))
  other <- coef(fit) + 0.1
  expect_equal(logLik(back, par = other), logLik(fit, par = other))
})

test_that("a fit read back from a file gives every result the fit gives", {
  fit <- fit_small()
  # The file keeps the engine set without its handles, which are rebuilt.
  path <- tempfile(fileext = ".rds")
  on.exit(unlink(path))
  saveRDS(fit, path)
  old <- readRDS(path)
  expect_s3_class(old$engine, "qorvel_local_engines")
  expect_false(any(vapply(old$engine$handles, qorvel:::handle_alive, logical(1))))
  new_x <- data.frame(x = c(0.2, 1.1))
  uses <- list(
    print = function(f) utils::capture.output(print(f)),
    summary = function(f) utils::capture.output(print(summary(f))),
    coef = coef, vcov = vcov, logLik = logLik,
    logLik_par = function(f) logLik(f, par = coef(fit) + 0.1, gradient = TRUE),
    predict = function(f) predict(f, newdata = new_x, t = 2),
    transition_probs = function(f) transition_probs(f, newdata = new_x),
    simulate = function(f) simulate(f, nsim = 2, seed = 5, paths = TRUE),
    simulate_newdata = function(f) {
      simulate(f, seed = 5, newdata = data.frame(id = rep(1:2, each = 3), time = rep(0:2, 2),
                                                 state = 1, x = 0.5))
    },
    posterior_states = posterior_states, viterbi = viterbi, prevalence = prevalence,
    sojourn = sojourn, total_los = function(f) total_los(f, t = 3, newdata = new_x),
    odds_ratios = odds_ratios, formula = formula, model.frame = model.frame,
    anova = function(f) anova(f, fit)
  )
  # Formulas read back from the file have copies of their environments.
  for (use in names(uses)) {
    expect_equal(uses[[use]](old), uses[[use]](fit), label = paste(use, "of the fit read back"),
                 ignore_formula_env = TRUE)
  }
})

test_that("logarithm terms run with a positive start, and engine texts name subjects", {
  d <- data.frame(id = c(7, 7, 9, 9), t = c(0, 1, 0, 1), s = c(1, 1, 1, 2))
  fit <- qorvel(s ~ t, subject = id, data = d, transitions = matrix(c(0, 1, 0, 0), 2, byrow = TRUE),
                history = "LN(TIS)", history_start = 1, fixed = TRUE)
  # All coefficients 0: each step stays or moves with probability 1/2.
  expect_equal(logLik(fit)[[1]], 2 * log(1 / 2))
  text <- paste("Caught exception: Model is inconsistent with data at case 2:  Observed path",
                "can't come from Model.")
  expect_equal(qorvel:::engine_message(text, fit$description, 2L),
               paste("qorvel: the likelihood could not be computed: Model is inconsistent with",
                     "data at subject 9:  Observed path can't come from Model."))
})

test_that("the prevalence plot compares shares that add up to one", {
  fit <- fit_small()
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  shown <- plot(fit)
  expect_equal(tapply(shown$observed, shown$time, sum), rep(1, 7), ignore_attr = TRUE)
  expect_equal(tapply(shown$expected, shown$time, sum), rep(1, 7), ignore_attr = TRUE)
  # At time 0 everyone is seen; later, the dead stay counted as dead.
  d <- fit$data
  expect_equal(shown$observed[shown$time == 0],
               as.vector(table(factor(d$state[d$time == 0], 1:3))) / 80)
  dead_by_3 <- length(unique(d$id[d$state == 3 & d$time <= 3]))
  expect_equal(shown$observed[shown$time == 3 & shown$state == "3"] * 80, dead_by_3)
})

test_that("a fit releases its merged lattices and builds them again when a call needs them", {
  d <- observed_cohort(n = 40, seed = 23)
  fit_with <- function(keep, threads) {
    suppressWarnings(qorvel(state ~ time, subject = id, data = d,
                            transitions = recovery_transitions, history = "TIS",
                            step = "1/2", threads = threads, hessian = FALSE,
                            control = list(maxit = 8, keep_lattices = keep)))
  }
  for (threads in c(1L, 2L)) {
    kept <- fit_with(TRUE, threads)
    released <- fit_with(FALSE, threads)
    expect_identical(coef(released), coef(kept))
    bytes <- qorvel:::engine_kept_bytes(kept$engine)
    expect_gt(bytes, 0)
    expect_equal(qorvel:::engine_kept_bytes(released$engine), 0)
    expect_equal(released$engine$released_bytes, bytes)
    mb <- format(bytes / 2^20, digits = 3)
    expect_output(print(kept), paste("The engine keeps", mb, "MB of merged lattices"),
                  fixed = TRUE)
    # Beside them the run buffers of every share, as the engine counts them.
    held <- qorvel:::engine_held_bytes(kept$engine)
    expect_named(held, c("lattices", "buffers", "census"))
    expect_gte(held[["lattices"]], bytes)
    expect_gt(held[["buffers"]], 0)
    expect_output(print(kept), paste0("MB of merged lattices and ",
                                      format((sum(held) - bytes) / 2^20, digits = 3),
                                      " MB of run buffers"), fixed = TRUE)
    expect_output(print(summary(released)),
                  paste0("The engine keeps no merged lattices: their ", mb, " MB were released"),
                  fixed = TRUE)
    par <- coef(kept) + 0.05
    expect_identical(logLik(released, par, gradient = TRUE), logLik(kept, par, gradient = TRUE))
    expect_identical(logLik(released, par), logLik(kept, par))
    # Built again by the first call that needed them, and kept from then on.
    expect_equal(qorvel:::engine_kept_bytes(released$engine), bytes)
    expect_output(print(released), paste("The engine keeps", mb, "MB"), fixed = TRUE)
  }
  # A refit releases or keeps as its fit did.
  refit <- suppressWarnings(update(released))
  expect_identical(coef(refit), coef(released))
  expect_equal(qorvel:::engine_kept_bytes(refit$engine), 0)
  expect_gt(qorvel:::engine_kept_bytes(suppressWarnings(update(kept))$engine), 0)
  expect_error(fit_with("yes", 1L),
               "qorvel: `control$keep_lattices` must be TRUE or FALSE; got \"yes\"", fixed = TRUE)
})
