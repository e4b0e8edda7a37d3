#ifndef QORVEL_ENGINE_LATTICESIZE_H
#define QORVEL_ENGINE_LATTICESIZE_H

#include <algorithm>
#include <cstddef>
#include <memory>

#include "engine/LatticeAnalysis.h"

namespace qorvel {

// The work the collapsed evaluator really does: the merged nodes of every
// tree of a run, and the largest tree, which sets the memory a run needs.
class LatticeSize final : public LatticeAnalysis {
public:
    void startSession() override { myNodes = myPeak = 0.0; }
    void analyseTree(MergedLattice& lattice, Environment&) override {
        const double nodes = static_cast<double>(lattice.size());
        myNodes += nodes;
        if (nodes > myPeak) myPeak = nodes;
    }
    std::unique_ptr<LatticeAnalysis> makeShare() const override {
        return std::make_unique<LatticeSize>();
    }
    void appendShare(const LatticeAnalysis& share) override {
        const auto& size = static_cast<const LatticeSize&>(share);
        myNodes += size.myNodes;
        myPeak = std::max(myPeak, size.myPeak);
    }

    double nodes() const { return myNodes; }
    double peak() const { return myPeak; }

private:
    double myNodes = 0.0;
    double myPeak = 0.0;
};

}  // namespace qorvel

#endif
