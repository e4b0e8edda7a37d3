\name{transition_probs}
\alias{transition_probs}
\alias{predict.qorvel}
\title{Transition Probabilities of a Fit over a Horizon}
\description{
The probability of being in each state a horizon \code{t} after entering
a state, for given covariate values, under the fitted model: exact over
every path of the lattice, for Markov and path-dependent models alike,
with optional limits from draws of the coefficients. \code{predict} gives
the same.
}
\usage{
transition_probs(fit, t = NULL, newdata = NULL, history = NULL, start_time = 0,
                 ci = c("none", "normal"), B = 1000, level = 0.95,
                 covariate_times = NULL, from = NULL)
\method{predict}{qorvel}(object, newdata = NULL, t = NULL, ...)
}
\arguments{
  \item{fit, object}{a fit from \code{\link{qorvel}}.}
  \item{t}{the horizon, a non-negative multiple of the fit's lattice step;
    \code{NULL} for one step. (A data frame here is taken as
    \code{newdata}, as earlier versions had \code{newdata} second.)}
  \item{newdata}{a data frame (or list) of covariate values, one matrix per
    row; \code{NULL} uses the covariate means. It needs the columns the
    fit's covariate formulas use, without missing or infinite values,
    coded as in the fitted data.}
  \item{history}{for one step: a named numeric vector of the path times
    \code{TIS}, \code{TIP} and \code{TSO} at which to evaluate the one-step
    matrix (logarithm terms are computed from them); times not given take
    \code{history_start}. Over more than one step a path's history times
    are produced by the path itself, so \code{history} must then be
    \code{NULL} or the start values.}
  \item{start_time}{the lattice time \eqn{s} at which the state is entered.}
  \item{ci}{\code{"none"}, or \code{"normal"} for limits from \code{B}
    draws of the free coefficients from their approximate normal
    distribution, with mean the estimates and covariance \code{vcov(fit)}.}
  \item{B}{the number of draws, a positive whole number; draws whose
    values would take more than \code{getOption("qorvel.memory_limit")} MB
    are refused before any is made.}
  \item{level}{the level of the limits, between 0 and 1.}
  \item{covariate_times}{\code{NULL}, or for covariates that change over
    the horizon (a model without history terms): the lattice times, after
    \code{start_time} and before the horizon, at which the covariates
    change to the next row of \code{newdata}; row 1 holds from
    \code{start_time}. The result is the product of the pieces' matrices.}
  \item{from}{\code{NULL} for the matrix of every start state; a probability
    vector over the states (in state order or named), or \code{"initial"}
    for the fit's starting probabilities (at the rows of \code{newdata}
    for an estimated logit with \code{initial_covariates}), to get the
    probability of each state at the horizon for a path whose state at
    \code{start_time} has that distribution: the distribution times the
    matrix. With \code{ci = "normal"} the limits reflect estimated starting
    probabilities too.}
  \item{...}{passed to \code{transition_probs}: \code{history},
    \code{start_time}, \code{ci}, \code{B}, \code{level}.}
}
\details{
Row \eqn{r}, column \eqn{j} holds \eqn{P(\textrm{state } j \textrm{ at }
s + t \mid \textrm{state } r \textrm{ entered at } s)}{P(state j at s + t |
state r entered at s)}, for a path that starts in \eqn{r} at \eqn{s}: its
history times \code{TIS}, \code{TIP} and \code{TSO} take
\code{history_start} there and grow along the path as in the fit. As
those times count from the path's start, the probabilities do not depend
on \eqn{s} (which must be a lattice time). The covariates keep the values
of their row of \code{newdata} over the whole horizon. Each matrix comes
from the engine's state occupation, one run per start state: the sum over
every path of the lattice, so for a path-dependent model it is not a power
of the one-step matrix. For a model without history terms it is that
power, taken step by step in memory of the order of the states, so
horizons up to 1e7 steps cost only time. A path-dependent model's
horizon walks a merged lattice that grows with the steps; one that would
exceed \code{getOption("qorvel.memory_limit")} is refused, naming
\code{t}. \code{start_time} and \code{start_time + t} must lie within
\eqn{2^{31} - 1}{2^31 - 1} lattice steps of 0.

With \code{history} given and one step, the one-step matrix is computed
from the fitted multinomial logits at those path times; the largest logit
of each row is taken out before exponentiating, so large linear
predictors give probabilities near 0 and 1 rather than overflowing, and
infinite ones exactly 0 and 1.

The draws for \code{ci = "normal"} come from R's random number stream, so
\code{set.seed} before the call reproduces them; the limits are the
\eqn{(1 - level)/2} and \eqn{(1 + level)/2} quantiles of the quantity over
the draws. They need the fit's covariance matrix (a fit with
\code{hessian = TRUE} and free coefficients).
}
\value{
An \code{S x S x n} array: start state in rows, state at the horizon in
columns, one matrix per row of \code{newdata} (one without it), with
dimnames \code{from} and \code{to} named by the states and \code{row} by
the row names of \code{newdata}, for one row as for several
(\code{drop()} gives the matrix of one row). With \code{covariate_times},
one matrix, its row named \code{"piecewise"}. With \code{ci = "normal"},
a list of three such values: \code{estimate} (at the fitted
coefficients), \code{lower} and \code{upper}.
With \code{from}, an \code{n x S} matrix instead (dimnames \code{row} and
\code{to}): the probability of each state at the horizon.
}
\seealso{\code{\link{sojourn}} and \code{\link{total_los}} for times spent
in the states, \code{\link{prevalence}} for the expected shares of the
fit's own subjects.}
\examples{
fit <- qorvel(state ~ years, subject = id, data = cohort[cohort$id <= 100, ],
              transitions = rbind(c(0, 1, 1), c(0, 0, 1), c(0, 0, 0)),
              covariates = list("1-2" = ~ age), history = "TIS",
              constraint = list(TIS = c(NA, NA, 1)),
              misclassification = list(allowed = rbind(c(0, 1, 0), c(1, 0, 0), c(0, 0, 0))),
              initial = 1)
transition_probs(fit, newdata = data.frame(age = c(55, 75)))
transition_probs(fit, newdata = data.frame(age = 70), history = c(TIS = 3))
# Five years ahead, with 90\% limits from 200 draws.
set.seed(1)
transition_probs(fit, t = 5, newdata = data.frame(age = 70), ci = "normal", B = 200,
                 level = 0.9)
predict(fit, data.frame(age = 70), t = 2)
# Age 70 for two years, then 72, in a model without history terms.
markov <- qorvel(state ~ years, subject = id, data = cohort[cohort$id <= 100, ],
                 transitions = rbind(c(0, 1, 1), c(0, 0, 1), c(0, 0, 0)),
                 covariates = list("1-2" = ~ age),
                 misclassification = list(allowed = rbind(c(0, 1, 0), c(1, 0, 0), c(0, 0, 0))),
                 initial = 1)
transition_probs(markov, t = 4, newdata = data.frame(age = c(70, 72)), covariate_times = 2)
}
