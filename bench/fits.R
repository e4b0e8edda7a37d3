# Whole fits before and after the exact gradient, on simulated cohorts of
# 1,000 and 10,000 subjects (Markov, hidden, time in state): the earlier
# default (all parameters starting at 0, optim's BFGS with finite-difference
# gradients and Hessian) against qorvel()'s (data-based starting values,
# BFGS with the exact gradient, Hessian from gradient differences), and
# qorvel() with plain BFGS (`control$condition = FALSE`) against its default,
# which whitens the parameters by the subjects' gradients where its rule
# says that pays; with the phases of the default fit (describing the model
# and building the engines, starting values, optimiser, Hessian).
# Usage: Rscript bench/fits.R OUT.csv   (against an installed qorvel)
# Never part of the tests: the figures depend on the machine.

suppressPackageStartupMessages(library(qorvel))
args <- commandArgs(trailingOnly = TRUE)
out <- if (length(args)) args[1] else "fits.csv"
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])),
                 "cohort-models.R"))
sizes <- cohort_sizes


# The earlier default, through the same engines.
finite_differences <- function(description) {
  engine <- qorvel:::new_engine(description)
  params <- description$layout$params
  free <- !params$fixed
  values <- replace(params$value, params$block %in% c("ti", "tx", "th", "mx"), 0)
  values[params$block == "mi" & free] <- 0
  fn <- function(theta) qorvel:::engine_compute(engine, replace(values, free, theta))[["m2ll"]]
  start <- proc.time()[["elapsed"]]
  opt <- stats::optim(values[free], fn, method = "BFGS", hessian = TRUE)
  list(seconds = proc.time()[["elapsed"]] - start, m2ll = opt$value,
       likelihood = engine$runs[["likelihood"]], gradient = 0)
}

exact_gradient <- function(case, data, condition = "auto") {
  a <- case$model$args
  start <- proc.time()[["elapsed"]]
  fit <- suppressWarnings(qorvel(state ~ years, subject = id, data = data,
                                 transitions = a$transitions, covariates = a$covariates,
                                 history = a$history, constraint = a$constraint, step = a$step,
                                 misclassification = case$errors,
                                 initial = if (is.null(case$errors)) NULL else 1,
                                 control = list(condition = condition)))
  seconds <- proc.time()[["elapsed"]] - start
  list(seconds = seconds, m2ll = fit$minus2loglik,
       likelihood = fit$evaluations, gradient = fit$gradient_evaluations,
       converged = fit$diagnostics$converged, conditioned = isTRUE(fit$optim$conditioned),
       optimiser_s = fit$elapsed, describe_s = seconds - fit$elapsed,
       phases = fit$optim$seconds, em_steps = fit$optim$em_steps)
}

rows <- list()
for (case in cohort_cases) {
  for (n in sizes) {
    data <- case_data(case, n)
    description <- case_description(case, data)
    before <- finite_differences(description)
    after <- exact_gradient(case, data)
    plain <- exact_gradient(case, data, FALSE)
    rows[[length(rows) + 1L]] <- data.frame(
      cohort = case$name, subjects = n, parameters = sum(!description$layout$params$fixed),
      fd_s = before$seconds, fd_likelihood = before$likelihood, fd_m2ll = before$m2ll,
      exact_s = after$seconds, exact_likelihood = after$likelihood,
      exact_gradient = after$gradient, exact_m2ll = after$m2ll, converged = after$converged,
      speedup = before$seconds / after$seconds, whitened = after$conditioned,
      optimiser_s = after$optimiser_s, describe_s = after$describe_s,
      start_s = after$phases[["start"]], bfgs_s = after$phases[["optimiser"]],
      hessian_s = after$phases[["hessian"]], em_steps = after$em_steps,
      plain_optimiser_s = plain$optimiser_s,
      plain_likelihood = plain$likelihood, plain_gradient = plain$gradient,
      plain_m2ll = plain$m2ll)
    message(sprintf(paste("%-14s %6d subjects: finite differences %.2f s (%d evaluations, -2LL %.3f);",
                          "exact gradient %.2f s (%d + %d gradients, -2LL %.3f), %.1fx"),
                    case$name, n, before$seconds, before$likelihood, before$m2ll, after$seconds,
                    after$likelihood, after$gradient, after$m2ll, before$seconds / after$seconds))
    message(sprintf(paste("%-14s %6d subjects: phases: description and engines %.2f s,",
                          "starting values %.2f s, optimiser %.2f s, Hessian %.2f s"),
                    case$name, n, after$describe_s, after$phases[["start"]],
                    after$phases[["optimiser"]], after$phases[["hessian"]]))
    message(sprintf(paste("%-14s %6d subjects: optimiser and Hessian %.2f s (%d + %d, %s) against",
                          "plain BFGS %.2f s (%d + %d); -2LL difference %.2g"),
                    case$name, n, after$optimiser_s, after$likelihood, after$gradient,
                    if (after$conditioned) "whitened" else "not whitened", plain$optimiser_s,
                    plain$likelihood, plain$gradient, after$m2ll - plain$m2ll))
  }
}
utils::write.csv(do.call(rbind, rows), out, row.names = FALSE)
