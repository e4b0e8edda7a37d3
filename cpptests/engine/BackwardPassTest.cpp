/*
 * Checks the move posteriors and the likelihood that BackwardPass derives from a layered lattice.
 * HandLattice supplies the interface the pass works on, with nodes numbered level by level and
 * moves leading to the next level. The order of calls matters: runForward() fills the forward
 * masses, pass.run() does the backward sweep, and visitMovePosteriors() then reports to a
 * Posteriors visitor. One small lattice is compared with a sum over all its paths, and one long
 * lattice with a closed form that a plain double couldn't hold.
 */
#include "engine/BackwardPass.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "core/ScaledNumber.h"

namespace qorvel {
namespace {

// A lattice written out by hand: per node its level and its moves (child,
// weight, state), the forward masses normalised per level as the passes do.
struct HandLattice {
    // child is a node number in the whole lattice, not within its level.
    struct Move {
        std::size_t child;
        double weight;
        unsigned state;
    };
    // Level k holds the nodes from levelStart[k] up to, but not including, levelStart[k + 1]; the
    // last entry is the number of nodes.
    std::vector<std::size_t> levelStart;  // nLevels + 1 entries
    std::vector<std::vector<Move>> out;   // per node, its moves
    std::vector<double> alpha;            // per node
    // The scale taken out of the masses, summed from the root to this level; a forward mass has
    // its true size only together with it.
    std::vector<std::int64_t> exponents;  // per level

    std::size_t nLevels() const { return levelStart.size() - 1; }
    std::size_t size() const { return levelStart.back(); }
    std::size_t levelBegin(std::size_t k) const { return levelStart[k]; }
    std::size_t levelEnd(std::size_t k) const { return levelStart[k + 1]; }
    double forward(std::size_t m) const { return alpha[m]; }
    std::int64_t forwardExponent(std::size_t k) const { return exponents[k]; }
    struct Moves {
        const HandLattice* lattice;
        template <class F>
        void visit(std::size_t m, F&& f) const {
            for (const Move& move : lattice->out[m]) f(move.child, move.weight, move.state);
        }
        // Computes the backward mass of the nodes in [begin, end) from those of their children in
        // the same array, so the levels must be processed from last to first. A node without moves
        // gets 0. Returns the largest mass, which is 0 if no node in the range can go on.
        double backward(std::size_t begin, std::size_t end, double* mass) const {
            double largest = 0.0;
            for (std::size_t m = begin; m < end; ++m) {
                double sum = 0.0;
                visit(m, [&](std::size_t child, double weight, unsigned) {
                    sum += weight * mass[child];
                });
                mass[m] = sum;
                largest = std::max(largest, sum);
            }
            return largest;
        }
    };
    // The level is ignored because the moves are stored per node. The result points to this
    // lattice and must not outlive it.
    Moves moves(std::size_t) const { return Moves{this}; }

    void runForward() {
        alpha.assign(size(), 0.0);
        exponents.assign(nLevels(), 0);
        alpha[0] = 1.0;
        for (std::size_t k = 0; k + 1 < nLevels(); ++k) {
            for (std::size_t m = levelBegin(k); m < levelEnd(k); ++m)
                for (const Move& move : out[m]) alpha[move.child] += alpha[m] * move.weight;
            // Done once every node of level k has added its share, since all parents of level k +
            // 1 lie there. The next round then starts from normalised masses, which keeps long
            // lattices from underflowing.
            exponents[k + 1] = exponents[k] + normaliseToSum(&alpha[levelBegin(k + 1)],
                                                             levelEnd(k + 1) - levelBegin(k + 1));
        }
    }
};

// Visitor that collects the posteriors. byNode must have an entry for each node beforehand; node()
// sets the current node and clears its row, and the move() calls that follow add to it.
struct Posteriors {
    std::vector<std::vector<double>> byNode;  // per node, by state of the move
    std::size_t m = 0;
    unsigned nStates;
    std::size_t levels = 0;
    void level(std::size_t) { ++levels; }
    void node(std::size_t from) {
        m = from;
        byNode[m].assign(nStates, 0.0);
    }
    // Adds rather than assigns, so several moves of a node into one state are summed.
    void move(unsigned state, double posterior) { byNode[m][state] += posterior; }
    void endNode() {}
};

// Every path from the root to the last level: its probability, and the
// share of each move it takes.
std::vector<std::vector<double>> bruteForce(const HandLattice& l, unsigned nStates) {
    std::vector<std::vector<double>> moveMass(l.size(), std::vector<double>(nStates, 0.0));
    double total = 0.0;
    std::vector<std::pair<std::size_t, unsigned>> taken;
    // Depth-first walk in which taken holds the moves of the current path and p the product of
    // their weights. Only a path that reaches the last level is credited to its moves; one that
    // ends earlier finds no moves and adds nothing. The work grows with the number of paths, so
    // this suits small lattices only.
    std::function<void(std::size_t, double)> walk = [&](std::size_t m, double p) {
        if (m >= l.levelBegin(l.nLevels() - 1)) {
            total += p;
            for (const auto& [from, state] : taken) moveMass[from][state] += p;
            return;
        }
        for (const HandLattice::Move& move : l.out[m]) {
            taken.emplace_back(m, move.state);
            walk(move.child, p * move.weight);
            taken.pop_back();
        }
    };
    walk(0, 1.0);
    // Dividing by the mass of all complete paths turns each sum into a posterior.
    for (auto& row : moveMass)
        for (double& v : row) v /= total;
    return moveMass;
}

TEST(BackwardPassTest, MovePosteriorsAgreeWithEveryPath) {
    // Root 0; level 1: nodes 1 (state 0), 2 (state 1); level 2: 3, 4, 5;
    // node 5 has no way on, so it carries no posterior; level 3: 6, 7.
    HandLattice l;
    l.levelStart = {0, 1, 3, 6, 8};
    // The complete paths weigh 0.27, 0.03, 0.192 and 0.168, together 0.66. The move from the root
    // to node 1 lies on the first three, so its posterior is 0.492 / 0.66, about 0.745, not its
    // weight 0.6.
    l.out = {{{1, 0.6, 0}, {2, 0.3, 1}},
             {{3, 0.5, 0}, {4, 0.4, 1}},
             {{4, 0.7, 1}, {5, 0.2, 2}},
             {{6, 0.9, 0}, {7, 0.1, 1}},
             {{7, 0.8, 1}},
             {},
             {},
             {}};
    l.runForward();
    BackwardPass pass;
    pass.run(l);
    Posteriors posteriors{std::vector<std::vector<double>>(l.size()), 0, 3};
    pass.visitMovePosteriors(l, posteriors);
    // Four levels, but the last has no moves to report.
    EXPECT_EQ(posteriors.levels, 3u);
    const auto expected = bruteForce(l, 3);
    for (std::size_t m = 0; m < l.levelBegin(3); ++m)
        for (unsigned s = 0; s < 3; ++s)
            EXPECT_NEAR(posteriors.byNode[m][s], expected[m][s], 1e-15) << m << " " << s;
    // The only move of node 2 into state 2 leads to the dead end, so its posterior is exactly 0 in
    // spite of its weight 0.2.
    EXPECT_EQ(posteriors.byNode[2][2], 0.0);
    // The likelihood from the forward masses.
    const double paths = 0.6 * 0.5 * 0.9 + 0.6 * 0.5 * 0.1 + 0.6 * 0.4 * 0.8 + 0.3 * 0.7 * 0.8;
    EXPECT_NEAR(logOfScaled(pass.likelihoodMantissa(), l.forwardExponent(3)), std::log(paths),
                1e-15);
}

// 600 levels of two fully connected nodes with weights 1e-3: the likelihood
// is 2^599 * 1e-1797, far below a double, yet every move's posterior is 1/4.
TEST(BackwardPassTest, UnderflowingLatticeKeepsItsPosteriors) {
    const std::size_t levels = 600;
    HandLattice l;
    l.levelStart = {0, 1};
    l.out.push_back({{1, 1e-3, 0}, {2, 1e-3, 1}});
    for (std::size_t k = 1; k < levels; ++k) l.levelStart.push_back(l.levelStart.back() + 2);
    // Stops before the last level, whose nodes have no moves.
    for (std::size_t k = 1; k + 1 < levels; ++k) {
        const std::size_t next = l.levelStart[k + 1];
        for (int node = 0; node < 2; ++node)
            l.out.push_back({{next, 1e-3, 0}, {next + 1, 1e-3, 1}});
    }
    // Gives the two nodes of the last level empty move lists, so that out has an entry for every
    // node.
    l.out.resize(l.levelStart.back());
    l.runForward();
    BackwardPass pass;
    pass.run(l);
    Posteriors posteriors{std::vector<std::vector<double>>(l.size()), 0, 2};
    pass.visitMovePosteriors(l, posteriors);
    EXPECT_NEAR(posteriors.byNode[0][0], 0.5, 1e-12);
    EXPECT_NEAR(posteriors.byNode[0][1], 0.5, 1e-12);
    // By symmetry each of the two nodes of a level holds half of the path mass and splits it
    // evenly over two moves.
    for (std::size_t m = 1; m < l.levelBegin(levels - 1); ++m)
        for (unsigned s = 0; s < 2; ++s) EXPECT_NEAR(posteriors.byNode[m][s], 0.25, 1e-12) << m;
    // 599 moves, each contributing a factor 2 * 1e-3: about -3723 as a logarithm, where the
    // smallest double lies near -745. The tolerance is relative because the value is this large.
    const double expected = (levels - 1) * (std::log(2.0) + std::log(1e-3));
    EXPECT_NEAR(logOfScaled(pass.likelihoodMantissa(), l.forwardExponent(levels - 1)), expected,
                1e-9 * std::fabs(expected));
}

}  // namespace
}  // namespace qorvel
