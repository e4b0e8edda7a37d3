# The exact gradient's cost against one likelihood evaluation, on simulated
# cohorts of 1,000 and 10,000 subjects: Markov, hidden (misclassification
# between states 1 and 2) and time in state.
# Usage: Rscript bench/gradient.R OUT.csv   (against an installed qorvel)
# Never part of the tests: the figures depend on the machine.

suppressPackageStartupMessages(library(qorvel))
args <- commandArgs(trailingOnly = TRUE)
out <- if (length(args)) args[1] else "gradient.csv"
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])),
                 "cohort-models.R"))
sizes <- cohort_sizes


rows <- list()
for (case in cohort_cases) {
  for (n in sizes) {
    data <- case_data(case, n)
    description <- case_description(case, data)
    engine <- qorvel:::new_engine(description)
    # Two parameter vectors in turn, as an optimiser moves: nothing computed
    # for one set of parameters serves the next evaluation.
    values <- alternating_values(description)
    likelihood <- median_time(function() qorvel:::engine_compute(engine, values()))
    gradient <- median_time(function() qorvel:::engine_gradient(engine, values()))
    rows[[length(rows) + 1L]] <- data.frame(
      cohort = case$name, subjects = n, parameters = sum(!description$layout$params$fixed),
      likelihood_s = likelihood, gradient_s = gradient, ratio = gradient / likelihood)
    message(sprintf("%-14s %6d subjects: likelihood %.4f s, gradient %.4f s, ratio %.2f",
                    case$name, n, likelihood, gradient, gradient / likelihood))
  }
}
utils::write.csv(do.call(rbind, rows), out, row.names = FALSE)
