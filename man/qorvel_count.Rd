\name{qorvel_count}
\alias{qorvel_count}
\alias{print.qorvel_count}
\title{Count the Work of One Likelihood Evaluation}
\description{
Counts the subjects, complete paths and nodes that one likelihood
evaluation of a model would visit if it listed every path, and the merged
nodes the default (collapsed) evaluator really works with, overall and per
subject, with the memory the largest subject needs, so that the lattice step
can be chosen before fitting.
}
\usage{
qorvel_count(formula, subject, data, transitions, covariates = NULL,
             history = NULL, history_start = 0, misclassification = NULL,
             initial = NULL, step = 1, exact_absorbing = FALSE, center = TRUE,
             constraint = NULL, fixed = NULL, start = NULL,
             evaluator = c("collapsed", "exhaustive"), cluster = NULL,
             close_visits = c("error", "last"), covariates_at = c("start", "end"),
             threads = getOption("qorvel.threads", 1L), initial_covariates = NULL,
             first_visit = NULL, known_true = NULL, censor = NULL,
             exact_times = NULL, ...)
\method{print}{qorvel_count}(x, n = 5L, ...)
}
\arguments{
  \item{formula, subject, data, transitions, covariates, history, history_start,
    misclassification, initial, step, exact_absorbing, center, constraint,
    fixed, start, close_visits, covariates_at, threads, initial_covariates,
    first_visit, known_true, censor, exact_times}{as for \code{\link{qorvel}}.}
  \item{evaluator}{as for \code{\link{qorvel}}: both give the same counts;
    the collapsed one finds them without visiting every path.}
  \item{cluster}{as for \code{\link{qorvel}}: the counts are made by the
    cluster's workers and equal those made in this process.}
  \item{...}{for \code{qorvel_count}, the fitting arguments of \code{qorvel}
    (\code{method}, \code{control}, \code{hessian}, \code{verbose}), accepted
    and ignored; for \code{print}, not used.}
  \item{x}{a count.}
  \item{n}{how many of the subjects with the most merged nodes (or paths)
    to print.}
}
\value{
An object of class \code{"qorvel_count"}: a list with \code{total} (cases,
complete paths, evaluated nodes, rejected candidates, nodes on complete
paths; with the collapsed evaluator also \code{merged_nodes}, and
\code{peak_mb}, about the memory in MB the subject with the most merged
nodes needs), \code{by_subject} (a data frame with the same counts, the
number of visits and the merged nodes per subject) and the \code{step}.
The path counts need no evaluation; the merged nodes come from one
likelihood run per subject at the starting values (\code{NA} for a subject
whose run fails there), because which partial paths merge depends on
their path-dependent values.
}
\examples{
transitions <- rbind(c(0, 1, 1), c(0, 0, 1), c(0, 0, 0))
misclassification <- list(allowed = rbind(c(0, 1, 0), c(1, 0, 0), c(0, 0, 0)))
qorvel_count(state ~ years, subject = id, data = cohort, transitions = transitions,
             misclassification = misclassification, initial = 1)
qorvel_count(state ~ years, subject = id, data = cohort, transitions = transitions,
             misclassification = misclassification, initial = 1, step = "1/2")
}
