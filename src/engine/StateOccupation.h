#ifndef QORVEL_ENGINE_STATEOCCUPATION_H
#define QORVEL_ENGINE_STATEOCCUPATION_H

#include <vector>

#include "engine/LatticeAnalysis.h"

namespace qorvel {

// The probability of each true state at every level of a tree without
// observations: the forward masses of the level's merged nodes, summed by
// state. Exact for path-dependent models too, since the merged nodes carry
// the history values.
class StateOccupation final : public LatticeAnalysis {
public:
    explicit StateOccupation(unsigned nStates) : myNStates(nStates) {}

    void startSession() override { myProbabilities.clear(); }
    void analyseTree(MergedLattice& lattice, Environment& env) override;

    // nStates probabilities per level of the last tree, level after level.
    const std::vector<double>& probabilities() const { return myProbabilities; }

private:
    unsigned myNStates;
    std::vector<double> myProbabilities;
};

}  // namespace qorvel

#endif
