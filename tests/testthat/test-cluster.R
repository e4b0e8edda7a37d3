# Likelihoods and counts over a two-worker local cluster against the same
# computations in this process, and the errors of failing workers.

# Gaps of three time units, so that paths between visits can return from 2 to 1.
gapped_cohort <- function(n, seed) {
  d <- observed_cohort(n = n, visits = 6, seed = seed)
  d[d$time %% 3 == 0, ]
}

test_that("a cluster gives the serial likelihood and counts", {
  cl <- local_cluster()
  on.exit(parallel::stopCluster(cl))
  misclassification <- list(allowed = rbind(c(0, 1, 0), c(1, 0, 0), c(0, 0, 0)))
  cases <- list(
    list(history = "TIS", history_start = 1),
    list(history = "TIS", history_start = 1, evaluator = "exhaustive"),
    list(covariates = ~ x, step = "1/2"),
    list(misclassification = misclassification, initial = 1, covariates = list("1-2" = ~ x),
         start = c("1-2 (Intercept)" = -1, "misc 1-2 (Intercept)" = -2))
  )
  d <- gapped_cohort(n = 40, seed = 5)
  for (case in cases) {
    arguments <- c(list(state ~ time, subject = quote(id), data = d,
                        transitions = recovery_transitions), case)
    serial <- do.call(qorvel, c(arguments, fixed = TRUE))
    spread <- do.call(qorvel, c(arguments, fixed = TRUE, cluster = list(cl)))
    expect_equal(spread$minus2loglik, serial$minus2loglik, tolerance = 1e-10)
    expect_identical(spread$counts[-1], serial$counts[-1])
    count <- lapply(list(NULL, cl), function(c) {
      do.call(qorvel_count, c(arguments, cluster = list(c)))
    })
    expect_identical(count[[2]], count[[1]])
  }
  # A whole fit, Hessian included; the fit's own engines work without the cluster.
  arguments <- list(state ~ time, subject = quote(id), data = d,
                    transitions = recovery_transitions, covariates = list("1-2" = ~ x))
  serial <- do.call(qorvel, arguments)
  spread <- do.call(qorvel, c(arguments, cluster = list(cl)))
  expect_equal(spread$minus2loglik, serial$minus2loglik, tolerance = 1e-10)
  expect_equal(coef(spread), coef(serial), tolerance = 1e-6)
  expect_equal(vcov(spread), vcov(serial), tolerance = 1e-4)
  held <- parallel::clusterCall(cl, function() ls(qorvel:::worker_store))
  expect_identical(held, list(character(), character()))
  parallel::stopCluster(cl)
  on.exit()
  expect_equal(logLik(spread, par = coef(serial)), logLik(serial, par = coef(serial)),
               tolerance = 1e-10)
  expect_identical(simulate(spread, seed = 2)$state, simulate(serial, seed = 2)$state)
})

test_that("shares are balanced by the work of each subject", {
  cl <- local_cluster()
  on.exit(parallel::stopCluster(cl))
  # Four subjects with a long unobserved gap hold most of the paths.
  d <- observed_cohort(n = 30, visits = 6, seed = 7)
  d <- d[!(d$id %in% 1:4 & d$time %in% 1:5), ]
  description <- qorvel:::describe_model(state ~ time, "id", d, recovery_transitions)
  description$evaluator <- "exhaustive"
  engine <- qorvel:::new_engine(description, cl)
  values <- description$layout$params$value
  serial <- qorvel:::engine_compute(qorvel:::new_engine(description), values)
  expect_identical(qorvel:::engine_compute(engine, values)[-1], serial[-1])
  shares <- engine$shares
  expect_setequal(unlist(shares), unique(description$obs$code))
  expect_length(unlist(shares), 30)
  work <- engine$counts[, 4] + engine$counts[, 5] + 1
  load <- vapply(shares, function(s) sum(work[s]), numeric(1))
  expect_lte(abs(load[1] - load[2]), max(work))
  expect_false(length(shares[[1]]) == length(shares[[2]]))
  qorvel:::cluster_release(engine)
})

test_that("an engine error on a worker names the subject as a serial run does", {
  cl <- local_cluster()
  on.exit(parallel::stopCluster(cl))
  d <- observed_cohort(n = 40, visits = 4, seed = 3)
  description <- qorvel:::describe_model(state ~ time, "id", d, recovery_transitions)
  description$evaluator <- "collapsed"
  obs <- description$obs
  # Dead, then alive: no path. One subject is first seen ill (the second
  # engine), a later one healthy (the first engine, which runs first).
  living <- function(k) obs$code[obs$initial == k & obs$state != 3 & obs$time == 4]
  broken <- c(min(living(2)), max(living(1)))
  expect_lt(broken[1], broken[2])
  for (code in broken) {
    rows <- which(obs$code == code)
    description$obs$state[rows[c(length(rows) - 1, length(rows))]] <- c(3L, 1L)
  }
  values <- description$layout$params$value
  text <- paste0("qorvel: the likelihood could not be computed: Model is inconsistent with ",
                 "data at subject ", obs$id[match(broken[2], obs$code)],
                 ":  Observed path can't come from Model.")
  alone <- qorvel:::new_engine(description)
  expect_error(qorvel:::engine_compute(alone, values), text, fixed = TRUE)
  spread <- qorvel:::new_engine(description, cl)
  expect_error(qorvel:::engine_compute(spread, values), text, fixed = TRUE)
  # The workers answered; the cluster stays usable.
  fit <- qorvel(state ~ time, subject = id, data = d, transitions = recovery_transitions,
                fixed = TRUE, cluster = cl)
  serial <- qorvel(state ~ time, subject = id, data = d, transitions = recovery_transitions,
                   fixed = TRUE)
  expect_equal(fit$minus2loglik, serial$minus2loglik, tolerance = 1e-10)
})

test_that("a lost worker gives an error that names it", {
  cl <- local_cluster()
  # Stopping reaches the live worker and then fails at the dead one.
  on.exit({
    try(parallel::stopCluster(cl), silent = TRUE)
    close(cl[[2]]$con)
  })
  d <- gapped_cohort(n = 20, seed = 4)
  description <- qorvel:::describe_model(state ~ time, "id", d, recovery_transitions)
  description$evaluator <- "collapsed"
  values <- description$layout$params$value
  engine <- qorvel:::new_engine(description, cl)
  qorvel:::engine_compute(engine, values)
  pid <- engine$workers[[2]]$pid
  tools::pskill(pid, tools::SIGKILL)
  for (wait in 1:50) if (!tools::pskill(pid, 0L)) break else Sys.sleep(0.1)
  lost <- paste0("qorvel: lost worker 2 (process ", pid, " on ", Sys.info()[["nodename"]],
                 ") of the cluster (")
  expect_error(qorvel:::engine_compute(engine, values + 0.1), lost, fixed = TRUE)
  expect_error(qorvel:::engine_compute(engine, values),
               "qorvel: the cluster lost a worker earlier; stop it and make a new one",
               fixed = TRUE)
  # A new computation on the same cluster meets the dead worker first thing.
  expect_error(qorvel_count(state ~ time, subject = id, data = d,
                            transitions = recovery_transitions, cluster = cl),
               "qorvel_count: lost worker 2 (on localhost) of the cluster (", fixed = TRUE)
})

test_that("the cluster argument is checked", {
  d <- gapped_cohort(n = 5, seed = 1)
  expect_error(qorvel(state ~ time, subject = id, data = d, transitions = recovery_transitions,
                      cluster = 2),
               "qorvel: `cluster` must be a cluster made by parallel::makeCluster(); got numeric",
               fixed = TRUE)
})

test_that("a stopped worker times out, and its late reply is not taken for a later call's", {
  skip_on_os("windows")
  cl <- local_cluster()
  pids <- unlist(parallel::clusterCall(cl, Sys.getpid))
  on.exit({
    tools::pskill(pids, tools::SIGCONT)
    try(parallel::stopCluster(cl), silent = TRUE)
  })
  d <- gapped_cohort(n = 10, seed = 2)
  fit <- function(fun = qorvel) {
    fun(state ~ time, subject = id, data = d, transitions = recovery_transitions, cluster = cl)
  }
  old <- options(qorvel.cluster_timeout = 2)
  on.exit(options(old), add = TRUE)
  tools::pskill(pids[2], tools::SIGSTOP)
  expect_error(fit(), paste("qorvel: worker 2 (on localhost) did not answer within 2 seconds",
                            "(option `qorvel.cluster_timeout`); it may be stopped or overloaded"),
               fixed = TRUE)
  # The worker goes on and answers the call that timed out: the next
  # computation reads that answer first and must not take it for its own.
  tools::pskill(pids[2], tools::SIGCONT)
  expect_error(fit(qorvel_count),
               paste("qorvel_count: the cluster was interrupted during a call: worker 2 (on",
                     "localhost) answered an earlier call, so its replies are out of step"),
               fixed = TRUE)
  options(qorvel.cluster_timeout = "soon")
  expect_error(fit(),
               paste("qorvel: option `qorvel.cluster_timeout` must be a positive number of",
                     "seconds; got \"soon\""),
               fixed = TRUE)
})

test_that("workers must run this session's build of the package", {
  cl <- local_cluster()
  on.exit(parallel::stopCluster(cl))
  # A copy of the installed package whose library differs by one byte, loaded
  # by worker 1 before qorvel asks it to load the package.
  lib <- tempfile("lib")
  dir.create(lib)
  file.copy(find.package("qorvel"), lib, recursive = TRUE)
  so <- list.files(file.path(lib, "qorvel", "libs"), pattern = "[.]so$", full.names = TRUE)
  cat("x", file = so, append = TRUE)
  # Outside the package's environment, which would load the package on the
  # worker before the function runs.
  preload <- function(path) {
    .libPaths(c(path, .libPaths()))
    loadNamespace("qorvel")
    NULL
  }
  environment(preload) <- globalenv()
  parallel::clusterCall(cl[1], preload, lib)
  here <- unname(tools::md5sum(getLoadedDLLs()[["qorvel"]][["path"]]))
  there <- unname(tools::md5sum(so))
  d <- gapped_cohort(n = 5, seed = 1)
  expect_error(qorvel(state ~ time, subject = id, data = d, transitions = recovery_transitions,
                      cluster = cl),
               paste0("qorvel: worker 1 (process ", parallel::clusterCall(cl[1], Sys.getpid)[[1]],
                      " on ", Sys.info()[["nodename"]], ") runs another build of qorvel (version ",
                      utils::packageVersion("qorvel"), ", library md5 ", there, ") than this ",
                      "session (version ", utils::packageVersion("qorvel"), ", library md5 ",
                      here, "); install the same build on every host"), fixed = TRUE)
})
