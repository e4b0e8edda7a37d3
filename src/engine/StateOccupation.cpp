/*
 * Sums the masses of each lattice level's nodes by state into one row per level, applying the
 * level's power-of-two exponent so that rows of different levels are on one scale.
 */
#include "engine/StateOccupation.h"

#include "core/ScaledNumber.h"
#include "engine/MergedLattice.h"

namespace qorvel {

void StateOccupation::analyseTree(MergedLattice& lattice, Environment&) {
    myProbabilities.assign(lattice.nLevels() * myNStates, 0.0);
    for (std::size_t k = 0; k < lattice.nLevels(); ++k)
        for (std::size_t m = lattice.levelBegin(k); m < lattice.levelEnd(k); ++m)
            myProbabilities[k * myNStates + lattice.node(m).state()] +=
                scaledByPowerOfTwo(lattice.node(m).probability(), lattice.exponent(k));
}

}  // namespace qorvel
