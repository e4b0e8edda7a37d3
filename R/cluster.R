# Likelihoods and counts over a cluster from the parallel package. Each
# worker builds its own engine set once over its share of the subjects and
# keeps it under the computation's id; every evaluation sends only the
# parameter values, and the workers' six results are summed here. Handles
# never travel: a worker rebuilds them lazily from its share, as engine.R
# does for a serial fit.

# Engine sets kept by this session when it runs as a worker, by id.
worker_store <- new.env(parent = emptyenv())

# Ids of the computations this session has handed to clusters, and a count
# of its calls, which tags every call and its replies.
cluster_ids <- new.env(parent = emptyenv())
cluster_ids$count <- 0L
cluster_ids$calls <- 0

# How long to wait for a worker's reply, in seconds: the option
# qorvel.cluster_timeout (one hour unless set). A worker that is stopped or
# hangs then ends the computation with an error instead of a wait for ever.
cluster_timeout <- function(fun) {
  timeout <- getOption("qorvel.cluster_timeout", 3600)
  if (!is.numeric(timeout) || length(timeout) != 1L || is.na(timeout) || timeout <= 0) {
    qstop(fun, "option `qorvel.cluster_timeout` must be a positive number of seconds; got ",
          deparse(timeout))
  }
  timeout
}

check_cluster <- function(cluster, fun) {
  if (is.null(cluster)) return(NULL)
  if (!inherits(cluster, "cluster") || !length(cluster)) {
    qstop(fun, "`cluster` must be a cluster made by parallel::makeCluster(); got ",
          if (inherits(cluster, "cluster")) "one without workers" else class(cluster)[1])
  }
  cluster
}

# Nothing is sent before the first evaluation, which knows the parameters
# the counting run needs.
cluster_engine <- function(description, cluster, fun) {
  engine <- new.env(parent = emptyenv())
  engine$description <- description
  engine$cluster <- cluster
  engine$fun <- fun
  cluster_ids$count <- cluster_ids$count + 1L
  engine$id <- paste(Sys.info()[["nodename"]], Sys.getpid(), cluster_ids$count, sep = ":")
  engine$ready <- FALSE
  engine$broken <- FALSE
  structure(engine, class = c("qorvel_cluster_engines", "qorvel_engines"))
}

cluster_compute <- function(engine, values, likelihood = TRUE) {
  cluster_prepare(engine, values)
  parts <- cluster_run(engine, worker_compute, values, likelihood)
  total <- Reduce(`+`, parts, numeric(length(run_results)))
  stats::setNames(total, run_results)
}

cluster_count_subjects <- function(engine, values) {
  cluster_prepare(engine, values)
  if (identical(engine$count_values, values)) return(engine$counts)
  counts <- do.call(rbind, cluster_run(engine, worker_count_subjects, values))
  counts[order(counts[, "code"]), , drop = FALSE]
}

# Releases the workers' engines; after a lost worker the cluster is out of
# step, and nothing more is sent to it.
cluster_release <- function(engine) {
  if (!engine$ready || engine$broken) return(invisible())
  engine$ready <- FALSE
  try(cluster_run(engine, worker_release), silent = TRUE)
  invisible()
}

# Loads the package on the workers, measures each subject's work with a
# counting run, and hands every worker its balanced share.
cluster_prepare <- function(engine, values) {
  if (engine$ready) return(invisible())
  description <- engine_description(engine)
  cl <- engine$cluster
  cluster_load(engine)
  codes <- unique(description$obs$code)
  first <- lapply(parallel::splitIndices(length(codes), length(cl)), function(i) {
    share_description(description, codes[i])
  })
  counts <- do.call(rbind, cluster_run(engine, worker_count, values, per_worker = first))
  counts <- counts[order(counts[, "code"]), , drop = FALSE]
  shares <- balance(subject_work(description, counts), length(cl))
  cluster_run(engine, worker_build, per_worker = lapply(shares, function(s) {
    share_description(description, codes[s])
  }))
  engine$shares <- lapply(shares, function(s) codes[s])
  engine$counts <- counts
  engine$count_values <- values
  engine$ready <- TRUE
  invisible()
}

# The first call carries a function of the global environment, so the
# workers can run it before they have loaded the package. Workers must run
# the very build this session runs (the same shared library, by its md5
# sum): the engine's vectors and results are not versioned.
cluster_load <- function(engine) {
  load_here <- function(paths) {
    .libPaths(c(paths, .libPaths()))
    problem <- tryCatch({
      loadNamespace("qorvel")
      NULL
    }, error = conditionMessage)
    build <- function() {
      unname(tools::md5sum(getLoadedDLLs()[["qorvel"]][["path"]]))
    }
    list(pid = Sys.getpid(), host = Sys.info()[["nodename"]], problem = problem,
         version = if (is.null(problem)) as.character(utils::packageVersion("qorvel")),
         build = if (is.null(problem)) build())
  }
  environment(load_here) <- globalenv()
  engine$workers <- NULL
  info <- cluster_run(engine, load_here, .libPaths(), tagged = FALSE)
  engine$workers <- info
  here <- as.character(utils::packageVersion("qorvel"))
  build <- unname(tools::md5sum(getLoadedDLLs()[["qorvel"]][["path"]]))
  for (k in seq_along(info)) {
    if (!is.null(info[[k]]$problem)) {
      qstop(engine$fun, worker_name(engine, k), " cannot load qorvel: ", info[[k]]$problem)
    }
    if (!identical(info[[k]]$build, build)) {
      qstop(engine$fun, worker_name(engine, k), " runs another build of qorvel (version ",
            info[[k]]$version, ", library md5 ", info[[k]]$build, ") than this session ",
            "(version ", here, ", library md5 ", build, "); install the same build on every host")
    }
  }
}

worker_name <- function(engine, k) {
  info <- engine$workers[[k]]
  if (!is.null(info)) return(paste0("worker ", k, " (process ", info$pid, " on ", info$host, ")"))
  host <- engine$cluster[[k]]$host
  if (is.character(host) && length(host) == 1L) paste0("worker ", k, " (on ", host, ")") else
    paste("worker", k)
}

# The rows of `codes` and the parts of the model description the engine
# reads: the formulas and their environments stay here.
share_description <- function(desc, codes) {
  obs <- desc$obs
  rows <- which(obs$code %in% codes)
  list(states = desc$states, transitions = desc$transitions, labels = desc$labels,
       obs = list(id = obs$id[rows], time = obs$time[rows], state = obs$state[rows],
                  code = obs$code[rows], initial = obs$initial[rows],
                  X = obs$X[rows, , drop = FALSE], W = obs$W[rows, , drop = FALSE]),
       history = desc$history, misc = desc$misc[c("type", "allowed", "Q")],
       step = desc$step, exact_absorbing = desc$exact_absorbing, layout = desc$layout,
       evaluator = desc$evaluator, covariates_at = desc$covariates_at)
}

# The counting run gives the nodes an enumeration of every path evaluates.
# The collapsed evaluator merges them: at each lattice point it holds at
# most one node per state and value of the time in the current state (the
# other history values follow from it), so its work is capped by that.
subject_work <- function(description, counts) {
  nodes <- counts[, "nodes"] + counts[, "rejected"]
  if (!collapses(description)) return(nodes + 1)
  obs <- description$obs
  k <- lattice_index(obs$time, description$step)
  span <- as.vector(tapply(k, obs$code, function(x) max(x) - min(x)))[counts[, "code"]]
  S <- length(description$states)
  merged <- if (length(description$history$terms)) S * span * (span + 1) / 2 else S * span
  pmin(nodes, merged) + 1
}

# Greedy: the heaviest subject goes to the least loaded worker, and so on.
# Returns positions in `work` for each worker, in increasing order.
balance <- function(work, n) {
  load <- numeric(n)
  owner <- integer(length(work))
  for (i in order(-work)) {
    k <- which.min(load)
    owner[i] <- k
    load[k] <- load[k] + work[i]
  }
  lapply(seq_len(n), function(k) which(owner == k))
}

# One call on every worker (`per_worker`: one first argument for each),
# run by the parallel package. Every call carries a tag of its own that its
# replies must bring back: a reply with another tag belongs to a call whose
# replies were never all read (an interrupt or a timeout), and the cluster is
# then out of step. Replies are awaited at most cluster_timeout() seconds.
# An engine error comes back with the text a serial run gives, and a lost
# connection names the worker instead of leaving a partial sum.
cluster_run <- function(engine, fun, ..., per_worker = NULL, tagged = TRUE) {
  if (engine$broken) {
    qstop(engine$fun, "the cluster lost a worker earlier; stop it and make a new one")
  }
  cl <- engine$cluster
  id <- engine$id
  timeout <- cluster_timeout(engine$fun)
  cluster_ids$calls <- cluster_ids$calls + 1
  tag <- paste(id, format(cluster_ids$calls, scientific = FALSE), sep = "#")
  calls <- lapply(seq_along(cl), function(k) {
    c(if (!is.null(per_worker)) list(per_worker[[k]]), if (tagged) list(id), list(...))
  })
  # Run on the worker, so it lives in the global environment like load_here.
  run_tagged <- function(args, tag, what) list(tag = tag, value = do.call(what, args))
  environment(run_tagged) <- globalenv()
  waits <- set_reply_timeouts(cl, timeout)
  on.exit(set_reply_timeouts(cl, waits))
  started <- proc.time()[["elapsed"]]
  replies <- withCallingHandlers(
    parallel::clusterApply(cl, calls, run_tagged, tag = tag, what = fun),
    error = function(e) {
      k <- node_in_frames(cl)
      if (is.na(k)) return()
      engine$broken <- TRUE
      # A connection that waited out its time fails like a closed one.
      if (proc.time()[["elapsed"]] - started >= timeout) {
        qstop(engine$fun, worker_name(engine, k), " did not answer within ", timeout,
              " seconds (option `qorvel.cluster_timeout`); it may be stopped or overloaded. ",
              "Stop the cluster and make a new one, or allow more time")
      }
      qstop(engine$fun, "lost ", worker_name(engine, k), " of the cluster (",
            trimws(conditionMessage(e)), "); stop the cluster and make a new one")
    })
  for (k in seq_along(replies)) {
    if (!is.list(replies[[k]]) || !identical(replies[[k]]$tag, tag)) {
      engine$broken <- TRUE
      qstop(engine$fun, "the cluster was interrupted during a call: ", worker_name(engine, k),
            " answered an earlier call, so its replies are out of step; stop the cluster and ",
            "make a new one")
    }
  }
  replies <- lapply(replies, `[[`, "value")
  if (!tagged) return(replies)
  failed <- Filter(function(k) !is.null(replies[[k]]$error), seq_along(replies))
  if (length(failed)) stop_first(engine, replies, failed)
  lapply(replies, `[[`, "value")
}

# Sets how long each worker's connection waits for its reply; returns the
# former waits. Connections other than sockets keep theirs (NA).
set_reply_timeouts <- function(cl, timeouts) {
  timeouts <- rep_len(timeouts, length(cl))
  vapply(seq_along(cl), function(k) {
    con <- cl[[k]]$con
    if (is.na(timeouts[k]) || !inherits(con, "sockconn")) return(NA_real_)
    tryCatch(as.double(socketTimeout(con, timeouts[k])), error = function(e) NA_real_)
  }, numeric(1))
}

# parallel reports a closed connection without saying whose it was; the
# node it was talking to is an argument of a call on the stack.
node_in_frames <- function(cl) {
  for (frame in rev(sys.frames())) {
    for (name in c("node", "con")) {
      if (!exists(name, envir = frame, inherits = FALSE)) next
      x <- get(name, envir = frame, inherits = FALSE)
      for (k in seq_along(cl)) if (identical(x, cl[[k]])) return(k)
    }
  }
  NA_integer_
}

# Of several errors, the one a serial run meets first: engines run group by
# group (in order of initial state) and subject by subject, and errors that
# name no subject come from setting up the engines, before any run.
stop_first <- function(engine, replies, failed) {
  faults <- Filter(function(k) !isTRUE(replies[[k]]$engine), failed)
  if (length(faults)) {
    k <- faults[1]
    qstop(engine$fun, worker_name(engine, k), " failed: ", replies[[k]]$error)
  }
  code <- vapply(replies[failed], function(r) as.double(r$code), numeric(1))
  obs <- engine_description(engine)$obs
  initial <- obs$initial[match(code, obs$code)]
  k <- failed[order(!is.na(code), initial, code)[1]]
  stop(replies[[k]]$error, call. = FALSE)
}

# What runs on the workers: every reply carries the id, and errors come
# back as values, so that one worker's failure never leaves the others'
# replies unread.
worker_reply <- function(id, expr) {
  tryCatch(list(id = id, value = expr),
           qorvel_engine_error = function(e) {
             list(id = id, error = conditionMessage(e), code = e$code, engine = TRUE)
           },
           error = function(e) list(id = id, error = conditionMessage(e), engine = FALSE))
}

worker_engine <- function(id) {
  engine <- worker_store[[id]]
  if (is.null(engine)) stop("it holds no engine for this computation (", id, ")")
  engine
}

# A worker may get no subjects when the cluster has more workers than the data.
worker_count <- function(share, id, values) {
  worker_reply(id, if (length(share$obs$code)) engine_count_subjects(new_engine(share), values))
}

worker_build <- function(share, id) {
  worker_reply(id, {
    assign(id, new_engine(share), envir = worker_store)
    NULL
  })
}

worker_compute <- function(id, values, likelihood) {
  worker_reply(id, engine_compute(worker_engine(id), values, likelihood))
}

worker_count_subjects <- function(id, values) {
  worker_reply(id, {
    engine <- worker_engine(id)
    if (length(engine$groups)) engine_count_subjects(engine, values)
  })
}

worker_release <- function(id) {
  worker_reply(id, if (exists(id, envir = worker_store, inherits = FALSE)) {
    rm(list = id, envir = worker_store)
  })
}
