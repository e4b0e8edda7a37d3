\name{tidy.qorvel}
\alias{tidy.qorvel}
\alias{glance.qorvel}
\title{Coefficients and Fit Statistics as Data Frames}
\description{
Methods for the \code{tidy} and \code{glance} generics of the generics
package (which broom re-exports). They are registered when that package is
loaded; qorvel itself does not need it.
}
\usage{
\method{tidy}{qorvel}(x, conf.int = FALSE, conf.level = 0.95, exponentiate = FALSE, ...)
\method{glance}{qorvel}(x, ...)
}
\arguments{
  \item{x}{a fit from \code{\link{qorvel}}.}
  \item{conf.int}{whether to add Wald confidence limits.}
  \item{conf.level}{their level, a number between 0 and 1.}
  \item{exponentiate}{whether to give \code{exp} of the estimates and the
    limits (odds ratios for slopes, see \code{\link{odds_ratios}}); the
    standard errors stay those of the coefficients.}
  \item{...}{not used.}
}
\value{
\code{tidy}: a data frame with one row per coefficient: \code{term},
\code{estimate}, \code{std.error}, \code{statistic} (the z value),
\code{p.value}, and with \code{conf.int = TRUE} also \code{conf.low} and
\code{conf.high}. Coefficients held fixed have missing standard errors.

\code{glance}: a data frame with one row: \code{logLik}, \code{AIC},
\code{BIC}, \code{nobs} (visits with an observed state), \code{df} (free
coefficients), \code{subjects}, \code{converged} (the optimiser's code was
0) and \code{evaluations} (likelihood evaluations of the whole fit,
numerical derivatives included).
}
\seealso{\code{\link{qorvel-methods}}}
\examples{
fit <- qorvel(state ~ years, subject = id, data = cohort[cohort$id <= 100, ],
              transitions = rbind(c(0, 1, 1), c(0, 0, 1), c(0, 0, 0)),
              covariates = list("1-2" = ~ age),
              misclassification = list(allowed = rbind(c(0, 1, 0), c(1, 0, 0), c(0, 0, 0))),
              initial = 1, center = FALSE)
if (requireNamespace("generics", quietly = TRUE)) {
  print(generics::tidy(fit, conf.int = TRUE))
  print(generics::glance(fit))
}
}
