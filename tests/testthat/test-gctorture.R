# Under gctorture every allocation collects garbage, so an object the host
# entries forgot to protect is reclaimed while still in use; a sanitized
# build or valgrind then reports it. Slow, so only where asked for.

test_that("the host entries protect what they allocate", {
  skip_if_not(identical(Sys.getenv("QORVEL_GCTORTURE"), "1"), "set QORVEL_GCTORTURE=1 to run")
  args <- cohort_args()
  expected <- one_shot(args)
  set.seed(3)
  expected_simulation <- simulate_engine(make_handle(args))

  gctorture(TRUE)
  on.exit(gctorture(FALSE))
  h <- make_handle(args)
  result <- compute(h)
  set_params(h, args)
  select_subset(h, c(5L, 8L))
  select_all(h)
  set.seed(3)
  simulation <- simulate_engine(h)
  failure <- tryCatch(make_handle(cohort_args(path_terms = "tis")), error = conditionMessage)
  gctorture(FALSE)

  expect_equal(result, expected)
  expect_identical(simulation, expected_simulation)
  expect_match(failure, "Unrecognized term: tis", fixed = TRUE)
})
