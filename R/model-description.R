# The model description: every argument of qorvel() checked and turned into
# the pieces the engine needs (ordered data, design matrices, constraint
# matrices, parameter layout). Nothing here calls the engine.

# The model description of a fit, and of an engine set.
model_description <- function(fit) fit[["description"]]

engine_description <- function(engine) engine[["description"]]

history_terms <- c("TIS", "TIP", "TSO", "LN(TIS)", "LN(TIP)", "LN(TSO)")

describe_model <- function(formula, subject, data, transitions, covariates = NULL,
                        history = NULL, history_start = 0, misclassification = NULL,
                        initial = NULL, step = 1, exact_absorbing = FALSE, center = TRUE,
                        constraint = NULL, fixed = NULL, start = NULL, fun = "qorvel",
                        close_visits = "error", covariates_at = "start",
                        initial_covariates = NULL, first_visit = NULL, known_true = NULL,
                        censor = NULL, exact_times = NULL) {
  model <- check_transitions(transitions, fun)
  known <- check_row_flags(known_true, data, "known_true", fun)
  exact <- check_row_flags(exact_times, data, "exact_times", fun, allow_true = TRUE)
  censored <- check_censor(censor, formula, data, model$states, fun)
  obs <- check_data(formula, subject, censored$data, model$states, fun)
  misc <- check_misclassification(misclassification, model, fun)
  form <- initial_form(initial)
  support <- NULL
  if (identical(form, "fixed")) {
    initial <- check_initial_probabilities(initial, model$states, fun)
    support <- which(initial > 0)
  } else if (identical(form, "estimate")) {
    support <- estimate_support(model, fun)
  } else {
    initial <- check_initial(initial, misc, model$states, fun)
  }
  first_visit <- check_first_visit(first_visit, form, initial, misc, fun)
  if (!is.logical(exact_absorbing) || length(exact_absorbing) != 1L || is.na(exact_absorbing)) {
    qstop(fun, "`exact_absorbing` must be TRUE or FALSE; got ", deparse(exact_absorbing))
  }
  if (exact_absorbing && misc$type != misc_kind[["none"]]) check_exact_absorbing(model, misc, fun)
  if (!is.logical(center) || length(center) != 1L || is.na(center)) {
    qstop(fun, "`center` must be TRUE or FALSE; got ", deparse(center))
  }
  obs <- choose_rows(obs, if (is.null(support)) initial else support, misc, model, fun,
                     censored = censored$sets)
  step <- as_fraction(step, fun)
  close_visits <- check_close_visits(close_visits, fun)
  covariates_at <- check_covariates_at(covariates_at, fun)
  if (exact_absorbing) obs <- place_exact_absorbing(obs, step, model)
  if (close_visits == "last") obs <- keep_one_visit_per_point(obs, step, model, fun)
  check_lattice(obs, step, fun)
  starts <- describe_starts(initial, form, first_visit, known, censored$sets, exact, model, misc,
                            initial_covariates, data, obs, fun)
  check_consistency(obs, initial, model, misc, step, fun, support, starts)

  xcov <- design(covariates, data, obs, model$labels, "covariates", center, fun)
  hist <- check_history(history, history_start, fun)
  if (misc$type == misc_kind[["logit"]]) {
    misc$design <- design(misc$covariates, data, obs, misc$labels,
                          "misclassification$covariates", center, fun)
  }
  layout <- param_layout(model, xcov, hist, misc, constraint, fun)
  # The starting logit's parameters come last: the engine's gradient lists
  # them after the model's own.
  layout$params <- rbind(layout$params, start_params(starts, model$states, obs))
  layout$params <- crude_start(layout$params, layout, obs, model, misc, step)
  layout$params <- set_start(layout$params, start, misc, fun)
  layout$params <- set_fixed(layout$params, fixed, fun)
  layout$user_start <- !is.null(start) || !is.null(misc$start)

  obs$X <- xcov$X[obs$keep, , drop = FALSE]
  obs$W <- if (misc$type == misc_kind[["logit"]]) {
    misc$design$X[obs$keep, , drop = FALSE]
  } else {
    matrix(0, length(obs$keep), 0)
  }
  kept <- c("formulas", "info", "columns", "present", "center", "means")
  new_description(formula = formula, states = model$states, transitions = model$allowed,
                  labels = model$labels, obs = obs, covariates = xcov[kept], history = hist,
                  misc = misc, initial = if (is.null(support)) initial else support[1],
                  starts = starts, step = step,
                  exact_absorbing = exact_absorbing, center = center, layout = layout,
                  covariates_at = covariates_at)
}

# The model description: everything a fit knows about its model and data,
# checked and normalised by describe_model(), and the one input of
# engine_vectors(), which marshals it into the engine's 40 vectors. A plain
# list; its elements and their invariants:
#
#   formula          state ~ time, as given (its environment kept).
#   states           character, the S >= 2 state names, in state order.
#   transitions      S x S integer 0/1 matrix of permitted moves, row = state
#                    left, diagonal 0, at least one 1.
#   labels           character, one "from-to" label per permitted move, in
#                    the order of which(t(transitions) == 1): by state left,
#                    then state entered. P = length(labels) linear predictors.
#   obs              the visits the engine sees, one element per visit,
#                    grouped by subject and in time order within a subject:
#     id               subject identifiers as in the data;
#     time             visit times (on the lattice: a multiple of the step
#                      up to rounding; close_visits = "last" may move them);
#     state            observed state 1..S, NA where not observed;
#     row, keep        the visit's row of the data given to qorvel();
#     code             subject codes 1, 2, ... in order of first appearance:
#                      the engine's case identifiers;
#     initial          the state each visit's subject starts in (1..S);
#     X, W             visits x columns transition and misclassification
#                      design matrices (W has no columns without a logit
#                      misclassification model);
#     n_data, state_factor, subject_column, state_name, time_name: the
#                      number of data rows, whether states were given as
#                      names, and the column names, for newdata and methods;
#     close_visits     (close_visits = "last" only) counts of the visits
#                      dropped (with and without a recorded state) and moved.
#   covariates       the transition design: formulas (one per move), info
#                    (terms and factor levels per formula), columns (the
#                    columns of obs$X), present (columns x P logical: which
#                    move uses which column), center and means (centring).
#   history          terms (a subset of history_terms, no duplicates) and
#                    start (finite; positive with a logarithm term).
#   misc             the misclassification model: type (a misc_kind value),
#                    allowed (S x S 0/1, row = true state, column = observed
#                    state), from, to, Q and labels of its cells; probs for
#                    type "fixed"; covariates, start and design (as
#                    `covariates`) for type "logit".
#   initial          a state index (with starting probabilities: the first
#                    state paths may start in), or "first" (each subject starts where it
#                    is first seen; only without misclassification).
#   starts           the starting distributions and visit records
#                    (describe_starts() in R/initial.R: starting
#                    probabilities, first_visit, known and censored records,
#                    exact times); NULL when none is used.
#   step             the lattice step as c(numerator, denominator), positive
#                    integers in lowest terms.
#   exact_absorbing  TRUE or FALSE: entries into absorbing states at their
#                    recorded times (the engine's "picky" classifier).
#   center           TRUE or FALSE, as given.
#   layout           the parameter vector: blocks (ti, tx, th and, with
#                    misclassification, mi and mx: each with rows, a
#                    rows x P (or Q) matrix con of 1-based positions within
#                    the block, names, zero and size) and params, a data
#                    frame with one row per engine position, in the engine's
#                    order (transition intercepts, covariate slopes, history
#                    slopes, misclassification intercepts, slopes): name,
#                    block, hidden (the block's position held at 0), value
#                    (starting or fitted value) and fixed (hidden ones, fixed
#                    probabilities and those of `fixed`).
#   covariates_at    "start" (each step between two visits reads the
#                    transition covariates of the visit that opens the
#                    interval) or "end" (the step into a visit reads that
#                    visit's row); absent in fits saved before it: "end".
#   evaluator        "collapsed" or "exhaustive"; set by qorvel() and
#                    qorvel_count(), absent from a description made here
#                    (which then enumerates every path: collapses()).
#   threads          the engine's threads per handle; set as evaluator is
#                    (absent: 1, see engine_threads()).
#
# Simulation on new visits and on every lattice point replaces obs with
# visits of the same shape (newdata_schedule(), schedule_of()); a cluster
# worker gets the parts the engine reads (share_description()).
new_description <- function(formula, states, transitions, labels, obs, covariates, history,
                            misc, initial, starts, step, exact_absorbing, center, layout,
                            covariates_at) {
  n <- length(obs$id)
  S <- length(states)
  per_visit <- c("time", "state", "row", "code", "initial")
  if (S < 2L || !identical(dim(transitions), c(S, S)) ||
      length(labels) != sum(transitions) ||
      any(lengths(obs[per_visit]) != n) || nrow(obs$X) != n || nrow(obs$W) != n ||
      length(step) != 2L || nrow(layout$params) == 0L ||
      !covariates_at %in% c("start", "end")) {
    stop("internal: inconsistent model description", call. = FALSE)
  }
  list(formula = formula, states = states, transitions = transitions, labels = labels,
       obs = obs, covariates = covariates, history = history, misc = misc, initial = initial,
       starts = starts, step = step, exact_absorbing = exact_absorbing, center = center,
       layout = layout, covariates_at = covariates_at)
}

check_transitions <- function(transitions, fun) {
  if (!is.matrix(transitions) || !(is.numeric(transitions) || is.logical(transitions))) {
    qstop(fun, "`transitions` must be a numeric or logical matrix; got ", class(transitions)[1])
  }
  if (nrow(transitions) != ncol(transitions)) {
    qstop(fun, "`transitions` must be a square matrix; got ", nrow(transitions), " x ",
          ncol(transitions))
  }
  S <- nrow(transitions)
  if (S < 2L) qstop(fun, "`transitions` must have at least 2 states; got ", S)
  if (anyNA(transitions)) qstop(fun, "`transitions` must not contain missing values")
  states <- matrix_states(transitions, "transitions", fun) %||% as.character(seq_len(S))
  refuse_negative(transitions, states, "transitions", "move", fun)
  allowed <- matrix(as.integer(transitions != 0), S, S, dimnames = list(states, states))
  diag(allowed) <- 0L
  if (!any(allowed == 1L)) qstop(fun, "`transitions` permits no move between states")
  cells <- which(t(allowed) == 1L, arr.ind = TRUE)
  from <- cells[, 2]
  to <- cells[, 1]
  list(states = states, S = S, allowed = allowed, from = from, to = to,
       labels = paste(states[from], states[to], sep = "-"),
       absorbing = rowSums(allowed) == 0L)
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# 0 forbids a cell and any positive value permits it; a negative entry is a
# mistake, not a permission.
refuse_negative <- function(m, states, what, cell, fun) {
  bad <- which(m < 0, arr.ind = TRUE)
  bad <- bad[order(bad[, 1], bad[, 2]), , drop = FALSE]
  if (nrow(bad)) {
    qstop(fun, "`", what, "` must hold 0 (no ", cell, ") or a positive value (a permitted ",
          cell, "); got ", first_few(paste0(m[bad], " at ", states[bad[, 1]], "-",
                                             states[bad[, 2]])))
  }
}

# State names from a matrix's dimnames; row and column names must agree.
matrix_states <- function(m, what, fun) {
  rn <- rownames(m)
  cn <- colnames(m)
  if (!is.null(rn) && !is.null(cn) && !identical(rn, cn)) {
    qstop(fun, "`", what, "` must have the same row and column names; got rows ",
          quote_all(rn), " and columns ", quote_all(cn))
  }
  names <- rn %||% cn
  if (!is.null(names) && (anyDuplicated(names) || anyNA(names) || any(names == ""))) {
    qstop(fun, "`", what, "` must have distinct, non-empty state names; got ", quote_all(names))
  }
  names
}

# `what` names the data argument in messages (simulate() checks its `newdata`
# here too).
check_data <- function(formula, subject, data, states, fun, what = "data") {
  if (!is.data.frame(data)) qstop(fun, "`", what, "` must be a data frame; got ", class(data)[1])
  if (!inherits(formula, "formula") || length(formula) != 3L) {
    qstop(fun, "`formula` must be a two-sided formula such as state ~ time")
  }
  unknown <- setdiff(all.vars(formula), names(data))
  if (length(unknown)) qstop(fun, "unknown column(s) in `formula`: ", quote_all(unknown))
  if (!is.character(subject) || length(subject) != 1L) {
    qstop(fun, "`subject` must name one column of `data`")
  }
  if (!subject %in% names(data)) qstop(fun, "unknown column in `subject`: ", quote_all(subject))
  env <- environment(formula)
  state <- eval(formula[[2]], data, env)
  time <- eval(formula[[3]], data, env)
  id <- data[[subject]]
  n <- nrow(data)
  if (length(state) != n || length(time) != n) {
    qstop(fun, "both sides of `formula` must give one value per row of `", what, "`")
  }
  if (anyNA(id)) {
    qstop(fun, "`subject` column has missing values in rows ", first_few(which(is.na(id))))
  }
  if (!is.numeric(time)) qstop(fun, "the time in `formula` must be numeric; got ", class(time)[1])
  bad <- !is.finite(time)
  if (any(bad)) {
    qstop(fun, "the time in `formula` must be finite and not missing; subjects ",
          first_few(unique(id[bad])))
  }
  code <- state_codes(state, states, id, fun)
  if (!nrow(data)) qstop(fun, "`", what, "` has no rows")
  # Rows go to the engine grouped by subject and in time order.
  key <- match(id, unique(id))
  ord <- order(key, time)
  dup <- which(diff(key[ord]) == 0 & diff(time[ord]) == 0)
  if (length(dup)) {
    where <- ord[dup]
    qstop(fun, "`", what, "` has two visits of one subject at the same time: ",
          first_few(paste0("subject ", id[where], " at time ", time[where])))
  }
  list(id = id[ord], time = time[ord], state = code[ord], row = ord, keep = ord,
       n_data = n, state_factor = is.factor(state) || is.character(state),
       subject_column = subject, state_name = deparse(formula[[2]]),
       time_name = deparse(formula[[3]]))
}

# Observed states as 1 ... S with NA for "not observed".
state_codes <- function(state, states, id, fun) {
  if (is.factor(state) || is.character(state)) {
    value <- as.character(state)
    code <- match(value, states)
    bad <- !is.na(value) & is.na(code)
    if (any(bad)) {
      qstop(fun, "observed states ", quote_all(unique(value[bad])), " are not states of ",
            "`transitions` (", quote_all(states), "); subjects ", first_few(unique(id[bad])))
    }
    return(code)
  }
  if (!is.numeric(state) && !all(is.na(state))) {
    qstop(fun, "the state in `formula` must be integers 1 to ", length(states),
          " or a factor; got ", class(state)[1])
  }
  bad <- !is.na(state) & !(state %in% seq_along(states))
  if (any(bad)) {
    qstop(fun, "observed states must be integers 1 to ", length(states), " or NA; got ",
          first_few(unique(state[bad])), " for subjects ", first_few(unique(id[bad])))
  }
  as.integer(state)
}

check_misclassification <- function(misclassification, model, fun) {
  S <- model$S
  none <- list(type = misc_kind[["none"]], allowed = matrix(0L, S, S), labels = character(), Q = 0L)
  if (is.null(misclassification)) return(none)
  if (is.matrix(misclassification)) {
    m <- check_misc_matrix(misclassification, model, "misclassification", fun)
    if (any(m < 0 | m > 1)) {
      qstop(fun, "`misclassification` probabilities must lie in [0, 1]; got ",
            first_few(unique(m[m < 0 | m > 1])))
    }
    # The diagonal may be left 0 or given: then the row, as a distribution
    # of the observed state, must sum to 1.
    given <- diag(m)
    diag(m) <- 0
    implied <- 1 - rowSums(m)
    bad <- given != 0 & abs(given - implied) > 1e-8
    if (any(bad)) {
      qstop(fun, "`misclassification` rows given with their diagonal must sum to 1: ",
            first_few(paste0("row ", quote_all(model$states[bad]), " has ", given[bad],
                             " on the diagonal but 1 - its error probabilities is ",
                             format(implied[bad], digits = 6))),
            "; correct the row or leave its diagonal 0")
    }
    if (any(rowSums(m) >= 1)) {
      qstop(fun, "`misclassification` error probabilities of a row must sum to less than 1; ",
            "rows ", quote_all(model$states[rowSums(m) >= 1]), " do not")
    }
    allowed <- matrix(as.integer(m > 0), S, S)
    if (!any(allowed == 1L)) {
      qstop(fun, "`misclassification` has no error probability off the diagonal; use NULL ",
            "for states observed exactly")
    }
    out <- misc_cells(allowed, model)
    out$type <- misc_kind[["fixed"]]
    out$probs <- t(m)[t(allowed) == 1L]
    return(out)
  }
  if (!is.list(misclassification)) {
    qstop(fun, "`misclassification` must be NULL, a matrix of error probabilities or a list; got ",
          class(misclassification)[1])
  }
  unknown <- setdiff(names(misclassification), c("allowed", "covariates", "start"))
  if (length(unknown) || is.null(names(misclassification))) {
    qstop(fun, "`misclassification` as a list takes elements \"allowed\", \"covariates\" and ",
          "\"start\"; got ", quote_all(names(misclassification) %||% "unnamed elements"))
  }
  if (is.null(misclassification$allowed)) {
    qstop(fun, "`misclassification$allowed` must give the permitted misclassifications")
  }
  m <- check_misc_matrix(misclassification$allowed, model, "misclassification$allowed", fun)
  refuse_negative(m, model$states, "misclassification$allowed", "misclassification", fun)
  allowed <- matrix(as.integer(m != 0), S, S)
  diag(allowed) <- 0L
  if (!any(allowed == 1L)) qstop(fun, "`misclassification$allowed` permits no misclassification")
  out <- misc_cells(allowed, model)
  out$type <- misc_kind[["logit"]]
  out$covariates <- misclassification$covariates
  out$start <- misclassification$start
  out
}

check_misc_matrix <- function(m, model, what, fun) {
  if (!is.matrix(m) || !(is.numeric(m) || is.logical(m))) {
    qstop(fun, "`", what, "` must be a numeric matrix; got ", class(m)[1])
  }
  if (nrow(m) != model$S || ncol(m) != model$S) {
    qstop(fun, "`", what, "` must be ", model$S, " x ", model$S, " like `transitions`; got ",
          nrow(m), " x ", ncol(m))
  }
  if (anyNA(m)) qstop(fun, "`", what, "` must not contain missing values")
  names <- matrix_states(m, what, fun)
  if (!is.null(names) && !identical(names, model$states)) {
    qstop(fun, "`", what, "` must have the states of `transitions` (", quote_all(model$states),
          "); got ", quote_all(names))
  }
  unname(m + 0)
}

misc_cells <- function(allowed, model) {
  cells <- which(t(allowed) == 1L, arr.ind = TRUE)
  list(allowed = allowed, from = cells[, 2], to = cells[, 1], Q = nrow(cells),
       labels = paste(model$states[cells[, 2]], model$states[cells[, 1]], sep = "-"))
}

check_exact_absorbing <- function(model, misc, fun) {
  a <- model$absorbing
  touched <- misc$allowed[a, , drop = FALSE] == 1L | t(misc$allowed[, a, drop = FALSE]) == 1L
  if (any(touched)) {
    qstop(fun, "`exact_absorbing = TRUE` needs absorbing states that are observed exactly, but ",
          "`misclassification` lets absorbing state(s) ",
          quote_all(model$states[a][rowSums(touched) > 0]), " be misclassified")
  }
}

check_initial <- function(initial, misc, states, fun) {
  if (is.null(initial)) {
    if (misc$type != misc_kind[["none"]]) {
      qstop(fun, "`initial` must give the state every path starts in when `misclassification` ",
            "is used (for example initial = 1)")
    }
    return("first")
  }
  if (identical(initial, "first")) {
    if (misc$type != misc_kind[["none"]]) {
      qstop(fun, "`initial = \"first\"` needs states observed exactly; with `misclassification` ",
            "give the state every path starts in (for example initial = 1)")
    }
    return("first")
  }
  k <- if (is.character(initial)) match(initial, states) else initial
  if (length(initial) != 1L || is.na(k) || !is.numeric(k) || !(k %in% seq_along(states))) {
    qstop(fun, "`initial` must be \"first\", a state number 1 to ", length(states),
          " or a state name; got ", deparse(initial))
  }
  as.integer(k)
}

# Under initial = "first" a subject starts where it is first seen: leading
# visits with no observed state are dropped. Under a fixed initial state the
# first visit must be compatible with it.
choose_rows <- function(obs, initial, misc, model, fun, censored = NULL) {
  first <- !duplicated(obs$id)
  if (identical(initial, "first")) {
    seen <- !is.na(obs$state)
    started <- as.logical(stats::ave(as.integer(seen), obs$id, FUN = cummax))
    lost <- setdiff(unique(obs$id), unique(obs$id[started]))
    if (length(lost)) {
      qwarn(fun, "subjects with no observed state are left out: ", first_few(lost))
    }
    obs <- subset_obs(obs, started)
    if (!length(obs$id)) qstop(fun, "`data` has no observed state")
    first <- !duplicated(obs$id)
    obs$initial <- obs$state[first][match(obs$id, obs$id[first])]
  } else {
    # `initial`: the state, or the states, a path may start in.
    compatible <- unique(c(initial, which(colSums(misc$allowed[initial, , drop = FALSE]) > 0)))
    bad <- first & !is.na(obs$state) & !(obs$state %in% compatible)
    if (any(bad)) {
      qstop(fun, "the first visit of subjects ", first_few(obs$id[bad]), " is in a state that ",
            "cannot be observed in the initial state", if (length(initial) > 1L) "s", " ",
            quote_all(model$states[initial]),
            "; their first observed states are ", first_few(model$states[obs$state[bad]]))
    }
    obs$initial <- rep(initial[1], length(obs$id))
  }
  obs$code <- match(obs$id, unique(obs$id))
  obs
}

subset_obs <- function(obs, keep) {
  for (name in c("id", "time", "state", "row", "keep", "code", "initial")) {
    if (!is.null(obs[[name]])) obs[[name]] <- obs[[name]][keep]
  }
  obs
}

check_covariates_at <- function(covariates_at, fun) {
  check_choice(covariates_at, c("start", "end"), "covariates_at", fun)
}

# Where the steps between two visits read their transition covariates:
# "start" holds those of the visit that opens the interval (the default),
# "end" reads, on the step into a visit, that visit's own row. Descriptions
# made before the choice existed read the rows at the end.
covariates_read_at <- function(description) description$covariates_at %||% "end"

holds_covariates <- function(description) identical(covariates_read_at(description), "start")

# The transition design as the engine reads it: with covariates held from
# visit to visit, each row carries the covariates of the interval that ends
# at it (its subject's previous row; a subject's first row, which opens no
# interval, keeps its own), and the engine's closing rows put every lattice
# point of the interval on that row.
interval_design <- function(X, code) {
  if (!ncol(X) || length(code) < 2L) return(X)
  later <- which(code[-1L] == code[-length(code)]) + 1L
  X[later, ] <- X[later - 1L, , drop = FALSE]
  X
}

check_close_visits <- function(close_visits, fun) {
  check_choice(close_visits, c("error", "last"), "close_visits", fun)
}

# On the lattice a move into the state at point k happens in the step
# ((k - 1)h, kh], so a visit recording the exact time of entry into an
# absorbing state goes to the lattice point at or after that time (a time
# on the lattice, up to rounding, stays there); panel visits round to the
# nearest point.
place_exact_absorbing <- function(obs, step, model) {
  exact <- !is.na(obs$state) & model$absorbing[pmax(obs$state, 1L)]
  if (!any(exact)) return(obs)
  h <- step[1] / step[2]
  k <- ceiling(obs$time[exact] / h - 1e-9)
  obs$time[exact] <- k * step[1] / step[2]
  obs
}

# Visits of a subject that fall on one lattice point, thinned to one without
# losing what was recorded: a visit recording an absorbing state that shares
# the point of an earlier visit moves to the next lattice point; of other
# rows on one point one recording an absorbing state is kept over the others,
# a row with an observed state over one without (the subject's first visit
# over any later one, since the path starts there), and otherwise the last.
# Says how many visits of each kind were dropped or moved.
keep_one_visit_per_point <- function(obs, step, model, fun) {
  k <- lattice_index(obs$time, step)
  observed <- !is.na(obs$state)
  absorbing <- observed & model$absorbing[pmax(obs$state, 1L)]
  keep <- rep(TRUE, length(k))
  gone <- c(observed = 0L, unobserved = 0L)
  drop <- function(r) {
    keep[r] <<- FALSE
    kind <- if (observed[r]) "observed" else "unobserved"
    gone[[kind]] <<- gone[[kind]] + 1L
  }
  moved <- 0L
  last <- 0L  # the row last kept, within the current subject
  for (r in seq_along(k)) {
    if (r == 1L || obs$code[r] != obs$code[r - 1L] || k[r] > k[last]) {
      last <- r
    } else if (absorbing[r] && !absorbing[last]) {
      k[r] <- k[last] + 1
      obs$time[r] <- k[r] * step[1] / step[2]
      moved <- moved + 1L
      last <- r
    } else if (absorbing[last] ||
               (observed[last] && (!observed[r] || is_first_visit(obs$code, last)))) {
      drop(r)
    } else {
      drop(last)
      last <- r
    }
  }
  dropped <- sum(gone)
  if (dropped || moved) {
    message(fun, ": `close_visits = \"last\"` kept one visit per lattice point of step ",
            format_fraction(step), ": dropped ", gone[["observed"]],
            " visit(s) with a recorded state and ", gone[["unobserved"]], " without, and moved ",
            moved, " visit(s) recording an absorbing state to the next lattice point; the ",
            "-2 log-likelihood is that of the kept visits")
  }
  obs <- subset_obs(obs, keep)
  obs$close_visits <- c(dropped = dropped, moved = moved, dropped_observed = gone[["observed"]],
                        dropped_unobserved = gone[["unobserved"]])
  obs
}

is_first_visit <- function(code, r) r == 1L || code[r] != code[r - 1L]

lattice_index <- function(time, step) floor(time / (step[1] / step[2]) + 0.5)

# `advice`: the way out for visits that share a lattice point.
check_lattice <- function(obs, step, fun,
                          advice = paste("use a smaller `step`, or `close_visits = \"last\"` to",
                                         "keep one visit per lattice point")) {
  k <- lattice_index(obs$time, step)
  if (any(abs(k) > 1e9)) {
    qstop(fun, "`step` ", format_fraction(step), " gives more than 1e9 lattice points up to time ",
          max(abs(obs$time)), "; use a larger `step`")
  }
  same <- which(diff(obs$code) == 0 & diff(k) == 0)
  if (length(same)) {
    qstop(fun, "two visits of one subject fall on one lattice point with `step` ",
          format_fraction(step), ": ",
          first_few(paste0("subject ", obs$id[same], " at times ", obs$time[same], " and ",
                           obs$time[same + 1])), "; ", advice)
  }
}

# Whether each subject's observed states can come from the model at all:
# the true states possible at each visit, carried forward visit by visit.
# The true state moves at most once per lattice step, so a gap of g steps
# allows at most g moves; where more would explain the visit, the message
# says so and names the largest step that would allow the moves.
# All subjects advance together, one visit number at a time, with one
# matrix product per distinct gap; a subject stops at its first visit that
# nothing can explain. `support`: the states paths may start in (the
# subject's initial state otherwise); `starts`: the censored visits' sets.
check_consistency <- function(obs, initial, model, misc, step, fun, support = NULL,
                              starts = NULL) {
  S <- model$S
  one <- (model$allowed == 1L) | diag(S) == 1
  reach <- list(diag(S) == 1)
  for (k in seq_len(S)) reach[[k + 1]] <- (reach[[k]] %*% one) > 0
  seen <- (diag(S) == 1) | (misc$allowed == 1L)
  sets <- starts$censor
  # Every record (and censored set) possible from every true state, as
  # with a full misclassification matrix: staying is always possible, so
  # no visit can fail.
  if (all(seen)) return(invisible())
  k <- lattice_index(obs$time, step)
  starts <- which(!duplicated(obs$code))
  ends <- c(starts[-1] - 1L, length(obs$code))
  # One row of possible true states per subject.
  possible <- if (is.null(support)) {
    outer(obs$initial[starts], seq_len(S), `==`)
  } else {
    matrix(seq_len(S) %in% support, length(starts), S, byrow = TRUE)
  }
  alive <- seq_along(starts)
  failed <- integer()  # the row of each subject's failing visit, by subject
  before <- list()     # the states possible before it
  for (j in seq_len(max(ends - starts))) {
    alive <- alive[starts[alive] + j <= ends[alive]]
    if (!length(alive)) break
    r <- starts[alive] + j
    gap <- pmin(k[r] - k[r - 1L], S)
    now <- possible[alive, , drop = FALSE]
    for (g in unique(gap)) {
      at <- gap == g
      now[at, ] <- (now[at, , drop = FALSE] %*% reach[[g + 1]]) > 0
    }
    state <- obs$state[r]
    observed <- !is.na(state)
    now[observed, ] <- now[observed, , drop = FALSE] & t(seen)[state[observed], , drop = FALSE]
    # A censored visit: one of its set.
    for (i in which(lengths(sets[r]) > 0)) {
      now[i, ] <- now[i, ] & rowSums(seen[, sets[[r[i]]], drop = FALSE]) > 0
    }
    stuck <- rowSums(now) == 0
    if (any(stuck)) {
      failed[alive[stuck]] <- r[stuck]
      for (i in alive[stuck]) before[[i]] <- possible[i, ]
    }
    possible[alive, ] <- now
    alive <- alive[!stuck]
  }
  if (!length(failed)) return(invisible())
  subjects <- which(!is.na(failed))
  rows <- failed[subjects]
  bad <- paste0("subject ", obs$id[rows], " at time ", obs$time[rows])
  needs <- numeric()  # largest step that would allow the moves, per crowded gap
  for (i in seq_along(rows)) {
    r <- rows[i]
    gap <- min(k[r] - k[r - 1L], S)
    moves <- moves_needed(before[[subjects[i]]], reach, seen, obs$state[r], gap, S)
    if (!is.na(moves)) needs <- c(needs, (obs$time[r] - obs$time[r - 1L]) / moves)
  }
  what <- if (misc$type == misc_kind[["none"]]) {
    "`transitions`"
  } else {
    "`transitions` and `misclassification`"
  }
  crowded <- if (length(needs)) {
    largest <- largest_step_below(min(needs))
    paste0("; the true state moves at most once per lattice step, and ",
           if (length(needs) == length(bad)) "these visits" else "some of these visits",
           " need more moves than their gaps have steps of ", format_fraction(step),
           if (!is.null(largest)) paste0(": `step = \"", format_fraction(largest),
                                         "\"` or smaller would allow them"))
  }
  qstop(fun, "the observed states cannot come from the model: ", what, " permit no path ",
        "through the earlier visits to the state observed at ", first_few(bad), crowded)
}

# The fewest moves from the states `from` to one that can be seen as
# `observed`, when more than `gap` (NA when no number of moves would do).
moves_needed <- function(from, reach, seen, observed, gap, S) {
  if (gap >= S) return(NA)
  for (m in (gap + 1):S) {
    possible <- as.vector((from %*% reach[[m + 1]]) > 0)
    if (!is.na(observed)) possible <- possible & seen[, observed]
    if (any(possible)) return(m)
  }
  NA
}

# The largest step 1/d (or whole number) not above `limit`, as a fraction.
largest_step_below <- function(limit) {
  if (!is.finite(limit) || limit <= 0) return(NULL)
  if (limit >= 1) return(c(floor(limit), 1))
  d <- ceiling(1 / limit - 1e-9)
  if (d > 1000) return(NULL)
  c(1, d)
}

# Design matrix of the covariate formulas: one column per model.matrix
# column of any formula, with a presence matrix saying which predictor uses
# which column.
design <- function(covariates, data, obs, labels, what, center, fun) {
  P <- length(labels)
  formulas <- covariate_formulas(covariates, labels, what, fun)
  empty <- list(X = matrix(0, nrow(data), 0), formulas = formulas, info = list(),
                columns = character(), present = matrix(FALSE, 0, P), center = numeric(),
                means = numeric())
  used <- !vapply(formulas, is.null, logical(1))
  if (!any(used)) return(empty)
  info <- list()
  blocks <- list()
  for (f in unique(formulas[used])) {
    unknown <- setdiff(all.vars(f), names(data))
    if (length(unknown)) qstop(fun, "unknown column(s) in `", what, "`: ", quote_all(unknown))
    frame <- stats::model.frame(f, data, na.action = stats::na.pass)
    for (v in names(frame)) {
      miss <- is.na(frame[[v]])[obs$keep]
      if (any(miss)) {
        qstop(fun, "covariate `", v, "` in `", what, "` has missing values; subjects ",
              first_few(unique(obs$id[miss])))
      }
    }
    for (v in names(frame)) {
      x <- frame[[v]]
      if (!is.factor(x) && !is.character(x)) next
      levels <- if (is.factor(x)) levels(x) else unique(x)
      if (length(levels) < 2L) {
        qstop(fun, "covariate `", v, "` in `", what, "` is a factor with the single level ",
              quote_all(levels), "; a factor needs two or more levels to have an effect, so ",
              "drop it from the formula")
      }
    }
    tt <- stats::terms(frame)
    mm <- stats::model.matrix(tt, frame)
    mm <- mm[, colnames(mm) != "(Intercept)", drop = FALSE]
    infinite <- !is.finite(mm[obs$keep, , drop = FALSE])
    if (any(infinite)) {
      column <- colnames(mm)[which(colSums(infinite) > 0)[1]]
      where <- infinite[, column]
      qstop(fun, "covariate column `", column, "` in `", what, "` must be finite; it is ",
            first_few(unique(mm[obs$keep, column][where])), " for subjects ",
            first_few(unique(obs$id[where])))
    }
    key <- paste(deparse(f), collapse = " ")
    info[[key]] <- list(terms = stats::delete.response(tt), xlev = stats::.getXlevels(tt, frame),
                        contrasts = attr(mm, "contrasts"), columns = colnames(mm))
    blocks[[key]] <- mm
  }
  columns <- unique(unlist(lapply(blocks, colnames)))
  if (!length(columns)) return(empty)
  X <- matrix(0, nrow(data), length(columns), dimnames = list(NULL, columns))
  for (b in blocks) X[, colnames(b)] <- b
  present <- matrix(FALSE, length(columns), P, dimnames = list(columns, labels))
  for (m in which(used)) {
    key <- paste(deparse(formulas[[m]]), collapse = " ")
    present[info[[key]]$columns, m] <- TRUE
  }
  means <- colMeans(X[obs$keep, , drop = FALSE])
  centers <- if (center) means else means * 0
  X <- sweep(X, 2, centers)
  list(X = X, formulas = formulas, info = info, columns = columns, present = present,
       center = centers, means = means)
}

covariate_formulas <- function(covariates, labels, what, fun) {
  one_sided <- function(f) inherits(f, "formula") && length(f) == 2L
  if (is.null(covariates)) return(vector("list", length(labels)))
  if (one_sided(covariates)) return(rep(list(covariates), length(labels)))
  if (!is.list(covariates) || is.null(names(covariates)) || any(names(covariates) == "")) {
    qstop(fun, "`", what, "` must be a one-sided formula or a named list of them, one per ",
          "transition such as list(\"", labels[1], "\" = ~ age)")
  }
  unknown <- setdiff(names(covariates), labels)
  if (length(unknown)) {
    qstop(fun, "`", what, "` names ", quote_all(unknown), ", which are not permitted ",
          "transitions; use ", quote_all(labels))
  }
  for (name in names(covariates)) {
    if (!one_sided(covariates[[name]])) {
      qstop(fun, "`", what, "` element \"", name, "\" must be a one-sided formula such as ~ age")
    }
  }
  out <- vector("list", length(labels))
  out[match(names(covariates), labels)] <- covariates
  out
}

check_history <- function(history, history_start, fun) {
  if (is.null(history)) history <- character()
  if (!is.character(history)) {
    qstop(fun, "`history` must be a character vector of terms from ", quote_all(history_terms))
  }
  unknown <- setdiff(history, history_terms)
  if (length(unknown)) {
    qstop(fun, "unknown `history` term(s) ", quote_all(unknown), "; use ", quote_all(history_terms))
  }
  if (anyDuplicated(history)) {
    qstop(fun, "`history` names a term twice: ", quote_all(history[duplicated(history)]))
  }
  if (!is.numeric(history_start) || length(history_start) != 1L || !is.finite(history_start)) {
    qstop(fun, "`history_start` must be a single finite number; got ", deparse(history_start))
  }
  logs <- grep("^LN", history, value = TRUE)
  if (length(logs) && history_start <= 0) {
    qstop(fun, "`history_start` must be positive with the logarithm term(s) ", quote_all(logs),
          ": every path starts with its times equal to `history_start`, and the logarithm of ",
          history_start, " is undefined; got ", history_start)
  }
  list(terms = history, start = as.double(history_start))
}
