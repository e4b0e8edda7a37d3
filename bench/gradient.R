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

# How the Markov gradient's cost grows with the parameters: the illness-death
# cohort of 10,000 subjects (1,000 with QORVEL_BENCH_QUICK=1) with k extra
# covariates (standard normal, one value per subject) on every move, 3 + 3 (k
# + 1) parameters.
n <- if (bench_quick) 1000 else 10000
base <- case_data(cohort_cases[[1]], n)
set.seed(5)
extra <- matrix(stats::rnorm(n * 6), n, 6, dimnames = list(NULL, paste0("x", 1:6)))
base <- cbind(base, extra[base$id, , drop = FALSE])
grow <- list()
for (k in c(0, 2, 4, 6)) {
  covariates <- stats::reformulate(c("age", if (k) paste0("x", seq_len(k))))
  description <- qorvel:::describe_model(state ~ years, "id", base, progressive, covariates,
                                         NULL, 0, NULL, NULL, "1/4", FALSE, TRUE, NULL, NULL,
                                         NULL, "bench")
  description$evaluator <- "collapsed"
  engine <- qorvel:::new_engine(description)
  values <- alternating_values(description)
  likelihood <- median_time(function() qorvel:::engine_compute(engine, values()))
  gradient <- median_time(function() qorvel:::engine_gradient(engine, values()))
  p <- sum(!description$layout$params$fixed)
  grow[[length(grow) + 1L]] <- data.frame(
    cohort = "Markov, extra covariates", subjects = n, parameters = p, likelihood_s = likelihood,
    gradient_s = gradient, ratio = gradient / likelihood)
  message(sprintf(paste("Markov with %2d parameters, %d subjects: likelihood %.4f s,",
                        "gradient %.4f s, ratio %.2f"),
                  p, n, likelihood, gradient, gradient / likelihood))
}
utils::write.csv(rbind(do.call(rbind, rows), do.call(rbind, grow)), out, row.names = FALSE)
