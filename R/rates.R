# The fit on the continuous-time scale: the intensity matrix implied by the
# one-step matrix, and what a continuous-time Markov chain with those rates
# gives (next states, first passage times, visits, passage probabilities),
# with misclassification probabilities and hazard ratios beside them.

rates <- function(fit, newdata = NULL, history = NULL, ci = c("none", "normal"), B = 1000,
                  level = 0.95) {
  fun <- "rates"
  ctx <- rate_context(fit, newdata, history, ci, B, level, fun)
  out <- with_limits(fit, function(values) rate_array(ctx, values), ctx$ci, B, level, fun)
  rate_warning(ctx, fun)
  out
}

misclassification_probs <- function(fit, newdata = NULL, ci = c("none", "normal"), B = 1000,
                                    level = 0.95) {
  fun <- "misclassification_probs"
  check_fit(fit, fun)
  description <- model_description(fit)
  ci <- check_ci(ci, fun)
  check_draws(B, level, fun)
  misc <- description$misc
  w <- if (misc$type == misc_kind[["logit"]]) {
    covariate_rows(misc$design, newdata, fun)
  } else {
    # Without misclassification covariates newdata still names the rows.
    if (!is.null(newdata)) check_newdata_frame(newdata, fun)
    matrix(0, max(1L, NROW(newdata)), 0)
  }
  rows <- row_labels(newdata, nrow(w))
  states <- description$states
  estimate <- function(values) {
    out <- state_array(states, rows, c("true", "recorded"))
    for (i in seq_along(rows)) out[, , i] <- misclassification_matrix(description, values, w[i, ])
    out
  }
  with_limits(fit, estimate, ci, B, level, fun)
}

# Ratios of the rates of each move for a unit increase of each covariate
# column (and history term) against `newdata`'s single row, at the history
# values `history`; with limits from draws like those of rates().
hazard_ratios <- function(fit, newdata = NULL, history = NULL, ci = c("normal", "none"),
                          B = 1000, level = 0.95) {
  fun <- "hazard_ratios"
  if (identical(ci, c("normal", "none"))) ci <- "normal"
  ctx <- rate_context(fit, newdata, history, ci, B, level, fun)
  if (nrow(ctx$x) != 1L) {
    qstop(fun, "`newdata` must have one row, the covariate values the ratios are taken at; got ",
          nrow(ctx$x))
  }
  description <- ctx$description
  cells <- rbind(block_cells(description, "tx"), block_cells(description, "th"))
  if (!nrow(cells)) {
    qstop(fun, "the fit has no covariate or history slopes on its transitions")
  }
  moves <- which(t(description$transitions) == 1L, arr.ind = TRUE)
  from <- moves[, 2]
  to <- moves[, 1]
  ratios <- function(values) {
    base <- rate_matrix(ctx, values, ctx$x[1, ], ctx$at)
    vapply(seq_len(nrow(cells)), function(k) {
      x <- ctx$x[1, ]
      at <- ctx$at
      term <- cells$term[k]
      if (term %in% names(x)) x[[term]] <- x[[term]] + 1 else at[[term]] <- at[[term]] + 1
      m <- match(cells$move[k], description$labels)
      rate_matrix(ctx, values, x, at)[from[m], to[m]] / base[from[m], to[m]]
    }, numeric(1))
  }
  out <- with_limits(fit, ratios, ctx$ci, B, level, fun)
  rate_warning(ctx, fun)
  if (ctx$ci == "none") out <- list(estimate = out, lower = NA_real_, upper = NA_real_)
  data.frame(move = cells$move, term = cells$term, parameter = cells$parameter,
             hazard_ratio = out$estimate, lower = out$lower, upper = out$upper)
}

# P(next state | leaving the row state): -q_rs / q_rr; rows of absorbing
# states are 0.
next_state_probs <- function(fit, newdata = NULL, history = NULL, ci = c("none", "normal"),
                             B = 1000, level = 0.95) {
  fun <- "next_state_probs"
  ctx <- rate_context(fit, newdata, history, ci, B, level, fun)
  out <- with_limits(fit, function(values) {
    rate_apply(ctx, values, c("from", "to"), jump_matrix)
  }, ctx$ci, B, level, fun)
  rate_warning(ctx, fun)
  out
}

# Expected time until a path first enters any state of `to`, from each
# state: -Q_NN^-1 1 over the other states N; infinite where a path may be
# absorbed elsewhere first.
first_passage <- function(fit, to, newdata = NULL, history = NULL, ci = c("none", "normal"),
                          B = 1000, level = 0.95) {
  fun <- "first_passage"
  ctx <- rate_context(fit, newdata, history, ci, B, level, fun)
  if (missing(to)) qstop(fun, "`to` must name the state or states to reach")
  target <- state_indices(to, ctx$description$states, "to", fun)
  out <- with_limits(fit, function(values) {
    rate_rows(ctx, values, function(Q) passage_times(Q, target))
  }, ctx$ci, B, level, fun)
  rate_warning(ctx, fun)
  out
}

# Expected number of entries into each state (column) within `t` from the
# row state, the stay at the start not counted: sum over i != j of the time
# in i times q_ij.
expected_visits <- function(fit, t = Inf, newdata = NULL, history = NULL,
                            ci = c("none", "normal"), B = 1000, level = 0.95) {
  fun <- "expected_visits"
  ctx <- rate_context(fit, newdata, history, ci, B, level, fun)
  t <- check_rate_horizon(t, ctx$description, fun)
  out <- with_limits(fit, function(values) {
    rate_apply(ctx, values, c("from", "to"), function(Q) {
      # An absorbing state's infinite time has no moves out to count.
      transient <- which(diag(Q) < 0)
      off <- Q
      diag(off) <- 0
      time_in_states(Q, t)[, transient, drop = FALSE] %*% off[transient, , drop = FALSE]
    })
  }, ctx$ci, B, level, fun)
  rate_warning(ctx, fun)
  out
}

# P(state s entered at some time in (0, t] | start in r), with 1 on the
# diagonal: the chain with s made absorbing, at t.
pass_probs <- function(fit, t = Inf, newdata = NULL, history = NULL, ci = c("none", "normal"),
                       B = 1000, level = 0.95) {
  fun <- "pass_probs"
  ctx <- rate_context(fit, newdata, history, ci, B, level, fun)
  t <- check_rate_horizon(t, ctx$description, fun, need_absorbing = FALSE)
  out <- with_limits(fit, function(values) {
    rate_apply(ctx, values, c("from", "to"), function(Q) passage_probs(Q, t))
  }, ctx$ci, B, level, fun)
  rate_warning(ctx, fun)
  out
}

# What the rate functions share: the checked arguments, the covariate rows,
# the history-term values and a count of matrices without rates.
rate_context <- function(fit, newdata, history, ci, B, level, fun) {
  check_fit(fit, fun)
  description <- model_description(fit)
  ci <- check_ci(ci, fun)
  check_draws(B, level, fun)
  x <- covariate_rows(description$covariates, newdata, fun)
  at <- history_values(description$history, history, fun)
  ctx <- new.env(parent = emptyenv())
  ctx$description <- description
  ctx$ci <- ci
  ctx$x <- x
  ctx$at <- at
  ctx$rows <- row_labels(newdata, nrow(x))
  ctx$failed <- 0L
  ctx$clamped <- 0L
  ctx$computed <- 0L
  ctx
}

# The intensity matrix of each covariate row, from the rows' one-step
# matrices: from, to, row.
rate_array <- function(ctx, values) {
  rate_apply(ctx, values, c("from", "to"), identity)
}

# `f(Q)` for the intensity matrix of each covariate row: an S x S result per
# row, stacked along a last dimension named by the rows.
rate_apply <- function(ctx, values, names, f) {
  states <- ctx$description$states
  out <- state_array(states, ctx$rows, names)
  for (i in seq_along(ctx$rows)) {
    Q <- rate_matrix(ctx, values, ctx$x[i, ], ctx$at)
    out[, , i] <- if (anyNA(Q)) NA_real_ else f(Q)
  }
  out
}

# `f(Q)` giving one value per state, per covariate row: rows x states.
rate_rows <- function(ctx, values, f) {
  states <- ctx$description$states
  out <- matrix(NA_real_, length(ctx$rows), length(states),
                dimnames = list(row = ctx$rows, from = states))
  for (i in seq_along(ctx$rows)) {
    Q <- rate_matrix(ctx, values, ctx$x[i, ], ctx$at)
    if (!anyNA(Q)) out[i, ] <- f(Q)
  }
  out
}

rate_matrix <- function(ctx, values, x, at) {
  description <- ctx$description
  Q <- generator_of(one_step_matrix(description, values, x, at), description$transitions,
                    step_length(description))
  ctx$computed <- ctx$computed + 1L
  if (anyNA(Q)) ctx$failed <- ctx$failed + 1L else if (attr(Q, "clamped")) {
    ctx$clamped <- ctx$clamped + 1L
  }
  attr(Q, "clamped") <- NULL
  Q
}

rate_warning <- function(ctx, fun) {
  draws <- if (ctx$ci != "none") " (draws included)" else ""
  if (ctx$failed) {
    qwarn(fun, "for ", ctx$failed, " of the ", ctx$computed, " one-step matrices computed",
          draws, " no intensity matrix gives them: their logarithm does not exist, as happens ",
          "on steps so coarse that staying is about as likely as moving; those results are NA, ",
          "and a smaller `step` gives rates")
  }
  if (ctx$clamped) {
    qwarn(fun, "for ", ctx$clamped, " of the ", ctx$computed, " one-step matrices computed",
          draws, " the logarithm gave a permitted move a negative rate (its one-step ",
          "probability is below what two moves within a step give on the way), which was set ",
          "to 0; a smaller `step` separates such moves")
  }
}

# The intensity matrix Q with expm(Q h) = P on the model's moves, from the
# logarithm of P (checked by exponentiating it back). Moves the model does
# not permit get the rate 0: the logarithm fills them with terms of order h
# from two moves within one step, which a continuous-time model of the same
# moves does not have. A permitted move whose one-step probability is
# smaller than two moves within a step would give it gets a negative entry;
# its rate is set to 0 and counted in the attribute "clamped". NA where no
# real logarithm exists.
generator_of <- function(P, allowed, h) {
  S <- nrow(P)
  L <- matrix_log(P)
  if (is.null(L)) return(matrix(NA_real_, S, S, dimnames = dimnames(P)))
  Q <- L / h
  permitted <- allowed == 1L
  clamped <- sum(Q[permitted] < 0)
  Q[!permitted] <- 0
  Q[permitted] <- pmax(Q[permitted], 0)
  diag(Q) <- 0
  diag(Q) <- -rowSums(Q)
  dimnames(Q) <- dimnames(P)
  structure(Q, clamped = clamped)
}

# The real logarithm of a square matrix by inverse scaling and squaring:
# square roots (expm's Schur-based sqrtm) until X is within 1/4 of the
# identity in the 1-norm, then the series log(I + A) = A - A^2/2 + ...,
# whose terms fall by 4 at least each, times 2 per root taken. (expm's own
# logm misses on stochastic matrices near the identity with an absorbing
# state.) The result is kept only if exponentiating it gives X back; NULL
# where no real logarithm exists or the check fails.
matrix_log <- function(P) {
  S <- nrow(P)
  X <- unname(P)
  roots <- 0L
  while (norm(X - diag(S), "1") > 0.25) {
    if (roots >= 40L) return(NULL)
    X <- tryCatch(suppressWarnings(expm::sqrtm(X)), error = function(e) NULL)
    if (is.null(X) || !is.numeric(X) || any(!is.finite(X))) return(NULL)
    roots <- roots + 1L
  }
  A <- X - diag(S)
  L <- A
  power <- A
  for (k in 2:80) {
    power <- power %*% A
    term <- power / k
    L <- if (k %% 2L == 0L) L - term else L + term
    if (max(abs(term)) < 1e-18) break
  }
  L <- L * 2^roots
  back <- tryCatch(expm::expm(L), error = function(e) NULL)
  if (is.null(back) || any(!is.finite(back)) || max(abs(back - P)) > 1e-9) return(NULL)
  L
}

# The jump chain: P(next state s | leaving r) = -q_rs / q_rr.
jump_matrix <- function(Q) {
  out <- Q
  diag(out) <- 0
  leave <- -diag(Q)
  out[leave > 0, ] <- out[leave > 0, , drop = FALSE] / leave[leave > 0]
  out
}

# The states a chain with intensities Q can reach from each state (itself
# included).
reachable <- function(Q) {
  R <- (Q > 0) | diag(nrow(Q)) == 1
  repeat {
    grown <- (R %*% R) > 0
    if (all(grown == R)) return(R)
    R <- grown
  }
}

# Expected time to first enter any of `target` from each state.
passage_times <- function(Q, target) {
  S <- nrow(Q)
  out <- numeric(S)
  others <- setdiff(seq_len(S), target)
  if (!length(others)) return(out)
  hit <- passage_probs(Q, Inf, target)
  sure <- others[abs(hit[others] - 1) < 1e-10]
  out[others] <- Inf
  if (length(sure)) {
    # From a state that is sure to reach the target, every state it can
    # reach is too, so the system stays within `sure`.
    out[sure] <- solve(-Q[sure, sure, drop = FALSE], rep(1, length(sure)))
  }
  out
}

# P(entering a state of `target` at some time in (0, t]) from each state
# when `target` is one set; otherwise the matrix with one column per target
# state. For t = Inf from the jump chain's hitting probabilities, else from
# the chain with the target made absorbing.
passage_probs <- function(Q, t, target = NULL) {
  S <- nrow(Q)
  one <- function(set) {
    if (is.finite(t)) {
      stopped <- Q
      stopped[set, ] <- 0
      return(rowSums(expm::expm(stopped * t)[, set, drop = FALSE]))
    }
    J <- jump_matrix(Q)
    others <- setdiff(seq_len(S), set)
    hit <- numeric(S)
    hit[set] <- 1
    can <- others[rowSums(reachable(Q)[others, set, drop = FALSE]) > 0]
    if (length(can)) {
      A <- diag(length(can)) - J[can, can, drop = FALSE]
      hit[can] <- solve(A, rowSums(J[can, set, drop = FALSE]))
    }
    hit
  }
  if (!is.null(target)) return(one(target))
  out <- vapply(seq_len(S), one, numeric(S))
  dimnames(out) <- dimnames(Q)
  out
}

# The integral of expm(Q s) over s in [0, t]: expected time in each state
# (columns) from each start state (rows). For t = Inf the transient block is
# -Q_TT^-1 and an absorbing state takes the rest of time; states of a closed
# class without absorption stop at check_rate_horizon.
time_in_states <- function(Q, t) {
  S <- nrow(Q)
  if (is.finite(t)) {
    # The upper right block of expm(t [Q I; 0 0]) (van Loan, 1978).
    A <- rbind(cbind(Q, diag(S)), matrix(0, S, 2 * S))
    return(expm::expm(A * t)[seq_len(S), S + seq_len(S)])
  }
  absorbing <- which(diag(Q) == 0)
  transient <- setdiff(seq_len(S), absorbing)
  out <- matrix(0, S, S)
  if (length(transient)) {
    out[transient, transient] <- solve(-Q[transient, transient, drop = FALSE])
  }
  hit <- passage_probs(Q, Inf)
  for (a in absorbing) out[, a] <- ifelse(hit[, a] > 0, Inf, 0)
  out
}

check_rate_horizon <- function(t, description, fun, need_absorbing = TRUE) {
  if (!is.numeric(t) || length(t) != 1L || is.na(t) || t < 0) {
    qstop(fun, "`t` must be one non-negative number or Inf; got ",
          paste(deparse(t), collapse = " "))
  }
  if (is.infinite(t) && need_absorbing) check_absorbed(description, "t", fun)
  t
}

# t = Inf needs every path to end in an absorbing state: each state must
# reach one through the permitted moves.
check_absorbed <- function(description, what, fun) {
  allowed <- description$transitions
  absorbing <- rowSums(allowed) == 0
  if (!any(absorbing)) {
    qstop(fun, "`", what, "` = Inf needs a model with an absorbing state; give a finite `",
          what, "`")
  }
  R <- reachable(allowed - diag(rowSums(allowed)))
  stuck <- rownames(allowed)[rowSums(R[, absorbing, drop = FALSE]) == 0]
  if (length(stuck)) {
    qstop(fun, "`", what, "` = Inf needs every state to lead to an absorbing state; ",
          "state(s) ", quote_all(stuck), " never do; give a finite `", what, "`")
  }
}

state_indices <- function(x, states, what, fun) {
  k <- if (is.numeric(x) && is_whole(x)) as.integer(x) else match(as.character(x), states)
  if (!length(x) || anyNA(k) || any(k < 1L | k > length(states)) || anyDuplicated(k)) {
    qstop(fun, "`", what, "` must name states of the model (", quote_all(states), ") or give ",
          "their numbers, each once; got ", paste(deparse(x), collapse = " "))
  }
  k
}

# An S x S x rows array named by the states and by the newdata rows.
state_array <- function(states, rows, names) {
  array(NA_real_, c(length(states), length(states), length(rows)),
        dimnames = stats::setNames(list(states, states, rows), c(names, "row")))
}

# What the rows of a result are called: newdata's row names, "1" without
# newdata.
row_labels <- function(newdata, n) {
  if (is.null(newdata)) return(as.character(seq_len(n)))
  labels <- if (is.data.frame(newdata)) rownames(newdata) else rownames(as.data.frame(newdata))
  if (length(labels) != n) as.character(seq_len(n)) else labels
}

check_newdata_frame <- function(newdata, fun) {
  if (is.list(newdata) && !is.data.frame(newdata)) newdata <- as.data.frame(newdata)
  if (!is.data.frame(newdata) || !nrow(newdata)) {
    qstop(fun, "`newdata` must be a data frame with at least one row")
  }
}
