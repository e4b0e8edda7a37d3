\name{plot.qorvel}
\alias{plot.qorvel}
\title{Plot Observed and Expected State Prevalence}
\description{
Plots, over time, the share of subjects recorded in each state (solid
lines and points) against the share of recorded states expected under the
fitted model (dashed lines, \code{expected_recorded}: the expected shares
of the true states through the fitted misclassification), as
\code{\link{prevalence}} gives them, with limits of the expected shares as
bands. A caption under the plot says what is compared.
}
\usage{
\method{plot}{qorvel}(x, type = c("prevalence", "survival"), times = NULL, col = NULL,
     xlab = NULL, ylab = "Share of subjects", main = NULL, legend = TRUE,
     caption = TRUE, ci = TRUE, B = 200, level = 0.95, seed = 1, ...)
}
\arguments{
  \item{x}{a fit from \code{\link{qorvel}}.}
  \item{type}{\code{"prevalence"}, or \code{"survival"} for
    \code{\link{survival_plot}} (the other arguments, and those in
    \code{...}, are passed to it).}
  \item{times}{passed to \code{\link{prevalence}}: \code{NULL}, or the
    lattice times at which to compare.}
  \item{col}{one colour per state.}
  \item{xlab, ylab, main, ...}{passed to \code{\link[graphics]{matplot}};
    \code{xlab} defaults to the name of the fit's time variable.}
  \item{legend}{whether to draw the legend (the states by name, the line
    types) in the right margin.}
  \item{caption}{whether to write under the plot what is compared.}
  \item{ci, B, level}{whether to draw limits of the expected shares, from
    \code{B} draws of the coefficients (as \code{\link{prevalence}} with
    \code{ci = "normal"} gives them; none for a fit without free
    coefficients or their covariance matrix), and their level; for
    \code{type = "survival"} those of the fitted survival.}
  \item{seed}{the seed the draws of the prevalence limits start from, so that the
    figure is the same every time and the session's random stream is left
    as it was; \code{NULL} draws from the stream as it is.}
}
\details{
The expected shares are exact over every path of the lattice and draw
nothing from the random number stream; see \code{\link{prevalence}} for
how visits are grouped, who counts, and how absorbed subjects are
carried.
}
\value{
Invisibly, the data frame of \code{\link{prevalence}}.
}
\examples{
# Healthy (1) and ill (2) are confused at visits of the example cohort.
fit <- qorvel(state ~ years, subject = id, data = cohort[cohort$id <= 100, ],
              transitions = rbind(c(0, 1, 1), c(0, 0, 1), c(0, 0, 0)),
              misclassification = list(allowed = rbind(c(0, 1, 0), c(1, 0, 0), c(0, 0, 0))),
              initial = 1)
plot(fit)
}
