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
         "observed states \"a\", \"b\", \"c\" are not states of `transitions` (\"1\", \"2\", \"3\")"),
    list(list(transitions = Q[, 1:2]), "`transitions` must be a square matrix; got 3 x 2"),
    list(list(transitions = matrix(0, 3, 3)), "`transitions` permits no move between states"),
    list(list(transitions = structure(Q, dimnames = list(c("a", "b", "c"), c("a", "b", "d")))),
         "`transitions` must have the same row and column names; got rows \"a\", \"b\", \"c\" and columns \"a\", \"b\", \"d\""),
    list(list(covariates = ~ weight), "unknown column(s) in `covariates`: \"weight\""),
    list(list(covariates = list("1-4" = ~ age)),
         "`covariates` names \"1-4\", which are not permitted transitions; use \"1-2\", \"1-3\", \"2-3\""),
    list(list(covariates = ~ age, data = transform(d, age = c(50, NA, 51, 60, 61))),
         "covariate `age` in `covariates` has missing values; subjects 1"),
    list(list(history = "tis"), "unknown `history` term(s) \"tis\"; use \"TIS\", \"TIP\""),
    list(list(history = c("TIS", "TIS")), "`history` names a term twice: \"TIS\""),
    list(list(history = "LN(TSO)"),
         "`history_start` must be positive with the logarithm term(s) \"LN(TSO)\": every path starts"),
    list(list(covariates = ~ age, constraint = list(age = c(1, 1))),
         "`constraint$age` must have one entry per permitted transition (3: \"1-2\", \"1-3\", \"2-3\"); got 2"),
    list(list(constraint = list(sex = c(1, 1, 1))), "`constraint` names \"sex\", which are not coefficients"),
    list(list(constraint = list("(Intercept)" = c(1, 0, 1))), "`constraint$(Intercept)` must hold positive integers"),
    list(list(step = 0), "`step` must be a positive fraction with a denominator of at most 1000"),
    list(list(step = "1/0"), "`step` must be a positive fraction"),
    list(list(step = 0.1234567), "`step` must be a positive fraction"),
    list(list(step = 2), "two visits of one subject fall on one lattice point with `step` 2: subject 1 at times 1 and 2; use a smaller `step`"),
    list(list(data = transform(d, s = c(1, 2, 3, 3, 1))),
         "the observed states cannot come from the model: `transitions` permit no path through the earlier visits to the state observed at subject 2 at time 2"),
    list(list(misclassification = M * 0.1), "`initial` must give the state every path starts in"),
    list(list(misclassification = M[1:2, ], initial = 1), "`misclassification` must be 3 x 3 like `transitions`; got 2 x 3"),
    list(list(misclassification = M * 0.6 + diag(0, 3) + cbind(0, 0, c(0.5, 0, 0)), initial = 1),
         "`misclassification` error probabilities of a row must sum to less than 1; rows \"1\" do not"),
    list(list(misclassification = list(allowed = M, covariate = ~ age), initial = 1),
         "`misclassification` as a list takes elements \"allowed\", \"covariates\" and \"start\"; got \"allowed\", \"covariate\""),
    list(list(misclassification = list(allowed = M), initial = 3),
         "the first visit of subjects 1, 2 is in a state that cannot be observed in the initial state \"3\"; their first observed states are 1, 1"),
    list(list(misclassification = list(allowed = M + cbind(0, 0, c(0, 1, 0))), initial = 1,
              exact_absorbing = TRUE),
         "`exact_absorbing = TRUE` needs absorbing states that are observed exactly, but `misclassification` lets absorbing state(s) \"3\" be misclassified"),
    list(list(initial = 4), "`initial` must be \"first\", a state number 1 to 3 or a state name; got 4"),
    list(list(start = c("1-2 age" = 1)), "`start` names unknown parameters \"1-2 age\""),
    list(list(start = c(1, 2)), "`start` without names must give all 3 parameters"),
    list(list(fixed = "1-4 (Intercept)"), "`fixed` names unknown parameters \"1-4 (Intercept)\""),
    list(list(fixed = 7), "`fixed` must be TRUE, parameter names or indices 1 to 3; got 7"),
    list(list(method = "Newton"), "`method` must be one of \"Nelder-Mead\", \"BFGS\""),
    list(list(data = as.matrix(d)), "`data` must be a data frame; got matrix")
  )
  for (case in cases) {
    args <- utils::modifyList(good, case[[1]])
    expect_error(do.call(qorvel, args), paste0("qorvel: ", case[[2]]), fixed = TRUE, info = case[[2]])
  }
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
