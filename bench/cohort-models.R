# Simulated cohorts and the models the R benchmarks fit to them.

# QORVEL_BENCH_QUICK=1 runs the smallest cohorts only, to try the scripts.
bench_quick <- identical(Sys.getenv("QORVEL_BENCH_QUICK"), "1")
# The cohort sizes of the gradient, fit and msm benchmarks.
cohort_sizes <- if (bench_quick) 1000 else c(1000, 10000)

# Discrete-time paths on a grid of `step`, observed every `gap` time units
# up to `horizon`; `recovery` adds the move 2 -> 1, `misread` the chance
# that states 1 and 2 are recorded as each other.
simulate_cohort <- function(n, recovery, gap, horizon, step, misread = 0, seed = 1) {
  set.seed(seed)
  grid <- seq(0, horizon, by = step)
  visits <- seq(0, horizon, by = gap)
  rows <- vector("list", n)
  for (i in seq_len(n)) {
    age <- round(stats::runif(1, 50, 80))
    s <- 1
    tis <- 0
    path <- integer(length(grid))
    path[1] <- 1
    for (k in seq_along(grid)[-1]) {
      if (s == 1) {
        p <- stats::plogis(c(-3 + 0.04 * (age - 65), -5)) * 4 * step
        s <- sample(c(1, 2, 3), 1, prob = c(max(1 - sum(p), 0.05), p))
      } else if (s == 2) {
        p <- c(if (recovery) 0.3 * step else 0, stats::plogis(-3.5 + 0.2 * tis) * 4 * step)
        s <- sample(c(2, 1, 3), 1, prob = c(max(1 - sum(p), 0.05), p))
      }
      tis <- if (path[k - 1] == s) tis + step else 0
      path[k] <- s
    }
    state <- path[match(round(visits / step), round(grid / step))]
    alive <- state != 3
    if (misread > 0) {
      flip <- alive[-1] & stats::runif(length(state) - 1) < misread
      state[-1][flip] <- 3 - state[-1][flip]
    }
    # Death ends the visits.
    last <- if (any(state == 3)) which(state == 3)[1] else length(state)
    rows[[i]] <- data.frame(id = i, years = visits[seq_len(last)], state = state[seq_len(last)],
                            age = age)
  }
  do.call(rbind, rows)
}

progressive <- rbind(c(0, 1, 1), c(0, 0, 1), c(0, 0, 0))
returning <- rbind(c(0, 1, 1), c(1, 0, 1), c(0, 0, 0))
models <- list(
  "illness-death" = list(
    data = function(n) simulate_cohort(n, FALSE, gap = 1, horizon = 6, step = 0.25),
    args = list(transitions = progressive, covariates = list("1-2" = ~ age), step = "1/4")),
  "illness-death, TIS, fixed misclassification" = list(
    data = function(n) simulate_cohort(n, FALSE, gap = 1, horizon = 6, step = 0.25, misread = 0.05),
    args = list(transitions = progressive, covariates = list("1-2" = ~ age), step = "1/4",
                history = "TIS", constraint = list(TIS = c(NA, NA, 1)), initial = 1,
                misclassification = rbind(c(0, 0.05, 0), c(0.05, 0, 0), c(0, 0, 0)))),
  "return 1<->2, TIS" = list(
    data = function(n) simulate_cohort(n, TRUE, gap = 2, horizon = 6, step = 0.5),
    args = list(transitions = returning, covariates = list("1-2" = ~ age), step = "1/2",
                history = "TIS", constraint = list(TIS = c(NA, NA, 1, 1))))
)

# `misclassification` and `initial`, when given, replace the model's.
description_of <- function(model, data, evaluator,
                           misclassification = model$args$misclassification,
                           initial = model$args$initial) {
  a <- model$args
  description <- qorvel:::describe_model(state ~ years, "id", data, a$transitions, a$covariates,
                                         a$history, 0, misclassification, initial, a$step, FALSE,
                                         TRUE, a$constraint, NULL, NULL, "bench")
  description$evaluator <- evaluator
  description
}


# The cohorts the gradient and fit benchmarks run on: Markov, hidden
# (misclassification between states 1 and 2) and time in state.
hidden_errors <- list(allowed = rbind(c(0, 1, 0), c(1, 0, 0), c(0, 0, 0)))
cohort_cases <- list(
  list(name = "Markov", model = models[["illness-death"]], misread = 0, errors = NULL),
  list(name = "hidden", model = models[["illness-death"]], misread = 0.05, errors = hidden_errors),
  list(name = "time in state", model = models[["return 1<->2, TIS"]], misread = 0, errors = NULL)
)

# A case's cohort of n subjects and its model description.
case_data <- function(case, n) {
  if (case$misread > 0) {
    return(simulate_cohort(n, FALSE, gap = 1, horizon = 6, step = 0.25, misread = case$misread))
  }
  case$model$data(n)
}
case_description <- function(case, data) {
  description_of(case$model, data, "collapsed", case$errors,
                 initial = if (is.null(case$errors)) NULL else 1)
}

# Median seconds of `f` over `reps` runs, each repeated to last `least` s.
median_time <- function(f, reps = 7L, least = 0.05) {
  start <- proc.time()[["elapsed"]]
  f()
  batch <- max(1L, ceiling(least / max(proc.time()[["elapsed"]] - start, 1e-6)))
  stats::median(vapply(seq_len(reps), function(r) {
    start <- proc.time()[["elapsed"]]
    for (b in seq_len(batch)) f()
    (proc.time()[["elapsed"]] - start) / batch
  }, numeric(1)))
}

# A function that returns the starting values and the same moved by -0.05
# in turn.
alternating_values <- function(description) {
  params <- description$layout$params
  free <- !params$fixed
  both <- list(params$value, replace(params$value, free, params$value[free] - 0.05))
  k <- 1L
  function() {
    k <<- 3L - k
    both[[k]]
  }
}

# Peak resident memory of this process (VmHWM), reset before each measurement by
# writing 5 to /proc/self/clear_refs, so that a measurement's peak is its own.
memory_mb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}
reset_peak <- function() {
  tryCatch({
    writeLines("5", "/proc/self/clear_refs")
    TRUE
  }, error = function(e) FALSE, warning = function(w) FALSE)
}
