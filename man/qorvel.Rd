\name{qorvel}
\alias{qorvel}
\title{Fit a Multi-State Model to Panel Data}
\description{
Fits a multi-state model in which each subject is observed at a sequence of
visits. The true states move on a lattice of times between visits, with
multinomial logit transition probabilities that may depend on covariates and
on the time spent along the path itself; observed states may be
misclassified. The likelihood is computed exactly by enumerating every path
of true states that the model and the observations allow, and maximised
with \code{\link[stats]{optim}}.
}
\usage{
qorvel(formula, subject, data, transitions, covariates = NULL, history = NULL,
       history_start = 0, misclassification = NULL, initial = NULL, step = 1,
       exact_absorbing = FALSE, center = TRUE, constraint = NULL, fixed = NULL,
       start = NULL, method = "BFGS", control = list(), hessian = TRUE,
       verbose = FALSE, evaluator = c("collapsed", "exhaustive"), cluster = NULL)
}
\arguments{
  \item{formula}{a formula \code{state ~ time} naming the columns of \code{data}
    that hold the observed state and the visit time.}
  \item{subject}{the column of \code{data} with subject identifiers, as a name
    (\code{subject = id}) or a string.}
  \item{data}{a data frame in long format, one row per visit. States are
    integers \code{1} to \code{S}, or a factor (or character) whose values are
    the state names; \code{NA} means that the state was not observed at that
    visit. Rows may come in any order; they are ordered by subject and time.}
  \item{transitions}{an \code{S x S} matrix, positive (or \code{TRUE}) where a
    move from the row state to the column state is permitted and 0 elsewhere
    (the diagonal is ignored; negative entries are refused). Its
    dimnames, if any, give the state names. The permitted moves, taken row by
    row, are the transitions of the model; they are labelled
    \code{"from-to"}, such as \code{"1-2"}.}
  \item{covariates}{\code{NULL}, a one-sided formula used for every transition,
    or a named list of one-sided formulas per transition, such as
    \code{list("1-2" = ~ age, "2-3" = ~ age + sex)}. Factors and interactions
    are expanded with \code{\link[stats]{model.matrix}}. The covariates of a
    lattice point are those of the latest visit at or before it; a step into
    a visit uses that visit's covariates.}
  \item{history}{path-dependent covariates: any of \code{"TIS"} (time in the
    current state), \code{"TIP"} (time spent before entering it), \code{"TSO"}
    (time since the start of the path), \code{"LN(TIS)"}, \code{"LN(TIP)"} and
    \code{"LN(TSO)"}. Each has a slope per transition unless constrained. The
    values of a step are those of the lattice point the step leaves.}
  \item{history_start}{the value of the three times at the start of a path.
    It must be positive when a logarithm term is used.}
  \item{misclassification}{\code{NULL} when states are observed exactly; a
    numeric \code{S x S} matrix of fixed error probabilities (true state in
    rows, observed state in columns), which are held fixed: the diagonal may
    be left 0 (it is then 1 minus the rest of the row) or given, and then
    each row must sum to 1; or a list with elements \code{allowed} (an
    \code{S x S} matrix, positive where a true state may be observed as another, 0 elsewhere),
    \code{covariates} (a one-sided formula, or a named list per cell such as
    \code{"1-2"}) and \code{start} (starting values) for a multinomial logit
    misclassification model, with observing the true state as reference.}
  \item{initial}{the state paths start in. \code{"first"} (the default without
    misclassification) starts each subject in the state it is first observed
    in: leading visits without an observed state are dropped, subjects are
    grouped by their first state and each group gets its own engine, all
    groups sharing the parameters. A state number or name starts every
    subject there; this is required with misclassification, and a subject
    whose first visit is incompatible with it is rejected. The first visit
    of a subject is not weighed in the likelihood.}
  \item{step}{the lattice step, a number or a string such as \code{"1/4"}; it
    is turned into an exact fraction. Visit times are rounded to the nearest
    lattice point, and two visits of one subject may not share one.}
  \item{exact_absorbing}{if \code{TRUE}, absorbing states (such as death) are
    entered only at visit times, for data in which such events are recorded
    at their exact times. Absorbing states must then be observed exactly.}
  \item{center}{if \code{TRUE}, every covariate column is centred at its mean
    over the visits, so that intercepts describe a subject with average
    covariates.}
  \item{constraint}{a named list that makes coefficients share one parameter
    across transitions: names are \code{"(Intercept)"}, covariate columns
    (as named by \code{model.matrix}) or history terms, and each element has
    one entry per transition; equal entries share a parameter, and \code{NA}
    (not for intercepts) leaves the term out of that transition. For example
    \code{list(age = c(1, 1, 2))} or \code{list(TIS = c(NA, NA, 1))}.}
  \item{fixed}{parameters held at their starting values, by name or index;
    \code{TRUE} evaluates the likelihood at the starting values without
    fitting.}
  \item{start}{starting values, named by parameter (or all of them in order).
    Unnamed parameters start at 0.}
  \item{method, control, hessian}{passed to \code{\link[stats]{optim}}.
    Standard errors come from the Hessian.}
  \item{verbose}{if \code{TRUE} (or \code{control$trace} is positive), one
    line with the -2 log-likelihood and the elapsed time is reported for
    each likelihood evaluation.}
  \item{evaluator}{how each likelihood is computed. \code{"collapsed"} (the
    default) merges the partial paths that end at the same lattice point in
    the same state with the same path-dependent values, so its cost grows
    polynomially with the number of lattice points between visits and long
    gaps cannot underflow. \code{"exhaustive"} enumerates every admissible
    path; it gives the same likelihood and counts, and is the reference when
    paths are few (short gaps, progressive models), but its cost grows
    exponentially with the gaps of models that allow a return.}
  \item{cluster}{\code{NULL} to compute in this process, or a cluster made
    by \code{\link[parallel]{makeCluster}} (a socket cluster on this machine
    or across hosts) to share every likelihood evaluation among its workers;
    see Details.}
}
\details{
On each lattice step the row of the transition matrix for the state left is
a multinomial logit over the permitted destinations with staying as
reference. Parameters have names such as \code{"1-2 (Intercept)"},
\code{"1-2 age"}, \code{"2-3 TIS"} and \code{"misc 1-2 (Intercept)"}; a
parameter shared by several transitions is named after all of them, as in
\code{"1-2,1-3 age"}.

The engines behind a fit are built once and reused by every evaluation. A fit
saved with \code{\link{saveRDS}} and read back rebuilds them when first
needed.

Use \code{\link{qorvel_count}} to see how many paths one evaluation visits
before fitting with a fine lattice.

With a \code{cluster}, each worker loads qorvel (the library paths of this
session are added to its own, and every worker must load the same build of
the package, checked by the MD5 sum of its shared library), builds its own engines once over its share of the subjects and,
at each evaluation, sets the new parameter values and returns its -2
log-likelihood and counts, which are summed here. Shares are balanced by
the work of each subject, measured once by a counting run before the first
evaluation. The results equal those computed in this process (up to the
order of summation) whatever the number of workers. An engine error for a
subject gives the same error as without the cluster; a worker that dies
gives an error naming it, after which the cluster must be stopped and made
again. A worker that does not reply within
\code{getOption("qorvel.cluster_timeout", 3600)} seconds (stopped, hung, or
on a host that vanished) ends the computation with an error naming it; set
the option higher for evaluations that take longer. Every call to the
workers carries a tag that its replies must bring back, so a cluster whose
earlier call was interrupted (or timed out) before all replies were read is
recognised at its next use, with an error asking for a new cluster, instead
of its stale replies being taken for new ones. The fit keeps engines of
its own, so \code{\link{logLik}} at other values and
\code{\link{simulate.qorvel}} (which follows this session's random stream)
run in this process, with or without the cluster.
}
\value{
An object of class \code{"qorvel"}: a list with the \code{call},
\code{coefficients}, \code{fixed} (which coefficients were held fixed),
\code{vcov}, \code{minus2loglik}, \code{optim} (the result of \code{optim}),
\code{counts} (the work of one evaluation), the numbers of subjects and
visits, and what is needed to evaluate and simulate the model again. See
\code{\link{qorvel-methods}}, \code{\link{simulate.qorvel}},
\code{\link{plot.qorvel}} and \code{\link{transition_probs}}.
}
\seealso{\code{\link{cohort}} for the example data.}
\examples{
transitions <- rbind(c(0, 1, 1), c(0, 0, 1), c(0, 0, 0))
# Without misclassification, the example cohort is impossible: some
# subjects are seen ill and later healthy.
try(qorvel(state ~ years, subject = id, data = cohort, transitions = transitions))

# Healthy and ill are confused at visits; the ill die faster the longer
# they have been ill.
fit <- qorvel(state ~ years, subject = id, data = cohort, transitions = transitions,
              covariates = list("1-2" = ~ age), history = "TIS",
              constraint = list(TIS = c(NA, NA, 1)),
              misclassification = list(allowed = rbind(c(0, 1, 0), c(1, 0, 0), c(0, 0, 0))),
              initial = 1, center = FALSE)
summary(fit)
}
