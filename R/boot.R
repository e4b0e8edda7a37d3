# The bootstrap of a fit: the model refitted to data simulated from the fit
# (parametric) or to subjects resampled with replacement (nonparametric),
# and a statistic of each refit. The data sets are drawn in this session
# from R's random stream, so the draws are the same whether the refits run
# here, one after another, or over a cluster; each refit runs on the fit's
# native threads.

boot <- function(fit, statistic = stats::coef, B = 200, type = c("parametric", "nonparametric"),
                 level = 0.95, seed = NULL, cluster = NULL, threads = NULL, ...) {
  fun <- "boot"
  check_fit(fit, fun)
  if (!is.function(statistic)) {
    qstop(fun, "`statistic` must be a function of a fit, such as coef; got ",
          class(statistic)[1])
  }
  B <- check_count(B, "B", fun)
  type <- check_boot_type(type, fun)
  check_level(level, fun)
  check_seed(seed, fun)
  cluster <- check_cluster(cluster, fun)
  if (!is.null(threads)) threads <- check_threads(threads, fun)
  t0 <- boot_values(statistic(fit, ...), "the fit", fun)
  draws <- with_seed(seed, boot_datasets(fit, B, type))
  work <- statistic_runner(statistic, list(...))
  runs <- run_refits(fit, draws$value, work, cluster, threads, fun)
  t <- matrix(NA_real_, B, length(t0), dimnames = list(NULL, names(t0)))
  for (b in seq_len(B)) {
    value <- runs$values[[b]]
    if (is.null(value)) next
    value <- boot_values(value, paste("refit", b), fun)
    if (length(value) != length(t0)) {
      qstop(fun, "`statistic` gave ", length(value), " values for refit ", b, " but ",
            length(t0), " for the fit; it must give the same number every time")
    }
    t[b, ] <- value
  }
  limits <- percentile_limits(t, level)
  structure(list(t0 = t0, t = t, lower = limits$lower, upper = limits$upper, level = level,
                 type = type, B = B, failed = runs$failed, not_converged = runs$not_converged,
                 seed = draws$rng, call = match.call()),
            class = "qorvel_boot")
}

print.qorvel_boot <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  ok <- sum(stats::complete.cases(x$t))
  cat(if (x$type == "parametric") "Parametric" else "Nonparametric", " bootstrap: ", ok,
      " of ", x$B, " refits", sep = "")
  if (x$failed) cat(" (", x$failed, " failed)", sep = "")
  if (x$not_converged) cat("; ", x$not_converged, " did not converge", sep = "")
  cat("\n\n")
  a <- (1 - x$level) / 2
  table <- cbind(estimate = x$t0, `boot SE` = apply(x$t, 2, stats::sd, na.rm = TRUE),
                 lower = x$lower, upper = x$upper)
  colnames(table)[3:4] <- paste(format(100 * c(a, 1 - a), trim = TRUE, digits = 3), "%")
  print(table, digits = digits)
  invisible(x)
}

check_boot_type <- function(type, fun) {
  check_choice(type, c("parametric", "nonparametric"), "type", fun)
}

# A statistic's value as a named numeric vector.
boot_values <- function(value, what, fun) {
  if (is.array(value) && is.null(names(value))) value <- as.vector(value)
  if (!is.numeric(value) || !length(value)) {
    qstop(fun, "`statistic` must give a numeric vector; for ", what, " it gave ",
          class(value)[1], if (is.numeric(value)) " of length 0")
  }
  value
}

# Percentile limits of each column of the draws (failed refits left out).
percentile_limits <- function(t, level) {
  a <- (1 - level) / 2
  q <- apply(t, 2, stats::quantile, probs = c(a, 1 - a), names = FALSE, na.rm = TRUE)
  q <- matrix(q, 2)
  list(lower = stats::setNames(q[1, ], colnames(t)), upper = stats::setNames(q[2, ], colnames(t)))
}

# B data sets in the fit's layout: the fit's visits with states simulated
# from the fit, or subjects drawn with replacement from the fit's data, each
# draw a new subject (numbered 1, 2, ... in the subject column).
boot_datasets <- function(fit, B, type) {
  data <- fit$data
  subject <- model_description(fit)$obs$subject_column
  if (type == "parametric") {
    sims <- stats::simulate(fit, nsim = B)
    sim <- sims$sim
    sims$sim <- NULL
    return(lapply(split(sims, factor(sim, levels = seq_len(B))), function(d) {
      rownames(d) <- NULL
      d
    }))
  }
  ids <- unique(data[[subject]])
  rows <- split(seq_len(nrow(data)), factor(data[[subject]], levels = ids))
  lapply(seq_len(B), function(b) {
    drawn <- sample.int(length(ids), length(ids), replace = TRUE)
    take <- rows[drawn]
    d <- data[unlist(take), , drop = FALSE]
    d[[subject]] <- rep(seq_along(drawn), lengths(take))
    rownames(d) <- NULL
    d
  })
}

# `work(refit)` for the model refitted to each data set, from the fit's
# estimates and without the Hessian (and with the arguments `changes`), here
# or over `cluster`. Returns the
# values (NULL for a refit that failed), with counts of failed refits and of
# refits that did not converge; says how many failed, and the first reason.
run_refits <- function(fit, datasets, work, cluster, threads, fun, changes = list()) {
  changes <- c(changes, list(start = refit_start(fit), hessian = FALSE))
  if (!is.null(threads)) changes$threads <- threads
  one <- refit_worker(fit, changes, work, fun)
  n <- length(datasets)
  bar <- progress_bar(n, fun)
  on.exit(bar$close())
  out <- vector("list", n)
  if (is.null(cluster)) {
    for (b in seq_len(n)) {
      out[[b]] <- one(datasets[[b]])
      bar$tick(b)
    }
  } else {
    refit_cluster_load(cluster, fun)
    size <- 2L * length(cluster)
    for (start in seq(1L, n, by = size)) {
      chunk <- start:min(n, start + size - 1L)
      out[chunk] <- parallel::parLapply(cluster, datasets[chunk], one)
      bar$tick(max(chunk))
    }
  }
  errors <- vapply(out, function(o) o$error %||% NA_character_, character(1))
  failed <- sum(!is.na(errors))
  if (failed) {
    qwarn(fun, failed, " of ", n, " refits failed and are left out; the first: ",
          errors[!is.na(errors)][1])
  }
  list(values = lapply(out, `[[`, "value"), failed = failed,
       not_converged = sum(!vapply(out, function(o) isTRUE(o$converged) || !is.null(o$error),
                                   logical(1))))
}

# One refit and its statistic, in a closure that holds only what a worker
# needs (a closure carries its environment to the workers).
refit_worker <- function(fit, changes, work, fun) {
  function(d) {
    # A refit's own progress line would break the run's bar.
    old <- options(qorvel.progress = FALSE)
    on.exit(options(old))
    tryCatch({
      refitted <- suppressWarnings(suppressMessages(refit(fit, changes, d, fun)))
      list(value = work(refitted), converged = fit_converged(refitted))
    }, error = function(e) list(error = conditionMessage(e)))
  }
}

statistic_runner <- function(statistic, dots) {
  function(refitted) do.call(statistic, c(list(refitted), dots))
}

# Workers load this package from this session's library paths before any
# function of it reaches them.
refit_cluster_load <- function(cluster, fun) {
  load <- function(paths) {
    .libPaths(c(paths, .libPaths()))
    loadNamespace("qorvel")
    TRUE
  }
  environment(load) <- globalenv()
  tryCatch(parallel::clusterCall(cluster, load, .libPaths()), error = function(e) {
    qstop(fun, "the cluster's workers could not load qorvel: ", conditionMessage(e))
  })
  invisible()
}

# Percentile limits of `estimate(fit)` from B parametric refits, shaped like
# the estimate, for functions that offer ci = "boot".
boot_limits <- function(fit, estimate, B, level, fun) {
  point <- estimate(fit)
  datasets <- boot_datasets(fit, B, "parametric")
  runs <- run_refits(fit, datasets, function(f) as.vector(estimate(f)), NULL, NULL, fun)
  t <- do.call(rbind, runs$values)
  if (is.null(t)) qstop(fun, "every refit of the bootstrap failed")
  limits <- percentile_limits(t, level)
  lower <- upper <- point
  lower[] <- limits$lower
  upper[] <- limits$upper
  list(estimate = point, lower = lower, upper = upper)
}

# The seconds since a long run started once progress is due, else NA:
# after a couple of seconds (the option qorvel.progress_delay, in seconds),
# in interactive sessions unless the option qorvel.progress is FALSE (TRUE
# shows it in any session).
progress_clock <- function() {
  enabled <- isTRUE(getOption("qorvel.progress", interactive()))
  delay <- getOption("qorvel.progress_delay", 2)
  clock <- proc.time()[["elapsed"]]
  function() {
    elapsed <- proc.time()[["elapsed"]] - clock
    if (enabled && elapsed >= delay) elapsed else NA_real_
  }
}

# A text progress bar on standard error for runs of `total` steps, shown
# once progress_clock() says it is due.
progress_bar <- function(total, label) {
  due <- progress_clock()
  bar <- NULL
  tick <- function(done) {
    if (is.null(bar)) {
      if (is.na(due()) || done >= total) return(invisible())
      cat(label, ": ", total, " runs\n", sep = "", file = stderr())
      bar <<- utils::txtProgressBar(min = 0, max = total, style = 3, file = stderr())
    }
    utils::setTxtProgressBar(bar, done)
  }
  close <- function() if (!is.null(bar)) base::close(bar)
  list(tick = tick, close = close)
}
