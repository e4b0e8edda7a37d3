\name{survival_plot}
\alias{survival_plot}
\alias{print.qorvel_survival}
\title{Fitted Survival Against Kaplan-Meier}
\description{
For each absorbing state, the Kaplan-Meier curve of the time from a
subject's first visit to the visit that first records the state, against
the fitted probability of not yet being in it, with limits.
}
\usage{
survival_plot(fit, states = NULL, newdata = NULL, from = NULL, ci = TRUE, B = 200,
              level = 0.95, plot = TRUE, col = c("black", "firebrick"), xlab = NULL,
              ylab = "Probability not yet in the state", main = NULL, legend = TRUE, ...)
\method{print}{qorvel_survival}(x, ...)
}
\arguments{
  \item{fit}{a fit from \code{\link{qorvel}}; \code{plot(fit, type =
    "survival", ...)} calls this function.}
  \item{states}{the absorbing states (names or numbers); \code{NULL} for
    all.}
  \item{newdata}{\code{NULL}, or a data frame with one row of covariate
    values for the fitted curve.}
  \item{from}{with \code{newdata}, the state the fitted curve starts in;
    \code{NULL} for the fit's initial state (or the most common first
    state).}
  \item{ci, B, level}{whether to draw limits of the fitted curve, from
    \code{B} draws of the coefficients from their approximate normal
    distribution (as \code{\link{transition_probs}} does), and their
    level, also that of the Kaplan-Meier limits.}
  \item{plot}{whether to draw; the curves are returned either way.}
  \item{col}{the colours of the Kaplan-Meier and of the fitted curve.}
  \item{xlab, ylab, main, legend, ...}{passed to the plot; \code{xlab}
    defaults to the time since the first visit in the fit's time
    variable.}
  \item{x}{the result of \code{survival_plot}.}
}
\details{
Subjects recorded in the absorbing state at their first visit are left
out. The Kaplan-Meier curve (\code{survival::survfit}) takes a subject's
event time as the time from its first visit to the first visit that
records the state (its exact time with \code{exact_absorbing = TRUE}, a
visit time otherwise, so later than the true entry), censored at the
last visit. The fitted curve is, at each lattice time \eqn{t} after the
start, 1 minus the probability of being in the state \eqn{t} after a
path's start (\code{\link{transition_probs}} from the start state),
averaged over the subjects of the Kaplan-Meier curve, each from its start
state with the covariates of its first visit; with \code{newdata}, that
of the one row from \code{from}. The limits of the fitted curve are
pointwise quantiles over the draws, which come from R's random stream.
}
\value{
Invisibly, an object of class \code{"qorvel_survival"}: a list with one
element per absorbing state, named after it, holding \code{state},
\code{km} (a data frame of \code{time}, \code{survival}, \code{lower},
\code{upper}, \code{n_risk}, \code{events}), \code{fitted} (\code{time},
\code{survival} and, with \code{ci}, \code{lower} and \code{upper}) and
\code{subjects}.
}
\seealso{\code{\link{plot.qorvel}}, \code{\link{gof}}}
\examples{
fit <- qorvel(state ~ years, subject = id, data = cohort[cohort$id <= 100, ],
              transitions = rbind(c(0, 1, 1), c(1, 0, 1), c(0, 0, 0)))
survival_plot(fit, B = 50)
}
