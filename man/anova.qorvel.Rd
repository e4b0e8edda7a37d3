\name{anova.qorvel}
\alias{anova.qorvel}
\title{Likelihood-Ratio Tests of Nested Fits}
\description{
Compares fits of the same visits by likelihood-ratio tests: each fit
against the one before it, in order of their numbers of free parameters.
}
\usage{
\method{anova}{qorvel}(object, ...)
}
\arguments{
  \item{object, ...}{two or more fits from \code{\link{qorvel}} of the same
    data, on the same lattice step and with the same \code{exact_absorbing}
    setting.}
}
\details{
The statistic of a row is the drop in -2 log-likelihood from the fit
above it, referred to a chi-squared distribution with as many degrees of
freedom as the row has more free parameters. The test is valid only when
the smaller model is a special case of the larger (nested): the same data
(subjects, visit times and observed states, compared exactly), the same
lattice step and the same treatment of absorbing states are checked and
fits that differ are refused, naming the fit; nesting itself is judged from
the parameter names, and a warning says when the free parameters of the
smaller fit are not all free in the larger. A larger fit with a higher
-2 log-likelihood than the smaller one it contains has not found its
maximum; a warning says so. Starting the larger fit from the estimates of
the smaller (\code{start = coef(smaller)}) helps.

Fits at different lattice steps are refused first, whatever else differs
(a step moves visits between lattice points): their likelihoods are of
different models of the same data, not nested ones.
\code{\link{step_check}} measures what the step changes.

\code{\link[stats]{AIC}} and \code{\link[stats]{BIC}} compare fits that
need not be nested.
}
\value{
A table of class \code{c("anova", "data.frame")}, one row per fit (named
after the arguments) with its free parameters \code{Df}, its
\code{-2LL}, the likelihood-ratio statistic \code{Chisq}, the difference in
free parameters \code{Df diff} and the p-value \code{Pr(>Chisq)} (missing
where the difference is 0). Its heading lists what each model holds.
}
\seealso{\code{\link{qorvel}}, \code{\link{odds_ratios}}}
\examples{
transitions <- rbind(c(0, 1, 1), c(0, 0, 1), c(0, 0, 0))
confused <- list(allowed = rbind(c(0, 1, 0), c(1, 0, 0), c(0, 0, 0)))
d <- cohort[cohort$id <= 100, ]
small <- qorvel(state ~ years, subject = id, data = d, transitions = transitions,
                misclassification = confused, initial = 1, center = FALSE)
large <- qorvel(state ~ years, subject = id, data = d, transitions = transitions,
                covariates = list("1-2" = ~ age), misclassification = confused,
                initial = 1, center = FALSE, start = coef(small))
anova(small, large)
AIC(small, large)
}
