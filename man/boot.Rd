\name{boot}
\alias{boot}
\alias{print.qorvel_boot}
\title{Bootstrap of a Fit}
\description{
Refits the model to data simulated from the fit (parametric) or to
subjects resampled with replacement (nonparametric), and gives the draws
of any statistic of the refits with their percentile limits.
}
\usage{
boot(fit, statistic = stats::coef, B = 200, type = c("parametric", "nonparametric"),
     level = 0.95, seed = NULL, cluster = NULL, threads = NULL, ...)
\method{print}{qorvel_boot}(x, digits = max(3L, getOption("digits") - 3L), ...)
}
\arguments{
  \item{fit}{a fit from \code{\link{qorvel}}.}
  \item{statistic}{a function of a fit that returns a numeric vector (or
    array) of the same length every time, such as \code{coef} or
    \code{function(f) total_los(f, t = 5)}.}
  \item{B}{the number of refits.}
  \item{type}{\code{"parametric"}: the fit's visits with states simulated
    from the fit (\code{\link{simulate.qorvel}}); \code{"nonparametric"}:
    as many subjects as the fit has, drawn with replacement with all their
    visits, each draw a new subject.}
  \item{level}{the level of the percentile limits.}
  \item{seed}{\code{NULL} or a number for \code{\link{set.seed}}: the data
    sets then do not depend on (and leave alone) the session's random
    stream.}
  \item{cluster}{\code{NULL} or a cluster from \code{parallel::makeCluster},
    over which the refits run.}
  \item{threads}{the native threads of each refit; \code{NULL} keeps the
    fit's.}
  \item{...}{further arguments of \code{statistic}; for \code{print}, not
    used.}
  \item{x}{the result of \code{boot}.}
  \item{digits}{significant digits.}
}
\details{
The data sets are drawn in this session before any refit, so the draws are
the same serially, over threads and over a cluster. Each refit starts from
the fit's estimates and skips the Hessian (so \code{vcov} of a refit is
\code{NA}); the fit's other arguments are kept. Refits that fail are left
out with a warning (their rows of \code{t} are \code{NA}); refits that do
not converge are kept and counted. A progress bar shows on runs that take
more than a couple of seconds in interactive sessions;
\code{options(qorvel.progress = FALSE)} silences it and \code{TRUE} shows
it in any session.

The percentile limits are the \eqn{(1 - level) / 2} and
\eqn{(1 + level) / 2} quantiles of each statistic over the refits.
}
\value{
An object of class \code{"qorvel_boot"}: a list with \code{t0} (the
statistic of the fit), \code{t} (a \code{B}-row matrix of the refits'
statistics), \code{lower} and \code{upper}, \code{level}, \code{type},
\code{B}, \code{failed}, \code{not_converged} and \code{seed}. \code{print}
shows the estimates with the bootstrap standard errors and limits and
returns \code{x} invisibly.
}
\seealso{\code{\link{gof}}, \code{\link{sojourn}}, \code{\link{confint.qorvel}}}
\examples{
fit <- qorvel(state ~ years, subject = id, data = cohort[cohort$id <= 100, ],
              transitions = rbind(c(0, 1, 1), c(1, 0, 1), c(0, 0, 0)))
b <- boot(fit, B = 20, seed = 1)
b
# Any function of a fit: expected years in each state over 5 years, from healthy.
los <- boot(fit, function(f) total_los(f, t = 5)[1, , 1], B = 20, seed = 1,
            type = "nonparametric")
los
}
