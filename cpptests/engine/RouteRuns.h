#ifndef QORVEL_CPPTESTS_ENGINE_ROUTERUNS_H
#define QORVEL_CPPTESTS_ENGINE_ROUTERUNS_H

// Runs of a Manager as the tests compare them: the results in the host's
// order (RunResults::values), written into `results` only when the run
// completes.

#include <vector>

#include "engine/Manager.h"

namespace qorvel::enginetest {

constexpr int kResults = static_cast<int>(RunResults::kCount);

inline void copyResults(const RunResults& run, double* results) {
    const auto values = run.values();
    for (std::size_t k = 0; k < values.size(); ++k) results[k] = values[k];
}

inline RunResults likelihoodOrCount(Manager& manager, int doLikelihood) {
    return doLikelihood != 0 ? manager.likelihood() : manager.count();
}

// Every path enumerated (the host's evaluator code 0).
inline void enumerate(Manager& manager, double* results, int doLikelihood) {
    manager.setRoutes(RouteSetting::exhaustive);
    copyResults(likelihoodOrCount(manager, doLikelihood), results);
}

// The routes of the setting in force, "automatic" (code 1) in place of
// "exhaustive".
inline void collapse(Manager& manager, double* results, int doLikelihood) {
    if (manager.routes() == RouteSetting::exhaustive) manager.setRoutes(RouteSetting::automatic);
    copyResults(likelihoodOrCount(manager, doLikelihood), results);
}

inline void gradientRun(Manager& manager, double* results, std::vector<double>& gradient) {
    copyResults(manager.gradient(gradient), results);
}

inline void analyseRun(Manager& manager, double* results, LatticeAnalysis& analysis) {
    copyResults(manager.analyse(analysis), results);
}

}  // namespace qorvel::enginetest

#endif
