# Survival against each absorbing state: the Kaplan-Meier curve of the time
# from a subject's first visit to the visit that first records the state
# (censored at the last visit), against the fitted probability of not yet
# being in it, with limits from draws of the coefficients.

survival_plot <- function(fit, states = NULL, newdata = NULL, from = NULL, ci = TRUE, B = 200,
                          level = 0.95, plot = TRUE, col = c("black", "firebrick"), xlab = NULL,
                          ylab = "Probability not yet in the state", main = NULL,
                          legend = TRUE, ...) {
  fun <- "survival_plot"
  check_fit(fit, fun)
  description <- model_description(fit)
  absorbing <- which(rowSums(description$transitions) == 0)
  if (!length(absorbing)) qstop(fun, "the model has no absorbing state")
  states <- absorbing_states(description, states, absorbing, fun)
  check_flag(ci, "ci", fun)
  check_flag(plot, "plot", fun)
  check_flag(legend, "legend", fun)
  check_draws(B, level, fun)
  if (!is.null(newdata)) {
    if (!is.data.frame(newdata) || nrow(newdata) != 1L) {
      qstop(fun, "`newdata` must be a data frame with one row; got ",
            if (is.data.frame(newdata)) paste(nrow(newdata), "rows") else class(newdata)[1])
    }
  }
  out <- lapply(states, function(a) {
    observed <- survival_times(description, a)
    km <- kaplan_meier(observed, level)
    h <- step_length(description)
    grid <- seq(0, max(c(observed$time, h)) + h / 2, by = h)
    estimate <- fitted_survival(fit, a, grid, newdata, from, fun)
    curve <- with_limits(fit, estimate, if (ci) "normal" else "none", B, level, fun)
    fitted <- if (ci) {
      data.frame(time = grid, survival = curve$estimate, lower = curve$lower,
                 upper = curve$upper)
    } else {
      data.frame(time = grid, survival = curve)
    }
    list(state = description$states[a], km = km, fitted = fitted, subjects = nrow(observed))
  })
  names(out) <- description$states[states]
  result <- structure(out, level = level, time_name = description$obs$time_name,
                      class = "qorvel_survival")
  if (plot) draw_survival(result, col, xlab, ylab, main, legend, ...)
  invisible(result)
}

print.qorvel_survival <- function(x, ...) {
  for (s in x) {
    cat("Absorbing state ", s$state, ": ", s$subjects, " subjects, ", sum(s$km$events),
        " recorded entries\n", sep = "")
    at <- s$km$time
    fitted <- s$fitted$survival[findInterval(at, s$fitted$time)]
    print(data.frame(time = at, kaplan_meier = s$km$survival, fitted = fitted), digits = 3,
          row.names = FALSE)
  }
  invisible(x)
}

absorbing_states <- function(description, states, absorbing, fun) {
  if (is.null(states)) return(absorbing)
  k <- if (is.character(states)) match(states, description$states) else states
  if (!is.numeric(k) || anyNA(k) || !all(k %in% absorbing)) {
    qstop(fun, "`states` must name absorbing states of the model (",
          quote_all(description$states[absorbing]), "); got ",
          paste(deparse(states), collapse = " "))
  }
  as.integer(k)
}

# Per subject not in state `a` at its first visit: the time from the first
# visit to the first visit recording `a` (event) or to the last visit
# (censored).
survival_times <- function(description, a) {
  obs <- description$obs
  first <- which(!duplicated(obs$code))
  start <- obs$time[first][obs$code]
  hit <- !is.na(obs$state) & obs$state == a
  entry <- tapply(ifelse(hit, obs$time, Inf), obs$code, min)
  last <- tapply(obs$time, obs$code, max)
  t0 <- tapply(start, obs$code, min)
  keep <- entry > t0
  event <- is.finite(entry)
  data.frame(subject = obs$id[first][keep],
             time = ifelse(event, entry, last)[keep] - t0[keep],
             event = as.integer(event[keep]), row = first[keep])
}

kaplan_meier <- function(observed, level) {
  km <- survival::survfit(survival::Surv(time, event) ~ 1, data = observed, conf.int = level)
  data.frame(time = km$time, survival = km$surv, lower = km$lower, upper = km$upper,
             n_risk = km$n.risk, events = km$n.event)
}

# estimate(values): the fitted probability of not being in state `a` at the
# lattice times `grid` after the start, averaged over the subjects not in
# `a` at their first visit (each from its start state with the covariates of
# its first visit), or for the one row of `newdata` from the state `from`.
fitted_survival <- function(fit, a, grid, newdata, from, fun) {
  description <- model_description(fit)
  obs <- description$obs
  if (is.null(newdata)) {
    rows <- survival_times(description, a)$row
    start <- obs$initial[rows]
    X <- obs$X[rows, , drop = FALSE]
  } else {
    X <- covariate_rows(description$covariates, newdata, fun)
    start <- survival_start(description, from, a, fun)
  }
  key <- paste(start, row_keys(X))
  groups <- split(seq_along(start), factor(key, levels = unique(key)))
  requests <- lapply(groups, function(g) occupation_request(start[g[1]], 0, X[g[1], ], grid))
  weights <- lengths(groups) / length(start)
  function(values) {
    occupied <- engine_occupations(fit$engine, values, requests)
    absorbed <- Reduce(`+`, Map(function(o, w) w * o[, a], occupied, weights))
    1 - as.vector(absorbed)
  }
}

survival_start <- function(description, from, a, fun) {
  if (is.null(from)) {
    if (!identical(description$initial, "first")) return(description$initial)
    obs <- description$obs
    first <- obs$initial[!duplicated(obs$code)]
    first <- first[first != a]
    return(as.integer(names(which.max(table(first)))))
  }
  k <- if (is.character(from)) match(from, description$states) else from
  if (length(k) != 1L || is.na(k) || !k %in% seq_along(description$states) || k == a) {
    qstop(fun, "`from` must be one state other than the absorbing one; got ",
          paste(deparse(from), collapse = " "))
  }
  as.integer(k)
}

draw_survival <- function(x, col, xlab, ylab, main, legend, ...) {
  n <- length(x)
  if (n > 1L) {
    old <- graphics::par(mfrow = c(1, n))
    on.exit(graphics::par(old))
  }
  xlab <- xlab %||% paste0("Time since first visit (", attr(x, "time_name"), ")")
  for (s in x) {
    km <- s$km
    fitted <- s$fitted
    graphics::plot(c(0, km$time), c(1, km$survival), type = "s", col = col[1], lwd = 2,
                   ylim = c(0, 1), xlim = range(c(0, fitted$time)), xlab = xlab, ylab = ylab,
                   main = main %||% paste("Not yet in state", s$state), ...)
    if (!is.null(fitted$lower)) {
      graphics::polygon(c(fitted$time, rev(fitted$time)), c(fitted$lower, rev(fitted$upper)),
                        col = grDevices::adjustcolor(col[2], 0.2), border = NA)
    }
    graphics::lines(fitted$time, fitted$survival, col = col[2], lwd = 2)
    graphics::lines(c(0, km$time), c(1, km$lower), type = "s", col = col[1], lty = 3)
    graphics::lines(c(0, km$time), c(1, km$upper), type = "s", col = col[1], lty = 3)
    if (legend) {
      graphics::legend("bottomleft", bty = "n", lwd = c(2, 2), lty = c(1, 1),
                       col = col[1:2], legend = c("Kaplan-Meier (recorded entries)",
                                                  "fitted, with limits"))
    }
  }
}
