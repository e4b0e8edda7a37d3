# Fits the illness-death model to the example cohort, prints the summary and
# writes the observed-against-expected prevalence plot to a PNG file.
# Usage: Rscript tools/demo.R [output.png]   (default qorvel-demo.png)
library(qorvel)

args <- commandArgs(trailingOnly = TRUE)
output <- if (length(args)) args[1] else "qorvel-demo.png"

states <- c("healthy", "ill", "dead")
# healthy may become ill or die, the ill may die, and dead is absorbing.
transitions <- matrix(c(0, 1, 1,
                        0, 0, 1,
                        0, 0, 0), 3, byrow = TRUE, dimnames = list(states, states))
misclassification <- list(allowed = rbind(c(0, 1, 0),    # healthy recorded as ill
                                          c(1, 0, 0),    # ill recorded as healthy
                                          c(0, 0, 0)))
fit <- qorvel(state ~ years, subject = id, data = cohort, transitions = transitions,
              covariates = list("healthy-ill" = ~ age), history = "TIS",
              constraint = list(TIS = c(NA, NA, 1)),
              misclassification = misclassification, initial = 1, center = FALSE)
print(summary(fit))

grDevices::png(output, width = 1600, height = 1100, res = 200)
plot(fit, main = "Example cohort: recorded states against the fitted model")
invisible(grDevices::dev.off())
cat("Prevalence plot written to", output, "\n")
