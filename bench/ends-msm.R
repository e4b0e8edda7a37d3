# qorvel against msm on data simulated in continuous time: illness-death
# with recovery (1 <-> 2, both -> 3), a covariate that changes at every
# visit and holds until the next, visits about yearly for up to six years,
# and deaths recorded at their exact times. msm fits the continuous-time
# Markov model (deathexact); qorvel fits its lattice model at steps 1/12
# and 1/52 with the covariates held from visit to visit (its default) and,
# for comparison, read at the end of each interval. Reported: -2 log L,
# the log intensities (qorvel's per-step logit intercepts minus log h) and
# the covariate's log hazard ratios, each against msm's; the differences
# should shrink with the step under the default reading.
# Usage: Rscript bench/ends-msm.R OUT.csv   (against an installed qorvel; needs msm)
# Never part of the tests.

suppressPackageStartupMessages(library(qorvel))
if (!requireNamespace("msm", quietly = TRUE)) {
  stop("bench/ends-msm.R needs the R package msm: 'make deps' installs it (Debian's r-cran-msm)")
}
args <- commandArgs(trailingOnly = TRUE)
out <- if (length(args)) args[1] else "ends-msm.csv"
n <- as.integer(Sys.getenv("QORVEL_BENCH_SUBJECTS", "1000"))

# True log intensities at x = 0 and log hazard ratios per unit of x.
moves <- c("1-2", "1-3", "2-1", "2-3")
log_q <- c(`1-2` = log(0.25), `1-3` = log(0.05), `2-1` = log(0.3), `2-3` = log(0.15))
log_hr <- c(`1-2` = 0.5, `1-3` = 0.3, `2-1` = -0.4, `2-3` = 0.6)

# One subject by competing exponential clocks, with the intensities fixed
# within each interval between visits by the x recorded at its start.
simulate_subject <- function(id) {
  visits <- cumsum(c(0, stats::runif(6, 0.7, 1.3)))
  x <- round(stats::rnorm(length(visits), 0, 1), 2)
  state <- 1
  t <- 0
  rows <- data.frame(id = id, years = 0, state = 1, x = x[1])
  for (v in seq_len(length(visits) - 1)) {
    end <- visits[v + 1]
    while (state != 3) {
      out <- moves[startsWith(moves, paste0(state, "-"))]
      rates <- exp(log_q[out] + log_hr[out] * x[v])
      wait <- stats::rexp(1, sum(rates))
      if (t + wait >= end) break
      t <- t + wait
      state <- as.integer(substring(sample(out, 1, prob = rates), 3))
    }
    if (state == 3) {
      # The death record carries a covariate value of its own (as a
      # measurement at death would), which only the end reading uses.
      rows <- rbind(rows, data.frame(id = id, years = t, state = 3,
                                     x = round(stats::rnorm(1), 2)))
      break
    }
    t <- end
    rows <- rbind(rows, data.frame(id = id, years = end, state = state, x = x[v + 1]))
  }
  rows
}

set.seed(2027)
data <- do.call(rbind, lapply(seq_len(n), simulate_subject))
transitions <- rbind(c(0, 1, 1), c(1, 0, 1), c(0, 0, 0))

seconds <- function(expr) {
  start <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - start
}

fitted_msm <- NULL
msm_s <- seconds(fitted_msm <- msm::msm(
  state ~ years, subject = id, data = data, qmatrix = transitions * 0.1, covariates = ~ x,
  deathexact = 3, control = list(fnscale = 4000, maxit = 1000)))
base <- fitted_msm$Qmatrices$baseline
effect <- fitted_msm$Qmatrices$x
cells <- rbind(c(1, 2), c(1, 3), c(2, 1), c(2, 3))
msm_log_q <- stats::setNames(log(base[cells]), moves)
msm_log_hr <- stats::setNames(effect[cells], moves)

rows <- list()
for (at in c("start", "end")) {
  for (step in c("1/12", "1/52")) {
    h <- eval(parse(text = step))
    fit <- NULL
    s <- seconds(fit <- suppressWarnings(
      qorvel(state ~ years, subject = id, data = data, transitions = transitions,
             covariates = ~ x, exact_absorbing = TRUE, step = step, covariates_at = at,
             close_visits = "last",
             hessian = FALSE)))
    cf <- coef(fit)
    q <- cf[paste(moves, "(Intercept)")] - log(h)
    hr <- cf[paste(moves, "x")]
    rows[[length(rows) + 1L]] <- data.frame(
      covariates_at = at, step = step, qorvel_s = s, msm_s = msm_s,
      qorvel_m2ll = fit$minus2loglik, msm_m2ll = fitted_msm$minus2loglik,
      m2ll_difference = fit$minus2loglik - fitted_msm$minus2loglik,
      max_log_rate_difference = max(abs(q - msm_log_q)),
      max_log_hr_difference = max(abs(hr - msm_log_hr)),
      log_hr_2_3 = hr[["2-3 x"]], msm_log_hr_2_3 = msm_log_hr[["2-3"]])
    message(sprintf("covariates at %-5s step %-4s: -2 log L %.2f (msm %.2f), %.1f s (msm %.1f s)",
                    at, step, fit$minus2loglik, fitted_msm$minus2loglik, s, msm_s))
  }
}
result <- do.call(rbind, rows)
utils::write.csv(result, out, row.names = FALSE)

cat(sprintf("\n%d subjects, %d visits, %d exact deaths; true log hazard ratios %s\n\n", n,
            nrow(data), sum(data$state == 3),
            paste(names(log_hr), log_hr, sep = " ", collapse = ", ")))
cat("| covariates_at | step | qorvel -2 log L | msm -2 log L | difference |",
    "max abs log-rate difference | max abs log-HR difference | 2-3 log HR (msm) |",
    "qorvel s | msm s |\n")
cat("|", paste(rep("---:", 10), collapse = "|"), "|\n", sep = "")
for (i in seq_len(nrow(result))) {
  r <- result[i, ]
  cat(sprintf("| %s | %s | %.2f | %.2f | %.2f | %.4f | %.4f | %.3f (%.3f) | %.1f | %.1f |\n",
              r$covariates_at, r$step, r$qorvel_m2ll, r$msm_m2ll, r$m2ll_difference,
              r$max_log_rate_difference, r$max_log_hr_difference, r$log_hr_2_3,
              r$msm_log_hr_2_3, r$qorvel_s, r$msm_s))
}
