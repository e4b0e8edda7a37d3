\name{cohort}
\alias{cohort}
\docType{data}
\title{A Simulated Illness-Death Cohort}
\description{
Yearly visits of 300 subjects simulated from a known illness-death model
with a time-in-state effect and misclassification between the two living
states, made with the package's own simulation (see \file{data-raw/cohort.R}
in the package sources).
}
\usage{cohort}
\format{A data frame with one row per visit:
  \describe{
    \item{id}{subject identifier.}
    \item{years}{years since entry, 0 to 6.}
    \item{age}{age at entry, 50 to 80.}
    \item{state}{observed state: 1 healthy, 2 ill, 3 dead.}
  }
}
\details{
Every subject starts healthy. On each yearly step the healthy may fall ill
(transition \code{"1-2"}) or die (\code{"1-3"}), and the ill may die
(\code{"2-3"}), with multinomial logit probabilities. The true parameters,
for a fit with \code{center = FALSE}, are:
\tabular{lr}{
  \code{1-2 (Intercept)} \tab -5.5 \cr
  \code{1-3 (Intercept)} \tab -3.2 \cr
  \code{2-3 (Intercept)} \tab -2.6 \cr
  \code{1-2 age} \tab 0.06 \cr
  \code{2-3 TIS} \tab 0.35 \cr
  \code{misc 1-2 (Intercept)} \tab -2.2 \cr
  \code{misc 2-1 (Intercept)} \tab -1.8 \cr
}
where \code{TIS} is the time ill (starting at 0) and the last two are the
log-odds of observing a healthy subject as ill and an ill one as healthy.
Death is recorded at the first visit after it, and no visits follow.
About one in ten later visits was missed.
}
\examples{
table(cohort$years, cohort$state)
}
\keyword{datasets}
