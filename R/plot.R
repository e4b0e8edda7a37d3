# Observed state prevalence over time against the prevalence expected under
# the fitted model, as prevalence() gives them: the recorded states against
# the expected shares of the recorded states. type = "survival" draws the
# survival plot instead.

plot.qorvel <- function(x, type = c("prevalence", "survival"), times = NULL, col = NULL,
                        xlab = NULL, ylab = "Share of subjects", main = NULL, legend = TRUE,
                        caption = TRUE, ci = TRUE, B = 200, level = 0.95, seed = 1, ...) {
  type <- if (identical(type, c("prevalence", "survival"))) "prevalence" else type
  if (!is.character(type) || length(type) != 1L || !type %in% c("prevalence", "survival")) {
    qstop("plot", "`type` must be \"prevalence\" or \"survival\"; got ",
          paste(deparse(type), collapse = " "))
  }
  if (type == "survival") {
    args <- list(x, ...)
    if (!is.null(col)) args$col <- col
    if (!is.null(xlab)) args$xlab <- xlab
    if (!missing(ylab)) args$ylab <- ylab
    if (!is.null(main)) args$main <- main
    args$legend <- legend
    args$ci <- ci
    args$B <- B
    args$level <- level
    return(do.call(survival_plot, args))
  }
  check_flag(legend, "legend", "plot")
  check_flag(caption, "caption", "plot")
  check_flag(ci, "ci", "plot")
  check_seed(seed, "plot")
  # Limits of the expected shares from B draws of the coefficients, drawn
  # from `seed` (the session's random stream is left as it was, and the
  # figure is the same every time) or, with seed = NULL, from the stream.
  # A fit without free coefficients or their covariance has no limits.
  ci <- ci && can_draw(x)
  shares <- with_seed(if (ci) seed, prevalence_table(x, times, "plot",
                                                     ci = if (ci) "normal" else "none",
                                                     B = B, level = level))$value
  description <- model_description(x)
  states <- description$states
  S <- length(states)
  wide <- function(column) matrix(shares[[column]], ncol = S, byrow = TRUE)
  time <- shares$time[seq(1, nrow(shares), by = S)]
  col <- col %||% grDevices::hcl.colors(S, "Dark 3")
  xlab <- xlab %||% description$obs$time_name
  old <- graphics::par(mar = c(if (caption) 7 else 4.5, 4.5, if (is.null(main)) 1.5 else 3.5,
                               if (legend) 10 else 1.5))
  on.exit(graphics::par(old))
  graphics::matplot(time, wide("observed"), type = "n", ylim = c(0, 1), xlab = xlab,
                    ylab = ylab, main = main, las = 1, mgp = c(2.4, 0.8, 0), ...)
  bounds <- c("expected_recorded_lower", "expected_recorded_upper")
  if (all(bounds %in% names(shares))) {
    lower <- wide(bounds[1])
    upper <- wide(bounds[2])
    for (s in seq_len(S)) {
      ok <- !is.na(lower[, s]) & !is.na(upper[, s])
      graphics::polygon(c(time[ok], rev(time[ok])), c(lower[ok, s], rev(upper[ok, s])),
                        col = grDevices::adjustcolor(col[s], 0.2), border = NA)
    }
  }
  graphics::matlines(time, wide("expected_recorded"), lty = 2, lwd = 2, col = col)
  graphics::matlines(time, wide("observed"), type = "b", lty = 1, pch = 16, lwd = 1.5, col = col)
  if (legend) {
    at <- graphics::par("usr")
    graphics::legend(at[2], at[4], xpd = NA, bty = "n", legend = states, col = col, lwd = 2,
                     title = "State", title.adj = 0)
    graphics::legend(at[2], at[3] + 0.45 * (at[4] - at[3]), xpd = NA, bty = "n",
                     legend = c("recorded", "expected", if (all(bounds %in% names(shares)))
                       paste0(format(100 * level), "% limits")),
                     lty = c(1, 2, NA), pch = c(16, NA, 15), lwd = c(1.5, 2, NA),
                     col = c("black", "black", grDevices::adjustcolor("black", 0.2)),
                     pt.cex = c(1, 1, 2))
  }
  if (caption) {
    text <- paste("Points and solid lines: share of the subjects in follow-up whose latest",
                  "recorded state is each state. Dashed lines: the share the model expects to",
                  "be recorded in it (the expected true states through the fitted",
                  "misclassification)")
    if (all(bounds %in% names(shares))) {
      text <- paste0(text, ", with pointwise ", format(100 * level), "% limits from ", B,
                     " draws of the coefficients")
    }
    text <- paste0(text, ".")
    # Wrapped, by the measured width of the words, to the plot and the
    # legend's margin.
    inches <- graphics::par("pin")[1] + graphics::par("mai")[4] * 0.9
    words <- strsplit(text, " ", fixed = TRUE)[[1]]
    lines <- character()
    current <- character()
    for (w in words) {
      trial <- paste(c(current, w), collapse = " ")
      if (length(current) && graphics::strwidth(trial, "inches", cex = 0.8) > inches) {
        lines <- c(lines, paste(current, collapse = " "))
        current <- w
      } else {
        current <- c(current, w)
      }
    }
    lines <- c(lines, paste(current, collapse = " "))
    for (i in seq_along(lines)) {
      graphics::mtext(lines[i], side = 1, line = 3.6 + 0.85 * (i - 1), adj = 0, cex = 0.8)
    }
  }
  invisible(shares)
}

# Whether coefficients can be drawn for limits: free ones with a covariance
# matrix that is positive definite.
can_draw <- function(fit) {
  params <- model_description(fit)$layout$params
  names <- params$name[!params$fixed]
  if (!length(names)) return(FALSE)
  V <- fit$vcov[names, names, drop = FALSE]
  !anyNA(V) && !is.null(tryCatch(chol(V), error = function(e) NULL))
}
