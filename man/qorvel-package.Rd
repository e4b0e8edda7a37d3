\name{qorvel-package}
\alias{qorvel-package}
\docType{package}
\title{qorvel: Multi-State Models for Panel Data with Path-Dependent Transitions}
\description{
qorvel fits multi-state models to panel data: each subject is observed at
a sequence of visits, and at each visit a state is recorded, possibly with
error. The true states are hidden and move on a discrete-time lattice
between visits (at most one move per lattice step), with multinomial logit
transition probabilities whose covariates are the data's covariates and
quantities computed along the path itself: the time spent in the current
state (\code{"TIS"}), the time spent before entering it (\code{"TIP"}),
the time since the start of the path (\code{"TSO"}) and their logarithms.
Recorded states may be misclassified, through a second multinomial logit
model or a fixed matrix of error probabilities.

The likelihood is exact: for each subject it sums the probabilities of
every path of true states that the model and the visits allow, by default
level by level along the lattice with partial paths that share their
future merged into one, so that the cost grows with the number of distinct
partial paths rather than with the number of paths. Fits are found by
\code{\link[stats]{optim}} with the exact gradient of the log-likelihood.
}
\section{Fitting}{
\describe{
  \item{\code{\link{qorvel}}}{fits a model: the permitted moves, covariates
    per move, path-dependent terms, misclassification, the lattice step,
    exact absorbing times, constraints and fixed parameters; optionally
    over the workers of a cluster.}
  \item{\code{\link{qorvel-methods}}}{\code{print}, \code{summary},
    \code{coef}, \code{vcov}, \code{logLik} (at any coefficients, with its
    gradient), \code{nobs} and \code{confint}; also \code{AIC} and
    \code{BIC}.}
  \item{\code{\link{anova.qorvel}}}{likelihood-ratio tests of nested fits.}
  \item{\code{\link{formula.qorvel}}}{the whole model: covariates and
    history terms per move.}
  \item{\code{\link{tidy.qorvel}}}{\code{tidy()} and \code{glance()} for
    the generics and broom packages.}
}
}
\section{After the fit}{
\describe{
  \item{\code{\link{transition_probs}}, \code{\link{predict.qorvel}}}{the
    probability of each state after one step or over a horizon, exact over
    every path of the lattice, with confidence limits from parameter draws.}
  \item{\code{\link{odds_ratios}}}{the covariate and history slopes as
    per-step odds ratios.}
  \item{\code{\link{rates}}, \code{\link{hazard_ratios}},
    \code{\link{misclassification_probs}}}{the fit on the continuous-time
    scale: the intensity matrix implied by the one-step matrix, ratios of
    rates, and the probabilities of each recorded state given the true
    one.}
  \item{\code{\link{next_state_probs}}, \code{\link{first_passage}},
    \code{\link{expected_visits}}, \code{\link{pass_probs}}}{the next
    state, the expected time to reach a state, the expected visits and the
    probability of passing through a state, from the rates.}
  \item{\code{\link{sojourn}}, \code{\link{total_los}}}{the expected time in
    a state once entered, and the expected time in each state over a
    horizon or until absorption, on the continuous scale by default.}
  \item{\code{\link{step_check}}}{the effect of the lattice step on the
    fit's answers, measured by a refit at half the step.}
  \item{\code{\link{prevalence}}, \code{\link{plot.qorvel}}}{the share of
    each state by time, recorded against what the model expects.}
}
}
\section{Decoding}{
A fit has no single residual or fitted value per visit
(\code{\link{residuals.qorvel}} says so); the hidden states behind the
visits are read with:
\describe{
  \item{\code{\link{posterior_states}}}{the probability of each true state
    at each visit (or lattice point) given all of the subject's visits.}
  \item{\code{\link{viterbi}}}{each subject's most likely path of true
    states.}
}
}
\section{Simulation}{
\describe{
  \item{\code{\link{simulate.qorvel}}}{visits simulated from a fit, on its
    own visits or on a new schedule with its own covariates; with
    \code{paths = TRUE} also the true state at every lattice point.}
}
}
\section{Counting}{
\describe{
  \item{\code{\link{qorvel_count}}}{the paths, nodes and merged nodes one
    likelihood evaluation works through, overall and per subject, and the
    memory the largest subject needs: for choosing the lattice step before
    fitting.}
}
}
\section{Options}{
\describe{
  \item{\code{qorvel.threads}}{the default \code{threads} of
    \code{\link{qorvel}} and \code{\link{qorvel_count}}; 1 unless set.}
  \item{\code{qorvel.memory_limit}}{the memory in MB (4096 unless set)
    that one evaluation's merged lattices may take at once, with the buffers
    the engine keeps beside them between evaluations, whatever the number of
    threads: subjects whose lattices do not fit beside those kept are walked
    again at each evaluation (slower, the same results); subjects evaluated
    side by side on several threads
    share it, and an evaluation whose subjects fit one at a time but not
    side by side runs on one thread, so \code{threads} never decides whether
    an evaluation succeeds. A subject whose lattice alone would take more is
    refused, naming it, before its memory is taken. The limit also bounds,
    before anything is allocated, the results of \code{lattice = TRUE} in
    \code{\link{posterior_states}}, the draws of \code{ci = "normal"} and
    the rows of \code{\link[=simulate.qorvel]{simulate}}, each refused with
    a message naming the argument to change. It is read at every
    evaluation.}
}
}
\section{Data}{
\code{\link{cohort}}: yearly visits of 300 simulated subjects of an
illness-death model with misclassification, used in the examples and the
vignette.
}
\seealso{
The vignette, \code{vignette("qorvel", package = "qorvel")}, walks through
a fit of \code{\link{cohort}}: choosing the step, reading per-step logits
and odds ratios, path-dependent terms, misclassification and decoding,
the comparison with a continuous-time fit, and fitting over a cluster.
\code{vignette("performance", package = "qorvel")} says how a likelihood is
computed, how a fit is found, and what threads and clusters gain, with the
benchmark figures. \code{\link{qorvel-object}} describes every element of a
fit.
}
\examples{
transitions <- rbind(c(0, 1, 1), c(0, 0, 1), c(0, 0, 0))
fit <- qorvel(state ~ years, subject = id, data = cohort, transitions = transitions,
              covariates = list("1-2" = ~ age),
              misclassification = list(allowed = rbind(c(0, 1, 0), c(1, 0, 0), c(0, 0, 0))),
              initial = 1, center = FALSE)
fit
transition_probs(fit, t = 5, newdata = data.frame(age = 70))
}
\keyword{package}
