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
  tryCatch(utils::install.packages(missing, lib = lib, repos = repos, Ncpus = max(1L, jobs)),
           error = function(e) message("install-peers: ", conditionMessage(e)))
}
for (p in peers) {
  message(sprintf("install-peers: %-8s %s", p,
                  if (requireNamespace(p, quietly = TRUE)) "available" else
                    "missing (its rows of bench/peers.R are skipped)"))
}
