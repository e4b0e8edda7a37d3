\name{simulate.qorvel}
\alias{simulate.qorvel}
\title{Simulate Observed States from a Fitted Model}
\description{
Draws, for every subject of a fit, one path of true states from the fitted
model on the subject's own visits, and an observed state at each visit
(misclassified as the model says).
}
\usage{
\method{simulate}{qorvel}(object, nsim = 1, seed = NULL, ...)
}
\arguments{
  \item{object}{a fit from \code{\link{qorvel}}.}
  \item{nsim}{the number of simulated data sets.}
  \item{seed}{\code{NULL}, or a seed for \code{\link{set.seed}}, used for this
    call only.}
  \item{...}{not used.}
}
\details{
The draws come from R's random number stream, so \code{set.seed} reproduces
them. Paths start in the initial state of the fit; visits whose state was
not observed stay unobserved.
}
\value{
The data of the fit (ordered by subject and time) with its state column
replaced by simulated states, or a list of \code{nsim} such data frames. The
attribute \code{"seed"} records the random number state used.
}
\examples{
# Healthy (1) and ill (2) are confused at visits of the example cohort.
fit <- qorvel(state ~ years, subject = id, data = cohort[cohort$id <= 100, ],
              transitions = rbind(c(0, 1, 1), c(0, 0, 1), c(0, 0, 0)),
              misclassification = list(allowed = rbind(c(0, 1, 0), c(1, 0, 0), c(0, 0, 0))),
              initial = 1)
sim <- simulate(fit, seed = 1)
table(observed = fit$data$state, simulated = sim$state)
}
