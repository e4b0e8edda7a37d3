#ifndef QORVEL_ENGINE_BACKWARDPASS_H
#define QORVEL_ENGINE_BACKWARDPASS_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/MergedLattice.h"

namespace qorvel {

// The backward masses of a merged lattice whose forward pass is done: for
// each merged node, the probability of the tree's remaining observations
// given that a path passes through it. Like the forward masses they are kept
// as mantissas with one power-of-two exponent per level, so that cases whose
// likelihood underflows a double still get finite posteriors.
class BackwardPass {
public:
    // Computes the masses of `lattice`, which must stay unchanged while this
    // pass is read. The lattice's last level must have positive mass.
    void run(const MergedLattice& lattice);

    // P(the path passes through merged node m | the tree's observations).
    double nodePosterior(std::size_t m) const;
    // P(the path moves from m to its successor in `state` | the observations);
    // 0 for a move that is not on the lattice.
    double movePosterior(std::size_t m, unsigned state) const;

private:
    const MergedLattice* myLattice = nullptr;
    std::vector<double> myMass;             // per merged node, scaled by 2^-myExponents[level]
    std::vector<std::int64_t> myExponents;  // per level
    double myLikelihoodMantissa = 0.0;      // tree likelihood = mantissa * 2^exponent(last)
};

}  // namespace qorvel

#endif
