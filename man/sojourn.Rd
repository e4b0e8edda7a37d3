\name{sojourn}
\alias{sojourn}
\alias{total_los}
\title{Time Spent in the States of a Fit}
\description{
\code{sojourn} gives the expected time a path stays in each transient
state once it has entered it; \code{total_los} the expected time spent in
each state up to a horizon, from each start state.
}
\usage{
sojourn(fit, newdata = NULL, ci = c("none", "normal"), B = 1000, level = 0.95)
total_los(fit, t, newdata = NULL, start_time = 0, ci = c("none", "boot"), B = 200,
          level = 0.95)
}
\arguments{
  \item{fit}{a fit from \code{\link{qorvel}}.}
  \item{newdata}{a data frame (or list) of covariate values, one result per
    row; \code{NULL} uses the covariate means.}
  \item{ci, B, level}{for \code{sojourn}, limits from \code{B} draws of
    the coefficients, as for \code{\link{transition_probs}}; for
    \code{total_los}, \code{ci = "boot"} gives percentile limits from
    \code{B} parametric refits (\code{\link{boot}}; the data sets come from
    R's random stream).}
  \item{t}{the horizon, a non-negative multiple of the lattice step.}
  \item{start_time}{the lattice time at which the paths start, as for
    \code{\link{transition_probs}}.}
}
\details{
Times are in the units of the fit's time. A path is in one state at each
lattice point, and that state counts for the step that follows.

\code{sojourn}: with step \eqn{h}, the expected stay in state \eqn{r} is
\eqn{h \sum_{k \ge 0} S_k}{h * sum over k >= 0 of S_k}, where \eqn{S_k} is
the probability of not having left \eqn{r} \eqn{k} steps after entering
it (\eqn{S_0 = 1}), the product of the one-step probabilities of staying.
When no history term acts on the moves out of \eqn{r} every step is
alike and this is \eqn{h / (1 - p_{rr})}{h / (1 - p_rr)}. Otherwise the
probabilities of staying are those of a path that starts in \eqn{r}: its
\code{TIS} and \code{TSO} grow by one step per step stayed and \code{TIP}
keeps \code{history_start}. The sum then runs until \eqn{S_k} falls below
\eqn{10^{-10}}{1e-10}; where it has not after \eqn{2^{20}}{2^20} steps,
it stops there with a warning.

\code{total_los}: entry \eqn{(r, j)} is \eqn{h \sum_{k=0}^{n-1} P(j
\textrm{ at } s + kh \mid r \textrm{ at } s)}{h * sum over k = 0, ..., n - 1
of P(j at s + k h | r at s)} with \eqn{n = t / h}, from the engine's exact
state occupation (see \code{\link{transition_probs}}); each row sums to
\code{t}.
}
\value{
\code{sojourn}: a vector named by the transient states, or a matrix with
one row per row of \code{newdata}; with \code{ci = "normal"} a list of
\code{estimate}, \code{lower} and \code{upper} of that shape.
\code{total_los}: an \code{S x S} matrix (start state in rows), or an
\code{S x S x n} array for \code{n} rows of \code{newdata}; with
\code{ci = "boot"} a list of \code{estimate}, \code{lower} and
\code{upper} of that shape.
}
\examples{
fit <- qorvel(state ~ years, subject = id, data = cohort[cohort$id <= 100, ],
              transitions = rbind(c(0, 1, 1), c(0, 0, 1), c(0, 0, 0)),
              covariates = list("1-2" = ~ age), history = "TIS",
              constraint = list(TIS = c(NA, NA, 1)),
              misclassification = list(allowed = rbind(c(0, 1, 0), c(1, 0, 0), c(0, 0, 0))),
              initial = 1)
sojourn(fit, data.frame(age = c(60, 70)))
total_los(fit, t = 6, newdata = data.frame(age = 70))
}
