# Runs the package's tests and closes with a plain "N passed, N failed" line;
# any failure makes the run fail. QORVEL_TEST_FILTER, when set, keeps only
# the test files whose names match it (`make rtest FILTER=...`).
library(testthat)
library(qorvel)

filter <- Sys.getenv("QORVEL_TEST_FILTER")
results <- as.data.frame(test_check("qorvel", stop_on_failure = FALSE, reporter = "summary",
                                    filter = if (nzchar(filter)) filter))
failed <- sum(results$failed) + sum(results$error)
passed <- sum(results$nb) - sum(results$failed) - sum(results$skipped)
cat(sprintf("%d passed, %d failed, %d skipped\n", passed, failed, sum(results$skipped)))
if (failed > 0) stop(failed, " test(s) failed")
