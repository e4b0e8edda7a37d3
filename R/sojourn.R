# The expected time a path stays in each transient state once it has
# entered it, from the fitted one-step probabilities of staying. On the
# lattice a stay of n steps ends with a move in its n-th step, somewhere in
# ((n - 1) h, n h] on the continuous scale: the continuous-time mean is the
# lattice mean less h/2.

sojourn <- function(fit, newdata = NULL, ci = c("none", "normal"), B = 1000, level = 0.95,
                    scale = c("continuous", "lattice")) {
  fun <- "sojourn"
  check_fit(fit, fun)
  description <- model_description(fit)
  ci <- check_ci(ci, fun)
  check_draws(B, level, fun)
  scale <- check_scale(scale, fun)
  offset <- if (scale == "continuous") step_length(description) / 2 else 0
  x <- covariate_rows(description$covariates, newdata, fun)
  rows <- row_labels(newdata, nrow(x))
  transient <- which(rowSums(description$transitions) > 0)
  truncated <- computed <- 0L
  estimate <- function(values) {
    out <- matrix(0, nrow(x), length(transient),
                  dimnames = list(row = rows, state = description$states[transient]))
    for (i in seq_len(nrow(x))) {
      for (j in seq_along(transient)) {
        stay <- stay_time(description, values, x[i, ], transient[j])
        truncated <<- truncated + attr(stay, "truncated")
        computed <<- computed + 1L
        out[i, j] <- stay - offset
      }
    }
    out
  }
  out <- with_limits(fit, estimate, ci, B, level, fun)
  if (truncated) {
    qwarn(fun, "the probability of still being in a state after ", format(max_stay_steps),
          " lattice steps stayed above 1e-10 for ", truncated, " of the ", computed,
          " expected times computed", if (ci != "none") " (draws included)",
          "; those are summed up to there only")
  }
  out
}

max_stay_steps <- 2^20

# Expected time in state r from its entry, h * sum over k >= 0 of
# P(still in r k steps after entering it). For a path that starts in r, TIS
# and TSO grow by one step per step stayed and TIP keeps its start value.
# Where no history coefficient acts on the moves out of r, the steps are
# alike and the sum is h / (1 - p_rr); otherwise it is summed step by step
# until the probability of staying falls below 1e-10.
stay_time <- function(description, values, x, r) {
  h <- step_length(description)
  moves <- which(t(description$transitions) == 1L, arr.ind = TRUE)[, 2] == r
  hist <- description$history
  th <- values[description$layout$params$block == "th"]
  path_dependent <- length(hist$terms) &&
    any(th[description$layout$blocks$th$con[, moves, drop = FALSE]] != 0)
  log_stay <- function(H) {
    eta <- move_predictors(description, values, x, H)[, moves, drop = FALSE]
    m <- pmax(0, apply(eta, 1, max))
    -(m + log(exp(-m) + rowSums(exp(eta - m))))
  }
  if (!path_dependent) {
    H <- history_matrix(hist, hist$start, hist$start, hist$start)
    return(structure(h / -expm1(log_stay(H)), truncated = 0L))
  }
  total <- 0
  log_survival <- 0
  done <- 0
  chunk <- 1024
  repeat {
    k <- done + seq_len(chunk) - 1
    ls <- log_stay(history_matrix(hist, hist$start + k * h, hist$start, hist$start + k * h))
    total <- total + sum(exp(log_survival + c(0, cumsum(ls[-chunk]))))
    log_survival <- log_survival + sum(ls)
    done <- done + chunk
    if (log_survival < log(1e-10)) return(structure(h * total, truncated = 0L))
    if (done >= max_stay_steps) return(structure(h * total, truncated = 1L))
    chunk <- min(2 * chunk, max_stay_steps - done)
  }
}
