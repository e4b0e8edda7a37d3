# Under gctorture every allocation collects garbage, so an object the host
# entries forgot to protect is reclaimed while still in use; a sanitized
# build or valgrind then reports it. Slow, so only where asked for, and over
# one small subject.

test_that("the host entries protect what they allocate", {
  skip_if_not(identical(Sys.getenv("QORVEL_GCTORTURE"), "1"), "set QORVEL_GCTORTURE=1 to run")
  args <- cohort_args(subject = c(5, 5), time = c(0, 2), state = c(0, 1),
                      covariates = matrix(c(0.5, -1), ncol = 1))
  bad <- cohort_args(path_terms = "tis")
  expected <- one_shot(args)
  set.seed(3)
  expected_simulation <- simulate_engine(make_handle(args))
  expected_paths <- simulate_paths(make_handle(args))
  make <- function(a) do.call(.Call, c(list("makeManager"), vectors_of(a), PACKAGE = "qorvel"))
  analyses <- function(h) {
    .Call("setThreads", h, 2L, PACKAGE = "qorvel")  # the runs below split over two threads
    list(gradient = .Call("computeGradient", h, PACKAGE = "qorvel"),
         posterior = .Call("posteriorStates", h, 1L, PACKAGE = "qorvel"),
         path = .Call("mostLikelyPaths", h, 1L, 0L, PACKAGE = "qorvel"),
         visits = .Call("mostLikelyPaths", h, 0L, 1L, PACKAGE = "qorvel"),
         occupation = .Call("occupation", h, 2L, 1, 0.5, c(1, 3), PACKAGE = "qorvel"),
         occupations = .Call("occupations", h, c(2L, 1L), c(1, 0), list(0.5, 0.5),
                             list(c(1, 3), 2), PACKAGE = "qorvel"),
         counts = .Call("caseResults", h, 0L, PACKAGE = "qorvel"),
         sizes = .Call("caseResults", h, 1L, PACKAGE = "qorvel"))
  }
  expected_analyses <- analyses(make_handle(args))

  set.seed(3)
  gctorture(TRUE)
  on.exit(gctorture(FALSE))
  h <- make(args)
  result <- .Call("compute", h, 1L, PACKAGE = "qorvel")
  checked <- do.call(.Call, c(list("oneShot", 1L), vectors_of(args), PACKAGE = "qorvel"))
  simulation <- .Call("simulate", h, PACKAGE = "qorvel")
  paths <- .Call("simulatePaths", h, PACKAGE = "qorvel")
  analysed <- analyses(h)
  .Call("setEvaluator", h, "automatic", PACKAGE = "qorvel")
  automatic <- .Call("compute", h, 1L, PACKAGE = "qorvel")
  # A failed run keeps the engine.
  .Call("selectSubset", h, c(6L, 5L), PACKAGE = "qorvel")
  failed <- tryCatch(.Call("compute", h, 1L, PACKAGE = "qorvel"), error = conditionMessage)
  .Call("selectSubset", h, 5L, PACKAGE = "qorvel")
  after_failure <- .Call("compute", h, 1L, PACKAGE = "qorvel")
  failure <- tryCatch(make(bad), error = conditionMessage)
  gctorture(FALSE)

  expect_equal(result, expected)
  expect_identical(checked, expected)
  expect_identical(simulation, expected_simulation)
  expect_identical(paths, expected_paths)
  expect_identical(analysed, expected_analyses)
  expect_equal(automatic, expected, tolerance = 1e-12)
  expect_match(failed, "SubsetDataIterator failed at subset case id 6", fixed = TRUE)
  expect_identical(after_failure, automatic)
  expect_match(failure, "Unrecognized term: tis", fixed = TRUE)
})
