# Simulated data from a fitted model: the fit's visits with observed states
# drawn by the engine from R's random stream.

simulate.qorvel <- function(object, nsim = 1, seed = NULL, ...) {
  if (!is.numeric(nsim) || length(nsim) != 1L || nsim < 1 || !is_whole(nsim)) {
    qstop("simulate", "`nsim` must be a positive whole number; got ", deparse(nsim))
  }
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE)) stats::runif(1)
  if (is.null(seed)) {
    rng <- get(".Random.seed", envir = globalenv())
  } else {
    saved <- get(".Random.seed", envir = globalenv())
    set.seed(seed)
    rng <- structure(seed, kind = as.list(RNGkind()))
    on.exit(assign(".Random.seed", saved, envir = globalenv()))
  }
  values <- fit_values(object)
  sims <- lapply(seq_len(nsim), function(i) {
    simulated_data(object, engine_simulate(object$engine, values))
  })
  out <- if (nsim == 1) sims[[1]] else sims
  attr(out, "seed") <- rng
  out
}

# The fit's data with the state column replaced by simulated states, coded
# like the original (factor levels or integers).
simulated_data <- function(object, state) {
  obs <- object$spec$obs
  data <- object$data
  column <- if (obs$state_name %in% names(data)) obs$state_name else "state"
  data[[column]] <- if (obs$state_factor) {
    factor(object$spec$states[state], levels = object$spec$states)
  } else {
    state
  }
  data
}
