\name{rates}
\alias{rates}
\alias{misclassification_probs}
\alias{hazard_ratios}
\title{A Fit on the Continuous-Time Scale: Rates, Misclassification and Hazard Ratios}
\description{
\code{rates} gives the transition intensity matrix implied by the fitted
one-step matrix; \code{hazard_ratios} the ratios of those rates for a
unit increase of each covariate or history term, beside the per-step
\code{\link{odds_ratios}}; \code{misclassification_probs} the fitted
probability of each recorded state given the true one. All take limits
from draws of the coefficients as \code{\link{transition_probs}} does.
}
\usage{
rates(fit, newdata = NULL, history = NULL, ci = c("none", "normal"), B = 1000,
      level = 0.95)
hazard_ratios(fit, newdata = NULL, history = NULL, ci = c("normal", "none"),
              B = 1000, level = 0.95)
misclassification_probs(fit, newdata = NULL, ci = c("none", "normal"), B = 1000,
                        level = 0.95)
}
\arguments{
  \item{fit}{a fit from \code{\link{qorvel}}.}
  \item{newdata}{a data frame (or list) of covariate values, one result per
    row (for \code{hazard_ratios} one row, the values the ratios are taken
    at); \code{NULL} uses the covariate means.}
  \item{history}{for a model with history terms, a named numeric vector of
    the path times \code{TIS}, \code{TIP} and \code{TSO} at which the
    one-step matrix is taken, as in \code{\link{transition_probs}};
    times not given take \code{history_start}. Ignored without history
    terms.}
  \item{ci, B, level}{\code{"normal"} for limits from \code{B} draws of the
    free coefficients from their approximate normal distribution, at level
    \code{level}; see \code{\link{transition_probs}}.}
}
\details{
With step \eqn{h} and one-step matrix \eqn{P}, the rates are
\eqn{Q = \log(P) / h}{Q = log(P) / h}, the intensity matrix of the
continuous-time Markov chain whose transition probabilities over one step
are \eqn{P}: \eqn{\exp(Q h) = P}{expm(Q h) = P}. The matrix logarithm is
taken by inverse scaling and squaring (square roots by
\code{\link[expm]{sqrtm}} of package \pkg{expm} until the matrix is near
the identity, then the series of \eqn{\log(I + A)}{log(I + A)}), which
also handles matrices that an eigen-decomposition cannot, and it is
checked by exponentiating it back (\code{\link[expm]{expm}}). For a model without history
terms \eqn{P} is the same at every step, so \eqn{Q} is the model's
continuous-time counterpart: \code{transition_probs} over any horizon on
the lattice equals \eqn{\exp(Q t)}{expm(Q t)}. For a path-dependent model
\eqn{P}, and so \eqn{Q}, holds at the path times given in \code{history}.

On the lattice a path moves at most once per step, so a two-move journey
such as 1 to 2 to 3 within one step is carried by the direct move's
probability, where the model permits one, and by nothing otherwise. The
logarithm gives moves the model does not permit entries of the order of
\eqn{h}; those are set to 0 (the diagonal keeps the rows summing to 0),
so \eqn{Q} has the model's pattern of moves. A permitted move whose
logarithm is negative (its one-step probability is below what two moves
within one step give) gets the rate 0 with a warning. Where the one-step
matrix has no real logarithm, as on steps so coarse that moving is about
as likely as staying, the result is \code{NA} with a warning. Both vanish
as the step shrinks; \code{\link{step_check}} measures the step's effect.

\code{hazard_ratios}: for each covariate column (as in the fit's design,
so a factor gives one ratio per level) and history term of each move,
\eqn{q_{rs}(x + 1) / q_{rs}(x)}{q_rs(x + 1) / q_rs(x)} at the covariate
row \eqn{x} of \code{newdata} (and the history values). Unlike an odds
ratio it depends on \eqn{x}, slightly on a fine lattice, where it
approaches \eqn{\exp(\beta)}{exp(beta)}, the odds ratio of the slope.

\code{misclassification_probs}: row \eqn{r}, column \eqn{s} is
\eqn{P(\textrm{recorded } s \mid \textrm{true } r)}{P(recorded s | true
r)}: the fitted logits at the misclassification covariates of
\code{newdata}, the fixed probabilities, or the identity for a model
without misclassification.
}
\value{
\code{rates} and \code{misclassification_probs}: an \code{S x S x n}
array, \code{S} states and \code{n} rows of \code{newdata} (one without
it), with dimnames \code{from} and \code{to} (\code{true} and
\code{recorded}) named by the states and \code{row} by the row names of
\code{newdata}; \code{drop()} gives the matrix of one row. With
\code{ci = "normal"} a list of \code{estimate}, \code{lower} and
\code{upper} of that shape.
\code{hazard_ratios}: a data frame with one row per move and term:
\code{move}, \code{term}, \code{parameter}, \code{hazard_ratio},
\code{lower} and \code{upper} (\code{NA} with \code{ci = "none"}).
}
\seealso{\code{\link{next_state_probs}}, \code{\link{first_passage}},
\code{\link{expected_visits}} and \code{\link{pass_probs}}, which follow
from the rates; \code{\link{odds_ratios}}; \code{\link{step_check}}.}
\examples{
fit <- qorvel(state ~ years, subject = id, data = cohort[cohort$id <= 100, ],
              transitions = rbind(c(0, 1, 1), c(0, 0, 1), c(0, 0, 0)),
              covariates = list("1-2" = ~ age), step = "1/4",
              misclassification = list(allowed = rbind(c(0, 1, 0), c(1, 0, 0), c(0, 0, 0))),
              initial = 1)
rates(fit, newdata = data.frame(age = c(60, 70)))
set.seed(1)
hazard_ratios(fit, newdata = data.frame(age = 65), B = 200)
odds_ratios(fit)
misclassification_probs(fit)
}
