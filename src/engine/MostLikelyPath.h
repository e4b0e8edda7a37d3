#ifndef QORVEL_ENGINE_MOSTLIKELYPATH_H
#define QORVEL_ENGINE_MOSTLIKELYPATH_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/LatticeAnalysis.h"

namespace qorvel {

// The single most probable true path of every selected case given its
// observations, by max-product over the merged lattice with traceback. The
// probability of a path is the one the likelihood gives it: the product of
// its moves' transition probabilities and of the misclassification
// probabilities of its observations, so that it is the joint probability of
// the path and the observations. Of paths whose probabilities agree to a
// relative 1e-12 (equal but for rounding) the one with the lower state at the
// first point where they differ is taken.
class MostLikelyPath final : public LatticeAnalysis {
public:
    // `everyPoint`: report every lattice point, not only the observations.
    explicit MostLikelyPath(bool everyPoint) : myEveryPoint(everyPoint) {}

    void startSession() override;
    void analyseTree(MergedLattice& lattice, Environment& env) override;
    std::unique_ptr<LatticeAnalysis> makeShare() const override {
        return std::make_unique<MostLikelyPath>(myEveryPoint);
    }
    void appendShare(const LatticeAnalysis& share) override;

    // In case order, then time order, with the path's state at each.
    const std::vector<LatticePoint>& points() const { return myPoints; }
    const std::vector<unsigned>& states() const { return myStates; }
    // Per case: its identifier and the natural logarithm of its path's probability.
    const std::vector<int>& subjects() const { return mySubjects; }
    const std::vector<double>& logProbabilities() const { return myLogProbabilities; }

private:
    // 1 when a exceeds b by more than rounding, -1 the other way round, 0 for a tie.
    static int compare(double a, double b);

    bool myEveryPoint;
    std::vector<LatticePoint> myPoints;
    std::vector<unsigned> myStates;
    std::vector<int> mySubjects;
    std::vector<double> myLogProbabilities;

    // Per merged node of the current tree.
    std::vector<double> myBest;  // best prefix probability, scaled per level
    std::vector<std::int64_t> myPredecessor;
    std::vector<std::size_t> myRank;        // lexicographic rank of the best prefix in its level
    std::vector<std::int64_t> myExponents;  // per level
    std::vector<std::size_t> myOrder;
    std::vector<std::size_t> myPath;  // the merged node of each level, after traceback
};

}  // namespace qorvel

#endif
