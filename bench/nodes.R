# Nanoseconds per merged node of the kept-lattice passes on one thread: a
# likelihood evaluation, its gradient, and a gradient asked right after a
# likelihood at the same point (as the optimiser asks most of them), for the time-in-state cohort
# (return 1 <-> 2, "TIS") at steps 1/12 and 1/52, with the bytes of the kept
# lattices and the peak resident memory (the kept lattices and the run's
# buffers) per merged node; the times are medians of 11 runs, with the
# fastest run beside them.
# Usage: Rscript bench/nodes.R OUT.csv   (against an installed qorvel)
# Never part of the tests: the figures depend on the machine.

suppressPackageStartupMessages(library(qorvel))
args <- commandArgs(trailingOnly = TRUE)
out <- if (length(args)) args[1] else "nodes.csv"
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])),
                 "cohort-models.R"))

# Subjects per step: the finer step's lattices grow with the square of its inverse.
plans <- if (bench_quick) {
  data.frame(step = c("1/12", "1/52"), subjects = c(200, 50))
} else {
  data.frame(step = c("1/12", "1/52"), subjects = c(2000, 500))
}
model <- models[["return 1<->2, TIS"]]

# The seconds of each of `reps` timed runs of `f` (as median_time times
# them). On a machine shared with other work the median carries the others'
# load; the fastest run is the pass's own speed more nearly, so both are kept.
run_times <- function(f, reps = 11L, least = 0.05) {
  start <- proc.time()[["elapsed"]]
  f()
  batch <- max(1L, ceiling(least / max(proc.time()[["elapsed"]] - start, 1e-6)))
  vapply(seq_len(reps), function(r) {
    start <- proc.time()[["elapsed"]]
    for (b in seq_len(batch)) f()
    (proc.time()[["elapsed"]] - start) / batch
  }, numeric(1))
}

rows <- list()
for (i in seq_len(nrow(plans))) {
  step <- plans$step[i]
  n <- plans$subjects[i]
  data <- simulate_cohort(n, TRUE, gap = 2, horizon = 6, step = 1 / 12)
  m <- model
  m$args$step <- step
  description <- description_of(m, data, "collapsed")
  values <- alternating_values(description)
  engine <- qorvel:::new_engine(description)
  nodes <- sum(qorvel:::engine_lattice_subjects(engine, values())$nodes[, "merged_nodes"])
  gc()
  before <- memory_mb("VmRSS")
  peak_ok <- reset_peak()
  # The first evaluation keeps the lattices; the timed ones use them.
  qorvel:::engine_compute(engine, values())
  peak <- if (peak_ok) memory_mb("VmHWM") else NA
  kept <- qorvel:::engine_kept_bytes(engine) / nodes
  likelihood_runs <- run_times(function() qorvel:::engine_compute(engine, values()))
  gradient_runs <- run_times(function() qorvel:::engine_gradient(engine, values()))
  # Each timed gradient follows an untimed likelihood at its point.
  after_runs <- vapply(seq_len(11L), function(r) {
    v <- values()
    qorvel:::engine_compute(engine, v)
    start <- proc.time()[["elapsed"]]
    qorvel:::engine_gradient(engine, v)
    proc.time()[["elapsed"]] - start
  }, numeric(1))
  likelihood <- stats::median(likelihood_runs)
  gradient <- stats::median(gradient_runs)
  after <- stats::median(after_runs)
  # What the engine holds between runs (the kept lattices, the passes'
  # buffers and the forwards a gradient at the same point reads) per node.
  held <- sum(qorvel:::engine_held_bytes(engine)) / nodes
  rows[[i]] <- data.frame(
    cohort = "time in state", step = step, subjects = n, merged_nodes = nodes,
    likelihood_s = likelihood, gradient_s = gradient,
    likelihood_ns_per_node = 1e9 * likelihood / nodes,
    gradient_ns_per_node = 1e9 * gradient / nodes, ratio = gradient / likelihood,
    gradient_after_likelihood_ns_per_node = 1e9 * after / nodes,
    gradient_after_likelihood_ratio = after / likelihood,
    likelihood_fastest_ns_per_node = 1e9 * min(likelihood_runs) / nodes,
    gradient_fastest_ns_per_node = 1e9 * min(gradient_runs) / nodes,
    kept_bytes_per_node = kept, held_bytes_per_node = held, peak_bytes_per_node = (peak - before) * 2^20 / nodes)
  message(sprintf(paste("time in state, step %s, %d subjects, %.3g M merged nodes:",
                        "likelihood %.2f ns/node (fastest %.2f), gradient %.2f ns/node",
                        "(fastest %.2f, %.2fx), after a likelihood at its point %.2f ns/node",
                        "(%.2fx), kept %.1f bytes/node, peak %.1f bytes/node"),
                  step, n, nodes / 1e6, 1e9 * likelihood / nodes,
                  1e9 * min(likelihood_runs) / nodes, 1e9 * gradient / nodes,
                  1e9 * min(gradient_runs) / nodes, gradient / likelihood,
                  1e9 * after / nodes, after / likelihood, kept,
                  (peak - before) * 2^20 / nodes))
  rm(engine)
  gc()
}
utils::write.csv(do.call(rbind, rows), out, row.names = FALSE)

# With QORVEL_BENCH_LARGE=1, also the 10,000-subject cohort at step 1/52 on 8
# threads under the default memory limit (about 566 M merged nodes, more than
# the limit keeps): peak and resident memory, what the engine holds, and the
# seconds of an evaluation and a gradient, into OUT-large.csv. Minutes of
# work and a few GB, so not part of a plain `make bench`.
if (identical(Sys.getenv("QORVEL_BENCH_LARGE"), "1")) {
  data <- simulate_cohort(10000, TRUE, gap = 2, horizon = 6, step = 1 / 12)
  m <- model
  m$args$step <- "1/52"
  description <- description_of(m, data, "collapsed")
  description$threads <- 8L
  values <- alternating_values(description)
  gc()
  before <- memory_mb("VmRSS")
  peak_ok <- reset_peak()
  engine <- qorvel:::new_engine(description)
  timed <- function(f) {
    start <- proc.time()[["elapsed"]]
    f()
    proc.time()[["elapsed"]] - start
  }
  first <- timed(function() qorvel:::engine_compute(engine, values()))
  likelihood <- stats::median(vapply(1:5, function(k) {
    timed(function() qorvel:::engine_compute(engine, values()))
  }, numeric(1)))
  gradient <- stats::median(vapply(1:3, function(k) {
    timed(function() qorvel:::engine_gradient(engine, values()))
  }, numeric(1)))
  peak <- if (peak_ok) memory_mb("VmHWM") else NA
  resident <- memory_mb("VmRSS")
  kept <- qorvel:::engine_kept_bytes(engine) / 2^20
  held <- if (exists("engine_held_bytes", asNamespace("qorvel"))) {
    sum(qorvel:::engine_held_bytes(engine)) / 2^20
  } else NA
  nodes <- sum(qorvel:::engine_lattice_subjects(engine, values())$nodes[, "merged_nodes"])
  large <- data.frame(
    cohort = "time in state", step = "1/52", subjects = 10000, threads = 8,
    merged_nodes = nodes, first_s = first, likelihood_s = likelihood, gradient_s = gradient,
    peak_mb = peak - before, resident_mb = resident - before, kept_mb = kept, held_mb = held)
  message(sprintf(paste("time in state, step 1/52, 10000 subjects, 8 threads, %.3g M merged",
                        "nodes: first %.1f s, likelihood %.2f s, gradient %.2f s, peak %.0f MB,",
                        "resident %.0f MB, kept %.0f MB, held %.0f MB"),
                  nodes / 1e6, first, likelihood, gradient, peak - before, resident - before,
                  kept, held))
  utils::write.csv(large, sub("[.]csv$", "-large.csv", out), row.names = FALSE)
}
