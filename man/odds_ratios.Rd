\name{odds_ratios}
\alias{odds_ratios}
\title{Odds Ratios of the Transition Covariates and History Terms}
\description{
The exponentiated slopes of a fit's transition model, one per move and
covariate or history term, with Wald confidence limits.
}
\usage{
odds_ratios(fit, level = 0.95)
}
\arguments{
  \item{fit}{a fit from \code{\link{qorvel}}.}
  \item{level}{the confidence level, a number between 0 and 1.}
}
\details{
Each move's probability on one lattice step is a multinomial logit
against staying, so \code{exp} of a slope multiplies the odds of that move
against staying, per unit of the covariate (or of the history term, such
as a year more in the current state), on one step. These are per-step odds
ratios: they depend on the lattice step, and as the step gets finer and
the probability of a move on one step small, they approach the ratios of
the transition hazards.

The limits are \code{exp} of the Wald limits of the slope, so they are
missing for coefficients held fixed. A slope shared by several moves
through \code{constraint} appears once for each of them.
Misclassification slopes are not included; see \code{\link{qorvel-methods}}
for all coefficients.
}
\value{
A data frame with one row per move and term: \code{move}, \code{term}
(covariate column or history term), \code{parameter} (the coefficient's
name), \code{odds_ratio}, \code{lower} and \code{upper}. Covariate slopes
come first, then history slopes, each by move.
}
\seealso{\code{\link{qorvel}}, \code{\link{anova.qorvel}}}
\examples{
fit <- qorvel(state ~ years, subject = id, data = cohort[cohort$id <= 100, ],
              transitions = rbind(c(0, 1, 1), c(0, 0, 1), c(0, 0, 0)),
              covariates = list("1-2" = ~ age), history = "TIS",
              constraint = list(TIS = c(NA, NA, 1)),
              misclassification = list(allowed = rbind(c(0, 1, 0), c(1, 0, 0), c(0, 0, 0))),
              initial = 1, center = FALSE)
odds_ratios(fit, level = 0.9)
}
