# Installs the discrete-time peers of bench/peers.R (seqHMM, LMest,
# depmixS4) that are missing, from CRAN into the library given as the first
# argument. Only `make bench` needs them; a package that fails to install
# is reported and its benchmark rows are skipped.
lib <- commandArgs(trailingOnly = TRUE)[1]
dir.create(lib, showWarnings = FALSE, recursive = TRUE)
.libPaths(c(lib, .libPaths()))
peers <- c("LMest", "depmixS4", "seqHMM")
missing <- peers[!vapply(peers, requireNamespace, logical(1), quietly = TRUE)]
if (length(missing)) {
  repos <- getOption("repos")
  if (is.null(repos) || identical(unname(repos["CRAN"]), "@CRAN@")) {
    repos <- c(CRAN = "https://cloud.r-project.org")
  }
  jobs <- as.integer(Sys.getenv("JOBS", "2"))
  # seqHMM's sources need C++17 (class template argument deduction) but do
  # not ask for it, and R before 4.3 compiles C++ as C++14 by default: its
  # build here gets C++17 through a Makevars file of its own.
  config <- function(name) {
    system2(file.path(R.home("bin"), "R"), c("CMD", "config", name), stdout = TRUE)
  }
  old <- Sys.getenv("R_MAKEVARS_USER", unset = NA)
  if (getRversion() < "4.3.0") {
    makevars <- tempfile(fileext = ".mk")
    writeLines(paste("CXX =", config("CXX17"), config("CXX17STD")), makevars)
    Sys.setenv(R_MAKEVARS_USER = makevars)
  }
  tryCatch(utils::install.packages(missing, lib = lib, repos = repos, Ncpus = max(1L, jobs)),
           error = function(e) message("install-peers: ", conditionMessage(e)))
  if (is.na(old)) Sys.unsetenv("R_MAKEVARS_USER") else Sys.setenv(R_MAKEVARS_USER = old)
}
for (p in peers) {
  message(sprintf("install-peers: %-8s %s", p,
                  if (requireNamespace(p, quietly = TRUE)) "available" else
                    "missing (its rows of bench/peers.R are skipped)"))
}
