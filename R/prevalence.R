# Observed state shares over time against the shares expected under the
# fitted model, the latter exact from the engine's state occupation. At each
# time every subject in follow-up counts, in the state of its latest visit
# at or before that time; a subject last seen in an absorbing state stays in
# follow-up, dead, up to its `censtime`.

prevalence <- function(fit, times = NULL, censtime = Inf, ci = c("none", "normal"), B = 1000,
                       level = 0.95) {
  prevalence_table(fit, times, "prevalence", censtime, ci, B, level)
}

# `fun` names the function the user called in messages.
prevalence_table <- function(fit, times, fun, censtime = Inf, ci = "none", B = 1000,
                             level = 0.95) {
  check_fit(fit, fun)
  ci <- check_ci(ci, fun)
  check_draws(B, level, fun)
  description <- model_description(fit)
  obs <- description$obs
  states <- description$states
  S <- length(states)
  h <- step_length(description)
  k <- lattice_index(obs$time, description$step)
  first <- which(!duplicated(obs$code))
  last <- which(!duplicated(obs$code, fromLast = TRUE))
  tau <- prevalence_times(obs, k, first, times, description$step, fun)
  m <- length(tau)
  absorbing <- which(rowSums(description$transitions) == 0)

  # Follow-up of each subject (in the order of their codes) on the lattice:
  # from its first visit to its last, or up to its censtime when the last
  # visit found an absorbing state.
  cens <- censtime_index(censtime, obs, first, description$step, fun)
  absorbed <- obs$state[last] %in% absorbing
  end <- ifelse(absorbed, cens, pmin(k[last], cens))
  at_risk <- outer(k[first], tau, "<=") & outer(end, tau, ">=")

  # The latest recorded state at or before each time, of every subject in
  # follow-up then.
  recorded <- which(!is.na(obs$state))
  subject <- match(obs$code, obs$code[first])
  observed <- matrix(0, m, S)
  for (j in seq_len(m)) {
    seen <- recorded[k[recorded] <= tau[j]]
    latest <- seen[!duplicated(obs$code[seen], fromLast = TRUE)]
    latest <- latest[at_risk[cbind(subject[latest], j)]]
    observed[j, ] <- tabulate(obs$state[latest], S)
  }
  n_observed <- rowSums(observed)
  n_at_risk <- colSums(at_risk)

  start <- list(k[first], obs$initial[first], obs$X[first, , drop = FALSE],
                obs$W[first, , drop = FALSE])
  share <- function(sums, n) as.vector(t(sums / ifelse(n > 0, n, NA)))
  starts <- description$starts
  expected <- function(values) {
    e <- if ((starts$kind %||% "state") %in% c("fixed", "estimate")) {
      # Paths start in each state with the subject's starting probability.
      pi0 <- start_probabilities(description, values)[first, , drop = FALSE]
      parts <- lapply(starts$support, function(s) {
        expected_shares(fit, values, start[[1]], rep(s, length(first)), start[[3]], start[[4]],
                        tau, at_risk, pi0[, s])
      })
      list(true = Reduce(`+`, lapply(parts, `[[`, "true")),
           recorded = Reduce(`+`, lapply(parts, `[[`, "recorded")))
    } else {
      expected_shares(fit, values, start[[1]], start[[2]], start[[3]], start[[4]], tau, at_risk)
    }
    c(share(e$true, n_at_risk), share(e$recorded, n_at_risk))
  }
  shares <- with_limits(fit, expected, ci, B, level, fun)
  point <- if (ci == "none") shares else shares$estimate
  half <- seq_len(m * S)
  out <- data.frame(time = rep(tau * h, each = S),
                    state = factor(rep(states, m), levels = states),
                    observed = share(observed, n_observed),
                    expected = point[half],
                    expected_recorded = point[-half],
                    n_observed = rep(as.integer(n_observed), each = S),
                    n_at_risk = rep(as.integer(n_at_risk), each = S))
  if (ci != "none") {
    out$expected_lower <- shares$lower[half]
    out$expected_upper <- shares$upper[half]
    out$expected_recorded_lower <- shares$lower[-half]
    out$expected_recorded_upper <- shares$upper[-half]
  }
  out
}

# Each subject's censtime as a lattice index (the last lattice point at or
# before it): one value for all, or one per subject, in the order of the
# fit's subjects or named by them.
censtime_index <- function(censtime, obs, first, step, fun) {
  h <- step[1] / step[2]
  ids <- as.character(obs$id[first])
  if (!is.numeric(censtime) || !length(censtime) || anyNA(censtime)) {
    qstop(fun, "`censtime` must be one time or one per subject (", length(ids), "), without NA; ",
          "got ", paste(deparse(censtime), collapse = " "))
  }
  if (length(censtime) == 1L) return(rep(floor(censtime / h + 1e-9), length(ids)))
  if (!is.null(names(censtime))) {
    unknown <- setdiff(names(censtime), ids)
    missing_ids <- setdiff(ids, names(censtime))
    if (length(unknown) || length(missing_ids)) {
      qstop(fun, "`censtime` names must be the fit's subjects, each once; ",
            if (length(unknown)) paste0("unknown: ", first_few(unknown)),
            if (length(unknown) && length(missing_ids)) "; ",
            if (length(missing_ids)) paste0("missing: ", first_few(missing_ids)))
    }
    censtime <- censtime[ids]
  } else if (length(censtime) != length(ids)) {
    qstop(fun, "`censtime` must be one time or one per subject (", length(ids), "); got ",
          length(censtime), " values")
  }
  floor(unname(censtime) / h + 1e-9)
}

# The lattice indices prevalence is taken at. Given `times`, those (lattice
# times, sorted, each once). By default each lattice point with a visit when
# there are at most 20 of them, otherwise the visit waves: the median time
# of each subject's first, second, ... visit, over the waves at least a
# tenth of the subjects reach (at most 20 of them, evenly spread).
prevalence_times <- function(obs, k, first, times, step, fun) {
  h <- step[1] / step[2]
  if (!is.null(times)) {
    if (!is.numeric(times) || !length(times) || any(!is.finite(times))) {
      qstop(fun, "`times` must be finite lattice times; got ",
            paste(deparse(times), collapse = " "))
    }
    off <- abs(times / h - round(times / h)) > 1e-9 * pmax(1, abs(times / h))
    if (any(off)) {
      qstop(fun, "`times` must be multiples of the lattice step ", format_fraction(step),
            "; got ", first_few(times[off]))
    }
    check_lattice_range(times, step, "times", fun)
    return(sort(unique(round(times / h))))
  }
  points <- sort(unique(k))
  if (length(points) <= 20L) return(points)
  wave <- stats::ave(seq_along(k), obs$code, FUN = seq_along)
  reached <- tabulate(wave)
  waves <- which(reached >= 0.1 * length(first))
  centre <- sort(unique(vapply(waves, function(w) round(stats::median(k[wave == w])), 1)))
  if (length(centre) > 20L) centre <- centre[unique(round(seq(1, length(centre), length.out = 20)))]
  centre
}

# Sums over the subjects at risk at each lattice index `tau` of the
# probability of each true state there (`true`) and of each recorded state
# (`recorded`, through the misclassification), for paths that start at each
# subject's first visit (lattice index `start`) in its start state with the
# covariates X and W of that visit. Subjects that share a start state and
# covariates share one occupation run, since a path's history times count
# from its start.
expected_shares <- function(fit, values, start, state, X, W, tau, at_risk, weight = NULL) {
  description <- model_description(fit)
  h <- step_length(description)
  columns <- cbind(X, W)
  key <- do.call(paste, c(list(state), lapply(seq_len(ncol(columns)), function(j) {
    sprintf("%.17g", columns[, j])
  })))
  true <- recorded <- matrix(0, length(tau), length(description$states))
  # One occupation run per group of equal start state and covariates, all at once.
  groups <- list()
  for (group in split(seq_along(start), factor(key, levels = unique(key)))) {
    pairs <- which(at_risk[group, , drop = FALSE], arr.ind = TRUE)
    if (!nrow(pairs)) next
    ahead <- tau[pairs[, 2]] - start[group[pairs[, 1]]]
    groups[[length(groups) + 1L]] <- list(i = group[1], group = group, pairs = pairs,
                                          ahead = ahead, steps = sort(unique(ahead)))
  }
  requests <- lapply(groups, function(g) {
    occupation_request(state[g$i], 0, X[g$i, ], g$steps * h)
  })
  occupied <- engine_occupations(fit$engine, values, requests, "prevalence", "`times`")
  for (k in seq_along(groups)) {
    g <- groups[[k]]
    occ <- occupied[[k]][match(g$ahead, g$steps), , drop = FALSE]
    # Each subject's share weighted by its probability of this start.
    if (!is.null(weight)) occ <- occ * weight[g$group[g$pairs[, 1]]]
    part <- rowsum(occ, g$pairs[, 2])
    rows <- as.integer(rownames(part))
    true[rows, ] <- true[rows, ] + part
    errors <- misclassification_matrix(description, values, W[g$i, ])
    recorded[rows, ] <- recorded[rows, ] + part %*% errors
  }
  list(true = true, recorded = recorded)
}

# P(recorded state, in columns | true state, in rows) at the centred
# misclassification covariate row `w`: the identity without
# misclassification, the fixed probabilities, or the fitted logits with
# the correct record as reference.
misclassification_matrix <- function(description, values, w) {
  misc <- description$misc
  S <- length(description$states)
  if (misc$type == misc_kind[["none"]]) return(diag(S))
  params <- description$layout$params
  b <- description$layout$blocks
  block <- function(name) values[params$block == name]
  eta <- block("mi")[b$mi$con[1, ]]
  if (misc$type == misc_kind[["fixed"]]) {
    m <- matrix(0, S, S)
    m[which(t(misc$allowed) == 1L)] <- eta
    m <- t(m)
    diag(m) <- 1 - rowSums(m)
    return(m)
  }
  for (k in seq_along(w)) eta <- eta + w[[k]] * block("mx")[b$mx$con[k, ]]
  logit_matrix(eta, misc$allowed)
}
