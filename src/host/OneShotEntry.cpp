// The one-shot entry: builds an engine from the host's vectors, runs it once
// over all cases and writes six results. Called through .C, so every
// argument is a pointer to the first element of an R vector.

#include <memory>
#include <string>

#include "host/ErrorMessage.h"
#include "host/HostEntries.h"
#include "host/HostServices.h"
#include "host/ModelVectors.h"

// Inputs: doLikelihood (1: non-zero for the log-likelihood, zero to count the
// work only), then the 40 model and data vectors in the order of
// qorvel::ModelVectors, then results (6 doubles).
// Output: results = -2 log-likelihood (0 when counting), cases, complete
// paths, evaluated nodes, rejected candidates, path nodes; written only when
// the run completes.
// Precondition this entry cannot check: .C hands over bare pointers, so the
// lengths of the vectors (and their types: the registration lists none) are
// invisible here. Every vector must be at least as long as its counts imply
// (ModelVectors.h gives the shapes; makeManager checks the same rules); a
// shorter one is read past its end. The values themselves are checked as in
// the handle interface. R code calls this entry only through the package's
// checked wrapper one_shot_entry() (R/engine.R), which applies those length
// and type rules first.
// Any failure becomes an R error "Caught exception: <message>" and a line end;
// an interrupt from the user becomes the R error "interrupted".
extern "C" void qorvelCEntry(
    int* doLikelihood, double* freeParams, double* fullParams, int* misclassificationType,
    int* nFreeParams, int* subject, double* time, int* state, int* transitionAllowed,
    int* misclassificationAllowed, double* covariates, int* transitionCovariateConstraints,
    double* misclassificationCovariates, int* misclassificationCovariateConstraints,
    int* transitionInterceptConstraints, int* misclassificationInterceptConstraints,
    char** pathTermNames, double* pathInitialValue, int* transitionPathConstraints,
    int* misclassificationPathConstraints, double* initialProbabilities, int* nStates,
    int* ignoredArgument, int* nTransitionPredictors, int* nTransitionInterceptParams,
    int* nMisclassificationPredictors, int* nMisclassificationInterceptParams, int* nObservations,
    int* ignoredCount, int* nTransitionCovariates, int* nTransitionCovariateParams,
    int* nMisclassificationCovariates, int* nMisclassificationCovariateParams, int* nPathTerms,
    int* nTransitionPathParams, int* nMisclassificationPathParams, int* isPicky, int* nFixed,
    int* fixedPositions, int* stepNumerator, int* stepDenominator, double* results) {
    qorvel::ErrorMessage message;
    message.guard([&] {
        const qorvel::ModelVectors vectors{
            freeParams, fullParams, misclassificationType, nFreeParams, subject, time, state,
            transitionAllowed, misclassificationAllowed, covariates, transitionCovariateConstraints,
            misclassificationCovariates, misclassificationCovariateConstraints,
            transitionInterceptConstraints, misclassificationInterceptConstraints, pathTermNames,
            pathInitialValue, transitionPathConstraints, misclassificationPathConstraints,
            initialProbabilities, nStates, ignoredArgument, nTransitionPredictors,
            nTransitionInterceptParams, nMisclassificationPredictors,
            nMisclassificationInterceptParams, nObservations, ignoredCount, nTransitionCovariates,
            nTransitionCovariateParams, nMisclassificationCovariates,
            nMisclassificationCovariateParams, nPathTerms, nTransitionPathParams,
            nMisclassificationPathParams, isPicky, nFixed, fixedPositions, stepNumerator,
            stepDenominator};
        std::unique_ptr<qorvel::Manager> manager =
            qorvel::makeEngine(vectors, qorvel::hostUniform, qorvel::hostInterruptPending);
        double run[qorvel::Manager::nResults];
        manager->go(run, *doLikelihood);
        run[0] *= -2.0;
        for (int k = 0; k < qorvel::Manager::nResults; ++k) results[k] = run[k];
    });
    if (!message.empty()) {
        if (!message.interrupted()) message.appendLineEnd();
        Rf_error("%s", message.text());
    }
}
