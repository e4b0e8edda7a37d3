/*
 * Turns a set of named fields with defaults into the long pointer-based call to makeModel, so a
 * test sets just the fields that matter to it. build() passes vectors through orNull(), counts by
 * address and path terms as C strings. These pointers lead into the ModelArgs itself, so it has to
 * stay alive and unchanged during the call.
 */
#ifndef QORVEL_CPPTESTS_BUILDER_MODELARGS_H
#define QORVEL_CPPTESTS_BUILDER_MODELARGS_H

// ModelBuilder::makeModel's arguments as one value, for tests that build
// models the way the host does.

#include <memory>
#include <string>
#include <vector>

#include "builder/ModelBuilder.h"

namespace qorvel::test {

// An empty vector is passed as a null pointer, so an argument that must not
// be read crashes the test if it is.
struct ModelArgs {
    // Selects the misclassification: the tests expect none for 0, fixed probabilities for 2 and a
    // logit for 1 and 3.
    int type = 0;
    std::vector<int> transitionAllowed, misclassificationAllowed;
    std::vector<int> transitionCovariateConstraints, misclassificationCovariateConstraints;
    std::vector<int> transitionInterceptConstraints, misclassificationInterceptConstraints;
    std::vector<int> transitionPathConstraints, misclassificationPathConstraints;
    // Left empty, this reaches the builder as null, which makeInitial() takes as a start in state
    // 0.
    std::vector<double> initial;
    int nTransitionPredictors = 0, nTransitionInterceptParams = 0;
    int nMisclassificationPredictors = 0, nMisclassificationInterceptParams = 0;
    int nTransitionCovariates = 0, nTransitionCovariateParams = 0;
    int nMisclassificationCovariates = 0, nMisclassificationCovariateParams = 0;
    int nPathTerms = 0;
    std::vector<std::string> pathTerms;
    double pathInitialValue = 1.0;
    int nTransitionPathParams = 0, nMisclassificationPathParams = 0;
};

template <class T>
const T* orNull(const std::vector<T>& v) {
    // The check is needed because data() of an empty vector may be non-null.
    return v.empty() ? nullptr : v.data();
}

inline std::unique_ptr<Model> build(ModelBuilder& builder, const ModelArgs& a) {
    // Borrows the characters of a.pathTerms, so it is valid for this call alone.
    std::vector<const char*> names;
    for (const std::string& name : a.pathTerms) names.push_back(name.c_str());
    return builder.makeModel(
        &a.type, orNull(a.transitionAllowed), orNull(a.misclassificationAllowed),
        orNull(a.transitionCovariateConstraints), orNull(a.misclassificationCovariateConstraints),
        orNull(a.transitionInterceptConstraints), orNull(a.misclassificationInterceptConstraints),
        orNull(a.transitionPathConstraints), orNull(a.misclassificationPathConstraints),
        orNull(a.initial), nullptr, &a.nTransitionPredictors, &a.nTransitionInterceptParams,
        &a.nMisclassificationPredictors, &a.nMisclassificationInterceptParams,
        &a.nTransitionCovariates, &a.nTransitionCovariateParams, &a.nMisclassificationCovariates,
        &a.nMisclassificationCovariateParams, &a.nPathTerms, orNull(names), &a.pathInitialValue,
        &a.nTransitionPathParams, &a.nMisclassificationPathParams);
}

}  // namespace qorvel::test

#endif
