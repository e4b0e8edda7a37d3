# A cohort shaped like a long real one: 600 subjects followed for 20
# years, visits about every two years (jittered), four states (healthy,
# ill, severe, dead) with exact death times, the ill -> severe hazard
# growing with the time spent ill and every hazard with the time since
# entry; age and sex as covariates. With `recovery`, ill -> healthy too:
# time in state then splits the healthy subjects' merged nodes by the time
# since their last recovery, and at step 1/52 the kept lattices outgrow the
# default memory limit.

long_states <- c("healthy", "ill", "severe", "dead")
long_transitions <- function(recovery = FALSE) {
  rbind(c(0, 1, 0, 1), c(as.numeric(recovery), 0, 1, 1), c(0, 0, 0, 1), c(0, 0, 0, 0))
}

# Continuous-time paths by daily steps, all subjects at once.
simulate_long_cohort <- function(n = 600, years = 20, gap = 2, recovery = FALSE, seed = 25) {
  set.seed(seed)
  dt <- 1 / 365
  age <- round(stats::runif(n, 50, 80))
  sex <- stats::rbinom(n, 1, 0.5)
  state <- rep(1L, n)
  entered <- numeric(n)
  death <- rep(NA_real_, n)
  # Visit times: every `gap` years, jittered by up to a quarter of a year,
  # rounded to days.
  visits <- lapply(seq_len(n), function(i) {
    t <- seq(gap, years, by = gap) + stats::runif(years / gap, -0.25, 0.25)
    c(0, round(pmin(t, years) * 365) / 365)
  })
  grid <- seq(dt, years, by = dt)
  recorded <- lapply(visits, function(v) rep(NA_integer_, length(v)))
  for (i in seq_len(n)) recorded[[i]][1] <- 1L
  next_visit <- rep(2L, n)
  for (t in grid) {
    tis <- t - entered
    x <- (age - 65) / 10
    rate <- matrix(0, n, 4)
    rate[, 2] <- ifelse(state == 1, exp(-2.6 + 0.3 * x + 0.2 * sex + 0.02 * t), 0)
    rate[, 1] <- ifelse(recovery & state == 2, exp(-1.8 + 0.01 * t), 0)
    rate[, 3] <- ifelse(state == 2, exp(-2.4 + 0.15 * tis + 0.01 * t), 0)
    rate[, 4] <- ifelse(state == 1, exp(-4.2 + 0.5 * x + 0.03 * t),
                 ifelse(state == 2, exp(-3.2 + 0.4 * x + 0.03 * t),
                 ifelse(state == 3, exp(-1.6 + 0.02 * t), 0)))
    alive <- state != 4
    move <- alive & stats::runif(n) < 1 - exp(-rowSums(rate) * dt)
    for (i in which(move)) {
      state[i] <- sample.int(4, 1, prob = rate[i, ])
      entered[i] <- t
      if (state[i] == 4) death[i] <- t
    }
    # Visits that fall before this day's end record the state.
    for (i in which(alive)) {
      k <- next_visit[i]
      if (k <= length(visits[[i]]) && visits[[i]][k] <= t + 1e-9) {
        recorded[[i]][k] <- state[i]
        next_visit[i] <- k + 1L
      }
    }
  }
  rows <- lapply(seq_len(n), function(i) {
    v <- visits[[i]]
    s <- recorded[[i]]
    keep <- !is.na(s) & s != 4 & (is.na(death[i]) | v < death[i])
    frame <- data.frame(id = i, years = v[keep], state = s[keep])
    if (!is.na(death[i])) frame <- rbind(frame, data.frame(id = i, years = death[i], state = 4L))
    frame$age <- age[i]
    frame$sex <- sex[i]
    frame
  })
  do.call(rbind, rows)
}

# qorvel()'s arguments for the cohort's model: time in state on ill -> severe,
# time since entry on every move, age on the moves out of healthy and ill
# into dead and sex on healthy -> ill.
long_model <- function(recovery = FALSE) {
  transitions <- long_transitions(recovery)
  moves <- sum(transitions)
  # Transitions in the matrix's row order: 1-2, 1-4, (2-1,) 2-3, 2-4, 3-4.
  tis <- rep(NA, moves)
  tis[if (recovery) 4 else 3] <- 1
  list(transitions = transitions,
       covariates = list("1-2" = ~ age + sex, "1-4" = ~ age, "2-4" = ~ age),
       history = c("TIS", "TSO"), constraint = list(TIS = tis, TSO = seq_len(moves)),
       exact_absorbing = TRUE)
}
