\name{state_table}
\alias{state_table}
\title{Observed Moves Between Consecutive Visits}
\description{
Counts the pairs of consecutive visits of each subject that both have a
recorded state, by the state at the earlier visit (\code{from}) and at the
later one (\code{to}), optionally by a covariate group.
}
\usage{
state_table(fit, by = NULL)
}
\arguments{
  \item{fit}{a fit from \code{\link{qorvel}}.}
  \item{by}{\code{NULL}, the name of a column of the fit's data, or a
    one-sided formula of its columns such as \code{~ age > 60}; its value
    at the earlier visit of each pair gives the group.}
}
\details{
The visits are those the fit used, in subject and time order; a visit
without a recorded state is skipped, so its neighbours form a pair.
}
\value{
A contingency table of class \code{"table"} with dimensions \code{from}
and \code{to} (and the group's as a third).
}
\seealso{\code{\link{gof}}, \code{\link{prevalence}}}
\examples{
fit <- qorvel(state ~ years, subject = id, data = cohort,
              transitions = rbind(c(0, 1, 1), c(1, 0, 1), c(0, 0, 0)), fixed = TRUE)
state_table(fit)
state_table(fit, by = ~ age >= 65)
}
