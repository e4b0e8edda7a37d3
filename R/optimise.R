# Maximum likelihood with the engine's exact gradient: the objective and
# its gradient on the -2 log-likelihood scale, a trial point the engine
# cannot evaluate treated as infeasible, the Hessian from differences of
# exact gradients, and a convergence verdict that checks what it claims.

# BFGS with the exact gradient is the default: on the example cohort and
# the benchmark cohorts it reached the optimum from the data-based starting
# values in the fewest likelihood evaluations of the methods tried (see the
# help page of qorvel()).
default_control <- list(maxit = 500, reltol = 1e-10)

# The step of the Hessian's forward differences of exact gradients (p
# gradient runs): the truncation error, about step / 2 times the third
# derivative, fell linearly with the step down to 1e-7, with no sign of
# rounding. Against a Richardson-extrapolated central difference the
# standard errors of the benchmark cohorts were within 2e-7 relative, where
# optimHess()'s central differences of step 1e-3 (2p runs) are 5e-6 to 8e-6 off.
hessian_step <- 1e-7

optimise_fit <- function(engine, description, values, method, control, hessian, verbose, fun) {
  params <- description$layout$params
  free <- !params$fixed
  at <- function(theta) replace(values, free, theta)
  clock <- proc.time()[["elapsed"]]
  infeasible <- 0L
  first <- TRUE
  # The trace and the progress line are on the density scale, as the summary.
  offset <- density_offset(description)
  status <- fit_status(fun)
  on.exit(status$close())
  # The last value and exact gradient, by their point: optim() asks for the
  # value at the starting values evaluated just before, the gradient at the
  # optimum is asked again, and the Hessian's differences start from it.
  last_value <- list(theta = NULL)
  last_gradient <- list(theta = NULL)
  fn <- function(theta) {
    if (identical(theta, last_value$theta)) return(last_value$m2ll)
    m2ll <- tryCatch(engine_compute(engine, at(theta))[["m2ll"]],
                     qorvel_engine_error = function(e) if (first) stop(e) else NaN)
    if (first && !is.finite(m2ll)) {
      qstop(fun, "the -2 log-likelihood at the starting values is not finite (", m2ll,
            "); give other `start` values")
    }
    first <<- FALSE
    if (!is.finite(m2ll)) {
      infeasible <<- infeasible + 1L
      m2ll <- Inf
    }
    if (verbose) {
      message(sprintf("qorvel: evaluation %d: -2 log-likelihood %.6f (%.1f s)",
                      engine$runs[["likelihood"]], m2ll + offset,
                      proc.time()[["elapsed"]] - clock))
    }
    status$show(sprintf("evaluation %d, -2 log-likelihood %.4f", engine$runs[["likelihood"]],
                        m2ll + offset))
    last_value <<- list(theta = theta, m2ll = m2ll)
    m2ll
  }
  gr <- function(theta) {
    if (identical(theta, last_gradient$theta)) return(last_gradient$g)
    g <- -2 * engine_gradient(engine, at(theta))$gradient[free]
    if (!all(is.finite(g))) stop("non-finite gradient", call. = FALSE)
    last_gradient <<- list(theta = theta, g = g)
    g
  }
  start_kind <- check_start_kind(control$start, fun)
  control$start <- NULL
  em <- if (!inherits(engine, "qorvel_cluster_engines")) em_layout(description)
  em_used <- 0L
  if (!is.null(em) && em_pays(start_kind, description, em)) {
    reached <- em_start(engine, values, em)
    values <- reached$values
    em_used <- reached$steps
    # Near the optimum the subjects' gradients estimate the Hessian well:
    # after EM steps whitening paid on every panel measured (see em_steps).
    if (em_used > 0L && identical(control$condition %||% "auto", "auto")) control$condition <- TRUE
  }
  start <- fn(values[free])
  if (!any(free)) {
    return(list(par = numeric(), value = start, counts = c(`function` = 1L, gradient = NA_integer_),
                convergence = 0L, message = "no free parameters: evaluated at the starting values",
                infeasible = 0L, gradient = numeric(), hessian = matrix(numeric(), 0, 0)))
  }
  control <- utils::modifyList(default_control, control)
  condition <- control$condition %||% "auto"
  control$condition <- NULL
  if (method %in% c("Nelder-Mead", "SANN", "Brent")) control$reltol <- control$reltol %||% 1e-8
  tryCatch({
    theta0 <- values[free]
    whiten <- if (method == "BFGS" && is.null(control$parscale) && !isFALSE(condition)) {
      start_conditioning(engine, values, free, condition)
    }
    if (!is.null(whiten)) last_gradient <- list(theta = theta0, g = whiten$gradient)
    started <- proc.time()[["elapsed"]]
    if (is.null(whiten$R)) {
      opt <- stats::optim(theta0, fn, gr, method = method, control = control)
    } else {
      # BFGS on z, theta = theta0 + R^-1 z, where the Hessian of -2 log L
      # is about R'R: its steps start near Newton's.
      R <- whiten$R
      to_theta <- function(z) theta0 + backsolve(R, z)
      opt <- stats::optim(numeric(length(theta0)), function(z) fn(to_theta(z)),
                          function(z) backsolve(R, gr(to_theta(z)), transpose = TRUE),
                          method = method, control = control)
      opt$par <- to_theta(opt$par)
    }
    opt$conditioned <- !is.null(whiten$R)
    opt$em_steps <- em_used
    opt$infeasible <- infeasible
    opt$gradient <- gr(opt$par)
    # Where the time went, for benchmarks: starting values (EM steps and
    # conditioning), the optimiser, the Hessian.
    opt$seconds <- c(start = started - clock, optimiser = proc.time()[["elapsed"]] - started,
                     hessian = 0)
    if (hessian) {
      if (verbose) {
        message(sprintf("qorvel: Hessian from differences of %d exact gradient(s) (%.1f s)",
                        length(opt$par), proc.time()[["elapsed"]] - clock))
      }
      status$show("Hessian")
      opt$hessian <- forward_hessian(opt$par, opt$gradient, gr)
      if (em_used > 0L) opt <- newton_polish(opt, fn, gr)
      opt$seconds[["hessian"]] <- proc.time()[["elapsed"]] - clock - sum(opt$seconds)
      if (verbose) {
        message(sprintf("qorvel: Hessian done (%.1f s)", proc.time()[["elapsed"]] - clock))
      }
    }
    opt
  }, error = function(e) optim_failure(e, description, fun))
}

# A line on standard error that a long fit rewrites in place (what the
# optimiser is at), shown once progress_clock() says it is due.
fit_status <- function(fun) {
  due <- progress_clock()
  shown <- FALSE
  show <- function(text) {
    elapsed <- due()
    if (is.na(elapsed)) return(invisible())
    cat(sprintf("\r%s: %s (%.0f s)   ", fun, text, elapsed), file = stderr())
    shown <<- TRUE
  }
  close <- function() if (shown) cat("\n", file = stderr())
  list(show = show, close = close)
}

# One Newton step from the optimiser's answer with the Hessian computed
# there, kept where it lowers -2 log L. Whitened BFGS after EM steps stopped
# by its relative tolerance with up to about 1e-5 still to gain on the
# largest panels (10,000 x 50); the step takes that for one likelihood and
# one gradient run. The Hessian stays the one computed at the point before,
# a step of order 1e-4 away.
newton_polish <- function(opt, fn, gr) {
  factor <- tryCatch(chol(opt$hessian), error = function(e) NULL)
  if (is.null(factor)) return(opt)
  step <- -backsolve(factor, backsolve(factor, opt$gradient, transpose = TRUE))
  theta <- opt$par + step
  value <- fn(theta)
  if (!is.finite(value) || value >= opt$value) return(opt)
  opt$par <- theta
  opt$value <- value
  opt$gradient <- gr(theta)
  opt
}

# The Hessian of -2 log L at `theta` from forward differences of the exact
# gradient `g` there: p gradient runs. Symmetrised.
forward_hessian <- function(theta, g, gr, step = hessian_step) {
  h <- vapply(seq_along(theta), function(i) {
    (gr(replace(theta, i, theta[i] + step)) - g) / step
  }, numeric(length(theta)))
  (h + t(h)) / 2
}

check_start_kind <- function(kind, fun) {
  choices <- c("auto", "em", "data")
  if (is.null(kind)) return("auto")
  if (!is.character(kind) || length(kind) != 1L || !kind %in% choices) {
    qstop(fun, "`control$start` must be \"auto\", \"em\" or \"data\"; got ",
          paste(deparse(kind), collapse = " "))
  }
  kind
}

# Whether EM steps from the data-based starting values pay (`kind`:
# control$start, "auto", "em" or "data"). "auto" takes them on complete
# panels, where a step costs one gradient run, unless the caller gave
# starting values of their own: there they cut whole fits by 15 to 50%
# (intercepts only, and with a covariate). Where the counts need a
# posterior run (3 to 5 gradients' worth) they paid nothing on a panel
# with a fifth of its visits unrecorded (1.22 s against 1.31 s) and lost on
# the hidden cohort of bench/fits.R (0.34 s against 0.64 s).
em_pays <- function(kind, description, em) {
  if (identical(kind, "data")) return(FALSE)
  if (identical(kind, "em")) return(TRUE)
  em$complete && !isTRUE(description$layout$user_start)
}

# The whitening of the starting values by the outer product of the
# subjects' gradients there (OPG): on the -2 log L scale, OPG / 2 estimates
# the Hessian, so R = chol(OPG / 2). The run also gives the gradient at the
# start, which the optimiser asks first. `condition`: TRUE, or "auto" for
# the rule of condition_pays(). Returns list(R, gradient) with R NULL when
# not conditioning (or when the OPG is singular), NULL when the engines run
# on a cluster.
start_conditioning <- function(engine, values, free, condition) {
  if (inherits(engine, "qorvel_cluster_engines")) return(NULL)
  out <- engine_case_gradients(engine, values)
  gradient <- -2 * out$gradient[free]
  if (!all(is.finite(gradient))) stop("non-finite gradient", call. = FALSE)
  G <- -2 * out$cases[, free, drop = FALSE]
  opg <- crossprod(G) / 2
  R <- tryCatch(chol(opg), error = function(e) NULL)
  if (!is.null(R) && identical(condition, "auto") && !condition_pays(opg)) R <- NULL
  list(R = R, gradient = gradient)
}

# Whether whitening pays, by a rule measured on the benchmark cohorts
# (bench/peers.R): it does where the parameters' scales differ widely, the
# square roots of the OPG's diagonal spanning more than `condition_spread`
# (slopes of covariates or path terms beside intercepts: 18 to 30 there,
# likelihood evaluations down by 60 to 80%), not where they are alike (a
# full hidden Markov model with intercepts only: 8, where the OPG far from
# the optimum misjudges the strong correlations, and the optimiser needed a
# tighter `reltol` and more time to reach the same optimum).
condition_pays <- function(opg) {
  d <- sqrt(diag(opg))
  max(d) / min(d) > condition_spread
}
condition_spread <- 10

# optim() stops at a non-finite value (and the gradient below at a
# non-finite gradient) with a bare message; the usual cause is covariates so
# large that exp() overflows once a slope moves off 0.
optim_failure <- function(e, description, fun) {
  text <- conditionMessage(e)
  if (!grepl("non-finite", text, fixed = TRUE)) stop(e)
  X <- cbind(description$obs$X, description$obs$W)
  size <- if (ncol(X)) apply(abs(X), 2, max) else numeric()
  large <- size[size > 100]
  advice <- if (length(large)) {
    paste0("covariate column(s) ", first_few(paste0("`", names(large), "` (up to ",
                                                    signif(large, 3), ")")),
           " are large: rescale them to values of order 1 (for example other units)")
  } else {
    "give other `start` values or another `method`"
  }
  qstop(fun, "the -2 log-likelihood or its gradient became infinite or undefined at ",
        "parameters optim() tried (",
        text, "); ", advice)
}

# Whether the fit converged, and if not why: the optimiser's own code, the
# size of the gradient at the solution (as the drop in -2 log-likelihood a
# Newton step would still give), a Hessian that is not positive definite,
# and estimates running off to the boundary (huge per-step logits).
fit_diagnostics <- function(opt, names, hessian) {
  reasons <- character()
  if (opt$convergence != 0L) {
    what <- if (opt$convergence == 1L) "reached the iteration limit (`control$maxit`)" else
      paste0("stopped with code ", opt$convergence)
    reasons <- c(reasons, paste0("the optimiser ", what,
                                 if (!is.null(opt$message)) paste0(" (", opt$message, ")")))
  }
  g <- stats::setNames(opt$gradient, names)
  h <- opt$hessian
  positive <- NA
  decrement <- NA_real_
  if (hessian && length(g)) {
    factor <- tryCatch(chol(h), error = function(e) NULL)
    positive <- !is.null(factor)
    if (positive) {
      decrement <- sum(backsolve(factor, g, transpose = TRUE)^2) / 2
    } else {
      curvature <- names[diag(h) <= 0 | !is.finite(diag(h))]
      if (!length(curvature)) curvature <- names[order(abs(eigen(h, TRUE)$vectors[, length(g)]),
                                                       decreasing = TRUE)[1]]
      reasons <- c(reasons, paste0("the Hessian is not positive definite (flat or curved the ",
                                   "wrong way along ", quote_all(curvature), ")"))
    }
  }
  # Without a Hessian the gradient is judged against the size of -2 log L.
  steep <- if (is.na(decrement)) max(abs(g), 0) > 1e-4 * max(1, abs(opt$value)) else
    decrement > 1e-3
  if (length(g) && isTRUE(steep)) {
    top <- names[order(abs(g), decreasing = TRUE)][seq_len(min(3L, length(g)))]
    reasons <- c(reasons, paste0("the gradient is not small at the solution (largest for ",
                                 quote_all(top), ")"))
  }
  huge <- names[abs(opt$par) > 20]
  if (length(huge)) {
    reasons <- c(reasons, paste0("estimates run off towards the boundary (|value| > 20 on the ",
                                 "per-step logit scale): ", quote_all(huge)))
  }
  list(converged = !length(reasons), reasons = reasons, max_gradient = max(abs(g), 0),
       newton_decrement = decrement, positive_definite = positive,
       infeasible = opt$infeasible %||% 0L)
}

# With exact absorbing times each entry into an absorbing state contributes
# a per-step probability. Adding 2 D log h (D entries, h the step in time
# units) turns -2 log-likelihood into the density scale, comparable across
# steps and with continuous-time fits. 0 without exact absorbing times.
density_offset <- function(description) {
  if (!isTRUE(description$exact_absorbing)) return(0)
  2 * absorbing_entries(description) * log(description$step[1] / description$step[2])
}

# Visits that record entry into an absorbing state: a subject's first visit
# in an absorbing state, unless it is the subject's first visit.
absorbing_entries <- function(description) {
  obs <- description$obs
  absorbing <- which(rowSums(description$transitions) == 0)
  hit <- !is.na(obs$state) & obs$state %in% absorbing
  rows <- seq_along(obs$code)
  first_visit <- tapply(rows, obs$code, min)
  first_hit <- tapply(rows[hit], obs$code[hit], min)
  sum(first_hit > first_visit[names(first_hit)])
}
