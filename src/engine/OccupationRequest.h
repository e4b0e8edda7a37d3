#ifndef QORVEL_ENGINE_OCCUPATIONREQUEST_H
#define QORVEL_ENGINE_OCCUPATIONREQUEST_H

#include <vector>

#include "context/Environment.h"

namespace qorvel {

struct EngineSetup;
class MemoryBudget;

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
    // outside the model, a covariate vector of another length, a time that
    // is not finite, not on the lattice (or beyond its int indices) or before
    // the start, and a horizon whose lattice would outgrow the memory limit.
    // The run polls `interrupt` as runs over cases do, and reserves its
    // lattice in `budget` when one is given (MemoryBudget::Exhausted). A
    // model without history computers takes products of its one-step matrix
    // instead of walking, in memory that does not grow with the horizon.
    std::vector<double> run(const EngineSetup& setup, const InterruptCheck& interrupt = {},
                            MemoryBudget* budget = nullptr) const;
};

}  // namespace qorvel

#endif
