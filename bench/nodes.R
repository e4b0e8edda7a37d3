# Nanoseconds per merged node of the kept-lattice passes on one thread: a
# likelihood evaluation and its gradient, for the time-in-state cohort
# (return 1 <-> 2, "TIS") at steps 1/12 and 1/52, with the bytes of the kept
# lattices and the peak resident memory (the kept lattices and the run's
# buffers) per merged node.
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
  likelihood <- median_time(function() qorvel:::engine_compute(engine, values()))
  gradient <- median_time(function() qorvel:::engine_gradient(engine, values()))
  rows[[i]] <- data.frame(
    cohort = "time in state", step = step, subjects = n, merged_nodes = nodes,
    likelihood_s = likelihood, gradient_s = gradient,
    likelihood_ns_per_node = 1e9 * likelihood / nodes,
    gradient_ns_per_node = 1e9 * gradient / nodes, ratio = gradient / likelihood,
    kept_bytes_per_node = kept, peak_bytes_per_node = (peak - before) * 2^20 / nodes)
  message(sprintf(paste("time in state, step %s, %d subjects, %.3g M merged nodes:",
                        "likelihood %.2f ns/node, gradient %.2f ns/node (%.2fx),",
                        "kept %.1f bytes/node, peak %.1f bytes/node"),
                  step, n, nodes / 1e6, 1e9 * likelihood / nodes, 1e9 * gradient / nodes,
                  gradient / likelihood, kept, (peak - before) * 2^20 / nodes))
  rm(engine)
  gc()
}
utils::write.csv(do.call(rbind, rows), out, row.names = FALSE)
