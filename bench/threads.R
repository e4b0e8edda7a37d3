# One likelihood evaluation and one gradient of qorvel's benchmark cohorts
# (Markov, hidden, time in state; 10,000 and 50,000 subjects) on 1, 2, 4, 8
# and 14 native threads, the parameters changed at every evaluation as an
# optimiser changes them; speed-ups against one thread, and the process's
# peak resident memory after the 50,000-subject runs. Then the threads asked
# both ways a user asks them, on the time-in-state cohort: a whole fit with
# qorvel(threads = k), and logLik(fit, par, threads = k) on a one-thread
# fit at step 1/12, its first call (which cuts the engine's kept lattices
# into the new shares), a later one and the next call on one thread (which
# joins them again), the re-cut and the join timed alone with the peak
# memory the re-cut adds, a loop that alternates k threads and one, and the
# same first, later and back calls on a fit made with k threads (whose
# lattices its shares built) moved to one thread (two for k = 1).
# Usage: Rscript bench/threads.R OUT.csv   (against an installed qorvel)
# Never part of the tests: the figures depend on the machine.

suppressPackageStartupMessages(library(qorvel))
args <- commandArgs(trailingOnly = TRUE)
out <- if (length(args)) args[1] else "threads.csv"
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])),
                 "cohort-models.R"))
sizes <- if (bench_quick) 1000 else c(10000, 50000)
thread_counts <- c(1L, 2L, 4L, 8L, 14L)
cores <- parallel::detectCores()

peak_mb <- function() memory_mb("VmHWM")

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
cat(sprintf("\n%d cores; process peak resident memory %.0f MB\n", cores, peak_mb()))
print(results[, c("case", "subjects", "threads", "evaluation_s", "evaluation_speedup",
                  "gradient_s", "gradient_speedup")], digits = 3, row.names = FALSE)

# Threads as a user asks them: a whole fit with qorvel(threads = k), and
# logLik(fit, par, threads = k) on a fit made with one thread, whose first
# call with k threads re-cuts the engine's shares. Step 1/12, as the
# continuous-time answer needs.
model <- models[["return 1<->2, TIS"]]
n <- if (bench_quick) 1000L else 2000L
data <- model$data(n)
fit_with <- function(threads, ...) {
  a <- model$args
  qorvel(state ~ years, subject = id, data = data, transitions = a$transitions,
         covariates = a$covariates, history = a$history, constraint = a$constraint,
         step = "1/12", threads = threads, ...)
}
elapsed <- function(expr) system.time(expr)[["elapsed"]]
one_thread <- fit_with(1L, control = list(keep_lattices = TRUE))
par <- coef(one_thread) - 0.01
invisible(logLik(one_thread, par = par, threads = 1L))
# The engine's threads set directly: the re-cut of its kept lattices into k
# shares, and their join back into one, without a run.
set_threads <- function(fit, k) {
  .Call(qorvel:::C_setThreads, fit$engine$handles[[1]], as.integer(k))
  fit$engine$threads_set[1] <- as.integer(k)
}
alternations <- 10L
# The resident memory that `run()` adds at its peak, in MB.
recut_peak_mb <- function(run) {
  status <- function(field) {
    line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
    as.numeric(gsub("[^0-9]", "", line)) / 1024
  }
  if (!file.exists("/proc/self/clear_refs")) return(NA_real_)
  invisible(gc())
  before <- status("VmRSS")
  reset <- tryCatch({
    cat("5", file = "/proc/self/clear_refs")
    TRUE
  }, error = function(e) FALSE)
  if (!reset) return(NA_real_)
  run()
  status("VmHWM") - before
}
# The median of `reps` times that `timed()` measures after its own set-up.
median_of <- function(timed, reps) stats::median(vapply(seq_len(reps), function(r) timed(),
                                                        numeric(1)))
asked <- lapply(thread_counts, function(k) {
  fit_s <- elapsed(fit <- fit_with(k))
  first <- median_of(function() {
    logLik(one_thread, par = par, threads = 1L)
    elapsed(logLik(one_thread, par = par, threads = k))
  }, 5L)
  later <- median_time(function() logLik(one_thread, par = par, threads = k), reps = 5L)
  back <- median_of(function() {
    logLik(one_thread, par = par, threads = k)
    elapsed(logLik(one_thread, par = par, threads = 1L))
  }, 5L)
  recut <- median_of(function() {
    set_threads(one_thread, 1L)
    elapsed(set_threads(one_thread, k))
  }, 5L)
  join <- median_of(function() {
    set_threads(one_thread, k)
    elapsed(set_threads(one_thread, 1L))
  }, 5L)
  # The peak resident memory the re-cut adds (Linux: the peak is reset
  # first; NA elsewhere).
  set_threads(one_thread, 1L)
  recut_peak <- recut_peak_mb(function() set_threads(one_thread, k))
  # A fit made with k threads keeps lattices built by its shares: its first
  # call on one thread (two for k = 1), a later one, and back on k.
  other <- if (k == 1L) 2L else 1L
  built_first <- median_of(function() {
    logLik(fit, par = par, threads = k)
    elapsed(logLik(fit, par = par, threads = other))
  }, 5L)
  built_later <- median_time(function() logLik(fit, par = par, threads = other), reps = 5L)
  built_back <- median_of(function() {
    logLik(fit, par = par, threads = other)
    elapsed(logLik(fit, par = par, threads = k))
  }, 5L)
  alternating <- elapsed(for (i in seq_len(alternations)) {
    logLik(one_thread, par = par, threads = k)
    logLik(one_thread, par = par, threads = 1L)
  }) / (2 * alternations)
  cat(sprintf("fit with %2d threads %.2f s (-2LL %.6f); logLik(threads = %d): first %.4f s, ",
              k, fit_s, -2 * as.numeric(logLik(fit)), k, first),
      sprintf("later %.4f s, then 1 thread %.4f s; re-cut %.4f s (peak +%.1f MB), ",
              later, back, recut, recut_peak),
      sprintf("join %.4f s; alternating with 1 thread %.4f s a call; ", join, alternating),
      sprintf("the %d-thread fit on %d: first %.4f s, later %.4f s, back %.4f s\n",
              k, other, built_first, built_later, built_back), sep = "")
  data.frame(case = "time in state, asked", subjects = n, threads = k, fit_s = fit_s,
             loglik_first_s = first, loglik_later_s = later, loglik_back_to_one_s = back,
             recut_s = recut, join_s = join, recut_peak_mb = recut_peak,
             alternating_s = alternating, built_other_threads = other,
             built_first_s = built_first, built_later_s = built_later,
             built_back_s = built_back)
})
asked <- do.call(rbind, asked)
asked$fit_speedup <- asked$fit_s[1] / asked$fit_s
asked$loglik_first_speedup <- asked$loglik_later_s[1] / asked$loglik_first_s
asked$loglik_later_speedup <- asked$loglik_later_s[1] / asked$loglik_later_s
print(asked[, c("threads", "fit_s", "fit_speedup", "loglik_first_s", "loglik_first_speedup",
                "loglik_later_s", "loglik_later_speedup", "loglik_back_to_one_s", "recut_s",
                "recut_peak_mb", "join_s", "alternating_s", "built_other_threads",
                "built_first_s", "built_later_s", "built_back_s")],
      digits = 3, row.names = FALSE)
results <- merge(results, asked, all = TRUE, sort = FALSE)
utils::write.csv(results, out, row.names = FALSE)
