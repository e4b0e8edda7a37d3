# Builds the engine's 40 model and data vectors from a compact description,
# in the order both host entries take them. States and rows are 0-based here,
# as the engine sees them; constraints are 1-based.
off_diagonal_count <- function(allowed) sum(allowed != 0 & row(allowed) != col(allowed))

engine_args <- function(subject, time, state, transitions,
                        free = numeric(), full = NULL, fixed = integer(),
                        intercept_constraints = seq_len(off_diagonal_count(transitions)),
                        covariates = NULL, covariate_constraints = NULL,
                        misc_type = 0L, misc_allowed = NULL, misc_constraints = NULL,
                        misc_covariates = NULL, misc_covariate_constraints = NULL,
                        path_terms = character(), path_start = 1,
                        path_constraints = NULL, misc_path_constraints = NULL,
                        initial = NULL, picky = 0L, step = c(1L, 1L)) {
  S <- nrow(transitions)
  n <- length(subject)
  P <- off_diagonal_count(transitions)
  if (is.null(misc_allowed)) misc_allowed <- matrix(0L, S, S)
  Q <- if (misc_type == 0L) 0L else off_diagonal_count(misc_allowed)
  if (is.null(misc_constraints)) misc_constraints <- seq_len(Q)
  if (is.null(initial)) initial <- c(1, rep(0, S - 1))
  if (is.null(covariates)) covariates <- matrix(0, n, 0)
  if (is.null(misc_covariates)) misc_covariates <- matrix(0, n, 0)
  block <- function(constraints) if (length(constraints)) max(constraints) else 0L
  # Constraint matrices are read row by row: one row per covariate or term.
  by_row <- function(m) if (is.null(m)) integer() else as.integer(t(m))
  n_params <- block(intercept_constraints) + block(covariate_constraints) +
    (if (length(path_terms)) block(path_constraints) else 0L) +
    (if (misc_type != 0L) block(misc_constraints) else 0L) +
    (if (!misc_type %in% c(0L, 2L)) block(misc_covariate_constraints) else 0L) +
    (if (!misc_type %in% c(0L, 2L) && length(path_terms)) block(misc_path_constraints) else 0L)
  if (is.null(full)) full <- numeric(n_params)
  list(
    freeParams = as.double(free), fullParams = as.double(full),
    misclassificationType = as.integer(misc_type), nFreeParams = length(free),
    subject = as.integer(subject), time = as.double(time), state = as.integer(state),
    transitionAllowed = as.integer(t(transitions)),
    misclassificationAllowed = as.integer(t(misc_allowed)),
    covariates = as.double(covariates),
    transitionCovariateConstraints = by_row(covariate_constraints),
    misclassificationCovariates = as.double(misc_covariates),
    misclassificationCovariateConstraints = by_row(misc_covariate_constraints),
    transitionInterceptConstraints = as.integer(intercept_constraints),
    misclassificationInterceptConstraints = as.integer(misc_constraints),
    pathTermNames = as.character(path_terms), pathInitialValue = as.double(path_start),
    transitionPathConstraints = by_row(path_constraints),
    misclassificationPathConstraints = by_row(misc_path_constraints),
    initialProbabilities = as.double(initial), nStates = as.integer(S), ignoredArgument = 0L,
    nTransitionPredictors = as.integer(P),
    nTransitionInterceptParams = as.integer(block(intercept_constraints)),
    nMisclassificationPredictors = as.integer(Q),
    nMisclassificationInterceptParams = as.integer(block(misc_constraints)),
    nObservations = as.integer(n), ignoredCount = 0L,
    nTransitionCovariates = ncol(covariates),
    nTransitionCovariateParams = as.integer(block(covariate_constraints)),
    nMisclassificationCovariates = ncol(misc_covariates),
    nMisclassificationCovariateParams = as.integer(block(misc_covariate_constraints)),
    nPathTerms = length(path_terms),
    nTransitionPathParams = as.integer(block(path_constraints)),
    nMisclassificationPathParams = as.integer(block(misc_path_constraints)),
    isPicky = as.integer(picky), nFixed = length(fixed), fixedPositions = as.integer(fixed),
    stepNumerator = as.integer(step[1]), stepDenominator = as.integer(step[2])
  )
}

# Through the package's checked wrapper, as R code calls the entry.
one_shot <- function(args, do_likelihood = 1L) qorvel:::one_shot_entry(args, do_likelihood)
# The .C entry itself, past the checks of its door: `args` must have the
# lengths their counts imply.
one_shot_raw <- function(args, do_likelihood = 1L) {
  do.call(.C, c(list(qorvel:::C_qorvelCEntry, as.integer(do_likelihood)), unname(args),
                list(results = double(6), NAOK = TRUE)))$results
}

# The entries take the vectors in the engine's order, each by its name.
vectors_of <- function(args) qorvel:::vector_arguments(args)
make_handle <- function(args) {
  do.call(.Call, c(list("makeManager"), vectors_of(args), PACKAGE = "qorvel"))
}
set_params <- function(handle, args) {
  do.call(.Call, c(list("setParams", handle), vectors_of(args), PACKAGE = "qorvel"))
}
compute <- function(handle, do_likelihood = 1L) {
  .Call("compute", handle, as.integer(do_likelihood), PACKAGE = "qorvel")
}
select_all <- function(handle) .Call("selectAll", handle, PACKAGE = "qorvel")
select_subset <- function(handle, ids) {
  .Call("selectSubset", handle, as.integer(ids), PACKAGE = "qorvel")
}
simulate_engine <- function(handle) .Call("simulate", handle, PACKAGE = "qorvel")
simulate_paths <- function(handle) .Call("simulatePaths", handle, PACKAGE = "qorvel")
live_engines <- function() .Call("liveEngines", PACKAGE = "qorvel")

# An illness-death model with recovery (1 <-> 2, both -> 3), a "TIS" term,
# one covariate and a logit misclassification between states 1 and 2, over
# four subjects on the unit lattice.
cohort_args <- function(...) {
  transitions <- matrix(c(0, 1, 1,
                          1, 0, 1,
                          0, 0, 0), 3, byrow = TRUE)
  misc <- matrix(c(0, 1, 0,
                   1, 0, 0,
                   0, 0, 0), 3, byrow = TRUE)
  defaults <- list(
    subject = c(5, 5, 5, 8, 8, 9, 9, 9, 12),
    time = c(0, 2, 3, 0, 4, 1, 2, 5, 0),
    state = c(0, 1, 2, 0, 1, 0, -1, 0, 0),
    transitions = transitions,
    free = c(-1, -2, -0.5, -1.5, 0.3, 0.2, -0.1, -2, -2.5),
    covariates = matrix(c(0.5, -1, 2, 1, 0, 3, 0.2, -0.4, 1), ncol = 1),
    covariate_constraints = matrix(c(1, 1, 1, 1), 1),
    misc_type = 1L, misc_allowed = misc,
    path_terms = "TIS", path_constraints = matrix(c(1, 1, 2, 2), 1)
  )
  do.call(engine_args, utils::modifyList(defaults, list(...)))
}
# `setting`: a route setting name, or a code (TRUE/FALSE for 1/0).
set_evaluator <- function(handle, setting) {
  if (!is.character(setting)) setting <- as.integer(setting)
  .Call("setEvaluator", handle, setting, PACKAGE = "qorvel")
}
