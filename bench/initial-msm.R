# A prevalent cohort under a hidden Markov model, fitted by qorvel and by
# msm: three states (1 <-> 2, both into the absorbing 3), 30% of subjects
# ill (state 2) at their first visit, 1 and 2 recorded as each other with
# probability 0.1, six visits at irregular gaps of 0.5 to 1.5 years.
# msm: ematrix with initprobs and est.initprobs = TRUE; then again with a
# gold-standard first visit for a third of the subjects (obstrue).
# qorvel: initial = "estimate" with the first visit weighed (and
# known_true for the gold standard), on lattices of step 1/12 and 1/52.
# The table: -2 log-likelihood, the estimated P(start ill) and error
# probabilities with standard errors (delta method), and fit times.
# Usage: Rscript bench/initial-msm.R OUT.csv   (against an installed qorvel; needs msm)
# Never part of the tests: the figures depend on the machine.

suppressPackageStartupMessages(library(qorvel))
if (!requireNamespace("msm", quietly = TRUE)) {
  stop("bench/initial-msm.R needs the R package msm: 'make deps' installs it")
}
args <- commandArgs(trailingOnly = TRUE)
out <- if (length(args)) args[1] else "initial-msm.csv"

rates <- rbind(c(-0.35, 0.25, 0.10), c(0.15, -0.45, 0.30), c(0, 0, 0))

# Exact paths of the continuous-time chain, recorded at the visits with
# misreading of 1 and 2; death is recorded at the first visit after it
# (without error) and ends the subject's visits.
simulate_cohort <- function(n, ill = 0.3, misread = 0.1, gold_share = 1 / 3, seed = 21) {
  set.seed(seed)
  rows <- vector("list", n)
  for (i in seq_len(n)) {
    times <- c(0, cumsum(stats::runif(5, 0.5, 1.5)))
    state <- if (stats::runif(1) < ill) 2L else 1L
    now <- 0
    truth <- integer(length(times))
    for (k in seq_along(times)) {
      while (state != 3L) {
        wait <- stats::rexp(1, -rates[state, state])
        if (now + wait > times[k]) break
        now <- now + wait
        p <- pmax(rates[state, ], 0)
        state <- sample.int(3L, 1L, prob = p)
      }
      now <- times[k]
      truth[k] <- state
    }
    seen <- truth
    flip <- seen < 3L & stats::runif(length(seen)) < misread
    seen[flip] <- 3L - seen[flip]
    gold <- c(stats::runif(1) < gold_share, rep(FALSE, length(times) - 1L))
    seen[gold] <- truth[gold]
    last <- match(3L, truth)
    keep <- if (is.na(last)) seq_along(times) else seq_len(last)
    rows[[i]] <- data.frame(id = i, years = times[keep], state = seen[keep], gold = gold[keep])
  }
  do.call(rbind, rows)
}

cohort <- simulate_cohort(600)
Q <- rbind(c(0, 1, 1), c(1, 0, 1), c(0, 0, 0))
errors <- rbind(c(0, 1, 0), c(1, 0, 0), c(0, 0, 0))

seconds <- function(expr) {
  start <- proc.time()[["elapsed"]]
  value <- force(expr)
  list(value = value, seconds = proc.time()[["elapsed"]] - start)
}

# P = plogis(eta) with its delta-method standard error.
logistic <- function(eta, se) {
  p <- stats::plogis(eta)
  c(p, p * (1 - p) * se)
}

qorvel_row <- function(step, gold) {
  run <- seconds(qorvel(state ~ years, subject = id, data = cohort, transitions = Q,
                        misclassification = list(allowed = errors), initial = "estimate",
                        known_true = if (gold) "gold", step = step))
  fit <- run$value
  b <- stats::coef(fit)
  se <- sqrt(diag(stats::vcov(fit)))
  ill <- logistic(b[["init 2 (Intercept)"]], se[["init 2 (Intercept)"]])
  e12 <- logistic(b[["misc 1-2 (Intercept)"]], se[["misc 1-2 (Intercept)"]])
  e21 <- logistic(b[["misc 2-1 (Intercept)"]], se[["misc 2-1 (Intercept)"]])
  data.frame(fit = paste0("qorvel, step ", step), gold = gold, m2ll = fit$minus2loglik,
             ill = ill[1], ill_se = ill[2], e12 = e12[1], e12_se = e12[2], e21 = e21[1],
             e21_se = e21[2], seconds = run$seconds)
}

msm_row <- function(use_gold) {
  gold <- use_gold
  q0 <- rbind(c(0, 0.2, 0.1), c(0.2, 0, 0.2), c(0, 0, 0))
  e0 <- rbind(c(0, 0.05, 0), c(0.05, 0, 0), c(0, 0, 0))
  # msm reads `obstrue` as a column of the data.
  run <- seconds(if (gold) {
    msm::msm(state ~ years, subject = id, data = cohort, qmatrix = q0, ematrix = e0,
             initprobs = c(0.7, 0.3, 0), est.initprobs = TRUE, obstrue = gold,
             control = list(fnscale = 4000, maxit = 10000, reltol = 1e-12))
  } else {
    msm::msm(state ~ years, subject = id, data = cohort, qmatrix = q0, ematrix = e0,
             initprobs = c(0.7, 0.3, 0), est.initprobs = TRUE, control = list(fnscale = 4000, maxit = 10000, reltol = 1e-12))
  })
  fit <- run$value
  e <- msm::ematrix.msm(fit, ci = "delta")
  # The initial probability of state 2 on the logit scale against state 1.
  pd <- fit$paramdata
  at <- which(pd$plabs == "initp")[1]
  opt <- match(at, pd$optpars)
  eta <- pd$params[at]
  se <- if (!is.na(opt)) sqrt(pd$covmat[at, at]) else NA
  ill <- logistic(eta, se)
  data.frame(fit = "msm", gold = gold, m2ll = fit$minus2loglik, ill = fit$hmodel$initprobs[2],
             ill_se = ill[2], e12 = e$estimates[1, 2], e12_se = e$SE[1, 2],
             e21 = e$estimates[2, 1], e21_se = e$SE[2, 1], seconds = run$seconds)
}

table <- do.call(rbind, lapply(c(FALSE, TRUE), function(gold) {
  rbind(msm_row(gold), qorvel_row("1/12", gold), qorvel_row("1/52", gold))
}))
table$difference <- table$m2ll - rep(table$m2ll[table$fit == "msm"], each = 3)
utils::write.csv(table, out, row.names = FALSE)
print(format(table, digits = 4), row.names = FALSE)
