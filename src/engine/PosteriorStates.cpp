/*
 * Collects state posteriors tree by tree in two vectors that grow together: point i owns the
 * myNStates probabilities from entry i * myNStates on. Whatever appends to one must append to the
 * other in the same order.
 */
#include "engine/PosteriorStates.h"

#include "context/Environment.h"

namespace qorvel {

void PosteriorStates::startSession() {
    myPoints.clear();
    myProbabilities.clear();
}

// Shares have to be appended in case order, and the cast requires one built by this class.
void PosteriorStates::appendShare(const LatticeAnalysis& share) {
    const auto& later = static_cast<const PosteriorStates&>(share);
    myPoints.insert(myPoints.end(), later.myPoints.begin(), later.myPoints.end());
    myProbabilities.insert(myProbabilities.end(), later.myProbabilities.begin(),
                           later.myProbabilities.end());
}

void PosteriorStates::analyseTree(MergedLattice& lattice, Environment& env) {
    myBackward.run(lattice);
    const int subject = env.dataIterator()->subject();
    for (std::size_t k = 0; k < lattice.nLevels(); ++k) {
        const TimePoint& point = env.timeSteps()[k];
        if (!myEveryPoint && !point.isObservation()) continue;
        myPoints.push_back(
            LatticePoint{subject, point.time(), point.dataIndex(), point.isObservation()});
        const std::size_t first = myProbabilities.size();
        myProbabilities.resize(first + myNStates, 0.0);
        // Nodes of a level with the same state add up. With 3 states and 2 points stored, first is
        // 6 and state 1 goes to entry 7.
        for (std::size_t m = lattice.levelBegin(k); m < lattice.levelEnd(k); ++m)
            myProbabilities[first + lattice.node(m).state()] += myBackward.nodePosterior(m);
    }
}

}  // namespace qorvel
