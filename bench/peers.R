# Whole fits of a discrete-time hidden Markov model on balanced panels:
# qorvel (step 1, every move and every misclassification permitted,
# intercepts only, every path starting in state 1) against the
# discrete-time peers seqHMM, LMest and depmixS4 on the same data, each
# with its own defaults, with the optimum each reaches (-2 log-likelihood)
# and its time as a ratio to qorvel's. qorvel's paths start in state 1 at
# the first visit, whose observed state is not scored; the peers get the
# same model by that visit's state missing and, in seqHMM and depmixS4,
# initial probabilities fixed at (1, 0, 0). LMest estimates the initial
# probabilities too, so its -2LL may be lower by what that freedom buys.
# qorvel runs with its defaults (two EM steps, then BFGS whitened by the
# subjects' gradients) and from the data-based starting values alone
# (`control$start = "data"`, the earlier default); its rows also give the
# phases of the fit: describing the model and building the engines, the
# starting values (EM steps, conditioning), the optimiser and the Hessian.
# Times are medians of QORVEL_BENCH_REPS runs (5; the slow peers LMest and
# depmixS4 run once; depmixS4 on the smallest panel only). Rows whose
# package is missing are skipped ('make deps' installs the peers).
# Usage: Rscript bench/peers.R OUT.csv   (against an installed qorvel)
# Never part of the tests: the figures depend on the machine.

suppressPackageStartupMessages(library(qorvel))
args <- commandArgs(trailingOnly = TRUE)
out <- if (length(args)) args[1] else "peers.csv"
quick <- identical(Sys.getenv("QORVEL_BENCH_QUICK"), "1")
panels <- if (quick) list(c(1000, 10)) else
  list(c(1000, 10), c(10000, 10), c(1000, 50), c(10000, 50))
reps <- as.integer(Sys.getenv("QORVEL_BENCH_REPS", if (quick) "1" else "5"))
once <- c("LMest", "depmixS4")
# depmixS4 took 31 s on 1,000 x 10 (160 times qorvel): the larger panels
# leave it out, which would take it many minutes each.
largest <- c(depmixS4 = 10000)

transition <- rbind(c(0.8, 0.15, 0.05), c(0.1, 0.8, 0.1), c(0.05, 0.15, 0.8))
emission <- rbind(c(0.85, 0.1, 0.05), c(0.1, 0.8, 0.1), c(0.05, 0.1, 0.85))

# n subjects observed at times 0 to `times` - 1, the true path starting in 1.
hmm_panel <- function(n, times, seed = 1) {
  set.seed(seed)
  h <- matrix(1L, n, times)
  for (t in seq_len(times)[-1]) {
    for (s in 1:3) {
      w <- h[, t - 1] == s
      h[w, t] <- sample(1:3, sum(w), TRUE, transition[s, ])
    }
  }
  o <- h
  for (s in 1:3) {
    w <- h == s
    o[w] <- sample(1:3, sum(w), TRUE, emission[s, ])
  }
  data.frame(id = rep(seq_len(n), each = times), time = rep(seq_len(times) - 1, n),
             state = as.vector(t(o)))
}

seconds <- function(expr) {
  start <- proc.time()[["elapsed"]]
  value <- force(expr)
  list(value = value, seconds = proc.time()[["elapsed"]] - start)
}

full <- matrix(1, 3, 3) - diag(3)
qorvel_fit <- function(d, start) {
  clock <- proc.time()[["elapsed"]]
  fit <- suppressWarnings(qorvel(state ~ time, subject = id, data = d, transitions = full,
                                 misclassification = list(allowed = full), initial = 1,
                                 control = list(start = start)))
  phases <- fit$optim$seconds
  list(m2ll = fit$minus2loglik,
       phases = c(describe_s = proc.time()[["elapsed"]] - clock - fit$elapsed,
                  start_s = phases[["start"]], optimiser_s = phases[["optimiser"]],
                  hessian_s = phases[["hessian"]], likelihoods = fit$evaluations,
                  gradients = fit$gradient_evaluations, em_steps = fit$optim$em_steps))
}
fitters <- list(
  "qorvel" = function(d) qorvel_fit(d, "auto"),
  "qorvel, data start" = function(d) qorvel_fit(d, "data"),
  "seqHMM" = function(d) {
    times <- length(unique(d$time))
    wide <- matrix(as.character(d$state), ncol = times, byrow = TRUE)
    wide[, 1] <- NA
    seqs <- suppressMessages(TraMineR::seqdef(wide, alphabet = c("1", "2", "3")))
    start_t <- matrix(c(0.8, 0.1, 0.1, 0.1, 0.8, 0.1, 0.1, 0.1, 0.8), 3, byrow = TRUE)
    model <- seqHMM::build_hmm(seqs, transition_probs = start_t, emission_probs = start_t,
                               initial_probs = c(1, 0, 0))
    fit <- seqHMM::fit_model(model)
    -2 * as.numeric(stats::logLik(fit$model))
  },
  "LMest" = function(d) {
    d$y <- ifelse(d$time == 0, NA, d$state - 1L)
    d$t <- d$time + 1L
    fit <- suppressWarnings(utils::capture.output(
      m <- LMest::lmest(responsesFormula = y ~ NULL, index = c("id", "t"), data = d, k = 3,
                        modBasic = 1, out_se = FALSE, seed = 1)))
    -2 * m$lk
  },
  "depmixS4" = function(d) {
    d$y <- factor(ifelse(d$time == 0, NA, d$state))
    model <- depmixS4::depmix(y ~ 1, data = d, nstates = 3,
                              family = depmixS4::multinomial("identity"),
                              ntimes = as.vector(table(d$id)), instart = c(1, 0, 0))
    fixed <- c(rep(TRUE, 3), rep(FALSE, depmixS4::npar(model) - 3))
    utils::capture.output(fit <- suppressWarnings(suppressMessages(
      depmixS4::fit(model, fixed = fixed, verbose = FALSE))))
    -2 * as.numeric(depmixS4::logLik(fit))
  }
)
packages <- c("qorvel" = "qorvel", "qorvel, data start" = "qorvel", seqHMM = "seqHMM",
              LMest = "LMest", depmixS4 = "depmixS4")

# The median time of `reps` runs of one fitter, interleaved across the
# fitters of a panel by the loop below; the optimum and phases of its
# median run.
phase_names <- c("describe_s", "start_s", "optimiser_s", "hessian_s", "likelihoods",
                 "gradients", "em_steps")
rows <- list()
for (panel in panels) {
  d <- hmm_panel(panel[1], panel[2])
  present <- names(fitters)[vapply(names(fitters), function(name) {
    if (!is.na(largest[name]) && prod(panel) > largest[name]) return(FALSE)
    ok <- requireNamespace(packages[[name]], quietly = TRUE)
    if (!ok) message(sprintf("%-18s skipped: package %s is not installed", name, packages[[name]]))
    ok
  }, logical(1))]
  runs <- stats::setNames(vector("list", length(present)), present)
  for (r in seq_len(reps)) {
    for (name in present) {
      if (r > 1 && (name %in% once || is.null(runs[[name]]))) next
      run <- tryCatch(seconds(fitters[[name]](d)), error = function(e) {
        message(sprintf("%-18s failed: %s", name, conditionMessage(e)))
        NULL
      })
      if (!is.null(run)) runs[[name]][[length(runs[[name]]) + 1L]] <- run
    }
  }
  for (name in present) {
    if (!length(runs[[name]])) next
    times <- vapply(runs[[name]], `[[`, numeric(1), "seconds")
    median_run <- runs[[name]][[order(times)[ceiling(length(times) / 2)]]]
    value <- median_run$value
    phases <- if (is.list(value)) value$phases else stats::setNames(rep(NA_real_, 7), phase_names)
    rows[[length(rows) + 1L]] <- data.frame(
      subjects = panel[1], times = panel[2], package = name, runs = length(times),
      fit_s = stats::median(times), m2ll = if (is.list(value)) value$m2ll else value,
      as.list(phases))
  }
}
results <- do.call(rbind, rows)
own <- results[results$package == "qorvel", ]
key <- paste(results$subjects, results$times)
at <- match(key, paste(own$subjects, own$times))
results$ratio_to_qorvel <- results$fit_s / own$fit_s[at]
results$m2ll_minus_qorvel <- results$m2ll - own$m2ll[at]
utils::write.csv(results, out, row.names = FALSE)
print(results[, c("subjects", "times", "package", "runs", "fit_s", "ratio_to_qorvel",
                  "m2ll_minus_qorvel")], digits = 4, row.names = FALSE)
qorvel_rows <- results[startsWith(results$package, "qorvel"), ]
print(qorvel_rows[, c("subjects", "times", "package", phase_names)], digits = 3, row.names = FALSE)
