\name{prevalence}
\alias{prevalence}
\title{Observed and Expected State Prevalence}
\description{
The share of the fit's subjects in each state over time, as observed and
as expected under the fitted model, the latter exact from the engine's
state occupation.
}
\usage{
prevalence(fit, times = NULL)
}
\arguments{
  \item{fit}{a fit from \code{\link{qorvel}}.}
  \item{times}{\code{NULL}, or lattice times at which to compare (see
    Details).}
}
\details{
Visits are grouped by time. By default each lattice point with a visit
is a group when there are at most 20 of them, otherwise the time range is
cut into ten intervals of equal length, each timed at the lattice point
nearest the mean time of its visits. With \code{times}, the group of each
time holds the visits nearer to it than to the other times; the first and
last groups reach out by half the gap to their neighbour (half a step for
a single time), and visits beyond are left out.

Observed: the share of the recorded states among the visits of a group.
A subject whose last visit records an absorbing state (a death, also one
recorded at its exact time between visits) stays in that state: it counts
there in every later group. Visits without a recorded state do not count.

Expected: the mean, over the subjects under observation at the group's
time, of the probability of each true state there. A subject is under
observation from its first visit to its last, and, when the last records
an absorbing state, at every time after it too. Its path starts at its
first visit in the fit's initial state (or, where paths start in the state
first observed, in that state), with the covariates of that visit
throughout: covariates that change between visits are not followed. The
probabilities are exact over every path of the lattice.

The observed shares are of the recorded states, and \code{expected} is of
the true states; \code{expected_recorded} carries it through the fitted
misclassification (at the covariates of each subject's first visit), the
share of the recorded states the model expects, which the observed ones
are to be compared with. Without misclassification the two are the same.
Where visits stop early for a reason the model does not know, the
observed shares are those of the subjects still seen.
}
\value{
A data frame with one row per time and state: \code{time} (the lattice
time of the group), \code{state} (a factor of the state names),
the \code{observed} shares, the \code{expected} shares of the true
states and the \code{expected_recorded} shares of the recorded states
(each \code{NA} where there is no one to count), \code{n_observed} (the visits and carried absorbed subjects
the observed shares count) and \code{n_at_risk} (the subjects under
observation that the expected shares average).
}
\seealso{\code{\link[=plot.qorvel]{plot}}, which draws these shares.}
\examples{
fit <- qorvel(state ~ years, subject = id, data = cohort[cohort$id <= 100, ],
              transitions = rbind(c(0, 1, 1), c(0, 0, 1), c(0, 0, 0)),
              covariates = list("1-2" = ~ age),
              misclassification = list(allowed = rbind(c(0, 1, 0), c(1, 0, 0), c(0, 0, 0))),
              initial = 1)
shares <- prevalence(fit)
shares[shares$state == "3", ]
}
