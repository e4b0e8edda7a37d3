#ifndef QORVEL_ENGINE_OCCUPATIONREQUEST_H
#define QORVEL_ENGINE_OCCUPATIONREQUEST_H

#include <vector>

namespace qorvel {

struct EngineSetup;

// The probability of each state at each of `times` (lattice times, none
// before `startTime`) for a path that starts in `startState` at lattice time
// `startTime`, with the history values of a path's start, the transition
// covariates `covariates` (one per covariate of the data) and no
// observations. It runs on a case of its own, on the merged walk, and reads
// none of the engine's cases, so several requests may run at once.
struct OccupationRequest {
    unsigned startState = 0;
    double startTime = 0.0;
    std::vector<double> covariates;
    std::vector<double> times;

    // nStates values per time, time after time, under `setup`'s model,
    // lattice and memory limit. Throws std::invalid_argument for a state
    // outside the model, a covariate vector of another length, or a time that
    // is not finite, not on the lattice or before the start.
    std::vector<double> run(const EngineSetup& setup) const;
};

}  // namespace qorvel

#endif
