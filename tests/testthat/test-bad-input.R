# Every argument is checked before the engine is reached; each message names
# the argument and what is wrong.

test_that("bad arguments are rejected with messages that say what is wrong", {
  d <- data.frame(id = c(1, 1, 1, 2, 2), t = c(0, 1, 2, 0, 2), s = c(1, 2, 3, 1, 1),
                  age = c(50, 50, 51, 60, 61), f = factor(c("a", "b", "a", "b", "b")))
  Q <- matrix(c(0, 1, 1, 0, 0, 1, 0, 0, 0), 3, byrow = TRUE)
  good <- list(formula = s ~ t, subject = "id", data = d, transitions = Q)
  M <- matrix(c(0, 1, 0, 1, 0, 0, 0, 0, 0), 3, byrow = TRUE)
  cases <- list(
    list(list(formula = s ~ when), "unknown column(s) in `formula`: \"when\""),
    list(list(subject = "who"), "unknown column in `subject`: \"who\""),
    list(list(data = transform(d, t = c(0, 1, 1, 0, 2))),
         "`data` has two visits of one subject at the same time: subject 1 at time 1"),
    list(list(data = transform(d, s = c(1, 2, 4, 1, 1))),
         "observed states must be integers 1 to 3 or NA; got 4 for subjects 1"),
    list(list(data = transform(d, s = factor(c("a", "b", "c", "a", "a")))),
         paste("observed states \"a\", \"b\", \"c\" are not states of `transitions` (\"1\", \"2\",",
               "\"3\")")),
    list(list(transitions = Q[, 1:2]), "`transitions` must be a square matrix; got 3 x 2"),
    list(list(transitions = matrix(0, 3, 3)), "`transitions` permits no move between states"),
    list(list(transitions = structure(Q, dimnames = list(c("a", "b", "c"), c("a", "b", "d")))),
         paste("`transitions` must have the same row and column names; got rows \"a\", \"b\",",
               "\"c\" and columns \"a\", \"b\", \"d\"")),
    list(list(covariates = ~ weight), "unknown column(s) in `covariates`: \"weight\""),
    list(list(covariates = list("1-4" = ~ age)),
         paste("`covariates` names \"1-4\", which are not permitted transitions; use \"1-2\",",
               "\"1-3\", \"2-3\"")),
    list(list(covariates = ~ age, data = transform(d, age = c(50, NA, 51, 60, 61))),
         "covariate `age` in `covariates` has missing values; subjects 1"),
    list(list(history = "tis"), "unknown `history` term(s) \"tis\"; use \"TIS\", \"TIP\""),
    list(list(history = c("TIS", "TIS")), "`history` names a term twice: \"TIS\""),
    list(list(history = "LN(TSO)"),
         paste("`history_start` must be positive with the logarithm term(s) \"LN(TSO)\": every",
               "path starts")),
    list(list(covariates = ~ age, constraint = list(age = c(1, 1))),
         paste("`constraint$age` must have one entry per permitted transition (3: \"1-2\",",
               "\"1-3\", \"2-3\"); got 2")),
    list(list(constraint = list(sex = c(1, 1, 1))),
         "`constraint` names \"sex\", which are not coefficients"),
    list(list(constraint = list("(Intercept)" = c(1, 0, 1))),
         "`constraint$(Intercept)` must hold positive integers"),
    list(list(step = 0), "`step` must be a positive fraction with a denominator of at most 1000"),
    list(list(step = "1/0"), "`step` must be a positive fraction"),
    list(list(step = 0.1234567), "`step` must be a positive fraction"),
    list(list(step = 2),
         paste("two visits of one subject fall on one lattice point with `step` 2: subject 1 at",
               "times 1 and 2; use a smaller `step`")),
    list(list(data = transform(d, s = c(1, 2, 3, 3, 1))),
         paste("the observed states cannot come from the model: `transitions` permit no path",
               "through the earlier visits to the state observed at subject 2 at time 2")),
    list(list(misclassification = M * 0.1), "`initial` must give the state every path starts in"),
    list(list(misclassification = M[1:2, ], initial = 1),
         "`misclassification` must be 3 x 3 like `transitions`; got 2 x 3"),
    list(list(misclassification = M * 0.6 + diag(0, 3) + cbind(0, 0, c(0.5, 0, 0)), initial = 1),
         paste("`misclassification` error probabilities of a row must sum to less than 1; rows",
               "\"1\" do not")),
    list(list(misclassification = list(allowed = M, covariate = ~ age), initial = 1),
         paste("`misclassification` as a list takes elements \"allowed\", \"covariates\" and",
               "\"start\"; got \"allowed\", \"covariate\"")),
    list(list(misclassification = list(allowed = M), initial = 3),
         paste("the first visit of subjects 1, 2 is in a state that cannot be observed in the",
               "initial state \"3\"; their first observed states are 1, 1")),
    list(list(misclassification = list(allowed = M + cbind(0, 0, c(0, 1, 0))), initial = 1,
              exact_absorbing = TRUE),
         paste("`exact_absorbing = TRUE` needs absorbing states that are observed exactly, but",
               "`misclassification` lets absorbing state(s) \"3\" be misclassified")),
    list(list(initial = 4),
         "`initial` must be \"first\", a state number 1 to 3 or a state name; got 4"),
    list(list(start = c("1-2 age" = 1)), "`start` names unknown parameters \"1-2 age\""),
    list(list(start = c(1, 2)), "`start` without names must give all 3 parameters"),
    list(list(fixed = "1-4 (Intercept)"), "`fixed` names unknown parameters \"1-4 (Intercept)\""),
    list(list(fixed = 7), "`fixed` must be TRUE, parameter names or indices 1 to 3; got 7"),
    list(list(method = "Newton"), "`method` must be one of \"Nelder-Mead\", \"BFGS\""),
    list(list(control = list(condition = "yes")),
         "`control$condition` must be TRUE, FALSE or \"auto\"; got \"yes\""),
    list(list(data = as.matrix(d)), "`data` must be a data frame; got matrix"),
    list(list(transitions = replace(Q, 7, -1)),
         paste("`transitions` must hold 0 (no move) or a positive value (a permitted move); got -1",
               "at 1-3")),
    list(list(misclassification = list(allowed = -M), initial = 1),
         paste("`misclassification$allowed` must hold 0 (no misclassification) or a positive value",
               "(a permitted misclassification); got -1 at 1-2, -1 at 2-1")),
    list(list(misclassification = rbind(c(0.9, 0.1, 0), c(0.2, 0.7, 0), c(0, 0, 1)), initial = 1),
         paste("`misclassification` rows given with their diagonal must sum to 1: row \"2\" has",
               "0.7 on the diagonal but 1 - its error probabilities is 0.8; correct the row or",
               "leave its diagonal 0")),
    list(list(misclassification = M * 1.5, initial = 1),
         "`misclassification` probabilities must lie in [0, 1]; got 1.5"),
    list(list(covariates = ~ age, data = transform(d, age = c(50, Inf, 51, 60, -Inf))),
         paste("covariate column `age` in `covariates` must be finite; it is Inf, -Inf for",
               "subjects 1, 2")),
    list(list(covariates = ~ log(age), data = transform(d, age = c(50, 1, 0, 60, 61))),
         "covariate column `log(age)` in `covariates` must be finite; it is -Inf for subjects 1"),
    list(list(covariates = ~ g, data = transform(d, g = factor("a"))),
         paste("covariate `g` in `covariates` is a factor with the single level \"a\"; a factor",
               "needs two or more levels to have an effect, so drop it from the formula")),
    list(list(covariates = list("1-2" = ~ g), data = transform(d, g = "b")),
         "covariate `g` in `covariates` is a factor with the single level \"b\""),
    # BFGS steps a slope off 0 and exp() overflows.
    list(list(covariates = ~ age, data = transform(d, age = c(50, 1e300, 51, 60, 61))),
         paste("the -2 log-likelihood or its gradient became infinite or undefined at parameters",
               "optim() tried (non-finite gradient)"))
  )
  for (case in cases) {
    args <- utils::modifyList(good, case[[1]])
    expect_error(do.call(qorvel, args), paste0("qorvel: ", case[[2]]), fixed = TRUE,
                 info = case[[2]])
  }
  # The overflow's message says what to do about it.
  expect_error(qorvel(s ~ t, subject = id, data = transform(d, age = c(50, 1e300, 51, 60, 61)),
                      transitions = Q, covariates = ~ age),
               paste("; covariate column(s) `age` (up to 8e+299) are large: rescale them to values",
                     "of order 1"),
               fixed = TRUE)
  expect_error(qorvel(s ~ t, subject = id, data = d[c(1, 4), ], transitions = Q),
               paste("qorvel: every subject in `data` has a single visit: the likelihood of a",
                     "single visit does not depend on the parameters, so there is nothing to fit"),
               fixed = TRUE)
})

test_that("lists of bad subjects name the first few and count the rest", {
  d <- data.frame(id = 1:8, t = 0, s = 9)
  expect_error(qorvel(s ~ t, subject = id, data = d, transitions = matrix(c(0, 1, 0, 0), 2)),
               "got 9 for subjects 1, 2, 3, 4, 5 and 3 others", fixed = TRUE)
})

test_that("subjects never observed are left out with a warning", {
  d <- data.frame(id = c(1, 1, 2, 2, 3), t = c(0, 1, 0, 1, 0), s = c(1, 2, NA, NA, 1))
  expect_warning(fit <- qorvel(s ~ t, subject = id, data = d,
                               transitions = matrix(c(0, 1, 0, 0), 2, byrow = TRUE), fixed = TRUE),
                 "qorvel: subjects with no observed state are left out: 2", fixed = TRUE)
  expect_equal(fit$n_subjects, 2L)
})

test_that("a fixed misclassification matrix may be given in full", {
  d <- data.frame(id = c(1, 1, 1, 2, 2), t = c(0, 1, 2, 0, 2), s = c(1, 2, 1, 1, 2))
  Q <- matrix(c(0, 1, 1, 0, 0, 1, 0, 0, 0), 3, byrow = TRUE)
  errors <- rbind(c(0, 0.1, 0), c(0.2, 0, 0), c(0, 0, 0))
  fit <- function(m) {
    qorvel(s ~ t, subject = id, data = d, transitions = Q, misclassification = m, initial = 1,
           fixed = TRUE)$minus2loglik
  }
  # With the diagonal or without it (then 1 - the rest), and the row of an
  # exactly observed state as a 1 alone.
  expect_equal(fit(errors + diag(c(0.9, 0.8, 1))), fit(errors))
  expect_equal(fit(errors + diag(c(0.9, 0, 0))), fit(errors))
})

test_that("methods check their arguments", {
  d <- data.frame(id = c(1, 1, 2, 2), t = c(0, 1, 0, 1), s = c(1, 2, 1, 1))
  fit <- qorvel(s ~ t, subject = id, data = d, transitions = matrix(c(0, 1, 0, 0), 2, byrow = TRUE))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  cases <- list(
    list(quote(plot(fit, times = "a")), "plot: `times` must be finite lattice times; got \"a\""),
    list(quote(plot(fit, times = c(0, NA, 1))), "plot: `times` must be finite lattice times"),
    list(quote(plot(fit, times = 0.5)), "plot: `times` must be multiples of the lattice step 1"),
    list(quote(logLik(fit, par = NaN)), "logLik: `par` must be finite numbers; got NaN"),
    list(quote(logLik(fit, par = c("1-2 (Intercept)" = Inf))),
         "logLik: `par` must be finite numbers; got c(\"1-2 (Intercept)\" = Inf)")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = case[[2]])
  expect_equal(as.numeric(logLik(fit, par = 0)), 2 * log(0.5))
})

# Hostile vectors given straight to the engine's entries: each is refused by
# makeManager, by setParams (which leaves the engine as it was) and by the
# one-shot entry, with a message that names the argument.
test_that("the engine's entries refuse vectors that do not describe the model", {
  good <- cohort_args()  # 9 parameter positions, all free
  reference <- compute(make_handle(good))
  long <- function(args) modifyList(args, list(fullParams = rep(0, 12)))
  cases <- list(
    list(change = list(nTransitionCovariateParams = .Machine$integer.max),
         handle = paste("argument 'nTransitionCovariateParams' is 2147483647, more than the 9",
                        "parameter positions that nFreeParams + nFixed give"),
         one_shot = paste("A block of 2147483647 parameters at position 4 runs past the 9",
                          "parameter positions that nFreeParams + nFixed give")),
    list(change = list(nMisclassificationInterceptParams = 2000000000L),
         handle = "argument 'nMisclassificationInterceptParams' is 2000000000, more than the 9",
         one_shot = "A block of 2000000000 parameters at position 7 runs past the 9"),
    list(change = list(freeParams = good$freeParams[-9], nFreeParams = 8L),
         message = paste("A block of 2 parameters at position 7 runs past the 8 parameter",
                         "positions that nFreeParams + nFixed give")),
    list(change = list(freeParams = c(good$freeParams, 1), nFreeParams = 10L),
         message = "The model takes 9 parameter positions, but nFreeParams + nFixed = 10 + 0 = 10"),
    list(change = list(freeParams = good$freeParams[-(1:2)], nFreeParams = 7L, nFixed = 2L,
                       fixedPositions = c(3L, 1L)),
         message = "'fixedPositions' must be strictly increasing; element 2 is 1 after 3"),
    list(change = list(freeParams = good$freeParams[-(1:2)], nFreeParams = 7L, nFixed = 2L,
                       fixedPositions = c(1L, 1L)),
         message = "'fixedPositions' must be strictly increasing; element 2 is 1 after 1"),
    list(change = list(freeParams = good$freeParams[-1], nFreeParams = 8L, nFixed = 1L,
                       fixedPositions = 10L),
         message = paste("'fixedPositions' must be strictly increasing positions below 9; element",
                         "1 is 10")),
    list(change = list(freeParams = replace(good$freeParams, 2, NaN)),
         message = paste("'freeParams' element 2 is NaN (or NA); parameter values must be finite",
                         "numbers")),
    list(change = list(freeParams = replace(good$freeParams, 9, NA)),
         message = paste("'freeParams' element 9 is NaN (or NA); parameter values must be finite",
                         "numbers")),
    list(change = list(freeParams = good$freeParams[-1], nFreeParams = 8L, nFixed = 1L,
                       fixedPositions = 0L, fullParams = c(-Inf, rep(0, 8))),
         message = paste("'fullParams' at fixed position 0 is -Inf; parameter values must be",
                         "finite numbers")),
    list(change = list(pathInitialValue = NA_real_),
         message = paste("'pathInitialValue' is NaN (or NA); the path-dependent terms need a",
                         "finite initial value"))
  )
  for (case in cases) {
    args <- modifyList(long(good), case$change)
    handle_text <- case$handle %||% case$message
    info <- handle_text
    expect_error(make_handle(args), handle_text, fixed = TRUE, info = info)
    h <- make_handle(good)
    expect_error(set_params(h, args), handle_text, fixed = TRUE, info = info)
    expect_equal(compute(h), reference, info = info)
    # R's one-shot wrapper goes through the checked door, which checks as
    # makeManager does; the .C entry behind it checks what it can.
    expect_error(one_shot(args), handle_text, fixed = TRUE, info = info)
    expect_error(one_shot_raw(args), case$one_shot %||% case$message, fixed = TRUE, info = info)
  }
  # The lengths the .C entry cannot see, and NA counts, are refused by the
  # one check behind makeManager, setParams and R's one-shot wrapper.
  length_cases <- list(
    list(list(state = good$state[-1]),
         "argument 'state' must have at least 9 elements (nObservations); got 8"),
    list(list(freeParams = good$freeParams[-1]),
         "argument 'freeParams' must have exactly 9 elements (nFreeParams); got 8"),
    list(list(subject = as.double(good$subject)),
         "argument 'subject' must be of type integer; got double"),
    list(list(nFixed = 1L, fixedPositions = 40L),
         paste("argument 'fullParams' must have at least 41 elements (past the",
               "largest fixed position); got 9")),
    list(list(covariates = good$covariates[-1]),
         paste("argument 'covariates' must have at least 9 elements (nObservations",
               "x nTransitionCovariates); got 8")),
    list(list(nObservations = NA_integer_), "argument 'nObservations' must not be NA"),
    list(list(freeParams = good$freeParams[-1], nFreeParams = 8L, nFixed = 1L,
              fixedPositions = NA_integer_),
         "argument 'fixedPositions' must not hold NA")
  )
  h <- make_handle(good)
  for (case in length_cases) {
    args <- modifyList(good, case[[1]])
    expect_error(make_handle(args), paste("makeManager:", case[[2]]), fixed = TRUE,
                 info = case[[2]])
    expect_error(set_params(h, args), paste("setParams:", case[[2]]), fixed = TRUE,
                 info = case[[2]])
    expect_error(one_shot(args), paste("oneShot:", case[[2]]), fixed = TRUE, info = case[[2]])
  }
  expect_equal(compute(h), reference)
  expect_error(one_shot(good[-1]), "one_shot_entry: `args` must be a list of the 40 model",
               fixed = TRUE)
})

# Long stretches of lattice between visits: the exhaustive walk must not
# recurse per lattice point, and a path's probability far below the
# smallest double must still count exactly.
test_that("long lattices give exact likelihoods with either evaluator", {
  # A two-state fit with every coefficient at 0, seen in state 1 at times 0
  # and 1e5: staying has probability 1/2 per step.
  d <- data.frame(id = 1, t = c(0, 1e5), s = c(1, 1))
  fit <- qorvel(s ~ t, subject = id, data = d, transitions = matrix(c(0, 1, 0, 0), 2, byrow = TRUE),
                fixed = TRUE, start = c("1-2 (Intercept)" = 0), evaluator = "exhaustive")
  expect_equal(fit$minus2loglik, 2e5 * log(2), tolerance = 1e-12)
  # Three states, moves 1 -> 2 and 1 -> 3, every coefficient 0, state 1 seen
  # at each of n + 1 points: -2 log L = 2 n log 3 exactly.
  for (n in c(669, 670, 679, 3000)) {
    args <- engine_args(subject = rep(1, n + 1), time = 0:n, state = rep(0, n + 1),
                        transitions = matrix(c(0, 1, 1, 0, 0, 0, 0, 0, 0), 3, byrow = TRUE),
                        free = c(0, 0))
    h <- make_handle(args)
    expect_equal(compute(h)[1], 2 * n * log(3), tolerance = 1e-13, info = paste("exhaustive", n))
    expect_equal(one_shot(args)[1], 2 * n * log(3), tolerance = 1e-13, info = paste("one-shot", n))
    set_evaluator(h, TRUE)
    expect_equal(compute(h)[1], 2 * n * log(3), tolerance = 1e-13, info = paste("collapsed", n))
  }
  # A gap of 1e5 lattice points on a handle, default (exhaustive) evaluator.
  args <- engine_args(subject = c(1, 1), time = c(0, 1e5), state = c(0, 0),
                      transitions = matrix(c(0, 1, 0, 0), 2, byrow = TRUE), free = 0)
  expect_equal(compute(make_handle(args))[c(1, 3, 4)], c(2e5 * log(2), 1, 1e5 + 1))
})

# A run that would not end in a lifetime gives way to the user's interrupt
# (here a SIGINT a second after it starts, in a child R), and the engine
# then computes a small case as if nothing had happened.
test_that("an interrupt stops a long run and leaves the engine usable", {
  skip_on_os("windows")
  helper <- normalizePath(test_path("helper-engine.R"))
  # Subject 1: 3^40 paths, or 20000 subjects with time in state (so that no
  # Markov shortcut applies) for the collapsed evaluator;
  # subject 2 (or 20001): from state 1 to 2 in two steps, through any of the
  # three states, each step at 1/3: likelihood 3 / 9.
  cases <- list(
    list(run = "compute(h, 0L)", collapsed = FALSE, reply = "error: interrupted"),
    list(run = "qorvel:::engine_call(NULL, compute(h, 1L))", collapsed = FALSE,
         reply = "interrupt: qorvel: interrupted"),
    list(run = "compute(h, 1L)", collapsed = TRUE, reply = "error: interrupted"),
    list(run = "one_shot(args)", collapsed = FALSE, reply = "error: interrupted")
  )
  for (case in cases) {
    script <- tempfile(fileext = ".R")
    writeLines(c(
      "library(qorvel)",
      sprintf("source(%s)", deparse(helper)),
      sprintf("collapsed <- %s", case$collapsed),
      "big <- if (collapsed) 20000 else 1",
      "n <- big + 1",
      "args <- engine_args(subject = c(rep(seq_len(big), each = 2), n, n),",
      "                    time = c(rep(c(0, if (collapsed) 200 else 40), big), 0, 2),",
      "                    state = c(rep(c(0, -1), big), 0, 1), transitions = matrix(1, 3, 3),",
      "                    path_terms = if (collapsed) 'TIS' else character(),",
      "                    path_constraints = if (collapsed) matrix(1, 1, 6),",
      "                    free = rep(0, if (collapsed) 7 else 6))",
      "h <- make_handle(args)",
      "if (collapsed) invisible(set_evaluator(h, TRUE))",
      "system(sprintf('(sleep 1; kill -INT %d) &', Sys.getpid()))",
      sprintf("reply <- tryCatch(%s,", case$run),
      "                  interrupt = function(e) paste('interrupt:', conditionMessage(e)),",
      "                  error = function(e) paste('error:', conditionMessage(e)))",
      "cat('reply', reply, '\\n')",
      "invisible(select_subset(h, n))",
      "cat('after', format(compute(h)[1], digits = 17), '\\n')"
    ), script)
    env <- c(paste0("R_LIBS=", paste(.libPaths(), collapse = ":")),
             paste0("ASAN_OPTIONS=", Sys.getenv("ASAN_OPTIONS"), ":detect_leaks=0"))
    out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE,
                                    stderr = TRUE, env = env))
    info <- paste(c(case$run, out), collapse = "\n")
    expect_true(any(trimws(out) == paste("reply", case$reply)), info = info)
    after <- as.numeric(sub("^after ", "", grep("^after ", out, value = TRUE)))
    expect_equal(after, -2 * log(3 / 9), tolerance = 1e-12, info = info)
  }
})

# Memory that runs out inside the engine is an R error, not an abort. A child
# R with a small address space (and a CPU limit, in case the engine ever
# stops building the whole grid up front) builds the grid of 1e9 lattice
# points of one case.
test_that("running out of memory in the engine is an R error", {
  skip_on_os("windows")
  skip_if(grepl("asan", Sys.getenv("LD_PRELOAD"), fixed = TRUE),
          "the sanitizer's shadow memory needs an unlimited address space")
  script <- tempfile(fileext = ".R")
  writeLines(c(
    "library(qorvel)",
    sprintf("source(%s)", deparse(normalizePath(test_path("helper-engine.R")))),
    "args <- engine_args(subject = c(1, 1), time = c(0, 1e9), state = c(0, 0),",
    "                    transitions = matrix(c(0, 1, 0, 0), 2, byrow = TRUE), free = 0)",
    "h <- make_handle(args)",
    "invisible(.Call(qorvel:::C_setMemoryLimit, h, 1e9))  # past the refusal of large lattices",
    "reply <- tryCatch(compute(h), error = function(e) paste('error:', conditionMessage(e)))",
    "cat('reply', reply, '\\n')"
  ), script)
  command <- sprintf("ulimit -v 2000000; ulimit -t 120; R_LIBS=%s %s %s 2>&1",
                     shQuote(paste(.libPaths(), collapse = ":")),
                     shQuote(file.path(R.home("bin"), "Rscript")), shQuote(script))
  out <- suppressWarnings(system2("sh", c("-c", shQuote(command)), stdout = TRUE))
  expect_true("reply error: Caught exception: std::bad_alloc" %in% trimws(out),
              info = paste(out, collapse = "\n"))
})

# A logit misclassification probability that underflows to 0 makes a path
# improbable, not impossible: the likelihood is evaluated, not refused.
test_that("an underflowing misclassification probability is not an impossible observation", {
  d <- data.frame(id = c(1, 1, 1, 2, 2), t = c(0, 1, 2, 0, 1), s = c(1, 2, 1, 1, 2))
  fit <- qorvel(s ~ t, subject = id, data = d, transitions = rbind(c(0, 1), c(0, 0)),
                misclassification = list(allowed = rbind(c(0, 0), c(1, 0))), initial = 1,
                fixed = TRUE, start = c("1-2 (Intercept)" = -1, "misc 2-1 (Intercept)" = -2))
  cases <- list(
    list(misc = -740, finite = TRUE),   # exp(-740): a subnormal double, still above 0
    list(misc = -746, finite = FALSE),  # underflows to 0: subject 1 has probability 0
    list(misc = -1000, finite = FALSE)
  )
  for (case in cases) {
    ll <- as.numeric(logLik(fit, par = c("misc 2-1 (Intercept)" = case$misc)))
    expect_identical(is.finite(ll), case$finite, label = paste("intercept", case$misc))
    if (!case$finite) expect_identical(ll, -Inf)
  }
  # At the starting values such a value is refused with the remedy.
  expect_error(qorvel(s ~ t, subject = id, data = d, transitions = rbind(c(0, 1), c(0, 0)),
                      misclassification = list(allowed = rbind(c(0, 0), c(1, 0))), initial = 1,
                      start = c("misc 2-1 (Intercept)" = -1000)),
               paste("the -2 log-likelihood at the starting values is not finite \\(Inf\\); give",
                     "other `start` values"))
})
