#include "engine/BackwardPass.h"

#include <cmath>

namespace qorvel {

void BackwardPass::run(const MergedLattice& lattice) {
    myLattice = &lattice;
    const std::size_t levels = lattice.nLevels();
    const unsigned n = lattice.nStates();
    myMass.assign(lattice.size(), 0.0);
    myExponents.assign(levels, 0);
    const std::size_t last = levels - 1;
    myLikelihoodMantissa = 0.0;
    for (std::size_t m = lattice.levelBegin(last); m < lattice.levelEnd(last); ++m) {
        myMass[m] = 1.0;
        myLikelihoodMantissa += lattice.node(m).probability();
    }
    for (std::size_t k = last; k-- > 0;) {
        double largest = 0.0;
        for (std::size_t m = lattice.levelBegin(k); m < lattice.levelEnd(k); ++m) {
            double mass = 0.0;
            for (unsigned i = 0; i < n; ++i) {
                const std::int64_t child = lattice.successor(m, i);
                if (child >= 0)
                    mass += lattice.weight(m, i) * myMass[static_cast<std::size_t>(child)];
            }
            myMass[m] = mass;
            if (mass > largest) largest = mass;
        }
        int e = 0;
        if (largest > 0.0 && std::isfinite(largest)) std::frexp(largest, &e);
        scaleByPowerOfTwo(myMass.data() + lattice.levelBegin(k),
                          lattice.levelEnd(k) - lattice.levelBegin(k), e);
        myExponents[k] = myExponents[k + 1] + e;
    }
}

double BackwardPass::nodePosterior(std::size_t m) const {
    const std::size_t k = myLattice->level(m);
    const std::size_t last = myLattice->nLevels() - 1;
    const double product = myLattice->node(m).probability() * myMass[m];
    return scaledByPowerOfTwo(product,
                              myLattice->exponent(k) + myExponents[k] - myLattice->exponent(last)) /
           myLikelihoodMantissa;
}

double BackwardPass::movePosterior(std::size_t m, unsigned state) const {
    const std::int64_t child = myLattice->successor(m, state);
    if (child < 0) return 0.0;
    const std::size_t k = myLattice->level(m);
    const std::size_t last = myLattice->nLevels() - 1;
    const double product = myLattice->node(m).probability() * myLattice->weight(m, state) *
                           myMass[static_cast<std::size_t>(child)];
    return scaledByPowerOfTwo(
               product, myLattice->exponent(k) + myExponents[k + 1] - myLattice->exponent(last)) /
           myLikelihoodMantissa;
}

}  // namespace qorvel
