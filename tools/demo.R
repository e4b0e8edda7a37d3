# Fits the illness-death model to the example cohort, prints the summary and
# writes the observed-against-expected prevalence plot to a PNG file.
# Usage: Rscript tools/demo.R [output.png]   (default qorvel-demo.png)
library(qorvel)

args <- commandArgs(trailingOnly = TRUE)
output <- if (length(args)) args[1] else "qorvel-demo.png"

transitions <- rbind(c(0, 1, 1),   # healthy -> ill, healthy -> dead
                     c(0, 0, 1),   # ill -> dead
                     c(0, 0, 0))   # dead is absorbing
misclassification <- list(allowed = rbind(c(0, 1, 0),    # healthy seen as ill
                                          c(1, 0, 0),    # ill seen as healthy
                                          c(0, 0, 0)))
fit <- qorvel(state ~ years, subject = id, data = cohort, transitions = transitions,
              covariates = list("1-2" = ~ age), history = "TIS",
              constraint = list(TIS = c(NA, NA, 1)),
              misclassification = misclassification, initial = 1, center = FALSE)
print(summary(fit))

grDevices::png(output, width = 800, height = 600)
plot(fit, main = "Example cohort: observed (solid) and expected (dashed)")
invisible(grDevices::dev.off())
cat("Prevalence plot written to", output, "\n")
