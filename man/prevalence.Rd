\name{prevalence}
\alias{prevalence}
\title{Observed and Expected State Prevalence}
\description{
The share of the fit's subjects in each state over time, as observed and
as expected under the fitted model, the latter exact from the engine's
state occupation.
}
\usage{
prevalence(fit, times = NULL, censtime = Inf, ci = c("none", "normal"), B = 1000,
           level = 0.95)
}
\arguments{
  \item{fit}{a fit from \code{\link{qorvel}}.}
  \item{times}{\code{NULL}, or the lattice times at which to compare (see
    Details).}
  \item{censtime}{when follow-up ends for a subject last seen in an
    absorbing state: one time for all, or one per subject (in the order of
    the fit's subjects, or named by their identifiers). The default,
    \code{Inf}, counts the dead for ever. A living subject's follow-up
    ends at its last visit, or at its \code{censtime} if that is earlier.}
  \item{ci, B, level}{\code{"normal"} for limits of the expected shares
    from \code{B} draws of the coefficients, as for
    \code{\link{transition_probs}}.}
}
\details{
Shares are taken at lattice times: by default each lattice point with a
visit when there are at most 20 of them, otherwise the visit waves, the
median time of the subjects' first, second, third, ... visits (those waves
that at least a tenth of the subjects reach, at most 20 of them, evenly
spread), each on its nearest lattice point; or the given \code{times}.

A subject is in follow-up at time \eqn{u} from its first visit on, up to
its last visit or, when the last visit records an absorbing state (a
death, also one recorded at its exact time), up to its \code{censtime}.
Visit times are taken on the lattice, as the fit takes them.

Observed: the share of each state among the subjects in follow-up at
\eqn{u}, each in the state recorded at its latest visit at or before
\eqn{u} (visits without a recorded state are passed over), so the dead
count as dead from their death on. This is how continuous-time packages
count observed prevalence; counting only the visits at each time while
every death is carried forward would make the dead look far too many
where visits are sparse.

Expected: the mean, over the subjects in follow-up at \eqn{u}, of the
probability of each true state there. A subject's path starts at its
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
observed shares are those of the subjects still followed.
}
\value{
A data frame with one row per time and state: \code{time} (a lattice
time), \code{state} (a factor of the state names), the \code{observed}
shares, the \code{expected} shares of the true states and the
\code{expected_recorded} shares of the recorded states (each \code{NA}
where there is no one to count), \code{n_observed} (the subjects with a
recorded state to carry that the observed shares count) and
\code{n_at_risk} (the subjects in follow-up that the expected shares
average). With \code{ci = "normal"} also \code{expected_lower},
\code{expected_upper}, \code{expected_recorded_lower} and
\code{expected_recorded_upper}.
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
# Follow-up ends at year 5 for every subject; limits from 100 draws.
set.seed(1)
head(prevalence(fit, censtime = 5, ci = "normal", B = 100))
}
