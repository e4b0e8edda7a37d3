\name{posterior_states}
\alias{posterior_states}
\alias{viterbi}
\title{Hidden True States at the Visits}
\description{
For each subject's visits, the probability of each true state given all of
the subject's observations (\code{posterior_states}), or the most likely
path of true states (\code{viterbi}), under the fitted model.
}
\usage{
posterior_states(fit, lattice = FALSE)
viterbi(fit, lattice = FALSE)
}
\arguments{
  \item{fit}{a fit from \code{\link{qorvel}}.}
  \item{lattice}{\code{FALSE} for one row per visit, \code{TRUE} for one
    row per lattice point from each subject's first visit to its last.}
}
\details{
Both sum or maximise over every path of true states that the model and the
observations allow, as the likelihood does: a path starts in its initial
state at the subject's first visit, and the records of the later visits
weigh it by their misclassification probabilities.
}
\value{
A data frame in subject and time order with \code{subject} (the fit's
subject identifiers, of their type), \code{time}, \code{observed} (the
recorded state as a factor of the state names; \code{NA} where none was
recorded, and between visits) and, with \code{lattice = TRUE},
\code{visit} (whether the point is a visit). \code{posterior_states} adds
one column of probabilities per state, named by the state;
\code{viterbi} adds \code{state}, the most likely true state (a factor),
and has the attribute \code{"log_probability"}: per subject, the log of
the joint probability of its most likely path and its observations.
}
\examples{
fit <- qorvel(state ~ years, subject = id, data = cohort[cohort$id <= 100, ],
              transitions = rbind(c(0, 1, 1), c(0, 0, 1), c(0, 0, 0)),
              misclassification = list(allowed = rbind(c(0, 1, 0), c(1, 0, 0), c(0, 0, 0))),
              initial = 1)
head(posterior_states(fit))
path <- viterbi(fit)
table(recorded = path$observed, most_likely = path$state)
head(viterbi(fit, lattice = TRUE))
}
