\name{qorvel-methods}
\alias{qorvel-methods}
\alias{print.qorvel}
\alias{summary.qorvel}
\alias{print.summary.qorvel}
\alias{coef.qorvel}
\alias{vcov.qorvel}
\alias{logLik.qorvel}
\alias{nobs.qorvel}
\alias{confint.qorvel}
\title{Methods for Fitted Multi-State Models}
\description{
Printing, summaries, coefficients, covariance, likelihood and confidence
intervals of a model fitted by \code{\link{qorvel}}.
}
\usage{
\method{print}{qorvel}(x, digits = max(3L, getOption("digits") - 3L), ...)
\method{summary}{qorvel}(object, level = 0.95, ...)
\method{print}{summary.qorvel}(x, digits = max(3L, getOption("digits") - 3L),
      signif.stars = getOption("show.signif.stars"), ...)
\method{coef}{qorvel}(object, ...)
\method{vcov}{qorvel}(object, ...)
\method{logLik}{qorvel}(object, par = NULL, gradient = FALSE, threads = NULL, ...)
\method{nobs}{qorvel}(object, ...)
\method{confint}{qorvel}(object, parm, level = 0.95, ...)
}
\arguments{
  \item{x, object}{a fit from \code{\link{qorvel}}, or its summary.}
  \item{digits}{significant digits to print.}
  \item{level}{the confidence level of the Wald intervals, a number between
    0 and 1.}
  \item{signif.stars}{whether to mark p-values with significance stars.}
  \item{par}{coefficients (named, or all in order) at which to evaluate the
    log-likelihood anew; \code{NULL} gives the fitted log-likelihood.
    Coefficients not named keep their fitted values.}
  \item{threads}{\code{NULL} (the fit's own number) or the native threads
    this evaluation splits the subjects over; the value is the same whatever
    the number.}
  \item{gradient}{if \code{TRUE}, the result carries the attribute
    \code{"gradient"}: the exact gradient of the log-likelihood with respect
    to the free coefficients (a named vector; fixed coefficients are left
    out, and a coefficient shared by a constraint appears once). It is
    computed by the engine in one backward pass over the merged lattice of
    each subject, at about the cost of a few likelihood evaluations,
    whatever the number of coefficients. Coefficients so large that a
    linear predictor is infinite give the limiting probabilities 0 and 1;
    where that makes an observation impossible the log-likelihood is
    \code{-Inf} and the gradient \code{NA}.}
  \item{parm}{coefficients, by name or index; all by default.}
  \item{...}{passed to \code{\link[stats]{printCoefmat}} by the
    \code{print} method of the summary; otherwise not used.}
}
\details{
Standard errors come from the Hessian of the -2 log-likelihood at the
estimates; coefficients held fixed have none. \code{logLik} has as many
degrees of freedom as free coefficients and as many observations as visits
with an observed state, so \code{\link[stats]{AIC}} and
\code{\link[stats]{BIC}} work, for one fit or several.
See \code{\link{anova.qorvel}} for likelihood-ratio tests,
\code{\link{formula.qorvel}} for the model and data of a fit and
\code{\link{tidy.qorvel}} for data frames of the coefficients.
}
\value{
\code{summary} returns an object of class \code{"summary.qorvel"} with a
coefficient table \code{coefficients} (estimates, standard errors, z values,
p-values and confidence limits), \code{fixed} (which coefficients were held
fixed), \code{minus2loglik}, \code{aic}, \code{bic}, the convergence message
\code{convergence}, the work counts of one evaluation \code{counts},
\code{merged_nodes} (the merged lattice nodes one evaluation walks, from a
run at the estimates, which the print reports: path counts run to
\eqn{10^{87}}{1e+87} that no evaluation visits; \code{NULL} for the
exhaustive evaluator, whose print reports paths and nodes), the
optimiser's counts \code{iterations}, the likelihood evaluations of the whole
fit \code{evaluations} and the time taken \code{elapsed}. Its \code{print}
method shows the free coefficients as a coefficient table with significance
stars (\code{\link[stats]{printCoefmat}}) and the fixed ones with their
values below it. \code{coef} gives the named
coefficients, \code{vcov} their covariance matrix, \code{confint} a matrix of
lower and upper limits. The \code{print} methods return their argument
invisibly.
}
\examples{
# Healthy (1) and ill (2) are confused at visits of the example cohort.
fit <- qorvel(state ~ years, subject = id, data = cohort[cohort$id <= 100, ],
              transitions = rbind(c(0, 1, 1), c(0, 0, 1), c(0, 0, 0)),
              misclassification = list(allowed = rbind(c(0, 1, 0), c(1, 0, 0), c(0, 0, 0))),
              initial = 1)
coef(fit)
confint(fit)
AIC(fit)
logLik(fit, par = c("1-2 (Intercept)" = -1))
attr(logLik(fit, gradient = TRUE), "gradient")  # near 0 at the estimates
summary(fit, level = 0.9)
}
