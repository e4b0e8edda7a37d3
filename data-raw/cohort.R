# Makes data/cohort.rda: a simulated cohort from a known illness-death model,
# drawn with the package's own simulation. Run from the package root with
# the package installed:  Rscript data-raw/cohort.R
library(qorvel)

set.seed(20240611)
n <- 300
visits <- 0:6

# Healthy (1) may fall ill (2) or die (3); the ill die at a rate that grows
# with the time they have been ill. Healthy and ill are confused at visits.
transitions <- matrix(c(0, 1, 1,
                        0, 0, 1,
                        0, 0, 0), 3, byrow = TRUE)
misclassification <- list(allowed = matrix(c(0, 1, 0,
                                             1, 0, 0,
                                             0, 0, 0), 3, byrow = TRUE))
# The age slope works on age itself (fits with center = FALSE); at age 65
# the healthy fall ill with log-odds -1.6 per year.
truth <- c("1-2 (Intercept)" = -1.6 - 0.06 * 65, "1-3 (Intercept)" = -3.2, "2-3 (Intercept)" = -2.6,
           "1-2 age" = 0.06, "2-3 TIS" = 0.35,
           "misc 1-2 (Intercept)" = -2.2, "misc 2-1 (Intercept)" = -1.8)

age <- round(stats::runif(n, 50, 80))
design <- data.frame(id = rep(seq_len(n), each = length(visits)),
                     years = rep(visits, n),
                     age = rep(age, each = length(visits)),
                     state = 1L)
# The truth is fixed, so this "fit" only evaluates the model at it; the
# simulation then draws true paths and observed states on these visits.
model <- qorvel(state ~ years, subject = id, data = design, transitions = transitions,
                covariates = list("1-2" = ~ age), history = "TIS",
                constraint = list(TIS = c(NA, NA, 1)), misclassification = misclassification,
                initial = 1, start = truth, fixed = TRUE, center = FALSE)
sim <- simulate(model)

# Nobody is visited after death is recorded, and some visits are missed.
dead_before <- stats::ave(sim$state == 3L, sim$id, FUN = function(d) {
  c(FALSE, cumsum(d)[-length(d)] > 0)
})
missed <- sim$years > 0 & sim$state != 3L & stats::runif(nrow(sim)) < 0.1
cohort <- sim[!dead_before & !missed, c("id", "years", "age", "state")]
rownames(cohort) <- NULL
save(cohort, file = "data/cohort.rda", compress = "xz")
