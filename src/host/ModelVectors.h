#ifndef QORVEL_HOST_MODELVECTORS_H
#define QORVEL_HOST_MODELVECTORS_H

#include <cstddef>
#include <memory>
#include <string>

#include "engine/Manager.h"
#include "engine/RunResults.h"
#include "model/Model.h"

namespace qorvel {

// The 40 model and data vectors both host entries receive, in their order
// (arguments 2 to 41 of the one-shot entry): the one list every other list
// of them (the struct below, the argument checks' names and types, the
// one-shot entry's parameters) is made from. Each row: the name, the R type
// and the element type. Counts are read from the first element of their
// vector. n: observations, S: states, p, q: transition and misclassification
// covariates, P, Q: their numbers of linear predictors.
#define QORVEL_MODEL_VECTORS(X)                                                                    \
    X(freeParams, REALSXP, double)        /* nFreeParams */                                        \
    X(fullParams, REALSXP, double)        /* one per parameter position */                         \
    X(misclassificationType, INTSXP, int) /* MisclassificationKind */                              \
    X(nFreeParams, INTSXP, int)                                                                    \
    X(subject, INTSXP, int)                               /* n */                                  \
    X(time, REALSXP, double)                              /* n */                                  \
    X(state, INTSXP, int)                                 /* n, 0-based, negative: not observed */ \
    X(transitionAllowed, INTSXP, int)                     /* S x S, row = state left */            \
    X(misclassificationAllowed, INTSXP, int)              /* S x S, row = true state */            \
    X(covariates, REALSXP, double)                        /* n x p, column by column */            \
    X(transitionCovariateConstraints, INTSXP, int)        /* p x P, row by row, 1-based */         \
    X(misclassificationCovariates, REALSXP, double)       /* n x q, column by column */            \
    X(misclassificationCovariateConstraints, INTSXP, int) /* q x Q */                              \
    X(transitionInterceptConstraints, INTSXP, int)        /* P */                                  \
    X(misclassificationInterceptConstraints, INTSXP, int) /* Q */                                  \
    X(pathTermNames, STRSXP, const char*)                 /* nPathTerms */                         \
    X(pathInitialValue, REALSXP, double)                                                           \
    X(transitionPathConstraints, INTSXP, int)        /* nPathTerms x P */                          \
    X(misclassificationPathConstraints, INTSXP, int) /* nPathTerms x Q */                          \
    X(initialProbabilities, REALSXP, double)         /* S */                                       \
    X(nStates, INTSXP, int)                                                                        \
    X(ignoredArgument, INTSXP, int)                                                                \
    X(nTransitionPredictors, INTSXP, int)                                                          \
    X(nTransitionInterceptParams, INTSXP, int)                                                     \
    X(nMisclassificationPredictors, INTSXP, int)                                                   \
    X(nMisclassificationInterceptParams, INTSXP, int)                                              \
    X(nObservations, INTSXP, int)                                                                  \
    X(ignoredCount, INTSXP, int)                                                                   \
    X(nTransitionCovariates, INTSXP, int)                                                          \
    X(nTransitionCovariateParams, INTSXP, int)                                                     \
    X(nMisclassificationCovariates, INTSXP, int)                                                   \
    X(nMisclassificationCovariateParams, INTSXP, int)                                              \
    X(nPathTerms, INTSXP, int)                                                                     \
    X(nTransitionPathParams, INTSXP, int)                                                          \
    X(nMisclassificationPathParams, INTSXP, int)                                                   \
    X(isPicky, INTSXP, int) /* R's exact_absorbing: PickyStateTimeClassifier */                    \
    X(nFixed, INTSXP, int)                                                                         \
    X(fixedPositions, INTSXP, int) /* nFixed, 0-based, ascending */                                \
    X(stepNumerator, INTSXP, int)                                                                  \
    X(stepDenominator, INTSXP, int)

// Pointers to the first elements of the host's vectors (the names are
// pointers to read-only strings).
struct ModelVectors {
#define QORVEL_MODEL_VECTOR_MEMBER(name, rType, element) element const* name;
    QORVEL_MODEL_VECTORS(QORVEL_MODEL_VECTOR_MEMBER)
#undef QORVEL_MODEL_VECTOR_MEMBER
};

// The model vectors as .Call parameters (SEXP freeParams, ...) and as the
// initialiser of an array of them ({freeParams, ...}). Each row adds a comma
// before itself, and the first one is dropped.
#define QORVEL_DROP_FIRST(...) QORVEL_DROP_FIRST_(__VA_ARGS__)
#define QORVEL_DROP_FIRST_(empty, ...) __VA_ARGS__
#define QORVEL_MODEL_VECTOR_SEXP(name, rType, element) , SEXP name
#define QORVEL_MODEL_VECTOR_NAME_OF(name, rType, element) , name
#define QORVEL_MODEL_PARAMETERS QORVEL_DROP_FIRST(QORVEL_MODEL_VECTORS(QORVEL_MODEL_VECTOR_SEXP))
#define QORVEL_MODEL_ARRAY \
    { QORVEL_DROP_FIRST(QORVEL_MODEL_VECTORS(QORVEL_MODEL_VECTOR_NAME_OF)) }

// The number of model vectors.
#define QORVEL_MODEL_VECTOR_COUNT(name, rType, element) +1
constexpr int nModelVectors = 0 QORVEL_MODEL_VECTORS(QORVEL_MODEL_VECTOR_COUNT);
#undef QORVEL_MODEL_VECTOR_COUNT

// Rejects (std::invalid_argument naming the argument) a negative row or
// covariate count, fixed positions that are negative or not strictly
// increasing, a non-finite parameter value among those the builder will read,
// and a non-finite initial value of the path-dependent terms. The builder
// checks the model's counts and that the parameter vector covers the model
// exactly; what the counts imply about vector lengths is the caller's to check
// where it can. Run by makeModel.
void checkVectors(const ModelVectors& v);
// Rejects a misclassification type other than those of MisclassificationKind;
// the message starts with "`function`: argument " unless `function` is empty.
void requireMisclassificationType(int type, const std::string& function);

// The model the vectors describe, built from their parameter values.
std::unique_ptr<Model> makeModel(const ModelVectors& v);

// The one-shot run: an engine over the vectors, one run (a likelihood when
// `doLikelihood` is non-zero, a count otherwise), its six results into
// `results` with -2 log-likelihood first; the engine is destroyed before it
// returns. The caller has checked the vectors' lengths.
void runOneShot(const ModelVectors& vectors, int doLikelihood, double* results);

// A complete engine over the vectors' data and model, with all cases selected,
// the given source of uniform numbers for simulation and the check its runs
// poll for interrupts (none: never interrupted).
std::unique_ptr<Manager> makeEngine(const ModelVectors& v, UniformSource uniform,
                                    InterruptCheck interrupt = nullptr);

// A run's results as the host receives them, RunResults::kCount doubles in
// their order, the log-likelihood turned into -2 log-likelihood.
inline void writeHostResults(const RunResults& results, double* host) {
    const auto values = results.values();
    for (std::size_t k = 0; k < values.size(); ++k) host[k] = values[k];
    host[0] *= -2.0;
}

}  // namespace qorvel

#endif
