\name{qorvel-object}
\alias{qorvel-object}
\title{Fitted Multi-State Model Object}
\description{
The object \code{\link{qorvel}} returns: a list of class \code{"qorvel"}.
Read it through its methods (\code{\link{coef.qorvel}},
\code{\link{vcov.qorvel}}, \code{\link{logLik.qorvel}},
\code{\link{summary.qorvel}} and the others listed under
\code{\link{qorvel}}) where one exists; the elements below are what the
methods read, and stay stable within a release.
}
\section{Elements}{
\describe{
  \item{\code{call}}{the matched call.}
  \item{\code{coefficients}}{the estimates, named after the move and the
    term (\code{"1-2 (Intercept)"}, \code{"1-2 age"}, \code{"2-3 TIS"},
    \code{"misc 1-2 (Intercept)"}), fixed ones included; per-step logits and
    log odds ratios.}
  \item{\code{fixed}}{logical, named as \code{coefficients}: which were held
    at their starting values (\code{fixed}, and the probabilities of a
    fixed misclassification matrix).}
  \item{\code{vcov}}{the covariance matrix of \code{coefficients}, from the
    Hessian of -2 log-likelihood; \code{NA} in the rows and columns of fixed
    coefficients, and everywhere when \code{hessian = FALSE} or the Hessian
    is singular.}
  \item{\code{minus2loglik}}{-2 log-likelihood at the estimates, on the
    density scale (see \code{minus2loglik_lattice}).}
  \item{\code{minus2loglik_lattice}}{-2 log-likelihood on the lattice scale;
    equal to \code{minus2loglik} unless \code{exact_absorbing = TRUE}.}
  \item{\code{optim}}{the result of \code{\link[stats]{optim}} over the free
    coefficients (\code{par}, \code{value}, \code{counts},
    \code{convergence}, \code{message}, \code{hessian}), with
    \code{infeasible}, the trial points that could not be evaluated.}
  \item{\code{diagnostics}}{the convergence verdict: a list with
    \code{converged} (logical), \code{reasons} (character, why not),
    \code{max_gradient}, \code{newton_decrement}, \code{positive_definite}
    and \code{infeasible}.}
  \item{\code{evaluations}, \code{gradient_evaluations}}{the likelihood and
    gradient runs of the whole fit, as the engine counted them (the
    optimiser's own counts leave out those of the Hessian).}
  \item{\code{counts}}{the work of one evaluation, a named numeric vector:
    \code{m2ll} (0, a counting run), \code{cases} (subjects), \code{paths}
    (complete paths of an enumeration), \code{nodes} (nodes an enumeration
    evaluates), \code{rejected} (candidates refused) and \code{path_nodes}
    (nodes on complete paths). \code{\link{qorvel_count}} gives them per
    subject.}
  \item{\code{n_subjects}, \code{n_visits}, \code{n_observed}}{the subjects
    and visits the fit used, and the visits with an observed state.}
  \item{\code{elapsed}}{the seconds the fit took.}
  \item{\code{data}}{the rows of \code{data} the fit used, by subject and
    time (what \code{\link{model.frame.qorvel}} and
    \code{\link{simulate.qorvel}} start from).}
  \item{\code{description}}{the model description: the states, permitted
    moves and their labels, the visits as the engine sees them (subject
    codes, times, observed states, design matrices), the covariate formulas
    with their factor levels and centring constants, the history terms, the
    misclassification model, the initial state, the lattice step as a
    fraction, \code{exact_absorbing}, \code{covariates_at}, the parameter layout (one row per
    engine position: name, block, hidden, value, fixed), the evaluator and
    the threads. Internal; its elements and their invariants are written
    beside \code{new_description()} in the package's sources.}
  \item{\code{engine}}{the engine set the fit keeps, an environment of class
    \code{"qorvel_local_engines"} (also \code{"qorvel_engines"}): one
    native engine handle per group of subjects that share an initial state,
    with the parameters each was last given. Its handles are built when
    first needed and rebuilt from \code{description} after
    \code{\link{saveRDS}} and \code{\link{readRDS}} (a handle does not
    survive a file); a fit made with a \code{cluster} keeps a local set.
    Internal.}
}
}
\seealso{\code{\link{qorvel}}, \code{\link{qorvel-methods}}.}
\examples{
d <- data.frame(id = rep(1:3, each = 3), time = rep(0:2, 3),
                state = c(1, 1, 2, 1, 2, 2, 1, 1, 1))
fit <- qorvel(state ~ time, subject = id, data = d,
              transitions = rbind(c(0, 1), c(0, 0)))
names(fit)
fit$counts
fit$diagnostics$converged
}
