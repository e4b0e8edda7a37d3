# Likelihood evaluations on simulated cohorts, through the engine handles a
# fit keeps, in this process and over local clusters of 1, 2 and 4 workers;
# then the collapsed against the exhaustive evaluator on ever longer gaps.
# Usage: Rscript bench/cohorts.R OUT.csv   (against an installed qorvel)
# Never part of the tests: the figures depend on the machine.

suppressPackageStartupMessages(library(qorvel))
args <- commandArgs(trailingOnly = TRUE)
out <- if (length(args)) args[1] else "results.csv"
# QORVEL_BENCH_QUICK=1 runs the smallest cohorts only, to try the script.
quick <- identical(Sys.getenv("QORVEL_BENCH_QUICK"), "1")
sizes <- if (quick) 100 else c(100, 1000, 10000)
workers <- c(1, 2, 4)

# The simulated cohorts and models (shared with the other benchmarks) and the
# memory readings.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])),
                 "cohort-models.R"))

seconds <- function() as.numeric(Sys.time())

# Two parameter vectors in turn, so that every evaluation sets parameters
# on the engines as an optimiser does; the first run builds the engines.
# Short evaluations are timed in batches of at least `least` seconds.
time_evaluations <- function(engine, description, reps, least = 0.02) {
  params <- description$layout$params
  free <- !params$fixed
  values <- list(params$value, replace(params$value, free, params$value[free] - 0.05))
  start <- seconds()
  result <- qorvel:::engine_compute(engine, values[[2]])
  first <- seconds() - start
  start <- seconds()
  qorvel:::engine_compute(engine, values[[1]])
  batch <- max(1L, ceiling(least / max(seconds() - start, 1e-6)))
  times <- vapply(seq_len(reps), function(r) {
    start <- seconds()
    for (b in seq_len(batch)) qorvel:::engine_compute(engine, values[[(r + b) %% 2 + 1]])
    (seconds() - start) / batch
  }, numeric(1))
  list(median = stats::median(times), first = first, result = result)
}

clusters <- lapply(workers, function(k) parallel::makeCluster(k))
stamp <- function(...) message(format(Sys.time(), "%H:%M:%S "), ...)

rows <- list()
for (name in names(models)) {
  model <- models[[name]]
  for (n in sizes) {
    data <- model$data(n)
    reps <- if (n >= 10000) 3L else 7L
    evaluators <- c("collapsed", "exhaustive")
    for (evaluator in evaluators) {
      description <- description_of(model, data, evaluator)
      gc()
      before <- memory_mb("VmRSS")
      peak_ok <- reset_peak()
      serial <- time_evaluations(qorvel:::new_engine(description), description, reps)
      peak <- if (peak_ok) memory_mb("VmHWM") else NA
      r <- serial$result
      row <- data.frame(table = "cohort", model = name, evaluator = evaluator, subjects = n,
                        visits = nrow(data), lattice_points = NA, paths = r[["paths"]],
                        nodes = r[["nodes"]], reps = reps, eval_s = serial$median,
                        nodes_per_s = r[["nodes"]] / serial$median,
                        ms_per_subject = 1000 * serial$median / n,
                        rss_before_mb = before, peak_mb = peak, check.names = FALSE)
      for (k in workers) row[[paste0("workers_", k, "_s")]] <- row[[paste0("setup_", k, "_s")]] <- NA_real_
      # The exhaustive evaluator over clusters only where one run is short.
      spread <- evaluator == "collapsed" || serial$median < 10
      for (k in seq_along(workers)) {
        if (!spread) next
        engine <- qorvel:::new_engine(description, clusters[[k]], "bench")
        timed <- time_evaluations(engine, description, reps)
        stopifnot(abs(timed$result[["m2ll"]] - r[["m2ll"]]) <= 1e-10 * abs(r[["m2ll"]]),
                  identical(timed$result[-1], r[-1]))
        row[[paste0("workers_", workers[k], "_s")]] <- timed$median
        row[[paste0("setup_", workers[k], "_s")]] <- timed$first
        qorvel:::cluster_release(engine)
      }
      rows[[length(rows) + 1]] <- row
      stamp(name, ", ", n, " subjects, ", evaluator, ": ", signif(serial$median, 3), " s")
    }
  }
}

# One gap between the first and the last visit, of 10 to 80 lattice points:
# the collapsed evaluator grows polynomially, the exhaustive one
# exponentially, and runs only where it should end within a minute.
sweep_subjects <- if (quick) 5 else 20
sweep <- list()
exhaustive_rate <- NA
for (points in c(10, 20, 40, 80)) {
  set.seed(points)
  data <- do.call(rbind, lapply(seq_len(sweep_subjects), function(i) {
    data.frame(id = i, years = c(0, points), state = c(1, sample(1:2, 1)),
               age = round(stats::runif(1, 50, 80)))
  }))
  model <- list(args = list(transitions = returning, covariates = list("1-2" = ~ age), step = 1,
                            history = "TIS", constraint = list(TIS = c(NA, NA, 1, 1))))
  description <- description_of(model, data, "collapsed")
  collapsed <- time_evaluations(qorvel:::new_engine(description), description, 5L)
  nodes <- collapsed$result[["nodes"]]
  expected <- if (is.na(exhaustive_rate)) NA else nodes / exhaustive_rate
  exhaustive <- NA
  if (is.na(expected) || expected < 60) {
    description <- description_of(model, data, "exhaustive")
    exhaustive <- time_evaluations(qorvel:::new_engine(description), description, 1L)$median
    exhaustive_rate <- nodes / exhaustive
  }
  sweep[[length(sweep) + 1]] <- data.frame(
    table = "gap", model = "return 1<->2, TIS", subjects = sweep_subjects, lattice_points = points,
    paths = collapsed$result[["paths"]], nodes = nodes,
    collapsed_ms_per_subject = 1000 * collapsed$median / sweep_subjects,
    exhaustive_ms_per_subject = 1000 * exhaustive / sweep_subjects,
    exhaustive_expected_s = if (is.na(exhaustive)) expected else NA,
    speedup = exhaustive / collapsed$median)
  stamp("gap of ", points, " points: collapsed ", signif(collapsed$median, 3), " s, exhaustive ",
        if (is.na(exhaustive)) "not run" else paste(signif(exhaustive, 3), "s"))
}
sweep <- do.call(rbind, sweep)
# Growth exponent between successive lattice lengths: log ratio of times
# over log ratio of lengths.
sweep$collapsed_growth <- c(NA, diff(log(sweep$collapsed_ms_per_subject)) / diff(log(sweep$lattice_points)))

invisible(lapply(clusters, parallel::stopCluster))
cohort <- do.call(rbind, rows)
columns <- union(names(cohort), names(sweep))
widen <- function(d) {
  for (column in setdiff(columns, names(d))) d[[column]] <- NA
  d[columns]
}
all <- rbind(widen(cohort), widen(sweep))
dir.create(dirname(out), showWarnings = FALSE, recursive = TRUE)
utils::write.csv(all, out, row.names = FALSE)

fmt <- function(x, digits = 3) {
  text <- formatC(signif(x, digits), format = "fg", digits = digits, big.mark = ",")
  large <- !is.na(x) & abs(x) >= 1e9
  text[large] <- formatC(x[large], format = "e", digits = digits - 1)
  text[is.na(x)] <- "-"
  text
}
markdown <- function(d) {
  cat("| ", paste(names(d), collapse = " | "), " |\n", sep = "")
  cat("|", paste(rep("---:", ncol(d)), collapse = "|"), "|\n", sep = "")
  for (i in seq_len(nrow(d))) cat("| ", paste(unlist(d[i, ]), collapse = " | "), " |\n", sep = "")
}
cpu <- sub("^[^:]*: *", "", grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1])
compiler <- system2(file.path(R.home("bin"), "R"), c("CMD", "config", "CXX17"), stdout = TRUE)
compiler <- system(paste(compiler, "--version"), intern = TRUE)[1]
cat("\nMachine: ", cpu, ", ", parallel::detectCores(), " logical CPUs; ", R.version.string, "; ",
    compiler, "\n", sep = "")
cat("\nOne likelihood evaluation through the engine handles (median of ",
    paste(unique(cohort$reps), collapse = " or "), " runs); peak MB = VmHWM of the R process ",
    "during the serial runs, R itself included:\n\n", sep = "")
markdown(data.frame(model = cohort$model, evaluator = cohort$evaluator,
                    subjects = format(cohort$subjects, big.mark = ","),
                    nodes = fmt(cohort$nodes), `serial s` = fmt(cohort$eval_s),
                    `nodes/s` = fmt(cohort$nodes_per_s), `peak MB` = fmt(cohort$peak_mb),
                    `1 worker s` = fmt(cohort$workers_1_s), `2 workers s` = fmt(cohort$workers_2_s),
                    `4 workers s` = fmt(cohort$workers_4_s), check.names = FALSE))
cat("\nOne gap of n lattice points between the first and the last visit, return model ",
    "with TIS, ", sweep_subjects, " subjects; ms per subject:\n\n", sep = "")
markdown(data.frame(`lattice points` = sweep$lattice_points, paths = fmt(sweep$paths),
                    collapsed = fmt(sweep$collapsed_ms_per_subject),
                    `growth exponent` = fmt(sweep$collapsed_growth, 2),
                    exhaustive = ifelse(is.na(sweep$exhaustive_ms_per_subject),
                                        paste0("not run (~", fmt(sweep$exhaustive_expected_s), " s)"),
                                        fmt(sweep$exhaustive_ms_per_subject)),
                    speedup = fmt(sweep$speedup), check.names = FALSE))
cat("\nWritten to ", out, "\n", sep = "")
