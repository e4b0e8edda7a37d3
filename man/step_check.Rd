\name{step_check}
\alias{step_check}
\alias{print.qorvel_step_check}
\title{Measure the Effect of the Lattice Step on a Fit}
\description{
Refits a model at half its lattice step, starting from its estimates, and
reports how much the -2 log-likelihood, the slopes, the rates, the
transition probabilities, the sojourn times and a quantity of the user's
change, with their extrapolation to step 0 and a verdict.
}
\usage{
step_check(fit, statistic = NULL, t = NULL, newdata = NULL, tolerance = 0.01,
           envir = parent.frame())
\method{print}{qorvel_step_check}(x, digits = 4L, ...)
}
\arguments{
  \item{fit}{a fit from \code{\link{qorvel}}.}
  \item{statistic}{\code{NULL}, or a function of a fit returning numbers
    (named, preferably), such as \code{function(f) total_los(f, t =
    Inf)[1, 2, 1]}: computed on both fits.}
  \item{t}{the horizon of the transition probabilities compared, a
    multiple of the fit's step; by default the median gap between
    consecutive visits.}
  \item{newdata}{one row of covariate values at which the rates,
    probabilities and sojourns are compared; \code{NULL} uses the
    covariate means.}
  \item{tolerance}{the change on halving the step that a quantity may
    show and still pass: absolute for values up to 1 in size (such as
    probabilities and slopes), relative for larger ones (such as times).}
  \item{envir}{the environment in which the fit's call is evaluated again;
    it must hold the data and the other objects the call names.}
  \item{x}{a result of \code{step_check}.}
  \item{digits}{significant digits of the printed values.}
  \item{...}{ignored.}
}
\details{
The refit evaluates the fit's call again with the step halved, with the
fit's number of threads and the call's own \code{cluster}, starting from
the fit's estimates with the transition intercepts lowered by
\eqn{\log 2}{log 2} (a per-step probability about halves with the step;
slopes carry over).

On the lattice the error of an answer \eqn{\theta} shrinks about in
proportion to the step \eqn{h}: \eqn{\theta(h) = \theta(0) + c h}. Then
\eqn{\theta(h) - \theta(h/2)} is about the error left at \eqn{h/2}, half
the error at \eqn{h}, and \eqn{2\theta(h/2) - \theta(h)} (column "at step
0") removes it. The verdict passes the step when no compared quantity
changes by more than \code{tolerance}; otherwise it names the quantity
that changes most. The -2 log-likelihood is shown but not judged: it is of
the recorded data under two models, and its change says how much the
step matters for likelihood-ratio tests (\code{\link{anova.qorvel}} does
not compare fits at different steps).

The intercepts themselves are per-step logits, which change by design
with the step; the rates of the moves (\code{\link{rates}}) are compared
in their place. Sojourns are on the continuous scale
(\code{\link{sojourn}}).
}
\value{
A list of class \code{"qorvel_step_check"}: \code{table} (a data frame
with \code{what}, \code{quantity}, the values at the \code{step} and the
\code{half_step}, their \code{change}, the \code{extrapolated} value at
step 0 and whether each is \code{within} the tolerance), the
\code{verdict}, the \code{step}, \code{half_step}, \code{t} and
\code{tolerance}, and the \code{refit}.
}
\seealso{\code{\link{qorvel}} (Details: choosing the step),
\code{\link{qorvel_count}} for the cost of a step before fitting.}
\examples{
fit <- qorvel(state ~ years, subject = id, data = cohort[cohort$id <= 100, ],
              transitions = rbind(c(0, 1, 1), c(0, 0, 1), c(0, 0, 0)),
              covariates = list("1-2" = ~ age), step = "1/2",
              misclassification = list(allowed = rbind(c(0, 1, 0), c(1, 0, 0), c(0, 0, 0))),
              initial = 1)
step_check(fit, statistic = function(f) c(ill = total_los(f, t = 5)[1, 2, 1]))
}
