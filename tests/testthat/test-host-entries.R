# The one-shot entry and the handle interface, driven with the engine's own
# flat vectors.

test_that("the one-shot entry and a handle give the same six results", {
  args <- cohort_args()
  h <- make_handle(args)
  expect_equal(compute(h, 1L), one_shot(args, 1L))
  expect_equal(compute(h, 0L), one_shot(args, 0L))
  # A likelihood run, then a counting run, on one handle.
  both <- compute(h, 1L)
  count <- compute(h, 0L)
  expect_lt(0, both[1])
  expect_equal(count[1], 0)
  expect_equal(count[-1], both[-1])
  expect_equal(both[2], 4)
})

test_that("a small model worked by hand gives its -2 log-likelihood", {
  # 0 -> 1 and 1 -> 2; intercepts at positions 0 and 1, one slope shared by
  # both moves at position 2; position 1 fixed at -0.5.
  transitions <- matrix(c(0, 1, 0, 0, 0, 1, 0, 0, 0), 3, byrow = TRUE)
  x <- c(0.4, -1.2, 2, 0.7)
  a <- 0.3
  b <- -0.8
  args <- engine_args(subject = c(1, 1, 2, 2), time = c(0, 1, 0, 2), state = c(0, 1, 0, 2),
                      transitions = transitions, free = c(a, b), full = c(0, -0.5, 0),
                      fixed = 1L, intercept_constraints = c(1, 2),
                      covariates = matrix(x, ncol = 1), covariate_constraints = matrix(c(1, 1), 1))
  p <- function(eta) exp(eta) / (1 + exp(eta))
  # Case 1: 0 -> 1 at time 1 (row 1). Case 2: only 0, 1, 2; the grid point at
  # time 1 carries row 2's covariate, time 2 row 3's.
  loglik <- log(p(a + b * x[2])) + log(p(a + b * x[3])) + log(p(-0.5 + b * x[4]))
  expect_equal(one_shot(args)[1], -2 * loglik, tolerance = 1e-12)
  expect_equal(one_shot(args)[3], 2)
})

test_that("setParams rebuilds the model and keeps data and selection", {
  args <- cohort_args()
  h <- make_handle(args)
  first <- compute(h)
  expect_identical(set_params(h, args), h)
  expect_equal(compute(h), first)
  changed <- cohort_args(free = cohort_args()$freeParams + 0.1)
  set_params(h, changed)
  expect_equal(compute(h), one_shot(changed))
  expect_false(isTRUE(all.equal(compute(h)[1], first[1])))
})

test_that("case selection: all, in data order, empty", {
  args <- cohort_args()
  h <- make_handle(args)
  all <- compute(h)
  select_subset(h, c(5, 9))
  part <- compute(h)
  expect_equal(part[2], 2)
  select_subset(h, c(8, 12))
  rest <- compute(h)
  expect_equal(part[1] + rest[1], all[1], tolerance = 1e-12)
  select_subset(h, integer())
  expect_equal(compute(h), rep(0, 6))
  select_all(h)
  expect_equal(compute(h), all)
})

test_that("a subset out of order fails with the subset message and keeps the engine", {
  h <- make_handle(cohort_args())
  all <- compute(h)
  select_subset(h, c(9, 5))
  out_of_order <- paste0("Caught exception: SubsetDataIterator failed at subset case id 5.",
                         "  Likely it is out of order, duplicate, or invalid.")
  expect_error(compute(h), out_of_order, fixed = TRUE)
  # The engine stays: the selection is still out of order, until replaced.
  expect_error(compute(h), out_of_order, fixed = TRUE)
  select_all(h)
  expect_identical(compute(h), all)
})

# Two states, 0 -> 1 with 1 absorbing and a "TIS" term, and 1 seen as 0 with
# the fixed probability `error`: at 0 subject 1 (seen in 1, then in 0) is
# impossible, a trial point an optimiser may reach.
seen_wrongly_args <- function(error, path_terms = "TIS") {
  engine_args(subject = c(1, 1, 1, 2, 2, 3, 3), time = c(0, 1, 3, 0, 2, 0, 4),
              state = c(0, 1, 0, 0, 1, 0, 0), transitions = matrix(c(0, 1, 0, 0), 2, byrow = TRUE),
              free = c(-1, if (length(path_terms)) 0.2, error), misc_type = 2L,
              misc_allowed = matrix(c(0, 0, 1, 0), 2, byrow = TRUE), path_terms = path_terms,
              path_constraints = if (length(path_terms)) matrix(1L, 1))
}

test_that("a failed run at an infeasible point keeps the engine and its kept lattices", {
  impossible <- paste("Model is inconsistent with data at case 1:",
                      "Generated path has an impossible observation.")
  gradient <- function(h) .Call("computeGradient", h, PACKAGE = "qorvel")
  kept_bytes <- function(h) .Call("keptLatticeBytes", h, PACKAGE = "qorvel")
  for (setting in list(0L, 1L, 2L, "kept", "markov")) {
    terms <- if (identical(setting, "markov")) character() else "TIS"
    h <- make_handle(seen_wrongly_args(0.2, terms))
    set_evaluator(h, setting)
    good <- compute(h)
    good_gradient <- gradient(h)
    bytes <- kept_bytes(h)
    set_params(h, seen_wrongly_args(0, terms))
    expect_error(compute(h), impossible, fixed = TRUE)
    expect_error(gradient(h), impossible, fixed = TRUE)
    set_params(h, seen_wrongly_args(0.2, terms))
    expect_identical(compute(h), good, info = format(setting))
    expect_identical(gradient(h), good_gradient, info = format(setting))
    expect_identical(kept_bytes(h), bytes, info = format(setting))
    if (identical(setting, 1L)) expect_gt(bytes, 0)
  }
})

test_that("simulation counts states and rows from 1 and follows R's random stream", {
  args <- cohort_args()
  h <- make_handle(args)
  set.seed(17)
  first <- simulate_engine(h)
  second <- simulate_engine(h)
  set.seed(17)
  again <- simulate_engine(h)
  expect_identical(again, first)
  expect_false(identical(first$state, second$state))
  expect_named(first, c("state", "time", "row"))
  expect_type(first$state, "integer")
  expect_type(first$row, "integer")
  expect_equal(first$row, seq_along(args$subject))
  expect_equal(first$time, args$time)
  # Row 7 has no observed state.
  expect_equal(first$state[7], 0L)
  expect_true(all(first$state[-7] %in% 1:3))
})

test_that("simulation with paths draws as simulation does and gives every lattice point", {
  args <- cohort_args()
  h <- make_handle(args)
  set.seed(17)
  plain <- simulate_engine(h)
  set.seed(17)
  with_paths <- simulate_paths(h)
  expect_named(with_paths, c("state", "time", "row", "paths"))
  expect_identical(with_paths[1:3], plain)
  paths <- with_paths$paths
  expect_named(paths, c("subject", "time", "row", "observation", "state"))
  # Subjects 5, 8, 9 and 12 seen from 0 to 3, 0 to 4, 1 to 5 and at 0 only;
  # between visits a point carries its latest visit's row.
  expect_equal(paths$subject, rep(c(5L, 8L, 9L, 12L), c(4, 5, 5, 1)))
  expect_equal(paths$time, c(0:3, 0:4, 1:5, 0))
  expect_equal(paths$row, c(1L, 1L, 2L, 3L, 4L, 4L, 4L, 4L, 5L, 6L, 7L, 7L, 7L, 8L, 9L))
  expect_equal(paths$observation, !duplicated(paths$row))
  expect_type(paths$state, "integer")
  expect_true(all(paths$state %in% 1:3))
  # Dead (3) is absorbing: once entered, the path stays there.
  dead <- stats::ave(paths$state == 3L, paths$subject, FUN = cumsum) > 0
  expect_true(all(paths$state[dead] == 3L))
  expect_error(simulate_paths(new.env()), "'handle' is not a qorvel engine handle", fixed = TRUE)
  g <- make_handle(cohort_args(path_terms = "LN(TIS)", path_start = 0))
  expect_error(simulate_paths(g), "LN(TIS) attempts ln of value <= 0", fixed = TRUE)
  set_params(g, cohort_args(path_terms = "LN(TIS)", path_start = 1))
  expect_equal(nrow(as.data.frame(simulate_paths(g)$paths)), 15)
})

test_that("an engine is destroyed when its handle is collected", {
  gc()
  before <- live_engines()
  h <- make_handle(cohort_args())
  expect_equal(live_engines(), before + 1L)
  rm(h)
  gc()
  expect_equal(live_engines(), before)
})

test_that("failures reach R with the engine's text and its line-end rules", {
  unknown <- cohort_args(path_terms = "tis")
  expect_error(one_shot(unknown), "^Caught exception: Unrecognized term: tis\n$")
  expect_error(make_handle(unknown), "^Caught exception: Unrecognized term: tis$")
  overlap <- cohort_args(time = c(0, 2, 2.2, 0, 4, 1, 2, 5, 0))
  msg <- "Observation 2 (case 5) overlaps in rounded time with previous observation. Aborting."
  expect_error(one_shot(overlap), paste0("Caught exception: ", msg, "\n"), fixed = TRUE)
  expect_error(compute(make_handle(overlap)), paste0("Caught exception: ", msg), fixed = TRUE)
  expect_error(one_shot(cohort_args(initial = c(0.5, 0.5, 0))),
               "Sorry, I can only handle a single initial state for now", fixed = TRUE)
})

test_that("bad vectors are rejected with a message naming the argument", {
  good <- cohort_args()
  cases <- list(
    list(change = list(subject = as.double(good$subject)),
         message = "argument 'subject' must be of type integer; got double"),
    list(change = list(state = good$state[-1]),
         message = "argument 'state' must have at least 9 elements (nObservations); got 8"),
    list(change = list(transitionAllowed = good$transitionAllowed[1:4]),
         message = "argument 'transitionAllowed' must have at least 9 elements"),
    list(change = list(covariates = good$covariates[1:3]),
         message = "argument 'covariates' must have at least 9 elements"),
    list(change = list(pathTermNames = character()),
         message = "argument 'pathTermNames' must have at least 1 elements (nPathTerms)"),
    list(change = list(nStates = -1L), message = "argument 'nStates' must not be negative"),
    list(change = list(freeParams = 1), message = "argument 'freeParams' must have exactly 9"),
    list(change = list(nFixed = 1L, fixedPositions = 20L),
         message = paste("argument 'fullParams' must have at least 21 elements (past the largest",
                         "fixed position)")),
    list(change = list(state = c(0L, 1L, 3L, 0L, 1L, 0L, -1L, 0L, 0L)),
         message = paste("Observation 2 (case 5) has observed state 3, but the model's states",
                         "are 0 to 2")),
    list(change = list(nTransitionPredictors = 3L),
         message = "3 linear predictors")
  )
  for (case in cases) {
    args <- utils::modifyList(good, case$change)
    expect_error(make_handle(args), case$message, fixed = TRUE)
  }
  # The one-shot entry checks what the counts allow.
  expect_error(one_shot(cohort_args(state = c(0L, 1L, 3L, 0L, 1L, 0L, -1L, 0L, 0L))),
               "has observed state 3", fixed = TRUE)
  expect_error(one_shot(utils::modifyList(good, list(nObservations = -2L))),
               "'nObservations' must not be negative", fixed = TRUE)
})

test_that("handles are checked before use", {
  expect_error(compute(42L), "'handle' is not a qorvel engine handle", fixed = TRUE)
  expect_error(simulate_engine(new.env()), "'handle' is not a qorvel engine handle", fixed = TRUE)
  h <- make_handle(cohort_args())
  path <- tempfile(fileext = ".rds")
  saveRDS(h, path)
  restored <- readRDS(path)
  expect_error(compute(restored), "no longer exists", fixed = TRUE)
  .Call("finalizeManager", h, PACKAGE = "qorvel")
  expect_error(compute(h), "no longer exists", fixed = TRUE)
  expect_null(.Call("finalizeManager", h, PACKAGE = "qorvel"))
})

test_that("a rejected model or a failed simulation leaves the engine usable", {
  args <- cohort_args()
  h <- make_handle(args)
  before <- compute(h)
  two_states <- engine_args(subject = 1, time = 0, state = 0, free = c(0, 0),
                            transitions = matrix(c(0, 1, 0, 0), 2), path_terms = "TIS",
                            path_constraints = matrix(1, 1))
  expect_error(set_params(h, two_states), "this engine was built for 3", fixed = TRUE)
  expect_error(set_params(h, cohort_args(path_terms = "tis")), "Unrecognized term: tis",
               fixed = TRUE)
  expect_equal(compute(h), before)

  log_args <- cohort_args(path_terms = "LN(TIS)", path_start = 0)
  g <- make_handle(log_args)
  expect_error(simulate_engine(g), "LN(TIS) attempts ln of value <= 0", fixed = TRUE)
  set_params(g, cohort_args(path_terms = "LN(TIS)", path_start = 1))
  expect_length(simulate_engine(g)$state, 9)
})

test_that("the collapsed evaluator gives the enumeration's results through a handle", {
  args <- cohort_args(time = c(0, 6, 9, 0, 11, 1, 4, 12, 0))
  h <- make_handle(args)
  enumerated <- compute(h, 1L)
  counted <- compute(h, 0L)
  set_evaluator(h, TRUE)
  expect_equal(compute(h, 1L), enumerated, tolerance = 1e-12)
  expect_equal(compute(h, 0L), counted)
  select_subset(h, c(8, 9))
  part <- compute(h, 1L)
  set_evaluator(h, FALSE)
  expect_equal(compute(h, 1L), part, tolerance = 1e-12)
  expect_error(.Call("setEvaluator", h, "yes", PACKAGE = "qorvel"),
               "'collapsed' must be an integer value", fixed = TRUE)
})

test_that("the evaluator setting takes route names as well as codes", {
  args <- cohort_args(time = c(0, 6, 9, 0, 11, 1, 4, 12, 0))
  h <- make_handle(args)
  by_code <- lapply(0:2, function(code) {
    set_evaluator(h, code)
    compute(h)
  })
  by_name <- lapply(c("exhaustive", "automatic", "merged"), function(name) {
    set_evaluator(h, name)
    compute(h)
  })
  expect_identical(by_name, by_code)
  set_evaluator(h, "kept")
  expect_identical(compute(h), by_code[[2]])
  expect_error(set_evaluator(h, "collapsed"),
               paste0("setEvaluator: argument 'collapsed' must be an integer value (0, 1 or 2) ",
                      "or one of the names \"exhaustive\", \"automatic\", \"merged\", ",
                      "\"markov\", \"kept\"; got \"collapsed\""), fixed = TRUE)
  expect_error(set_evaluator(h, "markov"),
               "setEvaluator: the route \"markov\" multiplies transition matrices", fixed = TRUE)
  expect_error(set_evaluator(h, 3L), "'collapsed' must be 0, 1 or 2; got 3", fixed = TRUE)
  # A refused setting leaves the one in force.
  expect_identical(compute(h), by_code[[2]])
})

test_that("kept merged lattices give the walk's likelihood and gradient through a handle", {
  args <- cohort_args(time = c(0, 6, 9, 0, 11, 1, 4, 12, 0))
  h <- make_handle(args)
  kept_bytes <- function() .Call("keptLatticeBytes", h, PACKAGE = "qorvel")
  gradient <- function() .Call("computeGradient", h, PACKAGE = "qorvel")
  set_evaluator(h, 2L)
  walked <- compute(h, 1L)
  walked_gradient <- gradient()
  expect_equal(kept_bytes(), 0)
  set_evaluator(h, 1L)
  expect_equal(compute(h, 1L), walked, tolerance = 1e-12)
  expect_gt(kept_bytes(), 0)
  expect_equal(gradient(), walked_gradient, tolerance = 1e-9)
  # New parameters keep the lattices; a new selection drops them.
  moved <- cohort_args(time = c(0, 6, 9, 0, 11, 1, 4, 12, 0),
                       free = c(-1.2, -2, -0.4, -1.5, 0.3, 0.1, -0.1, -2, -2.5))
  set_params(h, moved)
  bytes <- kept_bytes()
  kept <- compute(h, 1L)
  expect_equal(kept_bytes(), bytes)
  set_evaluator(h, 2L)
  expect_equal(compute(h, 1L), kept, tolerance = 1e-12)
  select_subset(h, c(8, 9))
  expect_equal(kept_bytes(), 0)
})

test_that("releasing what an engine keeps is idempotent and gives the same runs after", {
  release <- function(h, lattices = 1L) .Call("releaseKept", h, lattices, PACKAGE = "qorvel")
  kept_bytes <- function(h) .Call("keptLatticeBytes", h, PACKAGE = "qorvel")
  gradient <- function(h) .Call("computeGradient", h, PACKAGE = "qorvel")
  args <- cohort_args(time = c(0, 6, 9, 0, 11, 1, 4, 12, 0))
  markov <- cohort_args(time = args$time, path_terms = character(), path_constraints = NULL,
                        free = c(-1, -2, -0.5, -1.5, 0.3, -2, -2.5))
  cases <- expand.grid(setting = c("0", "1", "2", "kept", "markov"), threads = c(1L, 3L),
                       stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    setting <- cases$setting[k]
    info <- paste(setting, cases$threads[k], "threads")
    h <- make_handle(if (setting == "markov") markov else args)
    set_evaluator(h, if (setting %in% c("kept", "markov")) setting else as.integer(setting))
    .Call("setThreads", h, cases$threads[k], PACKAGE = "qorvel")
    # Released before any run, then after runs: twice in a row is harmless.
    expect_identical(release(h), h)
    first <- compute(h)
    again <- compute(h)
    slope <- gradient(h)
    if (setting %in% c("1", "kept")) expect_gt(kept_bytes(h), 0, label = info)
    # Only the heap trimmed: what is kept stays.
    bytes <- kept_bytes(h)
    release(h, 0L)
    expect_identical(kept_bytes(h), bytes, info = info)
    expect_identical(compute(h), again, info = info)
    release(h)
    release(h)
    expect_equal(kept_bytes(h), 0, info = info)
    # The first run after rebuilds what the first run before built.
    expect_identical(compute(h), first, info = info)
    expect_identical(compute(h), again, info = info)
    expect_identical(gradient(h), slope, info = info)
    release(h)
    expect_identical(gradient(h), slope, info = info)
    # Counting runs and a change of threads after a release.
    expect_identical(compute(h, 0L)[-1], first[-1], info = info)
    .Call("setThreads", h, 2L, PACKAGE = "qorvel")
    release(h)
    expect_identical(compute(h), again, info = info)
  }
  .Call("finalizeManager", h, PACKAGE = "qorvel")
  expect_error(release(h), "the engine of 'handle' no longer exists", fixed = TRUE)
  expect_error(.Call("releaseKept", list(), 1L, PACKAGE = "qorvel"),
               "'handle' is not a qorvel engine handle", fixed = TRUE)
  h <- make_handle(args)
  expect_error(release(h, TRUE),
               "releaseKept: argument 'lattices' must be a single integer value", fixed = TRUE)
})

test_that("the one-shot entry rejects negative counts the model itself ignores", {
  # Without misclassification the builder never reads this count; the data does.
  args <- utils::modifyList(cohort_args(misc_type = 0L), list(nMisclassificationCovariates = -1L))
  expect_error(one_shot(args), "'nMisclassificationCovariates' must not be negative; got -1",
               fixed = TRUE)
  expect_error(one_shot(utils::modifyList(cohort_args(), list(nPathTerms = -1L))),
               "'nPathTerms' must not be negative; got -1", fixed = TRUE)
})

test_that("the R table of the 40 model vectors is the C++ list, in order and type", {
  # The list lives in src/host/ModelVectors.h (QORVEL_MODEL_VECTORS); the
  # tests meet it in a source tree (make rtest, rtest-san) or in the copy
  # R CMD check unpacks next to them.
  candidates <- c(file.path("..", "..", "src", "host", "ModelVectors.h"),
                  file.path("..", "src", "host", "ModelVectors.h"),
                  file.path("..", "..", "00_pkg_src", "qorvel", "src", "host", "ModelVectors.h"))
  header <- Filter(file.exists, candidates)
  skip_if(length(header) == 0L, "the package's sources are not at hand")
  text <- readLines(header[[1]])
  rows <- regmatches(text, regexec("^\\s*X\\((\\w+), (REALSXP|INTSXP|STRSXP), ", text))
  rows <- do.call(rbind, Filter(length, rows))
  r_type <- c(REALSXP = "double", INTSXP = "integer", STRSXP = "character")
  expect_identical(qorvel:::engine_vector_types, stats::setNames(unname(r_type[rows[, 3]]),
                                                                 rows[, 2]))
  # What engine_vectors() marshals is the same set, and the entries take it
  # in the table's order.
  d <- data.frame(id = rep(1:2, each = 2), time = c(0, 1, 0, 2), state = c(1, 2, 1, 1))
  description <- qorvel:::describe_model(state ~ time, "id", d, rbind(c(0, 1), c(0, 0)))
  args <- qorvel:::engine_vectors(description, description$layout$params$value, 1L, 1:4)
  expect_setequal(names(args), rows[, 2])
  expect_identical(vapply(args[rows[, 2]], typeof, ""), qorvel:::engine_vector_types)
})
