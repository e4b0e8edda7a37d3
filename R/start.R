# Starting values from the data: for each permitted move, the observed rate
# of that move between consecutive observed visits per lattice step at risk,
# turned into the per-step logit of the chosen step. Slopes start at 0 and
# logit misclassification at a small error probability. `start` and
# `misclassification$start` override these by name.

crude_error_probability <- 0.05

crude_start <- function(params, layout, obs, model, misc, step) {
  per_step <- crude_move_rates(obs, model, step)
  eta <- crude_logits(per_step, model)
  params <- set_block_start(params, layout$blocks$ti, "ti", eta)
  if (misc$type == misc_kind[["logit"]]) {
    errors <- tabulate(misc$from, model$S)[misc$from]
    e <- crude_error_probability
    params <- set_block_start(params, layout$blocks$mi, "mi", log(e / (1 - errors * e)))
  }
  params
}

# Per-step probabilities of each permitted move (one per transition label):
# moves counted between consecutive observed visits, over the lattice steps
# spent at risk in the state left (the whole gap counts as at risk, so fast
# returns are undercounted: a crude estimate, as starting values need).
crude_move_rates <- function(obs, model, step) {
  S <- model$S
  seen <- !is.na(obs$state)
  code <- obs$code[seen]
  state <- obs$state[seen]
  k <- lattice_index(obs$time[seen], step)
  pair <- which(diff(code) == 0)
  from <- state[pair]
  to <- state[pair + 1L]
  steps <- k[pair + 1L] - k[pair]
  at_risk <- vapply(split(steps, factor(from, seq_len(S))), sum, numeric(1))
  pairs <- tabulate((from - 1L) * S + to, S * S)
  moves <- pairs[(model$from - 1L) * S + model$to]
  # Half a move where none was seen keeps every logit finite.
  rate <- (moves + 0.5) / (at_risk[model$from] + 1)
  # At most 90% of a step's probability leaves a state.
  leaving <- tapply(rate, model$from, sum)[as.character(model$from)]
  ifelse(leaving > 0.9, rate * 0.9 / leaving, rate)
}

# Multinomial logits of per-step probabilities, staying as reference.
crude_logits <- function(rate, model) {
  leaving <- tapply(rate, model$from, sum)[as.character(model$from)]
  as.vector(log(rate / (1 - leaving)))
}

# The intercepts of one block from one value per cell (cells sharing a
# parameter through a constraint take their mean).
set_block_start <- function(params, block, name, cell_values) {
  rows <- which(params$block == name & !params$hidden)
  con <- block$con[1, ]
  for (k in seq_along(rows)) params$value[rows[k]] <- mean(cell_values[con == k])
  params
}

# EM steps from the starting values of a hidden model, moving the
# transition and misclassification intercepts with any slopes held at 0:
# each step's M-step is in closed form from the expected counts of the step
# before. The expected
# moves r -> s come from the exact gradient (for a multinomial logit with
# staying, or the correct record, as reference, d log L / d eta_rs =
# E[N_rs] - E[N_r] p_rs) and the expected steps at risk E[N_r] and records
# either from the gradient alone, on complete panels (gradient_counts()),
# or from the posterior state probabilities at the lattice points and
# visits (posterior_counts()). On the posterior's counts two identities
# guard each step: the flow of each state (visits to it less departures)
# must match the counts, and the records must give the engine's gradient of
# the misclassification block; where either fails (a model these counts do
# not describe), or a count comes out negative, the steps stop at the last
# good values.

# What the steps need to know of a model, or NULL where they do not apply:
# a hidden model (logit misclassification) with each move and each error
# its own free intercept, slopes starting at 0, no starting-state options.
em_layout <- function(description) {
  params <- description$layout$params
  misc <- description$misc
  if (misc$type != misc_kind[["logit"]] || !is.null(description$starts) ||
      isTRUE(description$exact_absorbing)) {
    return(NULL)
  }
  visible <- !params$hidden
  # Slopes (of covariates or path terms) at 0 leave every step's
  # probabilities those of the intercepts: the steps move the intercepts
  # with the slopes held there.
  slopes <- visible & !params$block %in% c("ti", "mi")
  if (any(params$value[slopes] != 0) || any(params$fixed[visible])) return(NULL)
  blocks <- description$layout$blocks
  ti <- which(params$block == "ti" & visible)
  mi <- which(params$block == "mi" & visible)
  if (length(ti) != length(description$labels) || length(mi) != length(misc$labels) ||
      !identical(as.vector(blocks$ti$con), seq_along(ti)) ||
      !identical(as.vector(blocks$mi$con), seq_along(mi))) {
    return(NULL)
  }
  obs <- description$obs
  S <- length(description$states)
  later <- c(FALSE, diff(obs$code) == 0)
  k <- lattice_index(obs$time, description$step)
  # Every lattice point after each subject's first visit is a visit with a
  # recorded state (a balanced panel at its own step): the expected counts
  # then follow from the gradient alone (see gradient_counts()).
  complete <- all(diff(k)[later[-1]] == 1L) && !anyNA(obs$state[later])
  list(ti = ti, mi = mi, S = S,
       from = description_from(description), to = description_to(description),
       misc_from = misc$from, misc_to = misc$to, complete = complete,
       observed = tabulate(obs$state[later], S))
}

description_from <- function(description) {
  which(t(description$transitions) == 1, arr.ind = TRUE)[, 2]
}
description_to <- function(description) {
  which(t(description$transitions) == 1, arr.ind = TRUE)[, 1]
}

# Multinomial-logit probabilities of each cell (grouped by `from`, the
# reference category left out) from its logit.
cell_probabilities <- function(eta, from) {
  e <- exp(eta)
  e / (1 + stats::ave(e, from, FUN = sum))
}

# The logits of cell probabilities `p`, the reference category having what
# is left (cells at 0 get a small floor so that every logit stays finite).
cell_logits <- function(p, from, floor = 1e-6) {
  p <- pmax(p, floor)
  left <- 1 - stats::ave(p, from, FUN = sum)
  # More than all of a state's probability: scale its cells below 1.
  over <- left < floor
  if (any(over)) {
    scale <- (1 - floor) / (1 - left[over])
    p[over] <- p[over] * scale
    left[over] <- floor
  }
  log(p / left)
}

# The expected counts of the posterior at `values`: per state the steps at
# risk (lattice points but each subject's last) and the entries less the
# departures of the flow identity (points but each subject's first, less
# the points but its last), and per misclassification cell the expected
# records r -> k with the expected scored records of each true state.
posterior_counts <- function(engine, values, em) {
  description <- engine_description(engine)
  handles <- engine_prepare(engine, values)
  obs <- description$obs
  S <- em$S
  at_risk <- numeric(S)
  arrived <- numeric(S)
  records <- matrix(0, S, S)
  for (g in seq_along(handles)) {
    out <- engine_call(description, .Call(C_posteriorStates, handles[[g]], 1L))
    p <- out$probabilities
    n <- nrow(p)
    if (!n) next
    last <- c(out$subject[-1] != out$subject[-n], TRUE)
    first <- c(TRUE, out$subject[-1] != out$subject[-n])
    at_risk <- at_risk + colSums(p[!last, , drop = FALSE])
    arrived <- arrived + colSums(p[!first, , drop = FALSE])
    state <- obs$state[engine$groups[[g]]$rows[out$row]]
    scored <- out$observation & !first & !is.na(state)
    for (k in seq_len(S)) {
      records[, k] <- records[, k] + colSums(p[scored & state == k, , drop = FALSE])
    }
  }
  list(at_risk = at_risk, arrived = arrived, records = records)
}

# The same counts from the gradient `g` alone, on a complete panel (every
# point after a subject's first a scored visit). The records M_rk solve
# M_rk - e_rk M_r = dlogL/dm_rk (each error cell) with sum_r M_rk = the
# visits recorded as k (each record); a state's arrivals (points but the
# first) are then its expected records, and its steps at risk A solve
# P'A = arrivals - (inflow - outflow) of the moves' gradients, the flow
# identity with each move's expected count g_rs + A_r p_rs. NULL where a
# system is singular.
gradient_counts <- function(g, values, em) {
  S <- em$S
  cells <- rbind(cbind(seq_len(S), seq_len(S)), cbind(em$misc_from, em$misc_to))
  e <- cell_probabilities(values[em$mi], em$misc_from)
  Q <- length(e)
  A <- matrix(0, S + Q, nrow(cells))
  for (q in seq_len(Q)) {
    A[q, cells[, 1] == em$misc_from[q]] <- -e[q]
    A[q, S + q] <- A[q, S + q] + 1
  }
  for (k in seq_len(S)) A[Q + k, cells[, 2] == k] <- 1
  M <- tryCatch(solve(A, c(g[em$mi], em$observed)), error = function(err) NULL)
  if (is.null(M)) return(NULL)
  records <- matrix(0, S, S)
  records[cells] <- M
  arrived <- rowSums(records)
  p <- cell_probabilities(values[em$ti], em$from)
  P <- matrix(0, S, S)
  P[cbind(em$from, em$to)] <- p
  diag(P) <- 1 - rowSums(P)
  flow <- tabulate_sum(g[em$ti], em$to, S) - tabulate_sum(g[em$ti], em$from, S)
  at_risk <- tryCatch(solve(t(P), arrived - flow), error = function(err) NULL)
  if (is.null(at_risk)) return(NULL)
  list(at_risk = at_risk, arrived = arrived, records = records)
}

# One EM step from `values`: the new values, the -2 log-likelihood at
# `values` and its gradient there, or NULL where a guard fails.
em_step <- function(engine, values, em) {
  grad <- engine_gradient(engine, values)
  g <- grad$gradient
  counts <- if (em$complete) gradient_counts(g, values, em) else
    posterior_counts(engine, values, em)
  if (is.null(counts)) return(NULL)
  p <- cell_probabilities(values[em$ti], em$from)
  moves <- g[em$ti] + counts$at_risk[em$from] * p
  # Entries less departures of each state, from the moves and from the flow.
  net <- tabulate_sum(moves, em$to, em$S) - tabulate_sum(moves, em$from, em$S)
  flow <- counts$arrived - counts$at_risk
  scale <- max(1, sum(counts$at_risk))
  if (!all(is.finite(moves)) || any(abs(net - flow) > 1e-6 * scale) ||
      any(moves < -1e-6 * scale)) {
    return(NULL)
  }
  if (any(counts$records < -1e-6 * scale)) return(NULL)
  e <- cell_probabilities(values[em$mi], em$misc_from)
  scored <- rowSums(counts$records)[em$misc_from]
  errors <- counts$records[cbind(em$misc_from, em$misc_to)]
  if (any(abs(errors - scored * e - g[em$mi]) > 1e-6 * pmax(1, scored))) return(NULL)
  values[em$ti] <- cell_logits(pmax(moves, 0) / pmax(counts$at_risk[em$from], 1e-12), em$from)
  values[em$mi] <- cell_logits(errors / pmax(scored, 1e-12), em$misc_from)
  list(values = values, m2ll = grad$m2ll, gradient = g)
}

tabulate_sum <- function(x, index, n) {
  vapply(seq_len(n), function(i) sum(x[index == i]), numeric(1))
}

# Up to `steps` EM steps from `values`, stopping early once a step gains
# less than `em_tolerance` in -2 log-likelihood. Returns the values reached
# (those of the last step whose guards held) and the steps taken.
em_start <- function(engine, values, em, steps = em_steps) {
  taken <- 0L
  previous <- Inf
  before <- values
  for (i in seq_len(steps)) {
    step <- tryCatch(em_step(engine, values, em), qorvel_engine_error = function(e) NULL)
    if (is.null(step) || !is.finite(step$m2ll)) break
    # A step that lost ground (cells held at their floor): back to its start.
    if (step$m2ll > previous) {
      values <- before
      taken <- taken - 1L
      break
    }
    gain <- previous - step$m2ll
    previous <- step$m2ll
    before <- values
    values <- step$values
    taken <- taken + 1L
    if (gain < em_tolerance) break
  }
  list(values = values, steps = taken)
}
# Two steps, then BFGS whitened by the subjects' gradients there: on full
# 3-state hidden Markov models (balanced panels of 1,000 and 10,000
# subjects, 10 and 50 times) 27 to 35 likelihood and 32 to 38 gradient runs
# where plain BFGS from the data-based values took 72 to 97 and 33 to 38,
# whole fits 15 to 40% faster, -2 log-likelihood within 1e-6. More steps
# cost more than they saved; without whitening the steps saved next to
# nothing.
em_steps <- 2L
em_tolerance <- 1e-3
