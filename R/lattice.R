# Results read off the engine's merged lattice: the gradient of the
# log-likelihood, posterior state probabilities, most likely paths and state
# occupation over a horizon. Each sums or stacks over the engine set's
# handles (one per group of subjects sharing an initial state).

# -2 log-likelihood and the gradient of the log-likelihood over every
# position of the full parameter vector (fixed ones included).
engine_gradient <- function(engine, values) {
  count_run(engine, "gradient")
  UseMethod("engine_gradient")
}

engine_gradient.qorvel_local_engines <- function(engine, values) {
  handles <- engine_prepare(engine, values)
  description <- engine_description(engine)
  m2ll <- 0
  gradient <- numeric(length(values))
  for (h in handles) {
    out <- engine_call(description, .Call(C_computeGradient, h))
    m2ll <- m2ll + out$results[1]
    gradient <- gradient + out$gradient
  }
  list(m2ll = m2ll, gradient = gradient)
}

# The same summed over a cluster's workers, each over its share.
engine_gradient.qorvel_cluster_engines <- function(engine, values) {
  cluster_prepare(engine, values)
  parts <- cluster_run(engine, worker_gradient, values)
  list(m2ll = sum(vapply(parts, function(p) p$m2ll, numeric(1))),
       gradient = Reduce(`+`, lapply(parts, `[[`, "gradient")))
}

worker_gradient <- function(id, values) {
  worker_reply(id, engine_gradient(worker_engine(id), values))
}

# The gradient of a local engine set with each subject's: `cases`, one row per subject (in
# the order of the engine set's groups, then of their subjects) over every
# position of the full parameter vector.
engine_case_gradients <- function(engine, values) {
  count_run(engine, "gradient")
  handles <- engine_prepare(engine, values)
  description <- engine_description(engine)
  m2ll <- 0
  gradient <- numeric(length(values))
  cases <- vector("list", length(handles))
  for (g in seq_along(handles)) {
    out <- engine_call(description, .Call(C_computeCaseGradients, handles[[g]]))
    m2ll <- m2ll + out$results[1]
    gradient <- gradient + out$gradient
    cases[[g]] <- out$cases
  }
  list(m2ll = m2ll, gradient = gradient, cases = do.call(rbind, cases))
}

# The bytes of merged lattices an engine set's live handles keep (0 for
# none, and for a cluster's, which live on its workers).
engine_kept_bytes <- function(engine) {
  if (inherits(engine, "qorvel_cluster_engines")) return(0)
  sum(vapply(engine$handles, function(h) {
    if (handle_alive(h)) .Call(C_keptLatticeBytes, h) else 0
  }, numeric(1)))
}

# The bytes an engine set's live handles hold between runs, by kind:
# c(lattices, buffers, census) (zeros for a cluster's, which live on its
# workers).
engine_held_bytes <- function(engine) {
  held <- c(lattices = 0, buffers = 0, census = 0)
  if (inherits(engine, "qorvel_cluster_engines")) return(held)
  for (h in engine$handles) if (handle_alive(h)) held <- held + .Call(C_heldBytes, h)
  held
}

# "The engine keeps 12.3 MB of merged lattices and 4.5 MB of run buffers"
# for print and summary, or what the fit released; NULL when it neither keeps
# nor released any lattices. The buffers are everything else the engine
# holds between runs (walkers, kept passes' scratch, counting runs, and the
# lattices' allocation beyond their contents), on all threads' shares.
kept_memory_text <- function(fit) {
  engine <- fit$engine
  local <- is.environment(engine)
  bytes <- if (local) engine_kept_bytes(engine) else 0
  held <- if (local) sum(engine_held_bytes(engine)) else 0
  buffers <- max(held - bytes, 0)
  mb <- function(b) paste(format(b / 2^20, digits = 3), "MB")
  if (bytes > 0) {
    return(paste0("The engine keeps ", mb(bytes), " of merged lattices and ", mb(buffers),
                  " of run buffers (freed with the fit)"))
  }
  released <- if (local) engine$released_bytes %||% 0 else 0
  if (!(released > 0)) return(NULL)
  paste0("The engine keeps no merged lattices: their ", mb(released), " were released after ",
         "the fit, and a later call that needs them builds them again",
         if (buffers > 0) paste0("; it holds ", mb(buffers), " of run buffers"))
}

# One row per visit (or per lattice point with `lattice`), in subject and
# time order, with the handle's point records mapped back to rows of
# description$obs; `cbind`s the per-point columns an extractor gives.
# `run(handle)` calls the routine that gives the records.
lattice_points <- function(engine, values, run, columns) {
  handles <- engine_prepare(engine, values)
  description <- engine_description(engine)
  obs <- description$obs
  parts <- lapply(seq_along(handles), function(g) {
    out <- engine_call(description, run(handles[[g]]))
    rows <- engine$groups[[g]]$rows[out$row]
    frame <- data.frame(subject = obs$id[rows], time = out$time, row = rows,
                        observation = out$observation, stringsAsFactors = FALSE)
    frame$observed <- ifelse(out$observation, obs$state[rows], NA_integer_)
    cbind(frame, columns(out))
  })
  out <- do.call(rbind, parts)
  out <- out[order(match(out$subject, unique(obs$id)), out$time), , drop = FALSE]
  rownames(out) <- NULL
  out
}

# P(true state | all of the subject's observations) at each visit or lattice
# point; one probability column per state.
engine_posterior <- function(engine, values, lattice = FALSE) {
  states <- engine_description(engine)$states
  run <- function(h) .Call(C_posteriorStates, h, as.integer(lattice))
  lattice_points(engine, values, run, function(out) {
    stats::setNames(as.data.frame(out$probabilities), states)
  })
}

# Each subject's most likely true path at each visit or lattice point, with
# the log of its joint probability with the subject's observations.
engine_viterbi <- function(engine, values, lattice = FALSE) {
  description <- engine_description(engine)
  log_probability <- list()
  run <- function(h) .Call(C_mostLikelyPaths, h, as.integer(lattice), as.integer(!lattice))
  points <- lattice_points(engine, values, run, function(out) {
    ids <- description$obs$id[match(out$cases$subject, description$obs$code)]
    log_probability[[length(log_probability) + 1L]] <<-
      stats::setNames(out$cases$logProbability, ids)
    data.frame(state = out$state)
  })
  attr(points, "log_probability") <- unlist(log_probability)
  points
}

# P(state at each of `times`) for a path that starts in state `start` (an
# index) at lattice time `start_time`, with the history values of a path's
# start and transition design row `x` (centred as the fit's data are).
# A times x states matrix.
engine_occupation <- function(engine, values, start, start_time, x, times) {
  engine_occupations(engine, values, list(occupation_request(start, start_time, x, times)))[[1]]
}

occupation_request <- function(start, start_time, x, times) {
  list(start = start, start_time = start_time, x = x, times = times)
}

# Several occupation requests at once, split over the engine's threads: a
# list of the matrices engine_occupation gives, one per request.
# `fun` and `what` name the function and the argument of the horizon in
# the engine's messages.
engine_occupations <- function(engine, values, requests, fun = NULL, what = "the horizon") {
  handles <- engine_prepare(engine, values)
  description <- engine_description(engine)
  field <- function(name, as) lapply(requests, function(r) as(r[[name]]))
  out <- engine_call(description, .Call(C_occupations, handles[[1]],
                                        as.integer(unlist(field("start", identity))),
                                        as.double(unlist(field("start_time", identity))),
                                        field("x", as.double), field("times", as.double)),
                     fun = fun, what = what)
  for (k in seq_along(out)) {
    dimnames(out[[k]]) <- list(format(requests[[k]]$times), description$states)
  }
  out
}

# The merged nodes of each subject's lattice, which is the work the default
# evaluator does, from one likelihood run over all subjects at `values`, and
# about how many bytes one node takes. Where that run fails, one run per
# subject gives NA for those that fail.
engine_lattice_subjects <- function(engine, values) {
  engine <- local_engines(engine)
  handles <- engine_prepare(engine, values)
  obs <- engine_description(engine)$obs
  bytes <- NA_real_
  whole <- tryCatch(lapply(seq_along(handles), function(g) {
    out <- .Call(C_caseResults, handles[[g]], 1L)
    bytes <<- out$bytesPerNode
    cbind(code = unique(obs$code[engine$groups[[g]]$rows]), merged_nodes = out$cases[, 6])
  }), error = function(e) {
    if (identical(conditionMessage(e), "interrupted")) engine_interrupted()
    NULL
  })
  if (!is.null(whole)) {
    nodes <- do.call(rbind, whole)
    return(list(nodes = nodes[order(nodes[, "code"]), , drop = FALSE], bytes_per_node = bytes))
  }
  on.exit(for (h in handles) if (handle_alive(h)) .Call(C_selectAll, h))
  out <- lapply(seq_along(handles), function(g) {
    codes <- unique(obs$code[engine$groups[[g]]$rows])
    t(vapply(codes, function(code) {
      .Call(C_selectSubset, handles[[g]], as.integer(code))
      size <- tryCatch(.Call(C_latticeSize, handles[[g]]), error = function(e) rep(NA_real_, 3))
      if (!is.na(size[3])) bytes <<- size[3]
      c(code = code, merged_nodes = size[1])
    }, numeric(2)))
  })
  nodes <- do.call(rbind, out)
  list(nodes = nodes[order(nodes[, "code"]), , drop = FALSE], bytes_per_node = bytes)
}

# The log-likelihood's gradient over the free coefficients of a fit, named
# like them, at the full engine vector `values`.
fit_gradient <- function(object, values) {
  out <- engine_gradient(object$engine, values)
  params <- model_description(object)$layout$params
  free <- !params$fixed
  list(m2ll = out$m2ll, gradient = stats::setNames(out$gradient[free], params$name[free]))
}
