\name{initial_probs}
\alias{initial_probs}
\title{Starting Probabilities of a Fit}
\description{
The probability of each state at a subject's first visit, as a fit with
\code{initial} given as probabilities or \code{"estimate"} implies it, with
limits for estimated ones.
}
\usage{
initial_probs(fit, newdata = NULL, ci = FALSE, level = 0.95, n_sim = 1000)
}
\arguments{
  \item{fit}{a fit from \code{\link{qorvel}} whose \code{initial} was a
    probability vector or \code{"estimate"}.}
  \item{newdata}{a data frame with the columns of the fit's
    \code{initial_covariates}, one row per subject to predict for; by
    default the fit's own subjects at their first visits.}
  \item{ci}{whether to add limits.}
  \item{level}{the confidence level, a number between 0 and 1.}
  \item{n_sim}{the number of draws for the limits.}
}
\details{
With \code{initial = "estimate"} the probabilities are a multinomial logit
of the terms of \code{initial_covariates} over the states that are not
absorbing, the first of them the reference. The limits are quantiles of the
probabilities at \code{n_sim} draws of the logit's parameters from the
normal approximation of their estimates (the fit's \code{vcov}), as
\code{\link{transition_probs}} draws its limits; R's random stream is used.
Fixed probabilities have no uncertainty: their limits equal them.
}
\value{
A data frame with one row per subject and state: \code{subject} (the fit's
identifier, or the row of \code{newdata}), \code{state},
\code{probability} and, with \code{ci = TRUE}, \code{lower} and
\code{upper}.
}
\seealso{\code{\link{qorvel}}, \code{\link{transition_probs}}}
\examples{
# Followed from year 1 on, some subjects are ill at their first visit.
d <- cohort[cohort$id <= 150 & cohort$years >= 1, ]
first <- d[!duplicated(d$id), ]
d <- d[d$id \%in\% first$id[first$state != 3], ]
fit <- qorvel(state ~ years, subject = id, data = d,
              transitions = rbind(c(0, 1, 1), c(0, 0, 1), c(0, 0, 0)),
              misclassification = list(allowed = rbind(c(0, 1, 0), c(1, 0, 0),
                                                       c(0, 0, 0))),
              initial = "estimate", initial_covariates = ~ age)
head(initial_probs(fit, newdata = data.frame(age = c(50, 70)), ci = TRUE))
}
\keyword{models}
