#ifndef QORVEL_ENGINE_BACKWARDPASS_H
#define QORVEL_ENGINE_BACKWARDPASS_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/ScaledNumber.h"
#include "engine/MemoryBudget.h"
#include "engine/MergedLattice.h"

namespace qorvel {

// The backward pass of a lattice whose forward pass is done: for each node,
// the probability of the tree's remaining observations given that a path
// passes through it, and from it the posterior probability of every move.
// Like the forward masses these are mantissas with one power-of-two exponent
// per level, so that cases whose likelihood underflows a double still get
// finite posteriors.
//
// One pass serves every lattice through a view (a class, not a virtual
// interface, so the inner loops inline) with:
//   std::size_t nLevels(), size(), levelBegin(k), levelEnd(k);
//   double forward(m);              the forward mass of node m, times 2^-forwardExponent(k)
//   std::int64_t forwardExponent(k);
//   Moves moves(k);                 the moves of level k's nodes, visited node by
//                                   node in index order: moves.visit(m, f) calls
//                                   f(child, weight, state) for each move out of m,
//                                   in ascending state order; moves.backward(begin,
//                                   end, mass) sets mass[m] to the sum of weight *
//                                   mass[child] over m's moves (in that order, or in
//                                   the order its layout keeps them), for the
//                                   level's nodes, and returns the largest (the inner
//                                   loop of the pass, written per layout for speed).
//                                   Only visitMovePosteriors needs visit().
//                                   The pass asks moves(k) once level k + 1's masses,
//                                   exponent(k + 1) and likelihoodMantissa() are final.
// MergedLattice::View and the kept lattices' view in StructuredEvaluator are two.
class BackwardPass {
public:
    // Computes the masses over `view`, whose lattice and weights must stay
    // unchanged while this pass is read. The last level must have positive mass.
    template <class View>
    void run(const View& view);
    // ... over a merged lattice, which nodePosterior() then reads.
    void run(const MergedLattice& lattice) {
        myLattice = &lattice;
        run(MergedLattice::View(lattice));
    }

    // The tree's likelihood is likelihoodMantissa() * 2^forwardExponent(last).
    double likelihoodMantissa() const { return myLikelihoodMantissa; }
    double mass(std::size_t m) const { return myMass[m]; }
    const double* masses() const { return myMass.data(); }
    std::int64_t exponent(std::size_t k) const { return myExponents[k]; }

    // Visits P(the path takes the move | the observations) of every move of
    // `view` (the one run() read), level by level and node by node in index
    // order: visitor.level(k) per level below the last, then per node of it
    // visitor.node(m), visitor.move(state, posterior) per move out of m in
    // ascending state order, and visitor.endNode().
    template <class View, class Visitor>
    void visitMovePosteriors(const View& view, Visitor& visitor) const;

    // P(the path passes through merged node m | the tree's observations),
    // after run(const MergedLattice&).
    double nodePosterior(std::size_t m) const;

    double heldBytes() const { return heldBytesOf(myMass) + heldBytesOf(myExponents); }

private:
    const MergedLattice* myLattice = nullptr;
    std::vector<double> myMass;             // per node, scaled by 2^-myExponents[level]
    std::vector<std::int64_t> myExponents;  // per level
    double myLikelihoodMantissa = 0.0;      // tree likelihood = mantissa * 2^forwardExponent(last)
};

template <class View>
void BackwardPass::run(const View& view) {
    const std::size_t levels = view.nLevels();
    // Every entry is written before it is read; they only grow, so warm runs allocate nothing.
    if (myMass.size() < view.size()) myMass.resize(view.size());
    if (myExponents.size() < levels) myExponents.resize(levels);
    double* mass = myMass.data();
    const std::size_t last = levels - 1;
    myLikelihoodMantissa = 0.0;
    for (std::size_t m = view.levelBegin(last); m < view.levelEnd(last); ++m) {
        mass[m] = 1.0;
        myLikelihoodMantissa += view.forward(m);
    }
    myExponents[last] = 0;
    for (std::size_t k = last; k-- > 0;) {
        auto moves = view.moves(k);
        const std::size_t begin = view.levelBegin(k), end = view.levelEnd(k);
        const double largest = moves.backward(begin, end, mass);
        // As normaliseToLargest, the largest taken on the way.
        const int e = binaryExponent(largest);
        scaleByPowerOfTwo(mass + begin, end - begin, e);
        myExponents[k] = myExponents[k + 1] + e;
    }
}

template <class View, class Visitor>
void BackwardPass::visitMovePosteriors(const View& view, Visitor& visitor) const {
    const std::size_t last = view.nLevels() - 1;
    const double* mass = myMass.data();
    const double likelihood = myLikelihoodMantissa;
    for (std::size_t k = 0; k < last; ++k) {
        const std::int64_t shift =
            view.forwardExponent(k) + myExponents[k + 1] - view.forwardExponent(last);
        // 2^shift as a factor where it is a normal double: the product then
        // rounds as ldexp does.
        const bool byFactor = shift > -1000 && shift < 1000;
        const double factor = byFactor ? std::ldexp(1.0, static_cast<int>(shift)) : 0.0;
        auto moves = view.moves(k);
        visitor.level(k);
        const std::size_t begin = view.levelBegin(k), end = view.levelEnd(k);
        for (std::size_t m = begin; m < end; ++m) {
            visitor.node(m);
            const double alpha = view.forward(m);
            moves.visit(m, [&](std::size_t child, double weight, unsigned state) {
                const double product = alpha * weight * mass[child];
                visitor.move(state,
                             (byFactor ? product * factor : scaledByPowerOfTwo(product, shift)) /
                                 likelihood);
            });
            visitor.endNode();
        }
    }
}

}  // namespace qorvel

#endif
