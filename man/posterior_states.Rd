\name{posterior_states}
\alias{posterior_states}
\alias{viterbi}
\title{Hidden True States at the Visits}
\description{
For each subject's visits, the probability of each true state given all of
the subject's observations (\code{posterior_states}), or the most likely
true states (\code{viterbi}), under the fitted model.
}
\usage{
posterior_states(fit, lattice = FALSE)
viterbi(fit, lattice = FALSE)
}
\arguments{
  \item{fit}{a fit from \code{\link{qorvel}}.}
  \item{lattice}{\code{FALSE} for one row per visit, \code{TRUE} for one
    row per lattice point from each subject's first visit to its last. For
    \code{viterbi} it also chooses what is decoded; see Details.}
}
\details{
Both sum or maximise over every path of true states that the model and the
observations allow, as the likelihood does: a path starts in its initial
state at the subject's first visit, and the records of the later visits
weigh it by their misclassification probabilities.

By default \code{viterbi} gives the most likely sequence of true states at
the visits, the paths between two visits summed: it maximises over the
states at the visits and sums over the lattice points between them, so that
it does not depend on how finely the step cuts the time between visits (a
move whose probability is spread over many steps is not outweighed by a
misrecording). For a model without \code{history} terms this is exactly the
most likely sequence of states at the visits. With \code{history} terms a
path's future depends on its path values as well as its state, and the
maximum runs over the sequences of (state, path values) at the visits: the
states of the most likely such sequence are reported, which may differ from
the most likely sequence of states alone when several sequences of path
values share it.

With \code{lattice = TRUE}, \code{viterbi} gives the single most likely path
of true states over every lattice point (of paths equally likely up to
rounding, the one with the lower state where they first differ). Its states
at the visits may differ from the default's, more so at small steps.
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
the joint probability of its observations and of its most likely sequence
of states at the visits (the paths between them summed), or with
\code{lattice = TRUE} of its most likely lattice path.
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
