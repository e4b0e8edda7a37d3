\name{next_state_probs}
\alias{next_state_probs}
\alias{first_passage}
\alias{expected_visits}
\alias{pass_probs}
\title{Next States, First Passage Times, Visits and Passage Probabilities}
\description{
What the continuous-time chain with a fit's \code{\link{rates}} gives: the
probability of each next state, the expected time until a state is first
reached, the expected number of visits to each state and the probability
of ever passing through a state.
}
\usage{
next_state_probs(fit, newdata = NULL, history = NULL, ci = c("none", "normal"),
                 B = 1000, level = 0.95)
first_passage(fit, to, newdata = NULL, history = NULL, ci = c("none", "normal"),
              B = 1000, level = 0.95)
expected_visits(fit, t = Inf, newdata = NULL, history = NULL,
                ci = c("none", "normal"), B = 1000, level = 0.95)
pass_probs(fit, t = Inf, newdata = NULL, history = NULL, ci = c("none", "normal"),
           B = 1000, level = 0.95)
}
\arguments{
  \item{fit}{a fit from \code{\link{qorvel}}.}
  \item{to}{the state, or set of states, to reach: names or numbers.}
  \item{t}{the horizon: a non-negative number, or \code{Inf} (for
    \code{expected_visits} only in a model where every state leads to an
    absorbing state).}
  \item{newdata, history}{the covariate rows and the path times at which
    the rates are taken, as for \code{\link{rates}}.}
  \item{ci, B, level}{limits from \code{B} draws of the coefficients, as
    for \code{\link{transition_probs}}.}
}
\details{
Each uses the intensity matrix \eqn{Q} of \code{\link{rates}}, so it is
exact for the continuous-time chain that agrees with the fit at every
lattice point of a model without history terms; for a path-dependent
model the rates are held at the path times of \code{history}.

\code{next_state_probs}: \eqn{-q_{rs} / q_{rr}}{-q_rs / q_rr}, the
probability that a stay in \eqn{r} ends with a move to \eqn{s}; rows of
absorbing states are 0.

\code{first_passage}: the expected time until a path from each state
first enters a state of \code{to}, \eqn{-Q_{NN}^{-1} 1}{-solve(Q[N, N])
1} over the other states \eqn{N}; 0 from the states of \code{to} and
\code{Inf} from a state whose paths may be absorbed elsewhere first. It
is the mean of the passage time, not a limit for one path's time.

\code{expected_visits}: the expected number of entries into each state
(columns) within \code{t} from each start state (rows), the stay at the
start not counted: \eqn{\sum_{i \ne j} T_i q_{ij}}{sum over i != j of
T_i q_ij}, with \eqn{T_i} the expected time in \eqn{i}, the integral of
\eqn{\exp(Q s)}{expm(Q s)} over \eqn{[0, t]} (van Loan's block
exponential), or \eqn{-Q_{TT}^{-1}}{-solve(Q[T, T])} over the transient
states for \code{t = Inf}. An absorbing state is entered at most once.

\code{pass_probs}: the probability that a path from each state (rows)
enters each state (columns) at some time in \eqn{(0, t]}, with 1 on the
diagonal: the chain with the column state made absorbing, at \code{t};
for \code{t = Inf} the hitting probabilities of the chain of next states.
}
\value{
\code{next_state_probs}, \code{expected_visits} and \code{pass_probs}: an
\code{S x S x n} array with dimnames \code{from}, \code{to} and
\code{row} (the row names of \code{newdata}); \code{first_passage}: an
\code{n x S} matrix with dimnames \code{row} and \code{from}. With
\code{ci = "normal"} a list of \code{estimate}, \code{lower} and
\code{upper} of that shape.
}
\seealso{\code{\link{rates}}, \code{\link{sojourn}} and
\code{\link{total_los}}, which the lattice gives directly.}
\examples{
fit <- qorvel(state ~ years, subject = id, data = cohort[cohort$id <= 100, ],
              transitions = rbind(c(0, 1, 1), c(0, 0, 1), c(0, 0, 0)),
              covariates = list("1-2" = ~ age), step = "1/4",
              misclassification = list(allowed = rbind(c(0, 1, 0), c(1, 0, 0), c(0, 0, 0))),
              initial = 1)
age70 <- data.frame(age = 70)
next_state_probs(fit, newdata = age70)
first_passage(fit, to = 3, newdata = age70)
expected_visits(fit, newdata = age70)
pass_probs(fit, t = 5, newdata = age70)
}
