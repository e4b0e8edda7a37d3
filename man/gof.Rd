\name{gof}
\alias{gof}
\alias{print.qorvel_gof}
\alias{plot.qorvel_gof}
\title{Pearson-Type Goodness of Fit for Panel Data}
\description{
Compares the moves recorded between consecutive visits with those the
fitted model expects, in cells grouped by the time of the earlier visit,
the length of the interval, a covariate score and the state left, and
gives the p-value of the Pearson-type statistic from data sets simulated
from the fit.
}
\usage{
gof(fit, B = 200, refit = TRUE, timegroups = 3, intervalgroups = 3, covgroups = 3,
    seed = NULL, cluster = NULL, threads = NULL)
\method{print}{qorvel_gof}(x, digits = max(3L, getOption("digits") - 3L), top = 10L, ...)
\method{plot}{qorvel_gof}(x, top = 20L, ...)
}
\arguments{
  \item{fit}{a fit from \code{\link{qorvel}}.}
  \item{B}{the number of simulated data sets.}
  \item{refit}{whether each simulated data set is refitted before its
    statistic is computed (the statistic of the data is that of a fitted
    model, so this is what the null distribution needs); \code{FALSE}
    scores the simulations with the fit's own coefficients, which is much
    faster but gives conservative (too large) p-values.}
  \item{timegroups, intervalgroups, covgroups}{the most groups of the
    time of the earlier visit, of the interval length and of the
    covariate score; groups are quantile intervals, or each distinct value
    where there are no more values than groups.}
  \item{seed}{\code{NULL} or a number for \code{\link{set.seed}}: the
    simulations then do not depend on (and leave alone) the session's
    random stream.}
  \item{cluster}{\code{NULL} or a cluster from
    \code{parallel::makeCluster}, over which the refits run.}
  \item{threads}{the native threads of each refit; \code{NULL} keeps the
    fit's.}
  \item{x}{the result of \code{gof}.}
  \item{digits, top}{significant digits, and how many of the largest cells
    to show.}
  \item{...}{not used.}
}
\details{
Each pair of consecutive visits of a subject with recorded states, of
which the earlier is not absorbing, falls in one group (time of the
earlier visit, interval length, covariate score, state left); the
covariate score is the fitted one-step probability of staying in the state
left at the earlier visit's covariates, grouped within each state left.
For each group and state entered, the observed count \eqn{O} is the
number of pairs that record that state at the later visit and the
expected count \eqn{E} the sum of the fitted probabilities of recording
it there given the records up to the earlier visit. The statistic is
\eqn{T = \sum (O - E)^2 / E}{T = sum (O - E)^2 / E} over the cells with
\eqn{E > 0}.

For a Markov model \eqn{E} uses the model's predictive probability of
the later record given the subject's records up to the earlier visit: the
true state there is the recorded one, or with misclassification has its
filtered distribution given those records; the path reads the covariates
as the likelihood does (the earlier visit's over the whole interval, or
with \code{covariates_at = "end"} the later visit's for the step into it;
a visit without a recorded state in between is skipped, its covariates
included), and the later state is
recorded through the fitted misclassification; without such skipped
visits the product of these probabilities over the pairs is the
likelihood. With history terms
the history at the earlier visit is not known: the path starts with the
history values of a path's start, so the expected counts are an
approximation, but the test stays valid, since the null distribution is
that of the same statistic on data simulated from the fit. With \code{exact_absorbing =
TRUE} an interval that ends in a recorded entry into an absorbing state
ends at the entry, and is compared as if the entry were a visit; such
intervals can carry much of the statistic (the test stays valid but loses
power).

The cells are dependent and their expected counts estimated, so \eqn{T}
has no chi-squared distribution. The p-value is
\eqn{(1 + \#\{T_b \ge T\}) / (1 + B)}{(1 + #(T_b >= T)) / (1 + B)} over
the statistics \eqn{T_b} of \code{B} data sets simulated from the fit
(the fit's visits with simulated states, \code{\link{simulate.qorvel}})
and refitted from the fit's estimates without the Hessian. Refits that
fail are left out with a warning. The data sets are drawn in this
session, so the result is the same with or without \code{cluster}.

What it is sensitive to: transition probabilities that change with time
in a way the model does not allow (time groups), a dependence of the
moves on the length of the interval or on the time already spent in a
state that a Markov model misses (interval groups), covariate effects of
the wrong form or size (covariate groups), and wrong rates out of a given
state. It is not sensitive to misfit that cancels within a cell, and
cells with small expected counts add noise: fewer groups give more power
against broad misfit. The largest cells of the table (and of
\code{plot}) show where the model fits worst.
}
\value{
An object of class \code{"qorvel_gof"}: a list with \code{statistic},
\code{p.value}, \code{B}, \code{null} (the simulated statistics, \code{NA}
for failed refits), \code{cells} (a data frame with the group factors
\code{time}, \code{interval}, \code{covariate}, \code{from}, the state
\code{to}, \code{observed}, \code{expected} and \code{contribution}),
\code{groups}, \code{refit}, \code{failed}, \code{not_converged} and
\code{seed}. \code{print} shows the largest contributions; \code{plot}
draws the simulated null distribution with the observed statistic, and
the signed Pearson residuals of the largest cells. Both return \code{x}
invisibly.
}
\seealso{\code{\link{state_table}}, \code{\link{survival_plot}},
  \code{\link{boot}}, \code{\link{prevalence}}}
\examples{
fit <- qorvel(state ~ years, subject = id, data = cohort[cohort$id <= 100, ],
              transitions = rbind(c(0, 1, 1), c(1, 0, 1), c(0, 0, 0)))
g <- gof(fit, B = 20, seed = 1)
g
plot(g)
}
