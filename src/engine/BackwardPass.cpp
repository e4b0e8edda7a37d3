/*
 * Joins a merged node's forward and backward masses into its posterior probability.
 */
#include "engine/BackwardPass.h"

namespace qorvel {

double BackwardPass::nodePosterior(std::size_t m) const {
    const std::size_t k = myLattice->level(m);
    const std::size_t last = myLattice->nLevels() - 1;
    const double product = myLattice->node(m).probability() * myMass[m];
    // Combining exponents first lets tiny likelihoods cancel before anything underflows.
    return scaledByPowerOfTwo(product,
                              myLattice->exponent(k) + myExponents[k] - myLattice->exponent(last)) /
           myLikelihoodMantissa;
}

}  // namespace qorvel
