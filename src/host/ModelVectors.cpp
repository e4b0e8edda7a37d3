/*
 * Turns the host's raw vectors into a model, or into a complete engine that owns both model and
 * data. makeEngine calls makeModel, which runs checkVectors before it hands any pointer to the
 * builder, so bad input ends in std::invalid_argument before an engine exists. Counts arrive as
 * pointers and are read from their first element. The small helpers hold the message wording, so
 * the checks report R values in one style.
 */
#include "host/ModelVectors.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "builder/ModelBuilder.h"

namespace qorvel {
namespace {

void requireNonNegative(const int* count, const char* name) {
    if (*count < 0)
        throw std::invalid_argument(std::string("'") + name + "' must not be negative; got " +
                                    std::to_string(*count));
}

// A non-finite value as R writes it (R's NA is a NaN here).
std::string nonFinite(double value) {
    // NaN has to be tested first: it compares false with 0, so the line below would report it as
    // "-Inf".
    if (std::isnan(value)) return "NaN (or NA)";
    return value > 0 ? "Inf" : "-Inf";
}

// `what` opens the message, so an infinite second free parameter reads "'freeParams' element 2 is
// Inf; parameter values must be finite numbers".
void requireFinite(double value, const std::string& what) {
    if (!std::isfinite(value))
        throw std::invalid_argument(what + " is " + nonFinite(value) +
                                    "; parameter values must be finite numbers");
}

}  // namespace

void requireMisclassificationType(int type, const std::string& function) {
    if (type == kNoMisclassification || type == kLogitMisclassification ||
        type == kFixedMisclassification)
        return;
    throw std::invalid_argument(
        (function.empty() ? std::string() : function + ": argument ") +
        "'misclassificationType' must be 0 (none), 1 (multinomial logit) or 2 (fixed "
        "probabilities); got " +
        std::to_string(type));
}

// The builder checks the counts the model reads and that the parameter vector
// covers its positions exactly; the data's own counts (a model without
// misclassification ignores its covariate count), the order of the fixed
// positions and the values that will be read are checked here.
void checkVectors(const ModelVectors& v) {
    requireMisclassificationType(*v.misclassificationType, "");
    // Zero passes. These three counts are later cast to std::size_t in makeEngine, where a
    // negative one would wrap to a huge size.
    requireNonNegative(v.nObservations, "nObservations");
    requireNonNegative(v.nTransitionCovariates, "nTransitionCovariates");
    requireNonNegative(v.nMisclassificationCovariates, "nMisclassificationCovariates");
    // Messages number elements from 1, as R does, but print positions 0-based as given. With {0,
    // 3, 3} the loop stops at k = 2: "element 3 is 3 after 3".
    for (int k = 0; k < *v.nFixed; ++k) {
        const int position = v.fixedPositions[k];
        if (position < 0)
            throw std::invalid_argument("'fixedPositions' must not be negative; element " +
                                        std::to_string(k + 1) + " is " + std::to_string(position));
        // Using <= rejects duplicates as well as descending positions.
        if (k > 0 && position <= v.fixedPositions[k - 1])
            throw std::invalid_argument("'fixedPositions' must be strictly increasing; element " +
                                        std::to_string(k + 1) + " is " + std::to_string(position) +
                                        " after " + std::to_string(v.fixedPositions[k - 1]));
        // Only the fixed positions of fullParams are tested, so an NA at any other position passes
        // here.
        requireFinite(v.fullParams[position],
                      "'fullParams' at fixed position " + std::to_string(position));
    }
    for (int k = 0; k < *v.nFreeParams; ++k)
        requireFinite(v.freeParams[k], "'freeParams' element " + std::to_string(k + 1));
    // Without path-dependent terms the initial value may be NA.
    if (*v.nPathTerms > 0 && !std::isfinite(*v.pathInitialValue))
        throw std::invalid_argument("'pathInitialValue' is " + nonFinite(*v.pathInitialValue) +
                                    "; the path-dependent terms need a finite initial value");
}

std::unique_ptr<Model> makeModel(const ModelVectors& v) {
    checkVectors(v);
    ModelBuilder builder(v.freeParams, v.fullParams, static_cast<std::size_t>(*v.nFreeParams),
                         static_cast<std::size_t>(*v.nStates), static_cast<std::size_t>(*v.nFixed),
                         v.fixedPositions);
    // Many of these arguments share the type const int*, so two swapped ones would still compile;
    // keep the order in step with the builder's declaration.
    return builder.makeModel(
        v.misclassificationType, v.transitionAllowed, v.misclassificationAllowed,
        v.transitionCovariateConstraints, v.misclassificationCovariateConstraints,
        v.transitionInterceptConstraints, v.misclassificationInterceptConstraints,
        v.transitionPathConstraints, v.misclassificationPathConstraints, v.initialProbabilities,
        v.ignoredArgument, v.nTransitionPredictors, v.nTransitionInterceptParams,
        v.nMisclassificationPredictors, v.nMisclassificationInterceptParams,
        v.nTransitionCovariates, v.nTransitionCovariateParams, v.nMisclassificationCovariates,
        v.nMisclassificationCovariateParams, v.nPathTerms, v.pathTermNames, v.pathInitialValue,
        v.nTransitionPathParams, v.nMisclassificationPathParams);
}

std::unique_ptr<Manager> makeEngine(const ModelVectors& v, UniformSource uniform,
                                    InterruptCheck interrupt) {
    // The model comes first because building it runs the checks that the casts below rely on.
    std::unique_ptr<Model> model = makeModel(v);
    auto data = std::make_unique<Data>(
        static_cast<std::size_t>(*v.nObservations), v.subject, v.time, v.state, v.covariates,
        static_cast<std::size_t>(*v.nTransitionCovariates), v.misclassificationCovariates,
        static_cast<std::size_t>(*v.nMisclassificationCovariates));
    // Ownership of data and model passes to the manager; both local pointers are null afterwards.
    // Any non-zero isPicky counts as true.
    auto manager = std::make_unique<Manager>(
        std::move(data), std::move(model),
        FixedTimeStepsGenerator(*v.stepNumerator, *v.stepDenominator), *v.isPicky != 0);
    // Both callbacks are installed before the manager is returned, so they are in place for the
    // caller's first run.
    manager->environment().setUniformSource(std::move(uniform));
    manager->environment().setInterruptCheck(std::move(interrupt));
    return manager;
}

}  // namespace qorvel
