# What the optimiser reads from the engines: each subject's gradient, and a
# fit's optimum, Hessian and consistency check against plain references.

case_gradients <- function(handle) .Call("computeCaseGradients", handle, PACKAGE = "qorvel")
gradient_of <- function(handle) .Call("computeGradient", handle, PACKAGE = "qorvel")

test_that("each case's gradient is that of the case alone, on every route and thread count", {
  cases <- list(
    kept_lattice = cohort_args(),
    markov = cohort_args(path_terms = character(), path_constraints = NULL,
                         free = c(-1, -2, -0.5, -1.5, 0.3, -2, -2.5)),
    merged_walk = cohort_args(path_terms = character(), path_constraints = NULL,
                              free = c(-1, -2, -0.5, -1.5, 0.3, -2, -2.5)))
  for (name in names(cases)) {
    args <- cases[[name]]
    h <- make_handle(args)
    if (name == "merged_walk") set_evaluator(h, 2L)
    out <- case_gradients(h)
    whole <- gradient_of(h)
    expect_identical(out$results, whole$results, label = name)
    expect_identical(out$gradient, whole$gradient, label = name)
    subjects <- unique(args$subject)
    expect_equal(dim(out$cases), c(length(subjects), length(whole$gradient)), label = name)
    for (k in seq_along(subjects)) {
      select_subset(h, subjects[k])
      expect_equal(out$cases[k, ], gradient_of(h)$gradient, tolerance = 1e-13,
                   label = paste(name, "subject", subjects[k]))
    }
    select_all(h)
    expect_equal(colSums(out$cases), whole$gradient, tolerance = 1e-13, label = name)
    .Call("setThreads", h, 3L, PACKAGE = "qorvel")
    expect_identical(case_gradients(h), out, label = paste(name, "on 3 threads"))
    # A plain gradient run after it keeps no case gradients but gives the same total.
    expect_identical(gradient_of(h)$gradient, whole$gradient, label = name)
  }
})

test_that("whitened and plain BFGS reach one optimum, with the Hessian of the -2 log-likelihood", {
  d <- observed_cohort(n = 120, seed = 5)
  fit_with <- function(condition) {
    qorvel(state ~ time, subject = id, data = d, transitions = recovery_transitions,
           covariates = ~ x, control = list(condition = condition))
  }
  plain <- fit_with(FALSE)
  whitened <- fit_with(TRUE)
  expect_false(plain$optim$conditioned)
  expect_true(whitened$optim$conditioned)
  expect_lt(abs(plain$minus2loglik - whitened$minus2loglik), 1e-5)
  expect_equal(coef(whitened), coef(plain), tolerance = 1e-4)
  # Central differences of the -2 log-likelihood itself, step 1e-4.
  engine <- plain$engine
  theta <- coef(plain)
  m2ll <- function(v) qorvel:::engine_compute(engine, v)[["m2ll"]]
  h <- 1e-4
  p <- length(theta)
  central <- matrix(0, p, p)
  for (i in seq_len(p)) for (j in seq_len(p)) {
    e <- function(k) replace(numeric(p), k, h)
    central[i, j] <- (m2ll(theta + e(i) + e(j)) - m2ll(theta + e(i) - e(j)) -
                        m2ll(theta - e(i) + e(j)) + m2ll(theta - e(i) - e(j))) / (4 * h^2)
  }
  expect_equal(unname(plain$optim$hessian), central, tolerance = 1e-5)
  expect_equal(unname(vcov(plain)), 2 * solve(central), tolerance = 1e-5)
})

test_that("the consistency check names the visits a visit-by-visit walk finds", {
  # The reference: each subject's possible true states carried forward one
  # visit at a time, the first visit nothing explains reported.
  reference <- function(d, allowed, misc, step) {
    S <- nrow(allowed)
    move <- (allowed > 0) | diag(S) == 1
    seen <- (misc > 0) | diag(S) == 1
    bad <- character()
    for (id in unique(d$id)) {
      v <- d[d$id == id, ]
      possible <- seq_len(S) == 1
      for (r in seq_len(nrow(v))[-1]) {
        for (m in seq_len(min(round((v$time[r] - v$time[r - 1]) / step), S))) {
          possible <- as.vector(possible %*% move > 0)
        }
        if (!is.na(v$state[r])) possible <- possible & seen[, v$state[r]]
        if (!any(possible)) {
          bad <- c(bad, paste0("subject ", id, " at time ", v$time[r]))
          break
        }
      }
    }
    bad
  }
  set.seed(3)
  for (trial in 1:25) {
    S <- sample(3:4, 1)
    allowed <- matrix(rbinom(S * S, 1, 0.35), S)
    diag(allowed) <- 0
    allowed[1, 2] <- 1
    misc <- if (trial %% 3 == 0) list(allowed = replace(matrix(0, S, S), cbind(2, 1), 1))
    n <- 12
    visits <- sample(2:5, n, TRUE)
    gaps <- function(m) cumsum(c(0, sample(1:3, m - 1, TRUE)))
    d <- data.frame(id = rep(seq_len(n), visits), time = unlist(lapply(visits, gaps)),
                    state = sample(c(NA, seq_len(S)), sum(visits), TRUE, c(1, rep(2, S))))
    d$state[!duplicated(d$id)] <- 1
    bad <- reference(d, allowed, misc$allowed %||% matrix(0, S, S), 1)
    error <- tryCatch(qorvel:::describe_model(state ~ time, "id", d, allowed,
                                             misclassification = misc,
                                             initial = if (!is.null(misc)) 1, fun = "qorvel"),
                      error = function(e) conditionMessage(e))
    if (!length(bad)) {
      expect_true(is.list(error), label = paste("trial", trial))
      next
    }
    expect_true(is.character(error), label = paste("trial", trial))
    listed <- regmatches(error, regexpr("observed at .*", error))
    shown <- paste(bad[seq_len(min(5, length(bad)))], collapse = ", ")
    if (length(bad) > 5) shown <- paste(shown, "and", length(bad) - 5, "others")
    expect_match(listed, shown, fixed = TRUE, label = paste("trial", trial))
  }
})

test_that("print and summary say how much memory the kept lattices take, threads included", {
  d <- observed_cohort(n = 30, seed = 8)
  fit <- suppressWarnings(qorvel(state ~ time, subject = id, data = d,
                                 transitions = recovery_transitions, history = "TIS",
                                 history_start = 0.5, step = "1/2",
                                 control = list(maxit = 3, keep_lattices = TRUE),
                                 hessian = FALSE))
  # One engine per initial state, each keeping its subjects' lattices.
  kept <- function() {
    sum(vapply(fit$engine$handles, function(h) .Call("keptLatticeBytes", h, PACKAGE = "qorvel"),
               numeric(1)))
  }
  bytes <- kept()
  expect_gt(bytes, 0)
  text <- paste0("The engine keeps ", format(bytes / 2^20, digits = 3), " MB of merged lattices")
  expect_output(print(fit), text, fixed = TRUE)
  expect_output(print(summary(fit)), text, fixed = TRUE)
  # On two threads the shares keep the same cases' lattices.
  logLik(fit, par = coef(fit), threads = 2L)
  expect_gt(kept(), bytes)
  # A Markov fit keeps none and says nothing.
  markov <- qorvel(state ~ time, subject = id, data = d, transitions = recovery_transitions,
                   hessian = FALSE)
  expect_false(any(grepl("merged lattices", capture.output(print(markov)))))
})
