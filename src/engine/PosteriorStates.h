#ifndef QORVEL_ENGINE_POSTERIORSTATES_H
#define QORVEL_ENGINE_POSTERIORSTATES_H

#include <vector>

#include "engine/BackwardPass.h"
#include "engine/LatticeAnalysis.h"

namespace qorvel {

// The probability of each true state at the observations of every selected
// case (or at every lattice point), given all of the case's observations:
// forward mass times backward mass over the case likelihood, summed over the
// merged nodes of the point.
class PosteriorStates final : public LatticeAnalysis {
public:
    // `everyPoint`: report every lattice point, not only the observations.
    PosteriorStates(unsigned nStates, bool everyPoint)
        : myNStates(nStates), myEveryPoint(everyPoint) {}

    void startSession() override;
    void analyseTree(MergedLattice& lattice, Environment& env) override;
    std::unique_ptr<LatticeAnalysis> makeShare() const override {
        return std::make_unique<PosteriorStates>(myNStates, myEveryPoint);
    }
    void appendShare(const LatticeAnalysis& share) override;

    // In case order, then time order.
    const std::vector<LatticePoint>& points() const { return myPoints; }
    // nStates probabilities per point, point after point.
    const std::vector<double>& probabilities() const { return myProbabilities; }

private:
    unsigned myNStates;
    bool myEveryPoint;
    BackwardPass myBackward;
    std::vector<LatticePoint> myPoints;
    std::vector<double> myProbabilities;
};

}  // namespace qorvel

#endif
