# The hidden true states behind each subject's visits: their posterior
# probabilities and the most likely path, from the engine's merged lattice.

posterior_states <- function(fit, lattice = FALSE) {
  fun <- "posterior_states"
  check_fit(fit, fun)
  check_flag(lattice, "lattice", fun)
  description <- model_description(fit)
  check_point_count(description, lattice, fun)
  points <- engine_posterior(fit$engine, fit_values(fit), lattice)
  cbind(point_frame(description, points, lattice), points[, description$states, drop = FALSE])
}

viterbi <- function(fit, lattice = FALSE) {
  fun <- "viterbi"
  check_fit(fit, fun)
  check_flag(lattice, "lattice", fun)
  description <- model_description(fit)
  check_point_count(description, lattice, fun)
  points <- engine_viterbi(fit$engine, fit_values(fit), lattice)
  out <- point_frame(description, points, lattice)
  out$state <- factor(description$states[points$state], levels = description$states)
  attr(out, "log_probability") <- attr(points, "log_probability")
  out
}

# Every lattice point is a row of the result, made in the engine, copied into
# R and rebuilt as a data frame: about 640 bytes per point as measured with
# three states, and 8 more per state for each copy of the probabilities.
check_point_count <- function(description, lattice, fun) {
  if (!lattice) return(invisible())
  points <- lattice_point_count(description$obs, description$step)
  check_result_size(points * (600 + 40 * length(description$states)),
                    paste0("`lattice = TRUE` gives ",
                           format(points, big.mark = ",", scientific = FALSE),
                           " lattice points, which"),
                    "use `lattice = FALSE` (the visits only) or a fit with a larger `step`", fun)
}

# Subject, time and observed state (by name; NA where none was recorded or,
# on the lattice, between visits), and whether the point is a visit.
point_frame <- function(description, points, lattice) {
  states <- description$states
  out <- data.frame(subject = points$subject, time = points$time,
                    observed = factor(states[points$observed], levels = states))
  if (lattice) out$visit <- points$observation
  out
}
