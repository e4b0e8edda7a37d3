\name{transition_probs}
\alias{transition_probs}
\title{One-Step Transition Probabilities of a Fit}
\description{
The fitted transition matrix of one lattice step at given covariate values
and path times.
}
\usage{
transition_probs(fit, newdata = NULL, history = NULL)
}
\arguments{
  \item{fit}{a fit from \code{\link{qorvel}}.}
  \item{newdata}{a data frame (or list) of covariate values; \code{NULL} uses
    the covariate means.}
  \item{history}{a named numeric vector of the path times \code{TIS},
    \code{TIP} and \code{TSO} (logarithm terms are computed from them);
    times not given take \code{history_start}.}
}
\value{
An \code{S x S} matrix (state left in rows, state entered in columns, with
the state names as dimnames), or an \code{S x S x n} array for \code{n} rows
of \code{newdata}.
}
\examples{
fit <- qorvel(state ~ years, subject = id, data = cohort[cohort$id <= 100, ],
              transitions = rbind(c(0, 1, 1), c(0, 0, 1), c(0, 0, 0)),
              covariates = list("1-2" = ~ age), history = "TIS",
              constraint = list(TIS = c(NA, NA, 1)),
              misclassification = list(allowed = rbind(c(0, 1, 0), c(1, 0, 0), c(0, 0, 0))),
              initial = 1)
transition_probs(fit, data.frame(age = c(55, 75)))
transition_probs(fit, data.frame(age = 70), history = c(TIS = 3))
}
