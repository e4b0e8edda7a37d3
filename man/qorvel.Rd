\name{qorvel}
\alias{qorvel}
\title{Fit a Multi-State Model to Panel Data}
\description{
Fits a multi-state model in which each subject is observed at a sequence of
visits. The true states move on a lattice of times between visits, with
multinomial logit transition probabilities that may depend on covariates and
on the time spent along the path itself; observed states may be
misclassified. The likelihood is exact: it sums over every path of true
states that the model and the observations allow (by default without listing
them, over merged lattice nodes). It is maximised with
\code{\link[stats]{optim}} using the likelihood's exact gradient, from
starting values taken from the data.
}
\usage{
qorvel(formula, subject, data, transitions, covariates = NULL, history = NULL,
       history_start = 0, misclassification = NULL, initial = NULL, step = 1,
       exact_absorbing = FALSE, center = TRUE, constraint = NULL, fixed = NULL,
       start = NULL, method = "BFGS", control = list(), hessian = TRUE,
       verbose = FALSE, evaluator = c("collapsed", "exhaustive"), cluster = NULL,
       close_visits = c("error", "last"), covariates_at = c("start", "end"),
       threads = getOption("qorvel.threads", 1L), initial_covariates = NULL,
       first_visit = NULL, known_true = NULL, censor = NULL, exact_times = NULL)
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
    are expanded with \code{\link[stats]{model.matrix}}. Which visit's
    covariates each step reads is set by \code{covariates_at}.}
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
    whose first visit is incompatible with it is rejected; its first visit
    is not weighed in the likelihood unless \code{first_visit = "weighed"}.
    A probability vector over the states (in state order, or named by
    state) starts each path in each state with that probability; the
    probabilities are fixed. \code{"estimate"} estimates them as a
    multinomial logit over the states that are not absorbing, the first of
    them the reference, with parameters named \code{"init 2 (Intercept)"}
    (and \code{"init 2 x"} for the terms of \code{initial_covariates}); see
    Details and \code{\link{initial_probs}}.}
  \item{initial_covariates}{with \code{initial = "estimate"}, a one-sided
    formula such as \code{~ x}: the starting logit's terms, read at each
    subject's first visit.}
  \item{first_visit}{how a subject's first record enters the likelihood:
    \code{"weighed"} (the default with misclassification and a probability
    vector or \code{"estimate"} as \code{initial}) weighs every starting
    state by the probability of the first record given it; \code{"known"}
    (the default otherwise) takes it as it always was: under
    \code{initial = "first"} it is the starting state, with a single
    starting state it only has to be compatible with it, and with starting
    probabilities it is the true starting state, weighted by its starting
    probability.}
  \item{known_true}{a logical column of \code{data} (its name, or one flag
    per row): visits whose recorded state is the true one (a gold-standard
    test). Such a visit weighs a path by 1 in the recorded state and 0 in
    any other; it must record a state.}
  \item{censor}{a named list mapping codes of the state column to sets of
    states, such as \code{list("99" = 1:2)}: a visit recorded with the code
    says only that the state is one of the set (alive, stage unknown). It
    weighs a path by the probability of recording any state of the set, or
    by 1 for a true state in the set without misclassification. Codes may
    not be states; sets must be non-empty states.}
  \item{exact_times}{\code{TRUE}, or a logical column of \code{data}: visits
    whose time is exact. Throughout the interval before such a visit the
    state is the previous visit's recorded state (which is then known to be
    true), and the move, if any, happens in the interval's last lattice
    step. Not on a subject's first visit; \code{TRUE} marks every later
    visit.}
  \item{step}{the lattice step, a number or a string such as \code{"1/4"}; it
    is turned into an exact fraction. Visit times are rounded to the nearest
    lattice point; with \code{exact_absorbing = TRUE} a visit recording an
    absorbing state goes to the lattice point at or after its time instead
    (a move into a state at point \eqn{k} happens in the step
    \eqn{((k-1)h, kh]}). Two visits of one subject may not share a point
    (see \code{close_visits}). The true state moves at most once per step, so a
    gap between visits must have at least as many steps as the moves it
    needs; see Details on choosing the step.}
  \item{exact_absorbing}{if \code{TRUE}, absorbing states (such as death) are
    entered only at visit times, for data in which such events are recorded
    at their exact times, each at the lattice point at or after its time
    (see \code{step}). Absorbing states must then be observed exactly. The
    step into such a visit is the last step of the interval from the
    previous visit, and so reads the covariates \code{covariates_at} gives
    that interval.}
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
  \item{start}{starting values, named by parameter (or all of them in
    order). Parameters not named start from the data: each transition
    intercept at the per-step logit of the rate of that move between
    consecutive observed visits per lattice step at risk, slopes at 0, and
    logit misclassification intercepts at an error probability of 0.05.}
  \item{method, control, hessian}{passed to \code{\link[stats]{optim}},
    which gets the exact gradient. \code{"BFGS"} is the default because it
    reached the optimum in the fewest evaluations of the methods tried: on
    the README model of \code{cohort} at steps 1, 1/2 and 1/4 it converged
    in 51 to 53 likelihood and 16 to 17 gradient evaluations, where
    \code{"L-BFGS-B"} stopped short after 250 to 270, \code{"CG"} after 500
    gradient evaluations and \code{"Nelder-Mead"} after 500 evaluations,
    all above the optimum. \code{control} defaults to
    \code{list(maxit = 500, reltol = 1e-10)}; given elements replace these.
    \code{control$condition} (not an \code{optim} control) says whether
    \code{"BFGS"} runs on whitened parameters \eqn{\theta_0 + R^{-1} z}{theta0 +
    R^-1 z}, where \eqn{R'R}{R'R} is half the outer product of the subjects'
    gradients of -2 log-likelihood at the starting values (an estimate of
    the Hessian): \code{TRUE}, \code{FALSE}, or \code{"auto"} (the
    default), which whitens when the parameters' scales differ widely (the
    square roots of that product's diagonal spanning more than a factor
    10), as with covariate or path-term slopes beside intercepts; there it
    took 60 to 80\% fewer likelihood evaluations. Not with
    \code{control$parscale} or a cluster.
    \code{control$keep_lattices} (not an \code{optim} control either;
    \code{FALSE} by default) says whether the fit keeps the merged
    lattices its engines kept for the evaluations (see \emph{Routes} in
    Details): at fine steps with history terms they can take gigabytes, so
    by default a finished fit releases them, and the first later call that
    needs them (\code{logLik(fit, par)} with or without its gradient)
    builds them again, with the same results, and keeps them;
    \code{TRUE} keeps them from the fit on, for a loop of such calls
    that should not pay that first build. \code{print} and \code{summary}
    say how much the fit's engines keep.
    \code{control$start} (not an \code{optim} control either) chooses the
    starting values of hidden models: \code{"data"} takes the data-based
    values (or those of \code{start}) as they are; \code{"em"} first takes
    two EM steps from them, each the closed-form maximum of the expected
    moves and records given the current parameters (read off the exact
    gradient, and on panels with unrecorded lattice points also off the
    posterior state probabilities), runs \code{"BFGS"} whitened at the
    point reached unless \code{control$condition = FALSE}, and ends with
    one Newton step with the Hessian (when \code{hessian = TRUE}), kept
    where it lowers -2 log-likelihood; \code{"auto"} (the default) does so
    on complete panels (every lattice point after a subject's first visit
    a visit with a recorded state, where a step costs one gradient run)
    unless \code{start} or \code{misclassification$start} gives starting
    values. The steps apply to hidden models whose moves and errors each
    have an intercept of their own, free, and whose slopes (covariates,
    path terms) start at 0, where the steps hold them, with a single
    starting state and no \code{first_visit}, \code{known_true},
    \code{censor}, \code{exact_times} or \code{exact_absorbing};
    elsewhere the data-based values are used. On full three-state hidden
    Markov models on balanced panels (1,000 and 10,000 subjects, 10 and 50
    times) they cut the likelihood evaluations from 72 to 97 to 27 to 35
    and whole fits by 15 to 40\% (with a covariate, 121 to 31 evaluations
    and 40\%), reaching the same optimum (to \eqn{10^{-6}}{1e-6} in -2
    log-likelihood); more steps, or the steps without whitening, did not
    pay, nor did they on panels with unrecorded visits, where each step
    also needs the posterior state probabilities.
    \code{fit$optim$em_steps} says how many steps were taken and
    \code{fit$optim$seconds} how long the starting values, the optimiser
    and the Hessian took.
    With \code{hessian = TRUE} the Hessian comes from forward differences
    (step \eqn{10^{-7}}{1e-7}) of exact gradients at the optimum, one
    gradient per free parameter, and gives the standard errors.}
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
    exponentially with the gaps of models that allow a return. Gradients,
    posterior states, most likely paths and occupation probabilities take
    the same routes under both; see \emph{Routes} in Details.}
  \item{cluster}{\code{NULL} to compute in this process, or a cluster made
    by \code{\link[parallel]{makeCluster}} (a socket cluster on this machine
    or across hosts) to share every likelihood evaluation among its workers;
    see Details.}
  \item{close_visits}{what to do with visits of one subject that fall on
    one lattice point. \code{"error"} (the default) refuses them.
    \code{"last"} keeps one per point without losing what was recorded: a
    visit recording an absorbing state (with or without
    \code{exact_absorbing}) that shares the point of an earlier visit moves
    to the next lattice point; of other visits on one point, one recording
    an absorbing state is kept over the others, one with an observed state
    over one without (\code{NA}), the subject's first visit over later ones
    (the paths start there), and otherwise the last. A message counts the
    dropped visits with and without a recorded state and the moved ones;
    the -2 log-likelihood is then that of the kept visits.}
  \item{covariates_at}{which visit's transition covariates the steps of an
    interval between two visits read. \code{"start"} (the default) holds the
    covariates of the visit that opens the interval over every step of
    \eqn{(t_i, t_{i+1}]}, including the step into the next visit (and into
    an exact death), as continuous-time models hold covariates from each
    visit to the next. \code{"end"} reads the covariates of the latest visit
    at or before each lattice point, so the step into a visit reads that
    visit's own row (the reading of earlier versions). Misclassification
    covariates are always those of the visit being scored, and the first
    visit's transition covariates are not used with \code{"start"}.}
  \item{threads}{the native threads each likelihood, gradient and analysis
    run splits the subjects over: a whole number from 1 to 1024, by default
    \code{getOption("qorvel.threads", 1L)}. Every result is the same, to the
    last bit, whatever the number. Where \R CMD check limits the cores a
    package may use (\env{_R_CHECK_LIMIT_CORES_}), at most 2 are used. The
    fit keeps the number for its later computations; see Details.}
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

\emph{Per-step coefficients.} Intercepts are per-step logits: on a fine
lattice the probability of a move in one step is close to its rate times the
step, so an intercept is close to \code{log(rate * step)} and halving the
step lowers it by about \code{log(2)}; slopes are per-step log odds ratios,
close to log hazard ratios on fine lattices. \code{\link{rates}} and
\code{\link{hazard_ratios}} give the fit on the continuous-time scale.

\emph{Choosing the step.} Continuous-time data ask for a lattice fine
enough that the moves between visits fit (at most one move per step) and
that the discrete-time process approximates the continuous one; a finer
lattice costs more. The answers of a fit err by about a constant times the
step: with yearly rates of a few tenths, steps of 1/2 or 1/4 year put
transition probabilities off by 0.01 to 0.04, too much for most uses,
while 1/12 gives about two decimals and 1/52 about three. Estimates that
agree within their standard errors at two steps do not show that the
coarser is fine. Measure instead: \code{\link{step_check}(fit)} refits at
half the step from the fit's estimates and reports the change of the
-2 log-likelihood, the slopes, the rates, the transition probabilities,
the sojourn times and any quantity of your own, with the extrapolation to
step 0 and a verdict; halve the step until the quantities you report
change by less than you care about. \code{\link{qorvel_count}} reports the
work of one evaluation (and the memory the largest subject needs) at a
step before fitting.

\emph{Convergence.} A fit is called converged only when the optimiser
reports convergence, the gradient at the solution is small (a Newton step
would lower -2 log-likelihood by less than 0.001) and the Hessian is
positive definite; otherwise a warning names the reason and the parameters
concerned, such as estimates that run off towards the boundary (per-step
logits beyond 20 in size). A trial point at which the likelihood cannot be
evaluated (a non-finite value) is treated as infeasible and the optimiser
backs off from it; at the starting values it is an error.

\emph{Where paths start and how visits are read.} Each subject's
likelihood is the sum, over the states \eqn{s} a path may start in and
over the paths from there, of
\deqn{\pi(s) w_1(s) \prod_k P(s_{k-1}, s_k) \prod_{j > 1} w_j(s_{t_j})}{pi(s) w1(s) prod P(s[k-1], s[k]) prod w[j](s at visit j)}
where \eqn{\pi} is the starting distribution (1 for the single starting
state, the given probabilities, or the estimated logit) and \eqn{w_j} is
what visit \eqn{j} weighs a true state by: the misclassification
probability of its record, the sum of those probabilities over a censored
visit's set, 1 or 0 for a visit known to be true (or without
misclassification), 1 for a visit without a record. The first visit's
factor \eqn{w_1} is the misclassification probability of its record with
\code{first_visit = "weighed"}, the hidden Markov likelihood that msm and
other hidden Markov programs maximise: on fine lattices the -2
log-likelihood is then comparable with theirs. With \code{"known"} it is 1
for a starting state that agrees with the record (0 otherwise): the
likelihood of the later visits given where the paths start.

The starting logit's gradient is exact (the posterior probability of each
starting state minus its prior, times the logit's terms), so its parameters
take part in the fit, \code{vcov}, \code{summary}, \code{tidy} and
\code{anova} like any other; their starting values are the log odds of the
first recorded states. Simulation draws each subject's starting state from
its own distribution. A \code{cluster} cannot be used with any of these
arguments yet.

\emph{Likelihood scale.} With \code{exact_absorbing = TRUE} each entry
into an absorbing state contributes the probability of that move in one
lattice step, not a density, so the lattice log-likelihood falls with the
step. \code{logLik}, \code{AIC}, \code{BIC} and the printed -2
log-likelihood are therefore on the density scale: the lattice
log-likelihood minus \code{D log h} (\code{D} entries, \code{h} the step in
time units), comparable across steps and with continuous-time fits. The
lattice-scale value is kept as \code{minus2loglik_lattice}.

\emph{Routes.} The engine computes over one of four routes, all giving the
same likelihood (up to rounding), the same counts and the same error for the
same subject: \code{"exhaustive"}, every admissible path enumerated;
\code{"merged"}, a walk over the partial paths merged at each lattice point;
\code{"markov"}, products of transition matrices, for models without
path-dependent terms; and \code{"kept"}, for models with them, the merged
lattices kept from the first evaluation over the subjects and evaluated
afresh at each parameter value. One rule chooses the route of each
computation:
\tabular{lll}{
  \emph{computation} \tab \code{evaluator = "collapsed"} \tab \code{evaluator = "exhaustive"} \cr
  likelihood \tab \code{"markov"} without path-dependent terms, \code{"kept"} with them \tab \code{"exhaustive"} \cr
  counts (\code{\link{qorvel_count}}) \tab \code{"markov"} without path-dependent terms, \code{"merged"} with them \tab \code{"exhaustive"} \cr
  gradient (\code{method = "BFGS"}, \code{hessian = TRUE}) \tab as the likelihood \tab as under \code{"collapsed"} \cr
  \code{\link{posterior_states}}, \code{\link{viterbi}}, the lattice sizes of \code{qorvel_count} \tab \code{"merged"} \tab \code{"merged"} \cr
  \code{\link{transition_probs}}, \code{\link{prevalence}}, \code{\link{total_los}} \tab \code{"merged"} \tab \code{"merged"} \cr
  \code{\link[=simulate.qorvel]{simulate}} \tab paths drawn one by one \tab paths drawn one by one
}
Starting probabilities, a weighed first visit and known, censored or
exactly timed visits take the same routes, with the same results on each.
The enumeration has no gradient, so gradients take the collapsed routes under
both settings; posterior states, most likely paths and lattice sizes read
each subject's merged lattice, which only the merged walk makes; the
occupation probabilities behind \code{transition_probs}, \code{prevalence}
and \code{total_los} walk a lattice of their own from the
chosen state, without visits. An evaluation that the kept lattices cannot
decide (they would exceed the memory limit, or a probability is not finite
or an error probability is 0 where a visit needs it) falls back to the merged
walk, which gives the result or the error. A likelihood or gradient
evaluation that fails, for instance at an optimiser's trial point where a
subject's visits become impossible (the optimiser treats such a point as
infeasible), leaves the engines, their kept lattices and counting runs in
place for the next evaluation.

With \code{threads} above 1, the engine cuts the subjects into consecutive
shares of about equal expected work and runs each share in a thread of its
own, over the same data and model; the shares' per-subject results are then
summed in subject order, so the log-likelihood, its gradient, the counts,
posterior states and most likely paths are bit-identical to one thread's,
and a failing run names the subject one thread would name. Only R's own
thread calls R (an interrupt stops every share, within a long subject as
well as between subjects). No more threads are started than there are
subjects or cores the process may run on (its affinity mask, as
\command{taskset} or a batch system sets it), and the shares' lattices together keep to
\code{getOption("qorvel.memory_limit")} (see \link{qorvel-package}). Simulation, the exhaustive
enumeration and occupation probabilities run on one thread. Threads pay for
models with history terms; for models without them the matrix products are
so fast that a 10,000-subject evaluation gains little. They combine with a
\code{cluster}: every worker's engine uses \code{threads} threads.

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
\code{counts} (the work of one evaluation), \code{evaluations} and
\code{gradient_evaluations} (those of the whole fit, as the engine counted
them), \code{diagnostics} (the convergence verdict, its reasons, the largest
gradient and the Newton decrement), \code{minus2loglik_lattice}, the numbers of subjects and visits, and
what is needed to evaluate and simulate the model again; every element is
described in \code{\link{qorvel-object}}. See
\code{\link{qorvel-methods}}, \code{\link{formula.qorvel}},
\code{\link{anova.qorvel}}, \code{\link{odds_ratios}},
\code{\link{tidy.qorvel}}, \code{\link{simulate.qorvel}},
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
