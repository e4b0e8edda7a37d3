# A Pearson-type goodness-of-fit test for panel data: the moves recorded
# between consecutive visits against those the fit expects, grouped by the
# time of the earlier visit, the length of the interval, a covariate score
# and the state left. The statistic has no simple null distribution (the
# cells are dependent and their expected counts estimated), so its p-value
# comes from data sets simulated from the fit, each refitted and scored the
# same way.

gof <- function(fit, B = 200, refit = TRUE, timegroups = 3, intervalgroups = 3, covgroups = 3,
                seed = NULL, cluster = NULL, threads = NULL) {
  fun <- "gof"
  check_fit(fit, fun)
  if (!is.null(model_description(fit)$starts)) {
    qstop(fun, "fits with starting probabilities, `first_visit`, `known_true`, `censor` or ",
          "`exact_times` are not supported yet")
  }
  B <- check_count(B, "B", fun)
  check_flag(refit, "refit", fun)
  groups <- c(time = check_count(timegroups, "timegroups", fun),
              interval = check_count(intervalgroups, "intervalgroups", fun),
              covariate = check_count(covgroups, "covgroups", fun))
  check_seed(seed, fun)
  cluster <- check_cluster(cluster, fun)
  if (!is.null(threads)) threads <- check_threads(threads, fun)
  observed <- gof_cells(fit, groups)
  if (!nrow(observed$cells)) {
    qstop(fun, "the data have no two consecutive visits of a subject with observed states ",
          "that leave a transient state; there is nothing to compare")
  }
  draws <- with_seed(seed, boot_datasets(fit, B, "parametric"))
  work <- gof_runner(groups)
  changes <- if (refit) list() else list(fixed = TRUE)
  runs <- run_refits(fit, draws$value, work, cluster, threads, fun, changes = changes)
  null <- vapply(runs$values, function(v) if (is.null(v)) NA_real_ else v, numeric(1))
  ok <- !is.na(null)
  p <- (1 + sum(null[ok] >= observed$statistic)) / (1 + sum(ok))
  structure(list(statistic = observed$statistic, p.value = p, B = B, null = null,
                 cells = observed$cells, groups = groups, refit = refit, failed = runs$failed,
                 not_converged = if (refit) runs$not_converged else 0L, seed = draws$rng,
                 call = match.call()),
            class = "qorvel_gof")
}

gof_runner <- function(groups) function(refitted) gof_cells(refitted, groups)$statistic

print.qorvel_gof <- function(x, digits = max(3L, getOption("digits") - 3L), top = 10L, ...) {
  ok <- sum(!is.na(x$null))
  cat("Pearson-type goodness of fit for panel data\n")
  cat("Statistic ", format(x$statistic, digits = digits), " over ", nrow(x$cells), " cells; p = ",
      format(x$p.value, digits = digits), "\nfrom ", ok, " data sets simulated from the fit",
      if (x$refit) " and refitted" else " (not refitted: conservative)",
      if (x$failed) paste0("; ", x$failed, " refits failed"), "\n", sep = "")
  cat("Groups: time ", x$groups[["time"]], ", interval length ", x$groups[["interval"]],
      ", covariates ", x$groups[["covariate"]], " (at most)\n", sep = "")
  cells <- x$cells[order(x$cells$contribution, decreasing = TRUE), , drop = FALSE]
  cells <- utils::head(cells, top)
  if (nrow(cells)) {
    cat("\nLargest contributions:\n")
    shown <- cells[c("time", "interval", "covariate", "from", "to", "observed", "expected",
                     "contribution")]
    shown$expected <- signif(shown$expected, digits)
    shown$contribution <- signif(shown$contribution, digits)
    print(shown, row.names = FALSE)
  }
  invisible(x)
}

# The simulated null distribution with the observed statistic, and the
# cells' signed Pearson residuals (observed - expected) / sqrt(expected).
plot.qorvel_gof <- function(x, top = 20L, ...) {
  old <- graphics::par(mfrow = c(1, 2), mar = c(4.5, 4, 3, 1))
  on.exit(graphics::par(old))
  null <- x$null[!is.na(x$null)]
  graphics::hist(null, breaks = 30, xlim = range(pretty(c(0, null, x$statistic))), col = "grey85",
                 border = "white", main = "Simulated null distribution",
                 xlab = paste0("Pearson statistic (observed ", format(x$statistic, digits = 4),
                               ", p = ", format(x$p.value, digits = 2), ")"))
  graphics::abline(v = x$statistic, col = "firebrick", lwd = 2)
  cells <- x$cells[order(x$cells$contribution, decreasing = TRUE), , drop = FALSE]
  cells <- utils::head(cells, top)
  cells <- cells[rev(seq_len(nrow(cells))), , drop = FALSE]
  residual <- (cells$observed - cells$expected) / sqrt(cells$expected)
  labels <- paste0(cells$from, "->", cells$to, " t", as.integer(cells$time), " g",
                   as.integer(cells$interval), " c", as.integer(cells$covariate))
  graphics::dotchart(residual, labels = labels, pch = 19, cex = 0.8,
                     col = ifelse(residual > 0, "firebrick", "steelblue"),
                     main = "Largest cells", xlab = "(observed - expected) / sqrt(expected)")
  graphics::abline(v = 0, lty = 3)
  invisible(x)
}

# The statistic and its cells for a fit of its own data: each pair of
# consecutive visits with observed states that leaves a transient state is
# placed in a group (time of the earlier visit, interval length, covariate
# score, state left); per group and state entered, the observed count and
# the sum of the fitted probabilities of recording that state at the later
# visit. The statistic sums (observed - expected)^2 / expected over cells
# with a positive expected count.
gof_cells <- function(fit, groups) {
  description <- model_description(fit)
  states <- description$states
  S <- length(states)
  pairs <- visit_pairs(description)
  absorbing <- rowSums(description$transitions) == 0
  pairs <- pairs[!absorbing[pairs$from], , drop = FALSE]
  empty <- list(statistic = 0, cells = data.frame(time = factor(), interval = factor(),
                                                  covariate = factor(), from = factor(),
                                                  to = factor(), observed = numeric(),
                                                  expected = numeric(), contribution = numeric()))
  if (!nrow(pairs)) return(empty)
  probs <- pair_probabilities(fit, pairs)
  obs <- description$obs
  score <- covariate_score(fit, pairs)
  group <- data.frame(
    time = quantile_groups(obs$time[pairs$row], groups[["time"]]),
    interval = quantile_groups(obs$time[pairs$next_row] - obs$time[pairs$row],
                               groups[["interval"]]),
    covariate = factor(stats::ave(score, pairs$from, FUN = function(s) {
      as.integer(quantile_groups(s, groups[["covariate"]]))
    })),
    from = factor(states[pairs$from], levels = states[!absorbing]))
  key <- interaction(group, drop = TRUE, lex.order = TRUE)
  observed <- rowsum(outer(pairs$to, seq_len(S), "==") + 0, key, reorder = TRUE)
  expected <- rowsum(probs, key, reorder = TRUE)
  first <- group[match(rownames(observed), as.character(key)), , drop = FALSE]
  cells <- data.frame(first[rep(seq_len(nrow(first)), S), , drop = FALSE],
                      to = factor(rep(states, each = nrow(first)), levels = states),
                      observed = as.vector(observed), expected = as.vector(expected))
  cells <- cells[cells$expected > 0, , drop = FALSE]
  cells$contribution <- (cells$observed - cells$expected)^2 / cells$expected
  cells <- cells[order(cells$time, cells$interval, cells$covariate, cells$from, cells$to), ,
                 drop = FALSE]
  rownames(cells) <- NULL
  list(statistic = sum(cells$contribution), cells = cells)
}

# Groups of at most k: each distinct value when there are no more than k of
# them, otherwise intervals between quantiles (ties kept in one group).
quantile_groups <- function(x, k) {
  values <- sort(unique(x))
  if (length(values) <= k) return(factor(match(x, values)))
  breaks <- unique(stats::quantile(x, seq(0, 1, length.out = k + 1), names = FALSE))
  factor(findInterval(x, breaks, rightmost.closed = TRUE, all.inside = TRUE))
}

# P(recorded state at the later visit | the states recorded up to the
# earlier one) for each pair (rows; one column per state). The true state at
# the earlier visit is the one recorded there, or with misclassification
# has its filtered distribution given the subject's visits up to there. A
# path from it takes the history values of a path's start; its steps use
# the covariates as the likelihood does (the earlier visit's for the whole
# interval, or with covariates_at = "end" for the step into the later visit
# that visit's own), and the state recorded there passes through the
# misclassification. For a Markov
# model (visits without a recorded state in between aside, whose own
# covariates are not used) this is the model's predictive probability;
# with history terms the history at the earlier visit is not known, and
# this is the approximation the statistic is built on (its null
# distribution is simulated from the fit all the same).
pair_probabilities <- function(fit, pairs) {
  description <- model_description(fit)
  obs <- description$obs
  values <- fit_values(fit)
  h <- step_length(description)
  hist <- description$history
  at <- history_matrix(hist, hist$start, hist$start, hist$start)[1, ]
  # Where the step into a visit reads that visit's covariates, a Markov
  # path's last step is taken apart at them; otherwise every step of the
  # interval holds the earlier visit's covariates.
  last_apart <- !length(hist$terms) && !holds_covariates(description)
  S <- length(description$states)
  k <- lattice_index(obs$time, description$step)
  gap <- k[pairs$next_row] - k[pairs$row]
  X <- obs$X
  start <- if (description$misc$type == misc_kind[["none"]]) {
    outer(pairs$from, seq_len(S), "==") + 0
  } else {
    filtered_states(fit, pairs$row)
  }
  ahead <- if (last_apart) gap - 1L else gap
  # One occupation run per true start state and covariate row, for all the
  # interval lengths it needs.
  cells <- which(start > 0, arr.ind = TRUE)
  cells <- cells[order(cells[, 1]), , drop = FALSE]
  key <- paste(cells[, 2], row_keys(X[pairs$row[cells[, 1]], , drop = FALSE]))
  groups <- split(seq_len(nrow(cells)), factor(key, levels = unique(key)))
  requests <- lapply(groups, function(g) {
    i <- cells[g[1], 1]
    occupation_request(cells[g[1], 2], 0, X[pairs$row[i], ], sort(unique(ahead[cells[g, 1]])) * h)
  })
  occupied <- engine_occupations(fit$engine, values, requests)
  true <- matrix(0, nrow(pairs), S)
  for (j in seq_along(groups)) {
    g <- groups[[j]]
    i <- cells[g, 1]
    steps <- sort(unique(ahead[i]))
    part <- occupied[[j]][match(ahead[i], steps), , drop = FALSE] * start[cells[g, , drop = FALSE]]
    true[i, ] <- true[i, ] + part
  }
  if (last_apart) true <- apply_rows(true, X[pairs$next_row, , drop = FALSE], function(x) {
    one_step_matrix(description, values, x, at)
  })
  if (description$misc$type != misc_kind[["none"]]) {
    W <- obs$W[pairs$next_row, , drop = FALSE]
    true <- apply_rows(true, W, function(w) misclassification_matrix(description, values, w))
  }
  true
}

# P(true state at visit `rows` | the subject's visits up to it), one row per
# element of `rows` (rows of description$obs): the posterior state
# probabilities at the last visit of each subject's visits cut after that
# visit, all cut visit sequences stacked as cases of one engine.
filtered_states <- function(fit, rows) {
  description <- model_description(fit)
  obs <- description$obs
  first <- which(!duplicated(obs$code))[match(obs$code[rows], unique(obs$code))]
  sizes <- rows - first + 1L
  taken <- first[rep(seq_along(rows), sizes)] + sequence(sizes) - 1L
  cut <- obs
  for (name in c("id", "time", "state", "row", "keep", "initial")) cut[[name]] <- obs[[name]][taken]
  cut$code <- rep(seq_along(rows), sizes)
  cut$id <- cut$code
  cut$X <- obs$X[taken, , drop = FALSE]
  cut$W <- obs$W[taken, , drop = FALSE]
  stacked <- description
  stacked$obs <- cut
  stacked$threads <- description$threads
  engine <- new_engine(stacked)
  on.exit(engine_release(engine))
  points <- engine_posterior(engine, fit_values(fit))
  last <- !duplicated(points$subject, fromLast = TRUE)
  ends <- points[last, , drop = FALSE]
  as.matrix(ends[match(seq_along(rows), ends$subject), description$states, drop = FALSE])
}

# Each row of `p` times the matrix `matrix_of(row of Z)`, computed once per
# distinct row of Z.
apply_rows <- function(p, Z, matrix_of) {
  key <- row_keys(Z)
  for (g in split(seq_len(nrow(p)), factor(key, levels = unique(key)))) {
    p[g, ] <- p[g, , drop = FALSE] %*% matrix_of(Z[g[1], ])
  }
  p
}

row_keys <- function(Z) {
  if (!ncol(Z)) return(rep("", nrow(Z)))
  do.call(paste, lapply(seq_len(ncol(Z)), function(j) sprintf("%.17g", Z[, j])))
}

# The covariate score of a pair: the fitted one-step probability of staying
# in the state left, at the earlier visit's covariates (0 for all pairs of a
# model without transition covariates).
covariate_score <- function(fit, pairs) {
  description <- model_description(fit)
  X <- description$obs$X
  if (!ncol(X)) return(numeric(nrow(pairs)))
  values <- fit_values(fit)
  hist <- description$history
  at <- history_matrix(hist, hist$start, hist$start, hist$start)[1, ]
  Z <- X[pairs$row, , drop = FALSE]
  key <- paste(pairs$from, row_keys(Z))
  out <- numeric(nrow(pairs))
  for (g in split(seq_len(nrow(pairs)), factor(key, levels = unique(key)))) {
    r <- pairs$from[g[1]]
    out[g] <- one_step_matrix(description, values, Z[g[1], ], at)[r, r]
  }
  out
}
