# qorvel against msm, the continuous-time multi-state package, on the same
# simulated cohorts of 1,000 and 10,000 subjects in one run: illness-death
# visited yearly for six years (qorvel on a lattice of step 1/4), as a
# Markov model without covariate, with age on the move 1 -> 2, and hidden
# (states 1 and 2 recorded as each other; msm's `ematrix`). For each, one
# likelihood evaluation (qorvel: engine_compute on built engines, the
# parameters changed at every evaluation as an optimiser changes them; msm:
# its likelihood function at its estimates, and msm(fixedpars = TRUE), which
# also prepares the data) and a whole fit with each package's defaults.
# qorvel runs both with its merged lattice ("collapsed") and with the
# matrix products it uses for models without path-dependent terms
# ("Markov shortcut"). Last, qorvel's time-in-state cohort fitted with its
# time-in-state model against the Markov model of the same data.
# Usage: Rscript bench/msm.R OUT.csv   (against an installed qorvel; needs msm)
# Never part of the tests: the figures depend on the machine.

suppressPackageStartupMessages(library(qorvel))
if (!requireNamespace("msm", quietly = TRUE)) {
  stop("bench/msm.R needs the R package msm: 'make deps' installs it (Debian's r-cran-msm)")
}
args <- commandArgs(trailingOnly = TRUE)
out <- if (length(args)) args[1] else "msm.csv"
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])),
                 "cohort-models.R"))
sizes <- cohort_sizes
cores <- parallel::detectCores()
`%||%` <- function(a, b) if (is.null(a)) b else a

cohorts <- list(
  list(name = "Markov", misread = 0, covariates = NULL, errors = NULL),
  list(name = "Markov, age", misread = 0, covariates = list("1-2" = ~ age), errors = NULL),
  list(name = "hidden, age", misread = 0.05, covariates = list("1-2" = ~ age),
       errors = hidden_errors)
)
evaluators <- c(collapsed = 2L, "Markov shortcut" = 1L)

seconds <- function(expr) {
  start <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - start
}

# qorvel() with the engines' evaluator forced to `code` (setEvaluator's
# argument), by the internal switch every engine set reads when it builds
# its handles.
with_evaluator <- function(code, expr) {
  original <- get("collapses", asNamespace("qorvel"))
  utils::assignInNamespace("collapses", function(description) code, "qorvel")
  on.exit(utils::assignInNamespace("collapses", original, "qorvel"))
  force(expr)
}

qorvel_description_of <- function(data, transitions, covariates, errors, step, history = NULL,
                                  constraint = NULL) {
  description <- qorvel:::describe_model(state ~ years, "id", data, transitions, covariates,
                                         history, 0, errors, if (is.null(errors)) NULL else 1,
                                         step, FALSE, TRUE, constraint, NULL, NULL, "bench")
  description$evaluator <- "collapsed"
  description
}

# One evaluation's median time on freshly built engines under `code`.
qorvel_evaluation <- function(description, code) {
  engine <- qorvel:::new_engine(description)
  values <- alternating_values(description)
  handles <- qorvel:::engine_prepare(engine, values())
  for (h in handles) .Call(qorvel:::C_setEvaluator, h, as.integer(code))
  list(seconds = median_time(function() qorvel:::engine_compute(engine, values())),
       m2ll = qorvel:::engine_compute(engine, values())[["m2ll"]])
}

qorvel_fit <- function(data, transitions, covariates, errors, step, code, history = NULL,
                       constraint = NULL) {
  fit <- NULL
  s <- seconds(fit <- with_evaluator(code, suppressWarnings(
    qorvel(state ~ years, subject = id, data = data, transitions = transitions,
           covariates = covariates, history = history, constraint = constraint, step = step,
           misclassification = errors, initial = if (is.null(errors)) NULL else 1))))
  list(seconds = s, m2ll = fit$minus2loglik,
       evaluations = paste(fit$evaluations, "+", fit$gradient_evaluations))
}

q_init <- rbind(c(0, 0.1, 0.1), c(0, 0, 0.1), c(0, 0, 0))
e_init <- rbind(c(0, 0.05, 0), c(0.05, 0, 0), c(0, 0, 0))

msm_fit <- function(data, cohort, fixed = FALSE) {
  q <- msm::crudeinits.msm(state ~ years, id, data = data, qmatrix = q_init)
  ematrix <- if (is.null(cohort$errors)) NULL else e_init
  suppressWarnings(msm::msm(state ~ years, subject = id, data = data, qmatrix = q,
                            ematrix = ematrix, covariates = cohort$covariates,
                            fixedpars = if (fixed) TRUE, hessian = if (fixed) FALSE))
}

# msm's own likelihood function at the estimates of `fit`.
msm_evaluation <- function(fit) {
  p <- fit$paramdata
  lik <- function() {
    msm:::lik.msm(p$params[p$optpars], fit$data, fit$qmodel, fit$qcmodel, fit$cmodel, fit$hmodel,
                  p)
  }
  list(seconds = median_time(lik), m2ll = lik())
}

rows <- list()
add <- function(...) rows[[length(rows) + 1L]] <<- data.frame(..., stringsAsFactors = FALSE)
for (cohort in cohorts) {
  for (n in sizes) {
    data <- simulate_cohort(n, FALSE, gap = 1, horizon = 6, step = 0.25, misread = cohort$misread)
    description <- qorvel_description_of(data, progressive, cohort$covariates, cohort$errors, "1/4")
    fitted <- NULL
    msm_fit_s <- seconds(fitted <- msm_fit(data, cohort))
    msm_eval <- msm_evaluation(fitted)
    msm_fixed_s <- median_time(function() msm_fit(data, cohort, fixed = TRUE), reps = 3L)
    for (evaluator in names(evaluators)) {
      code <- evaluators[[evaluator]]
      eval <- qorvel_evaluation(description, code)
      fit <- qorvel_fit(data, progressive, cohort$covariates, cohort$errors, "1/4", code)
      add(cohort = cohort$name, subjects = n, task = "evaluation", qorvel = evaluator,
          qorvel_s = eval$seconds, reference = "msm", reference_s = msm_eval$seconds,
          ratio = eval$seconds / msm_eval$seconds,
          msm_fixedpars_s = msm_fixed_s, qorvel_m2ll = eval$m2ll, reference_m2ll = msm_eval$m2ll,
          qorvel_evaluations = "1", reference_evaluations = "1")
      add(cohort = cohort$name, subjects = n, task = "fit", qorvel = evaluator,
          qorvel_s = fit$seconds, reference = "msm", reference_s = msm_fit_s,
          ratio = fit$seconds / msm_fit_s, msm_fixedpars_s = NA_real_, qorvel_m2ll = fit$m2ll,
          reference_m2ll = fitted$minus2loglik, qorvel_evaluations = fit$evaluations,
          reference_evaluations = paste(fitted$opt$counts[1], "+", fitted$opt$counts[2]))
      message(sprintf(paste("%-12s %6d subjects, %-15s evaluation %.4f s (msm %.4f s, %.2fx),",
                            "fit %.2f s (msm %.2f s, %.2fx)"),
                      cohort$name, n, evaluator, eval$seconds, msm_eval$seconds,
                      eval$seconds / msm_eval$seconds, fit$seconds, msm_fit_s,
                      fit$seconds / msm_fit_s))
    }
  }
}

# Time in state against the Markov model of the same cohort, both in qorvel.
tis <- models[["return 1<->2, TIS"]]
for (n in sizes) {
  data <- tis$data(n)
  a <- tis$args
  with_tis <- qorvel_description_of(data, a$transitions, a$covariates, NULL, a$step, a$history,
                                    a$constraint)
  markov <- qorvel_description_of(data, a$transitions, a$covariates, NULL, a$step)
  e_tis <- qorvel_evaluation(with_tis, 1L)
  e_markov <- qorvel_evaluation(markov, 1L)
  f_tis <- qorvel_fit(data, a$transitions, a$covariates, NULL, a$step, 1L, a$history,
                      a$constraint)
  f_markov <- qorvel_fit(data, a$transitions, a$covariates, NULL, a$step, 1L)
  for (task in c("evaluation", "fit")) {
    x <- if (task == "fit") list(f_tis, f_markov) else list(e_tis, e_markov)
    add(cohort = "return 1<->2", subjects = n, task = task, qorvel = "time in state (collapsed)",
        qorvel_s = x[[1]]$seconds, reference = "qorvel Markov shortcut",
        reference_s = x[[2]]$seconds, ratio = x[[1]]$seconds / x[[2]]$seconds,
        msm_fixedpars_s = NA_real_, qorvel_m2ll = x[[1]]$m2ll, reference_m2ll = x[[2]]$m2ll,
        qorvel_evaluations = x[[1]]$evaluations %||% "1",
        reference_evaluations = x[[2]]$evaluations %||% "1")
  }
  message(sprintf(paste("time in state %6d subjects: evaluation %.4f s against Markov %.4f s",
                        "(%.1fx), fit %.2f s against %.2f s (%.1fx)"),
                  n, e_tis$seconds, e_markov$seconds, e_tis$seconds / e_markov$seconds,
                  f_tis$seconds, f_markov$seconds, f_tis$seconds / f_markov$seconds))
}

result <- do.call(rbind, rows)
result$cores <- cores
utils::write.csv(result, out, row.names = FALSE)
message("time ratios, qorvel over the reference (", cores, " cores):")
print(result[, c("cohort", "subjects", "task", "qorvel", "qorvel_s", "reference", "reference_s",
                 "ratio")], row.names = FALSE, digits = 3)

# The same as a Markdown table, one row per cohort, size and task.
fmt <- function(x) formatC(signif(x, 3), format = "fg", digits = 3, big.mark = ",")
msm_rows <- result[result$reference == "msm", ]
cat("\n| cohort | subjects | task | qorvel collapsed s | qorvel Markov shortcut s | msm s |",
    "collapsed / msm | shortcut / msm | qorvel -2 log L | msm -2 log L |",
    "qorvel evaluations | msm evaluations |\n")
cat("|", paste(rep("---:", 12), collapse = "|"), "|\n", sep = "")
for (key in unique(paste(msm_rows$cohort, msm_rows$subjects, msm_rows$task))) {
  r <- msm_rows[paste(msm_rows$cohort, msm_rows$subjects, msm_rows$task) == key, ]
  before <- r[r$qorvel == "collapsed", ]
  after <- r[r$qorvel == "Markov shortcut", ]
  cat("| ", paste(after$cohort, format(after$subjects, big.mark = ","), after$task,
                  fmt(before$qorvel_s), fmt(after$qorvel_s), fmt(after$reference_s),
                  fmt(before$ratio), fmt(after$ratio), sprintf("%.2f", after$qorvel_m2ll),
                  sprintf("%.2f", after$reference_m2ll), after$qorvel_evaluations,
                  after$reference_evaluations, sep = " | "), " |\n", sep = "")
}
tis_rows <- result[result$reference != "msm", ]
cat("\n| subjects | task | time in state s | Markov shortcut s | ratio |\n")
cat("|---:|---:|---:|---:|---:|\n")
for (i in seq_len(nrow(tis_rows))) {
  r <- tis_rows[i, ]
  cat("| ", paste(format(r$subjects, big.mark = ","), r$task, fmt(r$qorvel_s),
                  fmt(r$reference_s), fmt(r$ratio), sep = " | "), " |\n", sep = "")
}
