# A two-worker local cluster, or NULL where none can be started. Workers of
# a sanitized session inherit the preloaded runtime, and the shell tools of
# R's start-up script would report leaks of their own, so leak detection is
# off while they start.
start_local_cluster <- function() {
  if (grepl("asan", Sys.getenv("LD_PRELOAD"), fixed = TRUE)) {
    options <- Sys.getenv("ASAN_OPTIONS")
    Sys.setenv(ASAN_OPTIONS = paste0(options, ":detect_leaks=0"))
    on.exit(Sys.setenv(ASAN_OPTIONS = options))
  }
  tryCatch(parallel::makeCluster(2), error = function(e) NULL)
}

local_cluster <- function() {
  cl <- start_local_cluster()
  if (is.null(cl)) skip("no local cluster can be started")
  cl
}
