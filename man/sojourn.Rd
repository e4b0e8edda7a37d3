\name{sojourn}
\alias{sojourn}
\alias{total_los}
\title{Time Spent in the States of a Fit}
\description{
\code{sojourn} gives the expected time a path stays in each transient
state once it has entered it; \code{total_los} the expected time spent in
each state up to a horizon, or until absorption, from each start state.
Both are on the continuous-time scale by default.
}
\usage{
sojourn(fit, newdata = NULL, ci = c("none", "normal"), B = 1000, level = 0.95,
        scale = c("continuous", "lattice"))
total_los(fit, t, newdata = NULL, start_time = 0, ci = c("none", "normal", "boot"),
          B = 1000, level = 0.95, scale = c("continuous", "lattice"))
}
\arguments{
  \item{fit}{a fit from \code{\link{qorvel}}.}
  \item{newdata}{a data frame (or list) of covariate values, one result per
    row; \code{NULL} uses the covariate means.}
  \item{ci, B, level}{limits from \code{B} draws of the coefficients, as
    for \code{\link{transition_probs}}; for \code{total_los},
    \code{ci = "boot"} gives percentile limits from \code{B} parametric
    refits instead (\code{\link{boot}}; the data sets come from R's random
    stream, and a few hundred refits usually do).}
  \item{t}{the horizon, a non-negative multiple of the lattice step, or
    \code{Inf} (until absorption) in a model where every state leads to
    an absorbing state.}
  \item{scale}{\code{"continuous"} (the default) for the times of the
    continuous-time process the lattice approximates, or \code{"lattice"}
    for the sums over the lattice points themselves; see Details.}
  \item{start_time}{the lattice time at which the paths start, as for
    \code{\link{transition_probs}}.}
}
\details{
Times are in the units of the fit's time. On the lattice a path is in one
state at each lattice point, and a move to another state happens in the
step before the point where the path is first seen there: a move recorded
at point \eqn{k h} took place somewhere in \eqn{((k - 1) h, k h]}.
Counting each lattice point for the step that follows it
(\code{scale = "lattice"}) therefore puts every stay \eqn{h/2} longer, on
average, than the continuous-time stay it stands for; the continuous scale
takes that offset out.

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
it stops there with a warning. On the continuous scale \eqn{h/2} is
subtracted: for a Markov model \eqn{h / (1 - p_{rr}) - h/2}{h / (1 - p_rr)
- h/2}, which with \eqn{p_{rr} = e^{-q h}}{p_rr = exp(-q h)} is
\eqn{1/q} up to terms of order \eqn{h^2}{h^2} (the lattice value is
\eqn{1/q + h/2}). Where a path may leave a state and come back within
one step (moves both ways between two states), the lattice counts that
as one stay, and a term of order \eqn{h} remains against
\eqn{-1/q_{rr}}{-1/q_rr} of \code{\link{rates}}: about
\eqn{h q_{rs} q_{sr} / (2 q_{rr}^2)}{h q_rs q_sr / (2 q_rr^2)}.

\code{total_los}: entry \eqn{(r, j)} is \eqn{h \sum_{k=0}^{n-1} P(j
\textrm{ at } s + kh \mid r \textrm{ at } s)}{h * sum over k = 0, ..., n - 1
of P(j at s + k h | r at s)} with \eqn{n = t / h}, from the engine's exact
state occupation (see \code{\link{transition_probs}}) on the lattice
scale; each row sums to \code{t}. On the continuous scale the trapezoid
rule over the points \eqn{s, s + h, \ldots, s + t}{s, s + h, ..., s + t}
integrates the occupation: the lattice value plus \eqn{h/2} times
(\eqn{P(t) - P(0)}{P(t) - P(0)}).

\code{total_los(t = Inf)}: for a model whose moves do not depend on the
path's history, \eqn{h (I - P_{TT})^{-1}}{h * solve(I - P[T, T])} over the
transient states \eqn{T} (less \eqn{h/2} on the diagonal on the
continuous scale); otherwise the occupations summed until every path is
absorbed with probability \eqn{1 - 10^{-8}}{1 - 1e-8} (up to
\eqn{2^{20}}{2^20} steps, with a warning there). A path-dependent
lattice over such horizons can outgrow the memory limit; the error then
says so, and a finite \code{t} is the way out. The time in an absorbing
state that a start state reaches is \code{Inf}.

Limits (\code{ci = "normal"}) are quantiles over draws of the
coefficients, as for \code{\link{transition_probs}}.
}
\value{
\code{sojourn}: a matrix with one row per row of \code{newdata} (one
without it) and one column per transient state, with dimnames \code{row}
(the row names of \code{newdata}) and \code{state}.
\code{total_los}: an \code{S x S x n} array (start state in rows, with
dimnames \code{from}, \code{to} and \code{row}); \code{drop()} gives
the matrix of one row. With \code{ci = "normal"} (or for \code{total_los}
\code{"boot"}) either is a list of
\code{estimate}, \code{lower} and \code{upper} of that shape.
}
\examples{
fit <- qorvel(state ~ years, subject = id, data = cohort[cohort$id <= 100, ],
              transitions = rbind(c(0, 1, 1), c(0, 0, 1), c(0, 0, 0)),
              covariates = list("1-2" = ~ age), history = "TIS",
              constraint = list(TIS = c(NA, NA, 1)),
              misclassification = list(allowed = rbind(c(0, 1, 0), c(1, 0, 0), c(0, 0, 0))),
              initial = 1)
sojourn(fit, data.frame(age = c(60, 70)))
sojourn(fit, data.frame(age = 70), scale = "lattice")
total_los(fit, t = 6, newdata = data.frame(age = 70))
total_los(fit, t = Inf, newdata = data.frame(age = 70))
}
