# Observed state prevalence over time against the prevalence expected under
# the fitted model, the latter from simulations of the fit's own visits.

plot.qorvel <- function(x, nsim = 20, breaks = NULL, seed = NULL, col = NULL,
                        xlab = "Time", ylab = "Prevalence", main = NULL, legend = TRUE, ...) {
  if (!is.numeric(nsim) || length(nsim) != 1L || nsim < 1 || !is_whole(nsim)) {
    qstop("plot", "`nsim` must be a positive whole number; got ", deparse(nsim))
  }
  if (!is.null(breaks) && (!is.numeric(breaks) || !length(breaks) || !all(is.finite(breaks)) ||
                           (length(breaks) == 1L && (breaks < 2 || !is_whole(breaks))) ||
                           (length(breaks) > 1L && anyDuplicated(breaks)))) {
    qstop("plot", "`breaks` must be NULL, a number of time intervals (2 or more) or distinct ",
          "break points; got ", paste(deparse(breaks), collapse = " "))
  }
  obs <- x$spec$obs
  states <- x$spec$states
  bins <- time_bins(obs$time, breaks)
  absorbing <- which(rowSums(x$spec$transitions) == 0)
  observed <- prevalence(obs$state, bins, obs$code, absorbing, length(states))
  if (!is.null(seed)) set.seed(seed)
  values <- fit_values(x)
  expected <- Reduce(`+`, lapply(seq_len(as.integer(nsim)), function(i) {
    prevalence(engine_simulate(x$engine, values), bins, obs$code, absorbing, length(states))
  })) / nsim
  times <- as.vector(tapply(obs$time, bins, mean))
  col <- col %||% grDevices::hcl.colors(length(states), "Dark 3")
  graphics::matplot(times, observed, type = "b", lty = 1, pch = 16, col = col, ylim = c(0, 1),
                    xlab = xlab, ylab = ylab, main = main, ...)
  graphics::matlines(times, expected, lty = 2, col = col)
  if (legend) {
    graphics::legend("topright", legend = c(states, "observed", "expected"),
                     col = c(col, "black", "black"), lty = c(rep(1, length(states)), 1, 2),
                     pch = c(rep(16, length(states)), 16, NA), bty = "n", cex = 0.8)
  }
  invisible(list(time = times, observed = observed, expected = expected))
}

# Visits grouped by time: each distinct time when there are few, otherwise
# intervals of the time range.
time_bins <- function(time, breaks) {
  if (is.null(breaks) && length(unique(time)) <= 20L) return(factor(time))
  if (is.null(breaks)) breaks <- 10L
  cut(time, breaks = breaks, include.lowest = TRUE)
}

# A subject whose last visit finds it in an absorbing state (death, say) is
# not visited again but stays in that state: it counts there in every later
# time group.
prevalence <- function(state, bins, code, absorbing, S) {
  counts <- unclass(table(bins, factor(state, levels = seq_len(S))))
  last <- !duplicated(code, fromLast = TRUE) & state %in% absorbing
  group <- as.integer(bins)
  for (r in which(last)) {
    later <- seq_len(nrow(counts)) > group[r]
    counts[later, state[r]] <- counts[later, state[r]] + 1
  }
  out <- counts / pmax(rowSums(counts), 1)
  matrix(out, nrow(out), S, dimnames = list(rownames(out), NULL))
}
