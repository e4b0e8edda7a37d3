\name{plot.qorvel}
\alias{plot.qorvel}
\title{Observed and Expected State Prevalence}
\description{
Plots, over time, the share of subjects observed in each state against the
share expected under the fitted model, estimated from simulations of the
fit's own visits.
}
\usage{
\method{plot}{qorvel}(x, nsim = 20, breaks = NULL, seed = NULL, col = NULL,
     xlab = "Time", ylab = "Prevalence", main = NULL, legend = TRUE, ...)
}
\arguments{
  \item{x}{a fit from \code{\link{qorvel}}.}
  \item{nsim}{the number of simulations the expected prevalence averages.}
  \item{breaks}{visits are grouped by time: by each distinct time when there
    are at most 20, otherwise into intervals given by \code{breaks} (as for
    \code{\link{cut}}; 10 intervals by default).}
  \item{seed}{\code{NULL}, or a seed for \code{\link{set.seed}} used for
    the simulations of this call only: the caller's random stream is left
    exactly as it was, as by \code{\link[=simulate.qorvel]{simulate}}.}
  \item{col}{one colour per state.}
  \item{xlab, ylab, main, ...}{passed to \code{\link[graphics]{matplot}}.}
  \item{legend}{whether to draw a legend.}
}
\details{
A subject whose last visit finds it in an absorbing state counts in that
state in every later time group, in the observed data and in the
simulations alike. The simulations use the subjects' own visits, so where
visits stop because of an event (such as death) the expected prevalence of
that event's state is somewhat understated.
}
\value{
Invisibly, a list with the group times and the observed and expected
prevalence matrices (groups in rows, states in columns).
}
\examples{
# Healthy (1) and ill (2) are confused at visits of the example cohort.
fit <- qorvel(state ~ years, subject = id, data = cohort[cohort$id <= 100, ],
              transitions = rbind(c(0, 1, 1), c(0, 0, 1), c(0, 0, 0)),
              misclassification = list(allowed = rbind(c(0, 1, 0), c(1, 0, 0), c(0, 0, 0))),
              initial = 1)
plot(fit, nsim = 5, seed = 1)
}
