# Simulated data from a fitted model: the fit's visits, or a new schedule of
# visits with its own covariates, with observed states drawn by the engine
# from R's random stream.

simulate.qorvel <- function(object, nsim = 1, seed = NULL, newdata = NULL, paths = FALSE, ...) {
  fun <- "simulate"
  extra <- names(list(...))
  if (...length()) {
    qstop(fun, "unused argument(s) ", if (is.null(extra) || any(extra == "")) {
      paste(...length(), "unnamed")
    } else {
      quote_all(extra)
    }, ": simulate() takes `nsim`, `seed`, `newdata` and `paths`")
  }
  nsim <- check_nsim(nsim, fun)
  check_seed(seed, fun)
  check_flag(paths, "paths", fun)
  schedule <- if (is.null(newdata)) fit_schedule(object) else newdata_schedule(object, newdata, fun)
  n <- nrow(schedule$visits)
  if (nsim * n > .Machine$integer.max) {
    qstop(fun, "`nsim` = ", format(nsim, scientific = FALSE), " simulations of ", n,
          " visits would give ", format(nsim * n, big.mark = ","), " rows, more than a data ",
          "frame holds (2^31 - 1); use a smaller `nsim`")
  }
  values <- fit_values(object)
  description <- model_description(object)
  # The simulated rows: the visits' columns, sim and state, with a copy for
  # each of stacking and reordering; with `paths`, a row per lattice point.
  rows_bytes <- nsim * n * 8 * (ncol(schedule$visits) + 2) * 3
  points <- if (paths) {
    lattice_point_count(engine_description(schedule$engine)$obs, description$step)
  } else {
    0
  }
  true_paths <- if (paths) {
    paste0(" and ", format(points, big.mark = ",", scientific = FALSE),
           " lattice points of true paths")
  }
  check_result_size(rows_bytes + nsim * points * 200,
                    paste0("`nsim` = ", format(nsim, scientific = FALSE), " simulations of ", n,
                           " visits", true_paths),
                    paste0("use a smaller `nsim`", if (paths) " or `paths = FALSE`"), fun)
  run <- with_seed(seed, lapply(seq_len(nsim), function(i) {
    simulate_schedule(schedule, values, paths)
  }))
  rows <- lapply(run$value, `[[`, "rows")
  out <- schedule$visits[unlist(rows), , drop = FALSE]
  time <- unlist(lapply(run$value, `[[`, "time"))
  if (!is.null(time)) out[[schedule$time_column]] <- time
  state <- unlist(lapply(run$value, `[[`, "state"))
  out[[schedule$state_column]] <- state_values(description, state)
  out <- cbind(sim = rep(seq_len(nsim), lengths(rows)), out)
  rownames(out) <- NULL
  attr(out, "seed") <- run$rng
  if (!paths) return(out)
  structure(list(visits = out, paths = path_frame(description, schedule, run$value)),
            seed = run$rng)
}

# The true paths of all simulations stacked: sim, subject, time, the true
# state coded like the fit's observed states, and whether the point is a
# visit of the simulated data.
path_frame <- function(description, schedule, runs) {
  truth <- lapply(runs, `[[`, "path")
  ids <- engine_description(schedule$engine)$obs$id
  out <- data.frame(sim = rep(seq_along(truth), vapply(truth, nrow, integer(1))),
                    subject = ids[unlist(lapply(truth, `[[`, "row"))],
                    time = unlist(lapply(truth, `[[`, "time")),
                    state = state_values(description, unlist(lapply(truth, `[[`, "state"))),
                    visit = unlist(lapply(truth, `[[`, "visit")),
                    stringsAsFactors = FALSE)
  rownames(out) <- NULL
  out
}

check_nsim <- function(nsim, fun) check_count(nsim, "nsim", fun)

check_seed <- function(seed, fun) {
  if (!is.null(seed) && (!is.numeric(seed) || length(seed) != 1L || !is.finite(seed))) {
    qstop(fun, "`seed` must be NULL or a single number for set.seed(); got ", deparse(seed))
  }
}

# Evaluates `code` with the random stream started from `seed` and puts the
# caller's stream back afterwards, on error too (also when there was none
# yet); without a seed `code` draws from the stream as it is. Returns the
# value and the random state it started from, as stats::simulate records it.
with_seed <- function(seed, code) {
  if (is.null(seed)) {
    if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE)) stats::runif(1)
    rng <- get(".Random.seed", envir = globalenv())
    return(list(value = code, rng = rng))
  }
  had <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  saved <- if (had) get(".Random.seed", envir = globalenv())
  on.exit(if (had) {
    assign(".Random.seed", saved, envir = globalenv())
  } else {
    rm(".Random.seed", envir = globalenv())
  })
  set.seed(seed)
  list(value = code, rng = structure(seed, kind = as.list(RNGkind())))
}

# Observed states coded like the fit's data: factor levels or integers.
state_values <- function(desc, state) {
  if (desc$obs$state_factor) factor(desc$states[state], levels = desc$states) else state
}

# What a simulation runs on: the visits (a data frame whose rows are the
# engine's rows, in order), the engine over them, and the columns that
# receive the simulated states (and, with exact absorbing times, the times).
fit_schedule <- function(object) {
  description <- model_description(object)
  schedule_of(description, object$data, object$engine)
}

newdata_schedule <- function(object, newdata, fun) {
  desc <- model_description(object)
  if (!is.data.frame(newdata) || !nrow(newdata)) {
    qstop(fun, "`newdata` must be a data frame with at least one row")
  }
  formula <- fit_formula(desc)
  state_vars <- all.vars(formula[[2]])
  misc_formulas <- if (desc$misc$type == misc_kind[["logit"]]) desc$misc$design$formulas
  needed <- unique(c(desc$obs$subject_column, all.vars(formula[[3]]),
                     unlist(lapply(c(desc$covariates$formulas, misc_formulas), all.vars)),
                     if (identical(desc$initial, "first")) state_vars))
  missing <- setdiff(needed, names(newdata))
  if (length(missing)) {
    qstop(fun, "`newdata` lacks the column(s) ", quote_all(missing), " that the fit's model needs",
          if (identical(desc$initial, "first") && any(state_vars %in% missing))
            " (the paths start in the state first observed)")
  }
  # Without the state column every visit gets a simulated state; with it,
  # visits whose state is missing stay unobserved.
  all_observed <- !all(state_vars %in% names(newdata))
  for (v in setdiff(state_vars, names(newdata))) newdata[[v]] <- NA
  obs <- check_data(formula, desc$obs$subject_column, newdata, desc$states, fun, "newdata")
  obs <- choose_rows(obs, desc$starts$support %||% desc$initial, desc$misc,
                     list(states = desc$states), fun)
  check_lattice(obs, desc$step, fun,
                advice = paste("give `newdata` at most one visit of a subject per lattice point",
                               "of the fit's step"))
  desc$starts <- simulation_starts(desc$starts, newdata, obs, fun)
  if (all_observed) obs$state[] <- 1L
  visits <- newdata[obs$row, , drop = FALSE]
  # The fit's design: its columns, factor levels and centring constants.
  obs$X <- covariate_rows(desc$covariates, visits, fun)
  obs$W <- if (desc$misc$type == misc_kind[["logit"]]) {
    covariate_rows(desc$misc$design, visits, fun)
  } else {
    matrix(0, nrow(visits), 0)
  }
  desc$obs <- obs
  schedule_of(desc, visits, NULL)
}

# With exact absorbing times an absorbing state is entered at the time it is
# recorded, so the simulation runs on every lattice point of each subject
# and a path that enters an absorbing state between two visits is recorded
# there, with no visit after it. Otherwise the visits are the engine's rows.
schedule_of <- function(description, visits, engine) {
  obs <- description$obs
  absorbing <- which(rowSums(description$transitions) == 0)
  column <- function(name, default) if (name %in% names(visits)) name else default
  schedule <- list(visits = visits,
                   state_column = column(obs$state_name, "state"),
                   time_column = column(obs$time_name, "time"),
                   exact = description$exact_absorbing && length(absorbing) > 0)
  if (!schedule$exact) {
    schedule$engine <- engine %||% new_engine(description)
    return(schedule)
  }
  lattice <- lattice_rows(obs, description$step)
  observed <- !is.na(obs$state)
  for (name in c("code", "id", "initial")) obs[[name]] <- obs[[name]][lattice$visit]
  obs$time <- lattice$time
  obs$state <- rep(1L, length(lattice$time))
  obs$X <- obs$X[lattice$visit, , drop = FALSE]
  obs$W <- obs$W[lattice$visit, , drop = FALSE]
  if (!is.null(description$starts)) {
    description$starts$Z <- description$starts$Z[lattice$visit, , drop = FALSE]
    description$starts[c("known", "censor", "exact")] <- list(NULL)
  }
  description$obs <- obs
  schedule$lattice <- lattice
  schedule$observed <- observed
  schedule$absorbing <- absorbing
  schedule$engine <- new_engine(description)
  schedule
}

# Every lattice point from each subject's first visit to its last: its time,
# the visit at or before it whose covariates it carries, and whether it is
# that visit itself.
lattice_rows <- function(obs, step) {
  k <- lattice_index(obs$time, step)
  first <- !duplicated(obs$code)
  last <- !duplicated(obs$code, fromLast = TRUE)
  sizes <- k[last] - k[first] + 1
  if (sum(sizes) > .Machine$integer.max) {
    qstop("simulate", "exact absorbing times need every lattice point of the visits, ",
          format(sum(sizes), big.mark = ","), " of them, more than can be simulated (2^31 - 1)")
  }
  # Subjects are coded 1, 2, ... in the order of their rows.
  subject <- rep(seq_along(sizes), sizes)
  index <- rep(k[first], sizes) + sequence(sizes) - 1
  at <- cumsum(c(0, sizes))[obs$code] + k - k[first][obs$code] + 1
  visit <- integer(length(index))
  visit[at] <- seq_along(k)
  visit <- cummax(visit)
  time <- index * step[1] / step[2]
  time[at] <- obs$time
  list(time = time, visit = visit, is_visit = seq_along(index) %in% at, code = subject)
}

# One simulation: the rows of the visits it keeps, their states, (with
# exact absorbing times) their times, and with `paths` the true path at each
# lattice point: row of the engine's data, time, state, and whether the point
# is a visit of the simulated data.
simulate_schedule <- function(schedule, values, paths = FALSE) {
  state <- engine_simulate(schedule$engine, values, paths)
  path <- attr(state, "paths")
  attr(state, "paths") <- NULL
  if (!schedule$exact) {
    if (paths) path$visit <- path$observation
    return(list(rows = seq_along(state), state = state, path = path))
  }
  lattice <- schedule$lattice
  absorbed <- state %in% schedule$absorbing
  before <- stats::ave(as.integer(absorbed), lattice$code, FUN = cumsum)
  entry <- absorbed & before == 1L
  keep <- (lattice$is_visit & before == 0L) | entry
  rows <- lattice$visit[keep]
  state <- state[keep]
  # A visit whose state was not recorded stays so, unless the path was
  # absorbed there: that entry is recorded at its exact time.
  state[!schedule$observed[rows] & !entry[keep]] <- NA_integer_
  # Every lattice point is a row of this engine's data, so a path point's row
  # is the lattice point itself.
  if (paths) path$visit <- keep[path$row]
  list(rows = rows, state = state, time = lattice$time[keep], path = path)
}

# The starts of a simulation over new visits: the starting logit's design
# at their rows; known, censored and exact visits are readings of recorded
# data and do not carry over.
simulation_starts <- function(starts, newdata, obs, fun) {
  if (is.null(starts)) return(NULL)
  if (identical(starts$kind, "estimate")) {
    starts$Z <- start_design(starts$formula, newdata, obs, fun)
  }
  starts[c("known", "censor", "exact")] <- list(NULL)
  starts
}
