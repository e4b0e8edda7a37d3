# qorvel's continuous-time results against msm's on data simulated in
# continuous time: an illness-death model with recovery (1 <-> 2, both -> 3),
# a covariate z that changes at every visit and holds until the next (on the
# move 1 -> 2), age at entry (on 1 -> 3), deaths recorded at their exact
# times, and states 1 and 2 misread as each other at visits. msm fits the
# continuous-time model itself; qorvel fits it on lattices of step 1/12 and
# 1/52. Compared: -2 log-likelihood, qmatrix.msm / rates(), ematrix.msm /
# misclassification_probs(), hazard.msm / hazard_ratios(), pnext.msm /
# next_state_probs(), efpt.msm / first_passage(), envisits.msm /
# expected_visits(), totlos.msm / total_los(t = Inf), sojourn.msm /
# sojourn(), pmatrix.msm / transition_probs() and prevalence.msm /
# prevalence() (recorded states), all at the covariate means. The differences should shrink
# with the step. Last, msm's efpt.msm and ppass.msm on qorvel's own rates, against
# first_passage() and pass_probs(): the same routine on one intensity matrix;
# and the sojourns and times in the states that the lattice sums, against the
# closed forms of qorvel's own rates.
# Usage: Rscript bench/ctime-msm.R OUT.csv   (against an installed qorvel; needs msm)
# Never part of the tests.

suppressPackageStartupMessages(library(qorvel))
if (!requireNamespace("msm", quietly = TRUE)) {
  stop("bench/ctime-msm.R needs the R package msm: 'make deps' installs it (Debian's r-cran-msm)")
}
args <- commandArgs(trailingOnly = TRUE)
out <- if (length(args)) args[1] else "ctime-msm.csv"

# Rates per year at z = 0 and age 0 (centred): 1 -> 2, 1 -> 3, 2 -> 1, 2 -> 3.
truth <- list(q12 = 0.25, q13 = 0.04, q21 = 0.3, q23 = 0.15, z12 = 0.5, age13 = 0.05,
              misread = 0.1)

# Visits about yearly for eight years; between visits the rates are held at
# the covariates of the visit that opens the interval; a death ends
# follow-up at its exact time.
simulate_cohort <- function(n, seed, varying = TRUE) {
  set.seed(seed)
  rows <- vector("list", n)
  for (i in seq_len(n)) {
    age <- round(stats::rnorm(1, 0, 8), 1)
    visits <- c(0, seq_len(8) + round(stats::runif(8, -0.15, 0.15), 3))
    z <- round(stats::rnorm(length(visits)), 2)
    if (!varying) z[] <- z[1]
    state <- 1
    time <- 0
    record <- data.frame(id = i, years = 0, true = 1, z = z[1], age = age)
    for (v in seq_along(visits)[-1]) {
      q <- matrix(0, 3, 3)
      q[1, 2] <- truth$q12 * exp(truth$z12 * z[v - 1])
      q[1, 3] <- truth$q13 * exp(truth$age13 * age)
      q[2, 1] <- truth$q21
      q[2, 3] <- truth$q23
      repeat {
        out_rate <- sum(q[state, ])
        wait <- stats::rexp(1, out_rate)
        if (time + wait > visits[v]) break
        time <- time + wait
        state <- sample(3, 1, prob = q[state, ])
        if (state == 3) break
      }
      if (state == 3) {
        record <- rbind(record, data.frame(id = i, years = round(time, 4), true = 3, z = z[v],
                                           age = age))
        break
      }
      time <- visits[v]
      record <- rbind(record, data.frame(id = i, years = visits[v], true = state, z = z[v],
                                         age = age))
    }
    rows[[i]] <- record
  }
  d <- do.call(rbind, rows)
  misread <- d$true < 3 & stats::runif(nrow(d)) < truth$misread
  d$state <- ifelse(misread, 3 - d$true, d$true)
  d
}

# Two cohorts: z changing at every visit, and z fixed per subject (where the
# two packages read the covariates alike whatever their convention).
all_tables <- list()
for (varying in c(TRUE, FALSE)) {
  cat("\n==== z", if (varying) "changing at every visit" else "fixed per subject", "====\n")
  d <- simulate_cohort(1000, seed = 20, varying = varying)
  transitions <- rbind(c(0, 1, 1), c(1, 0, 1), c(0, 0, 0))
  misread <- rbind(c(0, 1, 0), c(1, 0, 0), c(0, 0, 0))
  seconds <- function(expr) {
    start <- proc.time()[["elapsed"]]
    force(expr)
    proc.time()[["elapsed"]] - start
  }

  q0 <- rbind(c(0, 0.2, 0.05), c(0.2, 0, 0.1), c(0, 0, 0))
  e0 <- rbind(c(0, 0.05, 0), c(0.05, 0, 0), c(0, 0, 0))
  msm_seconds <- seconds(m <- msm::msm(state ~ years, subject = id, data = d, qmatrix = q0,
                                       ematrix = e0, deathexact = 3,
                                       covariates = list("1-2" = ~ z, "1-3" = ~ age),
                                       control = list(fnscale = 4000, maxit = 10000)))

  fits <- list()
  fit_seconds <- numeric()
  for (step in c("1/12", "1/52")) {
    fit_seconds[[step]] <- seconds(fits[[step]] <- qorvel(
      state ~ years, subject = id, data = d, transitions = transitions,
      covariates = list("1-2" = ~ z, "1-3" = ~ age), misclassification = list(allowed = misread),
      initial = 1, exact_absorbing = TRUE, close_visits = "last", step = step))
  }

  # One row per compared value: msm's, then qorvel's at each step.
  rows <- list()
  add <- function(quantity, entry, msm_value, qorvel_value) {
    rows[[length(rows) + 1L]] <<- data.frame(quantity = quantity, entry = entry,
                                             msm = as.vector(msm_value),
                                             qorvel = as.vector(qorvel_value))
  }
  moves <- c("1-2", "1-3", "2-1", "2-3")
  cells <- rbind(c(1, 2), c(1, 3), c(2, 1), c(2, 3))
  compare <- function(f) {
    rows <<- list()
    add("-2 log-likelihood", "", m$minus2loglik, f$minus2loglik)
    # Paths start in state 1 at the first visit, and qorvel conditions on the
    # first record where msm counts its misclassification probability too.
    first <- d$state[!duplicated(d$id)]
    e <- misclassification_probs(f)[, , 1]
    add("-2 log-likelihood, first records counted", "", m$minus2loglik,
        f$minus2loglik - 2 * sum(log(e[1, first])))
    add("qmatrix / rates", moves, unclass(msm::qmatrix.msm(m, ci = "none"))[cells],
        rates(f)[, , 1][cells])
    add("ematrix / misclassification_probs", c("1-2", "2-1"),
        unclass(msm::ematrix.msm(m, ci = "none"))[rbind(c(1, 2), c(2, 1))],
        misclassification_probs(f)[, , 1][rbind(c(1, 2), c(2, 1))])
    hz <- msm::hazard.msm(m)
    hr <- hazard_ratios(f, ci = "none")
    add("hazard.msm / hazard_ratios", c("1-2 z", "1-3 age"),
        c(hz$z["State 1 - State 2", "HR"], hz$age["State 1 - State 3", "HR"]),
        c(hr$hazard_ratio[hr$move == "1-2" & hr$term == "z"],
          hr$hazard_ratio[hr$move == "1-3" & hr$term == "age"]))
    add("pnext / next_state_probs", moves, msm::pnext.msm(m, ci = "none")$estimates[cells],
        next_state_probs(f)[, , 1][cells])
    add("efpt / first_passage (to 3)", c("from 1", "from 2"),
        msm::efpt.msm(m, tostate = 3, ci = "none")[1:2], first_passage(f, to = 3)[1, 1:2])
    add("envisits / expected_visits (from 1)", c("1", "2"),
        msm::envisits.msm(m, start = 1)[1:2], expected_visits(f)[1, 1:2, 1])
    add("totlos / total_los (from 1)", c("1", "2"), msm::totlos.msm(m, start = 1)[1:2],
        total_los(f, t = Inf)[1, 1:2, 1])
    add("sojourn", c("1", "2"), msm::sojourn.msm(m)[, "estimates"], sojourn(f)[1, ])
    add("pmatrix / transition_probs (t = 4)", paste0(cells[, 1], "-", cells[, 2]),
        unclass(msm::pmatrix.msm(m, t = 4, ci = "none"))[cells],
        transition_probs(f, t = 4)[, , 1][cells])
    # The same rates handed to msm: its routines against qorvel's on one Q.
    Q <- rates(f)[, , 1]
    add("efpt.msm(qmatrix = rates) / first_passage", c("from 1", "from 2"),
        msm::efpt.msm(qmatrix = Q, tostate = 3)[1:2], first_passage(f, to = 3)[1, 1:2])
    add("ppass.msm(qmatrix = rates, tot = 5) / pass_probs", c("1-2", "2-1"),
        msm::ppass.msm(qmatrix = Q, tot = 5)[rbind(c(1, 2), c(2, 1))],
        pass_probs(f, t = 5)[, , 1][rbind(c(1, 2), c(2, 1))])
    # The lattice's own sums against the same rates' closed forms: these
    # differences are the lattice's alone and shrink with the step.
    add("-1/q_rr of rates / sojourn", c("1", "2"), -1 / diag(Q)[1:2], sojourn(f)[1, ])
    add("-Q_TT^-1 of rates / total_los (from 1)", c("1", "2"), solve(-Q[1:2, 1:2])[1, ],
        total_los(f, t = Inf)[1, 1:2, 1])
    times <- 0:8
    p_msm <- suppressWarnings(msm::prevalence.msm(m, times = times))
    p_q <- prevalence(f, times = times)
    for (s in 1:3) {
      add("prevalence observed (%)", paste0("state ", s, " at ", times),
          p_msm$`Observed percentages`[, s], 100 * p_q$observed[p_q$state == s])
      # msm's expected shares of a hidden model are of the recorded states.
      add("prevalence expected (%)", paste0("state ", s, " at ", times),
          p_msm$`Expected percentages`[, s], 100 * p_q$expected_recorded[p_q$state == s])
    }
    do.call(rbind, rows)
  }
  tables <- lapply(fits, compare)
  table <- tables[[1]][c("quantity", "entry", "msm")]
  # The msm routines run on qorvel's rates have an msm value per step: each
  # difference is against its own step's.
  for (step in names(fits)) {
    table[[paste("qorvel", step)]] <- tables[[step]]$qorvel
    table[[paste("diff", step)]] <- tables[[step]]$qorvel - tables[[step]]$msm
  }

  cat("Subjects", length(unique(d$id)), ", visits", nrow(d), ", deaths", sum(d$state == 3),
      "; fit seconds: msm", round(msm_seconds, 1),
      paste0(", qorvel ", names(fit_seconds), " ", round(fit_seconds, 1), collapse = ""), "\n\n")
  shown <- table[!grepl("^prevalence", table$quantity), ]
  print(format(shown, digits = 4), row.names = FALSE)
  cat("\nPrevalence (percentage points): largest |qorvel - msm| over times 0 to 8 and states\n")
  for (what in c("prevalence observed (%)", "prevalence expected (%)")) {
    part <- table[table$quantity == what, ]
    cat(sprintf("  %-26s 1/12: %.2f   1/52: %.2f\n", what, max(abs(part$`diff 1/12`)),
                max(abs(part$`diff 1/52`))))
  }
  cat("\nLargest |qorvel - msm| per quantity\n")
  parts <- split(table, factor(table$quantity, unique(table$quantity)))
  summary_table <- do.call(rbind, lapply(parts, function(part) {
    data.frame(quantity = part$quantity[1], `step 1/12` = max(abs(part$`diff 1/12`)),
               `step 1/52` = max(abs(part$`diff 1/52`)), check.names = FALSE)
  }))
  print(format(summary_table, digits = 3), row.names = FALSE)
  all_tables[[length(all_tables) + 1L]] <- cbind(z = if (varying) "changing" else "fixed", table)
}
utils::write.csv(do.call(rbind, all_tables), out, row.names = FALSE)
