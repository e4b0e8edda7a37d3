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
//
// At the observations instead, the most probable sequence of true states at
// the observations alone, the paths between them summed: the maximum over
// the merged nodes of the observation levels of the probability of all
// paths through them (max at those levels, sum in between). For a model
// without history computers a merged node is a state, so this is the most
// probable sequence of states at the observations; with them it is the most
// probable sequence of (state, history values) at the observations, whose
// states are reported. Of sequences whose probabilities agree to a relative
// 1e-12 the one whose node at each observation comes first in its level is
// taken. Its cost is that of one sum over the lattice per merged node of an
// observation level.
class MostLikelyPath final : public LatticeAnalysis {
public:
    enum class Decoding { Lattice, Observations };

    // `everyPoint`: report every lattice point, not only the observations
    // (of a lattice path only).
    explicit MostLikelyPath(bool everyPoint, Decoding decoding = Decoding::Lattice)
        : myEveryPoint(everyPoint && decoding == Decoding::Lattice), myDecoding(decoding) {}

    void startSession() override;
    void analyseTree(MergedLattice& lattice, Environment& env) override;
    std::unique_ptr<LatticeAnalysis> makeShare() const override {
        return std::make_unique<MostLikelyPath>(myEveryPoint, myDecoding);
    }
    void appendShare(const LatticeAnalysis& share) override;

    // In case order, then time order, with the path's state at each.
    const std::vector<LatticePoint>& points() const { return myPoints; }
    const std::vector<unsigned>& states() const { return myStates; }
    // Per case: its identifier and the natural logarithm of its path's
    // probability (at the observations: of the sequence's, the paths between
    // summed).
    const std::vector<int>& subjects() const { return mySubjects; }
    const std::vector<double>& logProbabilities() const { return myLogProbabilities; }

private:
    // 1 when a exceeds b by more than rounding, -1 the other way round, 0 for a tie.
    static int compare(double a, double b);
    // The sequence at the observations of the tree on `lattice`.
    void analyseObservations(MergedLattice& lattice, Environment& env);
    // Appends the case's record and the states of the merged nodes myPath
    // holds for the levels reported.
    void report(MergedLattice& lattice, Environment& env, double logProbability);

    bool myEveryPoint;
    Decoding myDecoding;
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

    // At the observations: per merged node of an observation level, the log
    // of the best sequence's probability up to it and the node it came from.
    std::vector<double> myLogBest;
    std::vector<double> mySums;                       // one origin's sums over its gap
    std::vector<std::vector<std::size_t>> myReached;  // per level of the gap, nodes with a sum
};

}  // namespace qorvel

#endif
