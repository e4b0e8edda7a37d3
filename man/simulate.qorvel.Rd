\name{simulate.qorvel}
\alias{simulate.qorvel}
\title{Simulate Observed States from a Fitted Model}
\description{
Draws, for every subject, one path of true states from the fitted model on
the subject's visits, and an observed state at each visit (misclassified
as the model says): on the fit's own visits, or on a new schedule of
visits with its own covariates.
}
\usage{
\method{simulate}{qorvel}(object, nsim = 1, seed = NULL, newdata = NULL, paths = FALSE, ...)
}
\arguments{
  \item{object}{a fit from \code{\link{qorvel}}.}
  \item{nsim}{the number of simulations, a positive whole number.}
  \item{seed}{\code{NULL}, or a seed for \code{\link{set.seed}} used for
    this call only: the caller's random stream is left exactly as it was.}
  \item{newdata}{\code{NULL} for the fit's visits, or a data frame of
    visits with the fit's subject and time columns and the columns its
    covariates (of the transitions and of the misclassification) use. When
    paths start in the state first observed, it needs the state column as
    well: each subject's first visit gives its starting state. Where
    \code{newdata} has the state column, visits whose state is missing stay
    unobserved; without it every visit gets a simulated state.}
  \item{paths}{\code{TRUE} to return as well the true state of each
    simulated path at every lattice point (see Value).}
  \item{...}{not used; an argument given here (such as
    \code{close_visits}, which only \code{\link{qorvel}} takes) is an
    error.}
}
\details{
The draws come from R's random number stream, so \code{set.seed}
reproduces them. Paths start in the initial state of the fit; visits whose
state was not observed stay unobserved. The covariates of \code{newdata}
are coded and centred as in the fit (its factor levels and its centring
constants, not the means of \code{newdata}).

With \code{exact_absorbing = TRUE} in the fit, an absorbing state is
entered at the time it is recorded: a path that is absorbed on a lattice
point between two visits gives a visit at that time, in the absorbing
state, and the subject has no visit after it. Without it, the absorbing
state is seen at the visits that follow.

The rows of all simulations together must fit in one data frame
(\eqn{2^{31} - 1}{2^31 - 1} rows); a larger \code{nsim} is refused.
}
\value{
One data frame for any \code{nsim}: a column \code{sim} (1 to
\code{nsim}) followed by the visits (the fit's data, or \code{newdata},
ordered by subject and time) with the state column replaced by the
simulated states, coded like the fit's (factor levels or integers); the
simulations are stacked in order. The attribute \code{"seed"} records the
random number state used.

With \code{paths = TRUE}, a list of two data frames, with the attribute
\code{"seed"} as well:
\describe{
  \item{\code{visits}}{the data frame above, identical to the result of
    the same call with \code{paths = FALSE}: the true paths are recorded
    from the same draws.}
  \item{\code{paths}}{one row per simulation, subject and lattice point
    from the subject's first visit to its last, in that order: \code{sim},
    \code{subject}, \code{time} (the lattice time), \code{state} (the
    true state, coded like the observed states) and \code{visit}
    (whether the point is a row of \code{visits}; in the same order, so
    \code{paths[paths$visit, ]} lines up with \code{visits}). Without
    misclassification the true state at a visit is the simulated state
    recorded there, where one is recorded. With \code{exact_absorbing =
    TRUE}, a path absorbed between visits has its visit at the point it
    is absorbed; the path itself goes on in the absorbing state up to the
    subject's last scheduled visit.}
}
}
\examples{
# Healthy (1) and ill (2) are confused at visits of the example cohort.
fit <- qorvel(state ~ years, subject = id, data = cohort[cohort$id <= 100, ],
              transitions = rbind(c(0, 1, 1), c(0, 0, 1), c(0, 0, 0)),
              covariates = list("1-2" = ~ age),
              misclassification = list(allowed = rbind(c(0, 1, 0), c(1, 0, 0), c(0, 0, 0))),
              initial = 1, center = FALSE)
sim <- simulate(fit, seed = 1)
table(observed = fit$data$state, simulated = sim$state)
# Twenty 70-year-olds seen yearly for five years, simulated three times.
visits <- data.frame(id = rep(1:20, each = 6), years = 0:5, age = 70)
sims <- simulate(fit, nsim = 3, seed = 1, newdata = visits)
table(sims$sim, sims$state)
# The true states behind the recorded ones, at every lattice point.
both <- simulate(fit, seed = 1, newdata = visits, paths = TRUE)
head(both$paths)
table(true = both$paths$state[both$paths$visit], recorded = both$visits$state)
}
