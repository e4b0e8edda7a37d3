# Counts of the moves the data record: between consecutive visits of a
# subject that both have an observed state, by the state at the earlier
# visit and at the later one.

state_table <- function(fit, by = NULL) {
  fun <- "state_table"
  check_fit(fit, fun)
  pairs <- visit_pairs(model_description(fit))
  states <- model_description(fit)$states
  from <- factor(states[pairs$from], levels = states)
  to <- factor(states[pairs$to], levels = states)
  if (is.null(by)) return(table(from = from, to = to))
  group <- by_values(fit, by, pairs$row, fun)
  table(from, to, group$value, dnn = c("from", "to", group$name))
}

# Consecutive visits of each subject with observed states, as rows of the
# fit's visits (description$obs): the earlier one, the later one, and
# their states.
visit_pairs <- function(description) {
  obs <- description$obs
  seen <- which(!is.na(obs$state))
  same <- which(diff(obs$code[seen]) == 0)
  data.frame(row = seen[same], next_row = seen[same + 1L], from = obs$state[seen[same]],
             to = obs$state[seen[same + 1L]])
}

# The values of `by` (a column name of the fit's data, or a one-sided
# formula of its columns such as ~ sex) at rows `rows` of the fit's visits.
by_values <- function(fit, by, rows, fun) {
  data <- fit$data
  if (is.character(by) && length(by) == 1L) {
    if (!by %in% names(data)) {
      qstop(fun, "`by` must name a column of the fit's data; got ", quote_all(by))
    }
    return(list(name = by, value = data[[by]][rows]))
  }
  if (inherits(by, "formula") && length(by) == 2L) {
    unknown <- setdiff(all.vars(by), names(data))
    if (length(unknown)) qstop(fun, "unknown column(s) in `by`: ", quote_all(unknown))
    value <- eval(by[[2]], data, environment(by))
    if (length(value) != nrow(data)) {
      qstop(fun, "`by` must give one value per visit of the fit's data")
    }
    return(list(name = paste(deparse(by[[2]]), collapse = " "), value = value[rows]))
  }
  qstop(fun, "`by` must be a column name or a one-sided formula such as ~ sex; got ",
        paste(deparse(by), collapse = " "))
}
