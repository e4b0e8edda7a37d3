# Runs the package's tests and closes with a plain "N passed, N failed" line;
# any failure makes the run fail.
library(testthat)
library(qorvel)

results <- as.data.frame(test_check("qorvel", stop_on_failure = FALSE, reporter = "summary"))
failed <- sum(results$failed) + sum(results$error)
passed <- sum(results$nb) - sum(results$failed) - sum(results$skipped)
cat(sprintf("%d passed, %d failed, %d skipped\n", passed, failed, sum(results$skipped)))
if (failed > 0) stop(failed, " test(s) failed")
