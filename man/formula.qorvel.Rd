\name{formula.qorvel}
\alias{formula.qorvel}
\alias{print.qorvel_formula}
\alias{model.frame.qorvel}
\title{The Model and the Data of a Fit}
\description{
\code{formula} describes the whole model of a fit: the formula of the
visits, the subject column, the covariates and history terms of each move
and the misclassification model. \code{model.frame} gives the visits the
fit used.
}
\usage{
\method{formula}{qorvel}(x, ...)
\method{print}{qorvel_formula}(x, ...)
\method{model.frame}{qorvel}(formula, ...)
}
\arguments{
  \item{x}{a fit from \code{\link{qorvel}}, or for \code{print} the result
    of \code{formula}.}
  \item{formula}{a fit from \code{\link{qorvel}}.}
  \item{...}{not used.}
}
\value{
\code{formula} returns an object of class \code{"qorvel_formula"}, a list
with
\item{formula}{the two-sided formula of state and time.}
\item{subject}{the name of the subject column.}
\item{covariates}{one element per permitted move, named after it: its
  one-sided covariate formula, or \code{NULL}.}
\item{history, history_start}{the history terms and the value the path
  times start from.}
\item{terms}{a data frame with one row per move and slope term that has a
  coefficient: \code{move}, \code{term}, \code{parameter} (the coefficient's
  name) and \code{kind} (\code{"covariate"}, \code{"history"} or
  \code{"misclassification"}).}
\item{misclassification}{\code{"none"}, \code{"multinomial logit"} or
  \code{"fixed probabilities"}.}
\item{misclassification_covariates}{for the multinomial logit, one
  element per permitted misclassification (true state - observed state):
  its covariate formula, or \code{NULL}.}
\item{step, exact_absorbing}{the lattice step (as text) and whether
  absorbing states are entered at their recorded times.}
\item{covariates_at}{\code{"start"} when the transition covariates hold
  from each visit to the next, \code{"end"} when a step into a visit reads
  that visit's (see \code{\link{qorvel}}).}
Its \code{print} method returns it invisibly.

\code{model.frame} returns the rows of the data that the fit used, ordered
by subject (in order of first appearance) and time, with the subject,
state, time and covariate columns. Rows the fit left out (visits before a
subject's first observed state, when paths start in the state first
observed) are not included.
}
\seealso{\code{\link{qorvel}}, \code{\link{odds_ratios}}}
\examples{
fit <- qorvel(state ~ years, subject = id, data = cohort[cohort$id <= 50, ],
              transitions = rbind(c(0, 1, 1), c(0, 0, 1), c(0, 0, 0)),
              covariates = list("1-2" = ~ age), history = "TIS",
              constraint = list(TIS = c(NA, NA, 1)),
              misclassification = list(allowed = rbind(c(0, 1, 0), c(1, 0, 0), c(0, 0, 0))),
              initial = 1, fixed = TRUE)
formula(fit)
formula(fit)$terms
head(model.frame(fit))
}
