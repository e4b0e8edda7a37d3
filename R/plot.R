# Observed state prevalence over time against the prevalence expected under
# the fitted model, as prevalence() gives them: the recorded states against
# the expected shares of the recorded states.

plot.qorvel <- function(x, times = NULL, col = NULL, xlab = "Time", ylab = "Prevalence",
                        main = NULL, legend = TRUE, ...) {
  check_flag(legend, "legend", "plot")
  shares <- prevalence_table(x, times, "plot")
  states <- model_description(x)$states
  S <- length(states)
  wide <- function(column) matrix(shares[[column]], ncol = S, byrow = TRUE)
  time <- shares$time[seq(1, nrow(shares), by = S)]
  col <- col %||% grDevices::hcl.colors(S, "Dark 3")
  graphics::matplot(time, wide("observed"), type = "b", lty = 1, pch = 16, col = col,
                    ylim = c(0, 1), xlab = xlab, ylab = ylab, main = main, ...)
  graphics::matlines(time, wide("expected_recorded"), lty = 2, col = col)
  if (legend) {
    graphics::legend("topright", legend = c(states, "observed", "expected"),
                     col = c(col, "black", "black"), lty = c(rep(1, S), 1, 2),
                     pch = c(rep(16, S), 16, NA), bty = "n", cex = 0.8)
  }
  invisible(shares)
}
