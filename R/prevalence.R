# Observed state shares over time against the shares expected under the
# fitted model, the latter exact from the engine's state occupation.

prevalence <- function(fit, times = NULL) prevalence_table(fit, times, "prevalence")

# `fun` names the function the user called in messages.
prevalence_table <- function(fit, times, fun) {
  check_fit(fit, fun)
  description <- model_description(fit)
  obs <- description$obs
  states <- description$states
  S <- length(states)
  bins <- prevalence_bins(obs$time, times, description$step, fun)
  m <- length(bins$time)
  absorbing <- which(rowSums(description$transitions) == 0)

  # Per subject, in the order of their codes: first and last visits on the
  # lattice, whether the last one found an absorbing state, and where the
  # path starts.
  k <- lattice_index(obs$time, description$step)
  first <- which(!duplicated(obs$code))
  last <- which(!duplicated(obs$code, fromLast = TRUE))
  absorbed <- obs$state[last] %in% absorbing
  tau <- lattice_index(bins$time, description$step)
  at_risk <- outer(k[first], tau, "<=") & (outer(k[last], tau, ">=") | absorbed)

  in_bin <- !is.na(bins$visit) & !is.na(obs$state)
  counts <- table(factor(bins$visit[in_bin], levels = seq_len(m)),
                  factor(obs$state[in_bin], levels = seq_len(S)))
  observed <- matrix(as.vector(counts), m, S)
  # A subject last seen in an absorbing state stays there: it counts in that
  # state in every later group.
  for (i in which(absorbed)) {
    later <- bins$lower > obs$time[last[i]]
    observed[later, obs$state[last[i]]] <- observed[later, obs$state[last[i]]] + 1
  }
  n_observed <- rowSums(observed)

  X <- obs$X[first, , drop = FALSE]
  W <- obs$W[first, , drop = FALSE]
  starts <- description$starts
  if ((starts$kind %||% "state") %in% c("fixed", "estimate")) {
    # Paths start in each state with the subject's starting probability.
    pi0 <- start_probabilities(description, fit_values(fit))[first, , drop = FALSE]
    parts <- lapply(starts$support, function(s) {
      expected_shares(fit, k[first], rep(s, length(first)), X, W, tau, at_risk, pi0[, s])
    })
    expected <- list(true = Reduce(`+`, lapply(parts, `[[`, "true")),
                     recorded = Reduce(`+`, lapply(parts, `[[`, "recorded")))
  } else {
    expected <- expected_shares(fit, k[first], obs$initial[first], X, W, tau, at_risk)
  }
  n_at_risk <- colSums(at_risk)
  share <- function(sums, n) as.vector(t(sums / ifelse(n > 0, n, NA)))
  data.frame(time = rep(bins$time, each = S),
             state = factor(rep(states, m), levels = states),
             observed = share(observed, n_observed),
             expected = share(expected$true, n_at_risk),
             expected_recorded = share(expected$recorded, n_at_risk),
             n_observed = rep(as.integer(n_observed), each = S),
             n_at_risk = rep(as.integer(n_at_risk), each = S))
}

# Sums over the subjects at risk at each lattice index `tau` of the
# probability of each true state there (`true`) and of each recorded state
# (`recorded`, through the misclassification), for paths that start at each
# subject's first visit (lattice index `start`) in its start state with the
# covariates X and W of that visit. Subjects that share a start state and
# covariates share one occupation run, since a path's history times count
# from its start.
expected_shares <- function(fit, start, state, X, W, tau, at_risk, weight = NULL) {
  description <- model_description(fit)
  h <- step_length(description)
  values <- fit_values(fit)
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
  occupied <- engine_occupations(fit$engine, values, requests)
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

# Groups of visits by time: the lattice time of each group, the lower end
# of the interval it covers, and each visit's group (NA outside every
# group); the intervals are closed on the left, the last on both sides. By
# default each lattice point with a visit is a group when there are at most
# 20 of them, otherwise ten intervals of equal length, timed at the lattice
# point nearest the mean time of their visits. Given `times`, the group of
# each time holds the visits nearer to it than to the other times, within
# half the gap to its neighbour (half a step for a single time).
prevalence_bins <- function(time, times, step, fun) {
  h <- step[1] / step[2]
  halfway <- function(points) {
    gaps <- diff(points)
    edge <- if (length(gaps)) c(gaps[1], gaps[length(gaps)]) / 2 else c(h, h) / 2
    c(points[1] - edge[1], points[-1] - gaps / 2, points[length(points)] + edge[2])
  }
  group_of <- function(breaks) {
    g <- findInterval(time, breaks, rightmost.closed = TRUE)
    ifelse(g >= 1 & g < length(breaks), g, NA_integer_)
  }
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
    times <- sort(unique(round(times / h) * h))
    breaks <- halfway(times)
    return(list(time = times, lower = breaks[-length(breaks)], visit = group_of(breaks)))
  }
  points <- sort(unique(lattice_index(time, step))) * h
  if (length(points) <= 20L) {
    breaks <- halfway(points)
    return(list(time = points, lower = breaks[-length(breaks)], visit = group_of(breaks)))
  }
  breaks <- seq(min(time), max(time), length.out = 11)
  visit <- group_of(breaks)
  used <- sort(unique(visit))
  centre <- round(tapply(time, factor(visit, levels = used), mean) / h) * h
  list(time = as.vector(centre), lower = breaks[used], visit = match(visit, used))
}
