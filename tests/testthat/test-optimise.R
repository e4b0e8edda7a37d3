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

# A full 3-state hidden Markov model on a balanced panel at step 1, paths
# starting in state 1 at the first visit (not scored).
hmm_fixture <- function(n, times, seed = 3) {
  set.seed(seed)
  move <- rbind(c(0.8, 0.15, 0.05), c(0.1, 0.8, 0.1), c(0.05, 0.15, 0.8))
  read <- rbind(c(0.85, 0.1, 0.05), c(0.1, 0.8, 0.1), c(0.05, 0.1, 0.85))
  rows <- lapply(seq_len(n), function(i) {
    h <- 1L
    for (t in seq_len(times - 1)) h <- c(h, sample(1:3, 1, prob = move[h[t], ]))
    o <- vapply(h, function(s) sample(1:3, 1, prob = read[s, ]), integer(1))
    data.frame(id = i, time = seq_len(times) - 1, state = o)
  })
  do.call(rbind, rows)
}
hmm_full <- matrix(1, 3, 3) - diag(3)

test_that("an EM step is the M-step of the expected counts over every hidden path", {
  # A complete panel (the counts come from the gradient alone), the same
  # with errors between states 1 and 2 only, and one with unrecorded visits
  # (from the posterior states).
  complete <- hmm_fixture(5, 4)
  gaps <- complete
  gaps$state[c(3, 6, 7, 16)] <- NA
  some <- rbind(c(0, 1, 0), c(1, 0, 0), c(0, 0, 0))
  cases <- list(list(d = complete, errors = hmm_full, complete = TRUE),
                list(d = complete, errors = some, complete = TRUE),
                list(d = gaps, errors = hmm_full, complete = FALSE))
  for (case in cases) {
    d <- case$d
    description <- qorvel:::describe_model(state ~ time, "id", d, hmm_full,
                                           misclassification = list(allowed = case$errors),
                                           initial = 1)
    description$evaluator <- "collapsed"
    em <- qorvel:::em_layout(description)
    expect_identical(em$complete, case$complete)
    engine <- qorvel:::new_engine(description)
    set.seed(8)
    params <- description$layout$params
    values <- params$value + ifelse(params$hidden, 0, stats::runif(nrow(params), -0.5, 0.5))
    # The probabilities of a block by name ("1-2" moves, "misc 1-2" records),
    # as multinomial logits against staying and the correct record.
    probabilities <- function(block) {
      m <- matrix(0, 3, 3)
      for (k in which(!params$hidden & params$block == block)) {
        cell <- as.integer(strsplit(sub(" .*", "", sub("misc ", "", params$name[k])), "-")[[1]])
        m[cell[1], cell[2]] <- exp(values[k])
      }
      diag(m) <- 1
      m / rowSums(m)
    }
    move <- probabilities("ti")
    read <- probabilities("mi")
    # Expected counts by brute force over the 27 paths of each subject; an
    # unrecorded visit weighs nothing.
    paths <- as.matrix(expand.grid(1:3, 1:3, 1:3))
    moves <- matrix(0, 3, 3)
    records <- matrix(0, 3, 3)
    m2ll <- 0
    for (i in unique(d$id)) {
      o <- d$state[d$id == i]
      seen <- which(!is.na(o[-1])) + 1L
      w <- apply(paths, 1, function(h) {
        h <- c(1L, h)
        prod(move[cbind(h[-4], h[-1])]) * prod(read[cbind(h[seen], o[seen])])
      })
      m2ll <- m2ll - 2 * log(sum(w))
      w <- w / sum(w)
      for (k in seq_len(nrow(paths))) {
        h <- c(1L, paths[k, ])
        for (t in 1:3) moves[h[t], h[t + 1]] <- moves[h[t], h[t + 1]] + w[k]
        for (t in seen) records[h[t], o[t]] <- records[h[t], o[t]] + w[k]
      }
    }
    counts <- if (case$complete) {
      qorvel:::gradient_counts(qorvel:::engine_gradient(engine, values)$gradient, values, em)
    } else {
      qorvel:::posterior_counts(engine, values, em)
    }
    expect_equal(counts$records, records, tolerance = 1e-10)
    expect_equal(counts$at_risk, rowSums(moves), tolerance = 1e-10)
    step <- qorvel:::em_step(engine, values, em)
    expect_equal(step$m2ll, m2ll, tolerance = 1e-12)
    values <- step$values
    # The new probabilities, in the states whose every move has an expected
    # count (the others are held at a floor of 1e-6).
    target <- moves / rowSums(moves)
    rows <- apply(target > 0, 1, all)
    expect_gt(sum(rows), 0)
    expect_equal(probabilities("ti")[rows, ], target[rows, ], tolerance = 1e-10)
    target <- records / rowSums(records)
    rows <- apply(target > 0 | (case$errors == 0 & diag(3) == 0), 1, all)
    expect_equal(probabilities("mi")[rows, ], target[rows, ], tolerance = 1e-10)
  }
})

test_that("EM starting values reach the optimum of the data-based ones, only where they apply", {
  d <- hmm_fixture(500, 10)
  fit_with <- function(kind, ...) {
    qorvel(state ~ time, subject = id, data = d, transitions = hmm_full,
           misclassification = list(allowed = hmm_full), initial = 1,
           control = list(start = kind), ...)
  }
  data <- fit_with("data")
  em <- fit_with("auto")
  expect_identical(data$optim$em_steps, 0L)
  expect_gt(em$optim$em_steps, 0L)
  expect_true(em$optim$conditioned)
  expect_lt(abs(em$minus2loglik - data$minus2loglik), 1e-5)
  # Within a small fraction of a standard error (some logits are weakly
  # determined on a panel this small).
  expect_lt(max(abs(coef(em) - coef(data)) / sqrt(diag(vcov(data)))), 0.01)
  # Starting values of the caller's own are kept under "auto", and "em"
  # overrides that.
  given <- stats::setNames(rep(-2, 6), names(coef(data))[1:6])
  expect_identical(fit_with("auto", start = given)$optim$em_steps, 0L)
  expect_gt(fit_with("em", start = given)$optim$em_steps, 0L)
  # Slopes starting at 0 are held there while the steps move the
  # intercepts; a slope given a start of its own leaves the data-based
  # values.
  d$x <- stats::rnorm(length(unique(d$id)))[d$id]
  slope <- fit_with("auto", covariates = ~ x)
  expect_gt(slope$optim$em_steps, 0L)
  expect_lt(abs(slope$minus2loglik - fit_with("data", covariates = ~ x)$minus2loglik), 1e-5)
  slope_start <- stats::setNames(0.1, grep(" x$", names(coef(slope)), value = TRUE)[1])
  expect_identical(fit_with("em", covariates = ~ x, start = slope_start)$optim$em_steps, 0L)
  # Unrecorded visits: counts from the posterior, taken when asked for only.
  d$state[d$time > 0 & seq_len(nrow(d)) %% 5 == 0] <- NA
  gaps <- fit_with("auto")
  expect_identical(gaps$optim$em_steps, 0L)
  asked <- fit_with("em")
  expect_gt(asked$optim$em_steps, 0L)
  expect_lt(abs(asked$minus2loglik - gaps$minus2loglik), 1e-5)
})

test_that("bad control$start values are errors that name it", {
  d <- hmm_fixture(10, 4)
  for (bad in list("EM", c("em", "data"), 2, NA)) {
    expect_error(qorvel(state ~ time, subject = id, data = d, transitions = hmm_full,
                        control = list(start = bad)),
                 "qorvel: `control$start` must be \"auto\", \"em\" or \"data\"; got ", fixed = TRUE)
  }
})
