\name{formula.qorvel}
\alias{formula.qorvel}
\alias{terms.qorvel}
\alias{update.qorvel}
\alias{model_formula}
\alias{print.qorvel_formula}
\alias{model.frame.qorvel}
\title{The Model and the Data of a Fit}
\description{
\code{formula} gives the visits' formula with the transition covariates on
its right-hand side (\code{state ~ years + age}), as R's modelling
functions expect; \code{terms} its terms. \code{update} refits the model
with some arguments changed. \code{model_formula} describes the whole
model: the formula of the visits, the subject column, the covariates and
history terms of each move and the misclassification model.
\code{model.frame} gives the visits the fit used.
}
\usage{
\method{formula}{qorvel}(x, ...)
\method{terms}{qorvel}(x, ...)
\method{update}{qorvel}(object, formula., ..., evaluate = TRUE)
model_formula(fit)
\method{print}{qorvel_formula}(x, ...)
\method{model.frame}{qorvel}(formula, ...)
}
\arguments{
  \item{x, object, fit}{a fit from \code{\link{qorvel}}, or for
    \code{print} the result of \code{model_formula}.}
  \item{formula.}{a formula such as \code{. ~ . + age}: its left-hand
    side and time replace the visits' formula; the terms it adds to the
    right-hand side are added to the covariates of every move, those it
    drops are dropped from every move. The time must stay.}
  \item{evaluate}{\code{FALSE} returns the updated call without fitting.}
  \item{formula}{a fit from \code{\link{qorvel}}.}
  \item{...}{for \code{update}, arguments of \code{\link{qorvel}} to
    change (such as \code{step = "1/2"} or \code{data = other}); otherwise
    not used.}
}
\details{
The right-hand side of \code{formula} holds the time and then each term of
the transition covariate formulas that has a coefficient for at least one
move: a covariate that \code{constraint} drops from every move it was
given for is not on it. Misclassification covariates and history terms
are not variables of the data's formula; \code{model_formula} shows them.

\code{update} refits with the arguments the fit was made with (kept in
the fit, so the variables of the original call need not exist any more)
and the fit's visits unless \code{data} is given; the new fit's call is
the old one with the changed arguments.
}
\value{
\code{formula}: a two-sided formula; \code{terms}: its
\code{\link[stats]{terms}}; \code{update}: a new fit (or a call).

\code{model_formula} returns an object of class \code{"qorvel_formula"}, a
list with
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
Its \code{print} method shows, per move, the terms that have a coefficient
(after \code{constraint}) and returns it invisibly.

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
all.vars(formula(fit))
model_formula(fit)
model_formula(fit)$terms
head(model.frame(fit))
markov <- qorvel(state ~ years, subject = id, data = cohort[cohort$id <= 50, ],
                 transitions = rbind(c(0, 1, 1), c(1, 0, 1), c(0, 0, 0)))
with_age <- update(markov, . ~ . + age)
formula(with_age)
anova(markov, with_age)
}
