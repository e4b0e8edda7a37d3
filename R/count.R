# The work one likelihood evaluation would take, without evaluating it, so
# that a lattice step can be chosen before fitting.

qorvel_count <- function(formula, subject, data, transitions, covariates = NULL,
                         history = NULL, history_start = 0, misclassification = NULL,
                         initial = NULL, step = 1, exact_absorbing = FALSE, center = TRUE,
                         constraint = NULL, fixed = NULL, start = NULL,
                         evaluator = c("collapsed", "exhaustive"), cluster = NULL,
                         close_visits = c("error", "last"), covariates_at = c("start", "end"),
                         threads = getOption("qorvel.threads", 1L), initial_covariates = NULL,
                         first_visit = NULL, known_true = NULL, censor = NULL,
                         exact_times = NULL, ...) {
  fun <- "qorvel_count"
  extra <- setdiff(names(list(...)), c("method", "control", "hessian", "verbose"))
  if (length(extra) || (...length() && is.null(names(list(...))))) {
    qstop(fun, "unknown argument(s) ", quote_all(extra %||% "unnamed"))
  }
  if (missing(subject)) qstop(fun, "`subject` must name the column of subject identifiers")
  subject <- subject_column(substitute(subject), fun)
  cluster <- check_cluster(cluster, fun)
  description <- describe_model(formula, subject, data, transitions, covariates, history,
                                history_start, misclassification, initial, step, exact_absorbing,
                                center, constraint, fixed, start, fun, close_visits,
                                covariates_at, initial_covariates = initial_covariates,
                                first_visit = first_visit, known_true = known_true, censor = censor,
                                exact_times = exact_times)
  description$evaluator <- check_evaluator(evaluator, fun)
  description$threads <- check_threads(threads, fun)
  engine <- new_engine(description, cluster, fun)
  on.exit(engine_release(engine))
  values <- description$layout$params$value
  total <- engine_compute(engine, values, likelihood = FALSE)[-1]
  counts <- engine_count_subjects(engine, values)
  obs <- description$obs
  first <- !duplicated(obs$code)
  by_subject <- data.frame(subject = obs$id[first][counts[, "code"]],
                           visits = as.vector(table(obs$code))[counts[, "code"]],
                           counts[, -1, drop = FALSE], row.names = NULL)
  names(by_subject)[3:7] <- names(total)
  by_subject$cases <- NULL
  lattice <- if (collapses(description)) engine_lattice_subjects(engine, values)
  if (!is.null(lattice)) {
    by_subject$merged_nodes <- lattice$nodes[, "merged_nodes"]
    total[["merged_nodes"]] <- sum(by_subject$merged_nodes)
    total[["peak_mb"]] <- max(by_subject$merged_nodes) * lattice$bytes_per_node / 2^20
  }
  structure(list(total = total, by_subject = by_subject, step = description$step),
            class = "qorvel_count")
}

print.qorvel_count <- function(x, n = 5L, ...) {
  t <- x$total
  cat("One evaluation with lattice step ", format_fraction(x$step), ": ", t[["cases"]],
      " subjects, ", t[["paths"]], " complete paths, ", t[["nodes"]], " nodes evaluated, ",
      t[["path_nodes"]], " nodes on complete paths\n", sep = "")
  if (!is.null(t["merged_nodes"]) && !is.na(t["merged_nodes"])) {
    cat("The default evaluator merges them into ", t[["merged_nodes"]], " nodes; the largest ",
        "subject needs about ", format(t[["peak_mb"]], digits = 2), " MB while it is evaluated\n",
        sep = "")
  }
  key <- if (is.null(x$by_subject$merged_nodes)) -x$by_subject$paths else -x$by_subject$merged_nodes
  top <- x$by_subject[order(key), , drop = FALSE]
  cat("Subjects with the most", if (is.null(x$by_subject$merged_nodes)) "paths:\n" else
    "merged nodes:\n")
  print(utils::head(top, n), row.names = FALSE)
  invisible(x)
}
