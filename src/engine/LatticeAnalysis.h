#ifndef QORVEL_ENGINE_LATTICEANALYSIS_H
#define QORVEL_ENGINE_LATTICEANALYSIS_H

#include <memory>

#include "engine/MergedLattice.h"

namespace qorvel {

class Environment;

// A lattice point of a case, as the analyses that report per point give it.
struct LatticePoint {
    int subject;
    double time;
    unsigned long long row;  // the data row of the point (see TimePoint::dataIndex)
    bool isObservation;
};

// A computation over the merged lattice of each tree of a likelihood run,
// after the collapsed evaluator's forward pass has succeeded for the tree. The
// Environment stands at the case; its timeSteps()[k] is the time point of
// level k, and the lattice is valid until the next tree starts.
class LatticeAnalysis {
public:
    virtual ~LatticeAnalysis() = default;

    virtual void startSession() {}
    virtual void startCase(Environment&) {}
    // The tree's levels 0 ... lattice.nLevels() - 1; the last one holds the
    // complete paths.
    virtual void analyseTree(MergedLattice& lattice, Environment& env) = 0;
    // Called only for a case with a complete path.
    virtual void finishCase(Environment&) {}

    // For runs split over consecutive shares of the cases: a fresh analysis of
    // the same kind for one share, or null when this one cannot be split.
    virtual std::unique_ptr<LatticeAnalysis> makeShare() const { return nullptr; }
    // Adds what `share` (made by makeShare, run over the cases that follow
    // those already added) found, as if one run had covered them all.
    virtual void appendShare(const LatticeAnalysis& share) { static_cast<void>(share); }
};

}  // namespace qorvel

#endif
