# A long cohort with path terms at steps 1/12 and 1/52 (bench/long-cohort.R:
# 600 subjects, 20 years, visits about every two years, exact deaths, time
# in state on one move and time since entry on all): whole fits on 8
# threads with where their time goes (building the description in R, the
# first run, which builds the engines and keeps the merged lattices, every
# likelihood and gradient the optimiser asked, the Hessian, the rest), the
# merged nodes, the kept MB and the peak resident memory; then one
# evaluation and one gradient on 1 and on 8 threads, each with its ns per
# merged node.
# First the memory several fine-step fits hold in one session.
# Usage: Rscript bench/long.R OUT.csv   (against an installed qorvel)
# QORVEL_BENCH_QUICK=1 fits at step 1/12 only. Never part of the tests: the
# figures depend on the machine.

suppressPackageStartupMessages(library(qorvel))
args <- commandArgs(trailingOnly = TRUE)
out <- if (length(args)) args[1] else "long.csv"
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1]))
source(file.path(here, "cohort-models.R"))
source(file.path(here, "long-cohort.R"))
steps <- if (bench_quick) "1/12" else c("1/12", "1/52")
threads <- 8L
ns <- asNamespace("qorvel")

status_mb <- function(field) {
  status <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep(paste0("^", field), status, value = TRUE))) / 1024
}
peak_mb <- function() status_mb("VmHWM")
resident_mb <- function() status_mb("VmRSS")
# Lowers the peak figure to what is resident now, so that each fit's peak
# is its own (Linux: writing 5 to clear_refs resets VmHWM).
reset_peak <- function() {
  try(cat("5", file = "/proc/self/clear_refs"), silent = TRUE)
  invisible(gc(full = TRUE))
}

# Seconds spent in the internal functions a fit calls, call by call.
phase_log <- new.env()
timed <- c("describe_model", "engine_compute", "engine_gradient", "engine_case_gradients",
           "forward_hessian")
for (f in timed) {
  suppressMessages(trace(f, where = ns, print = FALSE,
    tracer = bquote(assign(.(paste0(f, "_start")), proc.time()[["elapsed"]], envir = phase_log)),
    exit = bquote({
      seconds <- proc.time()[["elapsed"]] - get(.(paste0(f, "_start")), envir = phase_log)
      phase_log$calls <- rbind(phase_log$calls, data.frame(fun = .(f), seconds = seconds,
                                                           at = proc.time()[["elapsed"]]))
    })))
}

fit_long <- function(data, step, keep = FALSE) {
  m <- long_model()
  suppressWarnings(suppressMessages(qorvel(
    state ~ years, subject = id, data = data, transitions = m$transitions,
    covariates = m$covariates, history = m$history, constraint = m$constraint, step = step,
    exact_absorbing = m$exact_absorbing, close_visits = "last", threads = threads,
    control = list(keep_lattices = keep))))
}

# Several fine-step fits in one session, run first so that no earlier fit's
# heap is counted (step 1/24, four fits: 1/52 fits kept together would pass
# the memory of a shared machine): what they hold as they are made (the
# engines' kept MB summed over the fits alive), the session's resident and
# peak memory, with the fits' default (released after the fit) and with
# keep_lattices.
several_fits <- function(data) {
  fine <- if (bench_quick) "1/12" else "1/24"
  for (keep in c(FALSE, TRUE)) {
    reset_peak()
    fits <- list()
    for (k in 1:4) {
      fits[[k]] <- fit_long(data, fine, keep = keep)
      held <- sum(vapply(fits, function(f) ns$engine_kept_bytes(f$engine), numeric(1))) / 2^20
      invisible(gc())
      message(sprintf(paste("step %s, keep_lattices = %s: %d fits alive hold %.0f MB;",
                            "resident %.0f MB, peak %.0f MB"),
                      fine, keep, k, held, resident_mb(), peak_mb()))
    }
    rm(fits)
    invisible(gc())
  }
}

data <- simulate_long_cohort()
message(sprintf("long cohort: %d subjects, %d visits, %d deaths", length(unique(data$id)),
                nrow(data), sum(data$state == 4)))
several_fits(data)
rows <- list()
for (step in steps) {
  phase_log$calls <- NULL
  reset_peak()
  start <- proc.time()[["elapsed"]]
  fit <- fit_long(data, step, keep = TRUE)
  total <- proc.time()[["elapsed"]] - start
  calls <- phase_log$calls
  hessian_at <- calls$at[calls$fun == "forward_hessian"]
  hessian_from <- hessian_at - calls$seconds[calls$fun == "forward_hessian"]
  in_hessian <- calls$at <= hessian_at & calls$at >= hessian_from
  first <- which(calls$fun == "engine_compute")[1]
  likelihoods <- calls$fun == "engine_compute" & seq_len(nrow(calls)) != first
  gradients <- calls$fun %in% c("engine_gradient", "engine_case_gradients") & !in_hessian
  nodes <- sum(vapply(fit$engine$handles, function(h) .Call(ns$C_latticeSize, h)[1], numeric(1)))
  kept_mb <- ns$engine_kept_bytes(fit$engine) / 2^20
  row <- data.frame(
    step = step, parameters = length(fit$optim$par), total_s = total,
    describe_s = sum(calls$seconds[calls$fun == "describe_model"]),
    first_run_s = calls$seconds[first],
    likelihoods = sum(likelihoods), likelihood_s = sum(calls$seconds[likelihoods]),
    gradients = sum(gradients), gradient_s = sum(calls$seconds[gradients]),
    hessian_gradients = sum(calls$fun == "engine_gradient" & in_hessian),
    hessian_s = sum(calls$seconds[calls$fun == "forward_hessian"]),
    merged_nodes = nodes, kept_mb = kept_mb, peak_mb = peak_mb(),
    m2ll = fit$minus2loglik, converged = fit$diagnostics$converged)
  row$other_s <- row$total_s - row$describe_s - row$first_run_s - row$likelihood_s -
    row$gradient_s - row$hessian_s
  # One evaluation and one gradient at the estimates moved a little, on 1
  # and on `threads` threads, from an engine of its own (its first run aside).
  description <- ns$model_description(fit)
  values <- ns$fit_values(fit)
  for (k in c(1L, threads)) {
    description$threads <- k
    engine <- ns$new_engine(description)
    moved <- c(values, values - 1e-3)
    n <- length(values)
    ns$engine_compute(engine, values)
    turn <- 0L
    next_values <- function() {
      turn <<- 1L - turn
      moved[turn * n + seq_len(n)]
    }
    evaluation <- median_time(function() ns$engine_compute(engine, next_values()), reps = 5L)
    gradient <- median_time(function() ns$engine_gradient(engine, next_values()), reps = 5L)
    row[[paste0("evaluation_", k, "t_s")]] <- evaluation
    row[[paste0("gradient_", k, "t_s")]] <- gradient
    row[[paste0("ns_per_node_", k, "t")]] <- evaluation / nodes * 1e9
    row[[paste0("gradient_ns_per_node_", k, "t")]] <- gradient / nodes * 1e9
    rm(engine)
    invisible(gc())
  }
  rows[[length(rows) + 1L]] <- row
  message(sprintf(paste(
    "step %s: fit %.1f s (describe %.2f, first run %.2f, %d likelihoods %.1f, %d gradients %.1f,",
    "Hessian %d gradients %.1f, other %.2f); %.3g merged nodes, %.0f MB kept, peak %.0f MB;",
    "1 thread: evaluation %.3f s (%.1f ns/node), gradient %.3f s (%.1f ns/node);",
    "%d threads: %.3f s, %.3f s"),
    step, row$total_s, row$describe_s, row$first_run_s, row$likelihoods, row$likelihood_s,
    row$gradients, row$gradient_s, row$hessian_gradients, row$hessian_s, row$other_s,
    row$merged_nodes, row$kept_mb, row$peak_mb, row$evaluation_1t_s, row$ns_per_node_1t,
    row$gradient_1t_s, row$gradient_ns_per_node_1t, threads, row[[paste0("evaluation_", threads, "t_s")]],
    row[[paste0("gradient_", threads, "t_s")]]))
  rm(fit)
  invisible(gc())
}
utils::write.csv(do.call(rbind, rows), out, row.names = FALSE)
