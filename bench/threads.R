# One likelihood evaluation and one gradient of qorvel's benchmark cohorts
# (Markov, hidden, time in state; 10,000 and 50,000 subjects) on 1, 2, 4 and
# 8 native threads, the parameters changed at every evaluation as an
# optimiser changes them; speed-ups against one thread, and the process's
# peak resident memory after the 50,000-subject runs.
# Usage: Rscript bench/threads.R OUT.csv   (against an installed qorvel)
# Never part of the tests: the figures depend on the machine.

suppressPackageStartupMessages(library(qorvel))
args <- commandArgs(trailingOnly = TRUE)
out <- if (length(args)) args[1] else "threads.csv"
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])),
                 "cohort-models.R"))
sizes <- if (bench_quick) 1000 else c(10000, 50000)
thread_counts <- c(1L, 2L, 4L, 8L)
cores <- parallel::detectCores()

peak_mb <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmHWM", status, value = TRUE))) / 1024
}

rows <- list()
for (case in cohort_cases) {
  for (n in sizes) {
    data <- case_data(case, n)
    description <- case_description(case, data)
    engine <- qorvel:::new_engine(description)
    next_values <- alternating_values(description)
    for (threads in thread_counts) {
      engine$threads <- threads
      evaluation <- median_time(function() qorvel:::engine_compute(engine, next_values()),
                                reps = 5L)
      gradient <- median_time(function() qorvel:::engine_gradient(engine, next_values()),
                              reps = 5L)
      rows[[length(rows) + 1L]] <- data.frame(case = case$name, subjects = n, threads = threads,
                                              evaluation_s = evaluation, gradient_s = gradient)
      cat(sprintf("%-14s %6d subjects, %d threads: evaluation %.4f s, gradient %.4f s\n",
                  case$name, n, threads, evaluation, gradient))
    }
    rm(engine)
    invisible(gc())
  }
}
results <- do.call(rbind, rows)
one <- results[results$threads == 1L, ]
key <- paste(results$case, results$subjects)
results$evaluation_speedup <- one$evaluation_s[match(key, paste(one$case, one$subjects))] /
  results$evaluation_s
results$gradient_speedup <- one$gradient_s[match(key, paste(one$case, one$subjects))] /
  results$gradient_s
results$cores <- cores
results$peak_mb <- peak_mb()
utils::write.csv(results, out, row.names = FALSE)
cat(sprintf("\n%d cores; process peak resident memory %.0f MB\n", cores, peak_mb()))
print(results[, c("case", "subjects", "threads", "evaluation_s", "evaluation_speedup",
                  "gradient_s", "gradient_speedup")], digits = 3, row.names = FALSE)
