#ifndef QORVEL_HOST_MODELVECTORS_H
#define QORVEL_HOST_MODELVECTORS_H

#include <memory>

#include "engine/Manager.h"
#include "model/Model.h"

namespace qorvel {

// The 40 model and data vectors both host entries receive, in their order
// (arguments 2 to 41 of the one-shot entry). Counts are read from the first
// element of their vector. n: observations, S: states, p, q: transition and
// misclassification covariates, P, Q: their numbers of linear predictors.
struct ModelVectors {
    const double* freeParams;                            // nFreeParams
    const double* fullParams;                            // one per parameter position
    const int* misclassificationType;                    // 0 none, 2 fixed, else logit
    const int* nFreeParams;
    const int* subject;                                  // n
    const double* time;                                  // n
    const int* state;                                    // n, 0-based, negative: not observed
    const int* transitionAllowed;                        // S x S, row = state left
    const int* misclassificationAllowed;                 // S x S, row = true state
    const double* covariates;                            // n x p, column by column
    const int* transitionCovariateConstraints;           // p x P, row by row, 1-based
    const double* misclassificationCovariates;           // n x q, column by column
    const int* misclassificationCovariateConstraints;    // q x Q
    const int* transitionInterceptConstraints;           // P
    const int* misclassificationInterceptConstraints;    // Q
    const char* const* pathTermNames;                    // nPathTerms
    const double* pathInitialValue;
    const int* transitionPathConstraints;                // nPathTerms x P
    const int* misclassificationPathConstraints;         // nPathTerms x Q
    const double* initialProbabilities;                  // S
    const int* nStates;
    const int* ignoredArgument;
    const int* nTransitionPredictors;
    const int* nTransitionInterceptParams;
    const int* nMisclassificationPredictors;
    const int* nMisclassificationInterceptParams;
    const int* nObservations;
    const int* ignoredCount;
    const int* nTransitionCovariates;
    const int* nTransitionCovariateParams;
    const int* nMisclassificationCovariates;
    const int* nMisclassificationCovariateParams;
    const int* nPathTerms;
    const int* nTransitionPathParams;
    const int* nMisclassificationPathParams;
    const int* isPicky;
    const int* nFixed;
    const int* fixedPositions;                           // nFixed, 0-based, ascending
    const int* stepNumerator;
    const int* stepDenominator;
};

// Rejects (std::invalid_argument naming the argument) a negative row or
// covariate count, fixed positions that are negative or not strictly
// increasing, a non-finite parameter value among those the builder will read,
// and a non-finite initial value of the path-dependent terms. The builder
// checks the model's counts and that the parameter vector covers the model
// exactly; what the counts imply about vector lengths is the caller's to check
// where it can. Run by makeModel.
void checkVectors(const ModelVectors& v);

// The model the vectors describe, built from their parameter values.
std::unique_ptr<Model> makeModel(const ModelVectors& v);

// A complete engine over the vectors' data and model, with all cases selected,
// the given source of uniform numbers for simulation and the check its runs
// poll for interrupts (none: never interrupted).
std::unique_ptr<Manager> makeEngine(const ModelVectors& v, UniformSource uniform,
                                    InterruptCheck interrupt = nullptr);

}  // namespace qorvel

#endif
