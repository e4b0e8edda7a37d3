# Fitting a multi-state model: the model description is checked and
# marshalled once, the engines are built once, and optim() moves the free
# parameters through setParams.

qorvel <- function(formula, subject, data, transitions, covariates = NULL, history = NULL,
                   history_start = 0, misclassification = NULL, initial = NULL, step = 1,
                   exact_absorbing = FALSE, center = TRUE, constraint = NULL, fixed = NULL,
                   start = NULL, method = "BFGS", control = list(), hessian = TRUE,
                   verbose = FALSE, evaluator = c("collapsed", "exhaustive"), cluster = NULL,
                   close_visits = c("error", "last"), covariates_at = c("start", "end"),
                   threads = getOption("qorvel.threads", 1L), initial_covariates = NULL,
                   first_visit = NULL, known_true = NULL, censor = NULL, exact_times = NULL) {
  call <- match.call()
  fun <- "qorvel"
  if (missing(subject)) qstop(fun, "`subject` must name the column of subject identifiers")
  subject <- subject_column(substitute(subject), fun)
  check_optim_args(method, control, hessian, verbose, fun)
  cluster <- check_cluster(cluster, fun)
  verbose <- isTRUE(verbose) || isTRUE(control$trace > 0)
  description <- describe_model(formula, subject, data, transitions, covariates, history,
                                history_start, misclassification, initial, step, exact_absorbing,
                                center, constraint, fixed, start, fun, close_visits,
                                covariates_at, initial_covariates = initial_covariates,
                                first_visit = first_visit, known_true = known_true, censor = censor,
                                exact_times = exact_times)
  description$evaluator <- check_evaluator(evaluator, fun)
  description$threads <- check_threads(threads, fun)
  if (!anyDuplicated(description$obs$code)) {
    qstop(fun, "every subject in `data` has a single visit: the likelihood of a single visit ",
          "does not depend on the parameters, so there is nothing to fit; give subjects with ",
          "two or more visits")
  }
  # Not an optim() control: whether the fit keeps its merged lattices.
  keep_lattices <- isTRUE(control$keep_lattices)
  given_control <- control
  control$keep_lattices <- NULL
  engine <- new_engine(description, cluster, fun)
  on.exit(engine_release(engine))
  params <- description$layout$params
  free <- !params$fixed
  clock <- proc.time()[["elapsed"]]
  opt <- optimise_fit(engine, description, params$value, method, control, hessian, verbose, fun)
  values <- replace(params$value, free, opt$par)
  names(opt$par) <- params$name[free]
  diagnostics <- fit_diagnostics(opt, params$name[free], hessian)
  # The work of one evaluation: a counting run, not a likelihood evaluation.
  counts <- engine_compute(engine, values, likelihood = FALSE)
  runs <- engine$runs
  # The fit keeps engines of its own (built when first needed): simulation
  # follows R's one random stream, and the cluster may be gone by then.
  kept <- local_engines(engine)
  # The kept lattices can take gigabytes at fine steps; a later call that
  # needs them builds them again, so the fit holds them only when asked.
  kept$released_bytes <- engine_release_lattices(kept, lattices = !keep_lattices)
  # Per-row flags given as vectors travel with the rows as columns of the
  # fit's data, so that a refit of reordered or resampled rows reads each
  # row's own flag.
  flags <- row_flag_columns(data, list(known_true = known_true, exact_times = exact_times))
  data <- flags$data
  known_true <- flags$args$known_true
  exact_times <- flags$args$exact_times
  fit <- new_fit(call, description, kept, values, opt, counts, data, hessian,
                 elapsed = proc.time()[["elapsed"]] - clock)
  fit$diagnostics <- diagnostics
  # What a refit (update(), boot(), gof()) needs besides the data.
  fit$arguments <- list(formula = formula, subject = subject, transitions = transitions,
                        covariates = covariates, history = history, history_start = history_start,
                        misclassification = misclassification, initial = initial, step = step,
                        exact_absorbing = exact_absorbing, center = center,
                        constraint = constraint, fixed = fixed, start = start, method = method,
                        control = given_control, hessian = hessian, evaluator = evaluator,
                        close_visits = close_visits, covariates_at = covariates_at,
                        threads = threads, initial_covariates = initial_covariates,
                        first_visit = first_visit, known_true = known_true, censor = censor,
                        exact_times = exact_times)
  fit$evaluations <- runs[["likelihood"]]
  fit$gradient_evaluations <- runs[["gradient"]]
  if (!diagnostics$converged) {
    qwarn(fun, "the fit did not converge: ", paste(diagnostics$reasons, collapse = "; "))
  }
  fit
}

# `args` (per-row flags: a column name, a logical vector or TRUE) with each
# vector moved into a column of `data` that the argument then names.
row_flag_columns <- function(data, args) {
  for (name in names(args)) {
    x <- args[[name]]
    if (is.logical(x) && length(x) > 1L) {
      column <- paste0(".qorvel_", name)
      data[[column]] <- x
      args[name] <- list(column)
    }
  }
  list(data = data, args = args)
}

subject_column <- function(expr, fun) {
  if (is.symbol(expr)) return(as.character(expr))
  if (is.character(expr) && length(expr) == 1L) return(expr)
  qstop(fun, "`subject` must be a column name of `data`, such as subject = id; got ",
        deparse(expr))
}

check_optim_args <- function(method, control, hessian, verbose, fun) {
  methods <- c("Nelder-Mead", "BFGS", "CG", "L-BFGS-B", "SANN", "Brent")
  if (!is.character(method) || length(method) != 1L || !method %in% methods) {
    qstop(fun, "`method` must be one of ", quote_all(methods), "; got ", deparse(method))
  }
  if (!is.list(control)) qstop(fun, "`control` must be a list of optim() controls")
  condition <- control$condition
  if (!is.null(condition) && !identical(condition, "auto") &&
      !(is.logical(condition) && length(condition) == 1L && !is.na(condition))) {
    qstop(fun, "`control$condition` must be TRUE, FALSE or \"auto\"; got ",
          paste(deparse(condition), collapse = " "))
  }
  check_start_kind(control$start, fun)
  keep <- control$keep_lattices
  if (!is.null(keep) && !(is.logical(keep) && length(keep) == 1L && !is.na(keep))) {
    qstop(fun, "`control$keep_lattices` must be TRUE or FALSE; got ",
          paste(deparse(keep), collapse = " "))
  }
  if (!is.logical(hessian) || length(hessian) != 1L || is.na(hessian)) {
    qstop(fun, "`hessian` must be TRUE or FALSE; got ", deparse(hessian))
  }
  if (!is.logical(verbose) || length(verbose) != 1L || is.na(verbose)) {
    qstop(fun, "`verbose` must be TRUE or FALSE; got ", deparse(verbose))
  }
}

new_fit <- function(call, description, engine, values, opt, counts, data, hessian, elapsed) {
  params <- description$layout$params
  visible <- !params$hidden
  free_names <- params$name[!params$fixed]
  names <- params$name[visible]
  vcov <- matrix(NA_real_, length(names), length(names), dimnames = list(names, names))
  if (hessian && length(free_names) && !is.null(opt$hessian)) {
    # A singular Hessian leaves the standard errors unknown; the fit's
    # diagnostics say so.
    cov <- tryCatch(2 * solve(opt$hessian), error = function(e) NULL)
    if (!is.null(cov)) vcov[free_names, free_names] <- cov
  }
  obs <- description$obs
  structure(list(
    call = call,
    coefficients = stats::setNames(values[visible], names),
    fixed = stats::setNames(params$fixed[visible], names),
    vcov = vcov,
    minus2loglik = opt$value + density_offset(description),
    minus2loglik_lattice = opt$value,
    optim = opt,
    counts = counts,
    n_subjects = length(unique(obs$code)),
    n_visits = length(obs$code),
    n_observed = sum(!is.na(obs$state)),
    elapsed = elapsed,
    description = description,
    engine = engine,
    data = data[obs$row, , drop = FALSE]
  ), class = "qorvel")
}

# The full engine vector for the visible coefficients of a fit.
fit_values <- function(fit, coefficients = stats::coef(fit)) {
  params <- model_description(fit)$layout$params
  values <- params$value
  values[!params$hidden] <- coefficients
  values
}
