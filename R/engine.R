# Marshalling a model description into the engine's 40 vectors, and the
# lifecycle of the engine handles a fit keeps: one engine per group of
# subjects that share an initial state, all fed the same parameters.

# The 40 model and data vectors, in the order makeManager and setParams take
# them. `rows` are rows of description$obs; with none, the data vectors are
# empty (setParams reads only the model's vectors).
engine_vectors <- function(description, values, initial, rows = integer()) {
  layout <- description$layout
  params <- layout$params
  # The starting logit's parameters go to setStarts, not into the model.
  own <- params$block != "init"
  values <- values[own]
  params <- params[own, , drop = FALSE]
  b <- layout$blocks
  obs <- description$obs
  misc <- description$misc
  S <- length(description$states)
  by_row <- function(con) as.integer(t(con))
  size <- function(name) if (is.null(b[[name]])) 0L else as.integer(b[[name]]$size)
  fixed <- which(params$fixed)
  X <- obs$X[rows, , drop = FALSE]
  if (holds_covariates(description)) X <- interval_design(X, obs$code[rows])
  W <- obs$W[rows, , drop = FALSE]
  misc_intercepts <- if (misc$type == misc_kind[["none"]]) integer() else by_row(b$mi$con)
  list(
    freeParams = as.double(values[!params$fixed]),
    fullParams = as.double(values),
    misclassificationType = as.integer(misc$type),
    nFreeParams = as.integer(length(values) - length(fixed)),
    subject = as.integer(obs$code[rows]),
    time = as.double(obs$time[rows]),
    state = as.integer(ifelse(is.na(obs$state[rows]), -1L, obs$state[rows] - 1L)),
    transitionAllowed = as.integer(t(description$transitions)),
    misclassificationAllowed = as.integer(t(misc$allowed)),
    covariates = as.double(X),
    transitionCovariateConstraints = by_row(b$tx$con),
    misclassificationCovariates = as.double(W),
    misclassificationCovariateConstraints =
      if (misc$type == misc_kind[["logit"]]) by_row(b$mx$con) else integer(),
    transitionInterceptConstraints = by_row(b$ti$con),
    misclassificationInterceptConstraints = misc_intercepts,
    pathTermNames = as.character(description$history$terms),
    pathInitialValue = as.double(description$history$start),
    transitionPathConstraints = by_row(b$th$con),
    misclassificationPathConstraints = integer(),
    initialProbabilities = as.double(seq_len(S) == initial),
    nStates = as.integer(S),
    ignoredArgument = 0L,
    nTransitionPredictors = as.integer(length(description$labels)),
    nTransitionInterceptParams = size("ti"),
    nMisclassificationPredictors = as.integer(misc$Q),
    nMisclassificationInterceptParams = size("mi"),
    nObservations = as.integer(length(rows)),
    ignoredCount = 0L,
    nTransitionCovariates = as.integer(ncol(X)),
    nTransitionCovariateParams = size("tx"),
    nMisclassificationCovariates = as.integer(ncol(W)),
    nMisclassificationCovariateParams = size("mx"),
    nPathTerms = as.integer(length(description$history$terms)),
    nTransitionPathParams = size("th"),
    nMisclassificationPathParams = 0L,
    # The engine's "picky" classifier is what qorvel() calls exact_absorbing.
    isPicky = as.integer(description$exact_absorbing),
    nFixed = as.integer(length(fixed)),
    fixedPositions = as.integer(fixed - 1L),
    stepNumerator = as.integer(description$step[1]),
    stepDenominator = as.integer(description$step[2])
  )
}

# An engine set: what computes a model description's likelihood, counts
# and analyses, fed the same parameters on every call. An S3 class over an
# environment (handles are built once and rebuilt lazily), with methods for
# the ways a set runs:
#   "qorvel_local_engines"   in this session: one handle per group of
#                            subjects that share an initial state, each
#                            running on engine_threads() threads;
#   "qorvel_cluster_engines" on the workers of a parallel cluster, each
#                            holding a local set over its share (R/cluster.R).
# Both also inherit "qorvel_engines". The generics: engine_compute(),
# engine_count_subjects(), engine_gradient(), engine_release() and
# local_engines(); the analyses of R/lattice.R and engine_simulate() run on a
# local set only.
new_engine <- function(description, cluster = NULL, fun = "qorvel") {
  if (!is.null(cluster) && !is.null(description$starts)) {
    qstop(fun, "`cluster` cannot be used with starting probabilities, `first_visit`, ",
          "`known_true`, `censor` or `exact_times` yet; use `threads` instead")
  }
  if (!is.null(cluster)) return(cluster_engine(description, cluster, fun))
  initial <- description$obs$initial
  engine <- new.env(parent = emptyenv())
  engine$description <- description
  engine$groups <- lapply(sort(unique(initial)), function(k) {
    list(initial = k, rows = which(initial == k))
  })
  engine$handles <- vector("list", length(engine$groups))
  engine$values <- vector("list", length(engine$groups))
  structure(engine, class = c("qorvel_local_engines", "qorvel_engines"))
}

# The set a fit keeps and its analyses run on: a local set as it is; a
# cluster's set becomes a new local one over the same description (the
# cluster may be gone later, and simulation follows R's one random stream).
local_engines <- function(engine) UseMethod("local_engines")

local_engines.qorvel_local_engines <- function(engine) engine

local_engines.qorvel_cluster_engines <- function(engine) new_engine(engine_description(engine))

# Releases what the set holds outside this session; a local set's handles go
# with the set itself.
engine_release <- function(engine) UseMethod("engine_release")

engine_release.qorvel_local_engines <- function(engine) invisible()

engine_release.qorvel_cluster_engines <- function(engine) cluster_release(engine)

# Frees what the set's live handles keep to be fast and can make again
# (their kept merged lattices and walker buffers; with `lattices = FALSE`
# these stay) and gives the threads' freed heap back to the system; the
# handles stay, and the next call that needs a kept lattice builds it again
# with the same results. Returns the bytes of merged lattices released. A
# cluster's engines live on its workers and are released with it.
engine_release_lattices <- function(engine, lattices = TRUE) {
  if (inherits(engine, "qorvel_cluster_engines")) return(0)
  bytes <- if (lattices) engine_kept_bytes(engine) else 0
  for (h in engine$handles) if (handle_alive(h)) .Call(C_releaseKept, h, as.integer(lattices))
  bytes
}

# The memory in MB one subject's merged lattice may take: the option
# qorvel.memory_limit, 4096 by default.
memory_limit <- function() {
  limit <- getOption("qorvel.memory_limit", 4096)
  if (!is.numeric(limit) || length(limit) != 1L || !is.finite(limit) || limit <= 0) {
    qstop("qorvel", "option `qorvel.memory_limit` must be one positive number of MB; got ",
          paste(deparse(limit), collapse = " "))
  }
  as.double(limit)
}

# Refuses, before anything is allocated, a result estimated at `bytes`
# that exceeds the memory limit; `what` says what is that large and `way_out`
# how to make it smaller.
check_result_size <- function(bytes, what, way_out, fun) {
  limit <- memory_limit()
  if (bytes > limit * 2^20) {
    qstop(fun, what, " would take about ", format(ceiling(bytes / 2^20), big.mark = ","),
          " MB, more than the memory limit of ", format(limit, big.mark = ","), " MB (option ",
          "`qorvel.memory_limit`, in MB); ", way_out, ", or raise the limit")
  }
}

# The lattice points from each subject's first visit to its last, summed.
lattice_point_count <- function(obs, step) {
  k <- lattice_index(obs$time, step)
  first <- !duplicated(obs$code)
  last <- !duplicated(obs$code, fromLast = TRUE)
  sum(k[last] - k[first] + 1)
}

# A description without an evaluator (made by describe_model() alone)
# enumerates every path; qorvel() and qorvel_count() always set one.
collapses <- function(description) identical(description$evaluator, "collapsed")

# The engine's evaluator setting for a fit's `evaluator`: "collapsed" lets
# the engine choose its route for each run ("automatic"), "exhaustive"
# enumerates every path. The engine's route rule (chooseRoute) decides the
# rest, as ?qorvel describes.
engine_routes <- function(description) {
  if (collapses(description)) "automatic" else "exhaustive"
}

# A handle read back from a file, or released, holds a null address;
# identical() compares external pointers by address.
handle_alive <- function(handle) {
  !is.null(handle) && !identical(handle, methods::new("externalptr"))
}

# The error carries the engine's case code, so that of several workers'
# errors the one a serial run would raise can be chosen. An engine stopped by
# the user's interrupt (it stays usable) passes the interrupt on: handlers
# for interrupts see it as usual, and without one it ends as an error.
# With `fun`, the error is that of an occupation run of that function over
# the horizon `what` rather than of a likelihood.
engine_call <- function(description, expr, fun = NULL, what = NULL) {
  tryCatch(expr, error = function(e) {
    text <- conditionMessage(e)
    if (identical(text, "interrupted")) engine_interrupted()
    code <- .Call(C_lastFailedCase)
    message <- engine_message(text, description, code)
    if (!is.null(fun)) {
      message <- sub("^qorvel: the likelihood could not be computed: (occupation: )?",
                     paste0(fun, ": "), message)
      message <- sub("a horizon of", paste("the horizon", what, "of"), message, fixed = TRUE)
    }
    stop(structure(class = c("qorvel_engine_error", "error", "condition"),
                   list(message = message, call = NULL, code = code)))
  })
}

engine_interrupted <- function() {
  signalCondition(structure(class = c("interrupt", "condition"),
                            list(message = "qorvel: interrupted", call = NULL)))
  stop(structure(class = c("qorvel_interrupted", "error", "condition"),
                 list(message = "qorvel: interrupted", call = NULL)))
}

# Engine texts name cases by their integer codes; users know subjects.
# `code` is the case the engine failed for (NA for none).
engine_message <- function(text, description, code) {
  text <- sub("^Caught exception: ", "", trimws(text))
  if (!is.na(code)) {
    id <- description$obs$id[match(code, description$obs$code)]
    text <- sub(paste("case", code), paste("subject", id), text, fixed = TRUE)
  }
  if (grepl("(the memory limit)", text, fixed = TRUE)) {
    text <- paste0(text, " (option `qorvel.memory_limit`, in MB)")
  }
  paste0("qorvel: the likelihood could not be computed: ", text)
}

# Sets the parameters on every engine of the set (building those that are
# missing) and returns the handles.
engine_prepare <- function(engine, values) {
  description <- engine_description(engine)
  for (g in seq_along(engine$groups)) {
    group <- engine$groups[[g]]
    if (!handle_alive(engine$handles[[g]])) {
      args <- engine_vectors(description, values, group$initial, group$rows)
      engine$handles[[g]] <- engine_call(description, do.call(.Call, c(list(C_makeManager),
                                                                       vector_arguments(args))))
      .Call(C_setEvaluator, engine$handles[[g]], engine_routes(description))
      .Call(C_setClosingRows, engine$handles[[g]], as.integer(holds_covariates(description)))
      engine$threads_set[g] <- NA_integer_
      engine$limit_set[g] <- NA_real_
      # Starts apply to the models setParams builds after them.
      if (!is.null(description$starts)) {
        engine_set_starts(engine$handles[[g]], description, values, group$rows)
        args <- engine_vectors(description, values, group$initial)
        engine_call(description, do.call(.Call, c(list(C_setParams, engine$handles[[g]]),
                                                  vector_arguments(args))))
      }
      engine$values[[g]] <- values
    } else if (!identical(engine$values[[g]], values)) {
      if (identical(description$starts$kind, "estimate")) {
        engine_set_starts(engine$handles[[g]], description, values, group$rows)
      }
      args <- engine_vectors(description, values, group$initial)
      engine_call(description, do.call(.Call, c(list(C_setParams, engine$handles[[g]]),
                                                vector_arguments(args))))
      engine$values[[g]] <- values
    }
    # The option as it is now, also for handles built before it changed.
    limit <- memory_limit()
    if (!identical(engine$limit_set[g], limit)) {
      .Call(C_setMemoryLimit, engine$handles[[g]], limit)
      engine$limit_set[g] <- limit
    }
    threads <- engine_threads(engine)
    if (!identical(engine$threads_set[g], threads)) {
      .Call(C_setThreads, engine$handles[[g]], threads)
      engine$threads_set[g] <- threads
    }
  }
  engine$handles
}

# The threads an engine's runs use: a temporary choice (with_threads), else
# the description's (qorvel(), qorvel_count()), else 1 (a description made
# by describe_model() alone, and a cluster worker's share, which runs on one).
engine_threads <- function(engine) {
  as.integer(engine$threads %||% engine_description(engine)$threads %||% 1L)
}

# Evaluates `expr` with the engine's runs on `threads` threads (NULL: as set).
with_threads <- function(engine, threads, expr) {
  if (is.null(threads)) return(expr)
  old <- engine$threads
  on.exit(engine$threads <- old)
  engine$threads <- threads
  expr
}

# The six results summed over the engines: -2 log-likelihood (0 when only
# counting), cases, complete paths, evaluated nodes, rejected candidates,
# nodes on complete paths.
engine_compute <- function(engine, values, likelihood = TRUE) {
  if (likelihood) count_run(engine, "likelihood")
  UseMethod("engine_compute")
}

engine_compute.qorvel_local_engines <- function(engine, values, likelihood = TRUE) {
  handles <- engine_prepare(engine, values)
  description <- engine_description(engine)
  total <- numeric(length(run_results))
  for (h in handles) {
    total <- total + engine_call(description, .Call(C_compute, h, as.integer(likelihood)))
  }
  stats::setNames(total, run_results)
}

engine_compute.qorvel_cluster_engines <- function(engine, values, likelihood = TRUE) {
  cluster_compute(engine, values, likelihood)
}

# Likelihood and gradient runs asked of an engine set, as a fit reports them.
count_run <- function(engine, kind) {
  runs <- engine$runs %||% c(likelihood = 0, gradient = 0)
  runs[[kind]] <- runs[[kind]] + 1
  engine$runs <- runs
}

# Counts for each subject on its own, from one counting run per engine that
# keeps its results case by case: a matrix with a row per subject code, in
# code order, and the columns code and the five counts of run_results.
engine_count_subjects <- function(engine, values) UseMethod("engine_count_subjects")

engine_count_subjects.qorvel_local_engines <- function(engine, values) {
  handles <- engine_prepare(engine, values)
  description <- engine_description(engine)
  obs <- description$obs
  out <- lapply(seq_along(handles), function(g) {
    codes <- unique(obs$code[engine$groups[[g]]$rows])
    cases <- engine_call(description, .Call(C_caseResults, handles[[g]], 0L))$cases
    cbind(code = codes, cases = 1, paths = cases[, 2], nodes = cases[, 3],
          rejected = cases[, 4], path_nodes = cases[, 5])
  })
  counts <- do.call(rbind, out)
  counts[order(counts[, "code"]), , drop = FALSE]
}

engine_count_subjects.qorvel_cluster_engines <- function(engine, values) {
  cluster_count_subjects(engine, values)
}

# One simulated observed state per visit, in the rows of description$obs (NA
# where the visit has no observed state). With `paths`, the attribute "paths"
# holds the true state at every lattice point of each subject's path: a data
# frame of the point's row of description$obs (its latest visit), time,
# whether it is a visit, and the state, in subject and time order.
engine_simulate <- function(engine, values, paths = FALSE) {
  handles <- engine_prepare(engine, values)
  description <- engine_description(engine)
  state <- rep(NA_integer_, length(description$obs$id))
  truth <- vector("list", length(handles))
  for (g in seq_along(handles)) {
    sim <- engine_call(description, if (paths) {
      .Call(C_simulatePaths, handles[[g]])
    } else {
      .Call(C_simulate, handles[[g]])
    }, fun = "simulate")
    rows <- engine$groups[[g]]$rows
    state[rows[sim$row]] <- ifelse(sim$state == 0L, NA_integer_, sim$state)
    if (paths) {
      truth[[g]] <- data.frame(row = rows[sim$paths$row], time = sim$paths$time,
                               observation = sim$paths$observation, state = sim$paths$state)
    }
  }
  if (paths) {
    truth <- do.call(rbind, truth)
    # Rows are in subject and time order, and a point's row is its latest visit.
    truth <- truth[order(truth$row, truth$time), , drop = FALSE]
    rownames(truth) <- NULL
    attr(state, "paths") <- truth
  }
  state
}

# The model and data vectors of a named list as the entries take them: in
# the order of engine_vector_types, each by its name.
vector_arguments <- function(args) {
  names_ <- names(engine_vector_types)
  missing <- setdiff(names_, names(args))
  extra <- setdiff(names(args), names_)
  if (length(missing) || length(extra)) {
    stop("internal: model vectors ", if (length(missing)) paste("missing:", first_few(missing)),
         if (length(extra)) paste(" unknown:", first_few(extra)), call. = FALSE)
  }
  unname(args[names_])
}

# The host type of each of the 40 model and data vectors, in their order:
# doubles and one character vector, integers otherwise.
engine_vector_types <- local({
  names <- c(
    "freeParams", "fullParams", "misclassificationType", "nFreeParams", "subject", "time",
    "state", "transitionAllowed", "misclassificationAllowed", "covariates",
    "transitionCovariateConstraints", "misclassificationCovariates",
    "misclassificationCovariateConstraints", "transitionInterceptConstraints",
    "misclassificationInterceptConstraints", "pathTermNames", "pathInitialValue",
    "transitionPathConstraints", "misclassificationPathConstraints", "initialProbabilities",
    "nStates", "ignoredArgument", "nTransitionPredictors", "nTransitionInterceptParams",
    "nMisclassificationPredictors", "nMisclassificationInterceptParams", "nObservations",
    "ignoredCount", "nTransitionCovariates", "nTransitionCovariateParams",
    "nMisclassificationCovariates", "nMisclassificationCovariateParams", "nPathTerms",
    "nTransitionPathParams", "nMisclassificationPathParams", "isPicky", "nFixed",
    "fixedPositions", "stepNumerator", "stepDenominator")
  doubles <- c("freeParams", "fullParams", "time", "covariates", "misclassificationCovariates",
               "pathInitialValue", "initialProbabilities")
  types <- ifelse(names %in% doubles, "double", "integer")
  types[names == "pathTermNames"] <- "character"
  stats::setNames(types, names)
})

# The one-shot entry (.C) receives bare pointers and cannot see how long its
# vectors are: a short one would be read past its end. So R calls it through
# the checked door oneShot, which checks the types and the lengths the counts
# imply as makeManager does, and only then runs it. `args`: the 40 vectors of
# engine_vectors(), by position. Returns the six results.
one_shot_entry <- function(args, likelihood = TRUE) {
  fun <- "one_shot_entry"
  names_ <- names(engine_vector_types)
  if (!is.list(args) || length(args) != length(names_)) {
    qstop(fun, "`args` must be a list of the ", length(names_), " model and data vectors")
  }
  if (!is.null(names(args)) && !identical(names(args), names_)) {
    qstop(fun, "`args` must name the vectors ", first_few(names_), " in that order")
  }
  do.call(.Call, c(list(C_oneShot, as.integer(likelihood)), unname(args)))
}
