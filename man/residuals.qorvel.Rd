\name{residuals.qorvel}
\alias{residuals.qorvel}
\alias{fitted.qorvel}
\title{No Residuals or Fitted Values per Visit}
\description{
A multi-state fit has no single residual or fitted value per visit, so
these methods stop with an error that names the functions giving
per-visit results instead.
}
\usage{
\method{residuals}{qorvel}(object, ...)
\method{fitted}{qorvel}(object, ...)
}
\arguments{
  \item{object}{a fit from \code{\link{qorvel}}.}
  \item{...}{not used.}
}
\details{
For per-visit results use \code{\link{posterior_states}} (the
probabilities of the true states at each visit), \code{\link{viterbi}} (the
most likely path of true states), \code{\link{prevalence}} (the expected
shares of the states over time) or \code{\link{transition_probs}} (the
transition probabilities).
}
\value{None: both signal an error.}
\examples{
fit <- qorvel(state ~ years, subject = id, data = cohort[cohort$id <= 20, ],
              transitions = rbind(c(0, 1, 1), c(0, 0, 1), c(0, 0, 0)),
              misclassification = list(allowed = rbind(c(0, 1, 0), c(1, 0, 0), c(0, 0, 0))),
              initial = 1, fixed = TRUE)
try(residuals(fit))
}
