# The work one likelihood evaluation would take, without evaluating it, so
# that a lattice step can be chosen before fitting.

qorvel_count <- function(formula, subject, data, transitions, covariates = NULL,
                         history = NULL, history_start = 0, misclassification = NULL,
                         initial = NULL, step = 1, exact_absorbing = FALSE, center = TRUE,
                         constraint = NULL, fixed = NULL, start = NULL,
                         evaluator = c("collapsed", "exhaustive"), cluster = NULL, ...) {
  fun <- "qorvel_count"
  extra <- setdiff(names(list(...)), c("method", "control", "hessian", "verbose"))
  if (length(extra) || (...length() && is.null(names(list(...))))) {
    qstop(fun, "unknown argument(s) ", quote_all(extra %||% "unnamed"))
  }
  if (missing(subject)) qstop(fun, "`subject` must name the column of subject identifiers")
  subject <- subject_column(substitute(subject), fun)
  cluster <- check_cluster(cluster, fun)
  spec <- qorvel_spec(formula, subject, data, transitions, covariates, history, history_start,
                      misclassification, initial, step, exact_absorbing, center, constraint,
                      fixed, start, fun)
  spec$evaluator <- check_evaluator(evaluator, fun)
  engine <- new_engine(spec, cluster, fun)
  on.exit(cluster_release(engine))
  values <- spec$layout$params$value
  total <- engine_compute(engine, values, likelihood = FALSE)[-1]
  counts <- engine_count_subjects(engine, values)
  obs <- spec$obs
  first <- !duplicated(obs$code)
  by_subject <- data.frame(subject = obs$id[first][counts[, "code"]],
                           visits = as.vector(table(obs$code))[counts[, "code"]],
                           counts[, -1, drop = FALSE], row.names = NULL)
  names(by_subject)[3:7] <- names(total)
  by_subject$cases <- NULL
  structure(list(total = total, by_subject = by_subject, step = spec$step),
            class = "qorvel_count")
}

print.qorvel_count <- function(x, n = 5L, ...) {
  t <- x$total
  cat("One evaluation with lattice step ", format_fraction(x$step), ": ", t[["cases"]],
      " subjects, ", t[["paths"]], " complete paths, ", t[["nodes"]], " nodes evaluated, ",
      t[["path_nodes"]], " nodes on complete paths\n", sep = "")
  top <- x$by_subject[order(-x$by_subject$paths), , drop = FALSE]
  cat("Subjects with the most paths:\n")
  print(utils::head(top, n), row.names = FALSE)
  invisible(x)
}
