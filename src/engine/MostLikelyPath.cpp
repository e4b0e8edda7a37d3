/*
 * Decodes the merged lattice of a tree in one of two ways, fixed at construction, and appends the
 * result to vectors that last for the session. Both ways sweep the levels forward, keeping for a
 * node the best value into it and the node it came from, then trace back from the best node of the
 * last level into myPath, which report() turns into points and states. One way multiplies rescaled
 * probabilities step by step; the other adds logarithms of sums over the gaps between
 * observations. startSession() empties the results, and appendShare() puts another instance's
 * results behind this one's.
 */
#include "engine/MostLikelyPath.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "context/Environment.h"
#include "core/ScaledNumber.h"

namespace qorvel {

// Only the collected results are emptied: the working vectors are set up anew for a tree, so they
// can keep their memory between sessions.
void MostLikelyPath::startSession() {
    myPoints.clear();
    myStates.clear();
    mySubjects.clear();
    myLogProbabilities.clear();
}

// `share` has to be a MostLikelyPath, as the cast is unchecked. Its entries go behind those
// already held, so shares must be appended in case order for the results to stay in case order.
void MostLikelyPath::appendShare(const LatticeAnalysis& share) {
    const auto& later = static_cast<const MostLikelyPath&>(share);
    const auto append = [](auto& to, const auto& from) {
        to.insert(to.end(), from.begin(), from.end());
    };
    append(myPoints, later.myPoints);
    append(myStates, later.myStates);
    append(mySubjects, later.mySubjects);
    append(myLogProbabilities, later.myLogProbabilities);
}

int MostLikelyPath::compare(double a, double b) {
    // The margin scales with the larger value, neither being negative: 0.5 and 0.5 + 1e-13 tie,
    // 0.5 and 0.5 + 1e-11 do not. Against 0 a positive value wins, and two zeros tie.
    const double tolerance = 1e-12 * std::max(a, b);
    if (a > b + tolerance) return 1;
    if (b > a + tolerance) return -1;
    return 0;
}

void MostLikelyPath::analyseTree(MergedLattice& lattice, Environment& env) {
    if (myDecoding == Decoding::Observations) {
        analyseObservations(lattice, env);
        return;
    }
    const unsigned n = lattice.nStates();
    const std::size_t levels = lattice.nLevels();
    myBest.assign(lattice.size(), 0.0);
    myPredecessor.assign(lattice.size(), -1);
    myRank.assign(lattice.size(), 0);
    myExponents.assign(levels, 0);
    // The roots, in ascending state order, start with their starting weights.
    for (std::size_t m = lattice.levelBegin(0); m < lattice.levelEnd(0); ++m) {
        myBest[m] = lattice.node(m).probability();
        myRank[m] = m;
    }
    for (std::size_t k = 0; k + 1 < levels; ++k) {
        // Candidates for each child, from every parent; ties go to the parent
        // whose best prefix comes first in lexicographic order.
        for (std::size_t m = lattice.levelBegin(k); m < lattice.levelEnd(k); ++m) {
            // A node with a best of 0 offers its children nothing; a child without another parent
            // keeps predecessor -1 and a best of 0.
            if (myBest[m] == 0.0) continue;
            for (unsigned i = 0; i < n; ++i) {
                const std::int64_t code = lattice.successor(m, i);
                if (code < 0) continue;
                const std::size_t child = static_cast<std::size_t>(code);
                const double candidate = myBest[m] * lattice.weight(m, i);
                const int order = compare(candidate, myBest[child]);
                const std::int64_t held = myPredecessor[child];
                // The first parent is taken even if its candidate is 0, so that the child has a
                // predecessor. The ranks compared on a tie are already final, since level k was
                // ranked before its moves are followed.
                if (held < 0 || order > 0 ||
                    (order == 0 && myRank[m] < myRank[static_cast<std::size_t>(held)])) {
                    myBest[child] = candidate;
                    myPredecessor[child] = static_cast<std::int64_t>(m);
                }
            }
        }
        const std::size_t begin = lattice.levelBegin(k + 1), end = lattice.levelEnd(k + 1);
        double largest = 0.0;
        for (std::size_t c = begin; c < end; ++c) largest = std::max(largest, myBest[c]);
        // Long products would underflow, so the level is rescaled as a whole, which leaves
        // comparisons within it unchanged. The exponents add up from level to level for the
        // logarithm taken at the end.
        myExponents[k + 1] =
            myExponents[k] + normaliseToLargest(myBest.data() + begin, end - begin);
        // A prefix is its parent's best prefix followed by its own state, so
        // (parent's rank, state) orders the level's prefixes.
        myOrder.resize(end - begin);
        for (std::size_t c = begin; c < end; ++c) myOrder[c - begin] = c;
        std::sort(myOrder.begin(), myOrder.end(), [&](std::size_t a, std::size_t b) {
            // Nodes without a predecessor count as children of rank 0; they may sort in between
            // reached nodes but do not change the order of those. A child in state 2 of the parent
            // ranked 0 comes before one in state 0 of the parent ranked 1.
            const std::size_t ra = myPredecessor[a] < 0 ? 0 : myRank[myPredecessor[a]];
            const std::size_t rb = myPredecessor[b] < 0 ? 0 : myRank[myPredecessor[b]];
            if (ra != rb) return ra < rb;
            return lattice.node(a).state() < lattice.node(b).state();
        });
        // Inverts the sorted list: with nodes 5 to 7 sorted as 7, 5, 6, node 7 gets rank 0, node 5
        // rank 1 and node 6 rank 2.
        for (std::size_t r = 0; r < myOrder.size(); ++r) myRank[myOrder[r]] = r;
    }
    const std::size_t last = levels - 1;
    std::size_t best = lattice.levelBegin(last);
    for (std::size_t c = best + 1; c < lattice.levelEnd(last); ++c) {
        const int order = compare(myBest[c], myBest[best]);
        if (order > 0 || (order == 0 && myRank[c] < myRank[best])) best = c;
    }
    myPath.assign(levels, 0);
    // With three levels k runs 2, 1, 0; m is stored before it moves to its predecessor, and the
    // root has none to follow.
    for (std::size_t k = levels, m = best; k-- > 0;) {
        myPath[k] = m;
        if (k > 0) m = static_cast<std::size_t>(myPredecessor[m]);
    }
    report(lattice, env, logOfScaled(myBest[best], myExponents[last]));
}

void MostLikelyPath::report(MergedLattice& lattice, Environment& env, double logProbability) {
    mySubjects.push_back(env.dataIterator()->subject());
    myLogProbabilities.push_back(logProbability);
    // Level k of the lattice belongs to time step k, so one index serves both. Points and states
    // are pushed in pairs to stay aligned.
    for (std::size_t k = 0; k < lattice.nLevels(); ++k) {
        const TimePoint& point = env.timeSteps()[k];
        if (!myEveryPoint && !point.isObservation()) continue;
        myPoints.push_back(LatticePoint{mySubjects.back(), point.time(), point.dataIndex(),
                                        point.isObservation()});
        myStates.push_back(lattice.node(myPath[k]).state());
    }
}

// From each node of an observation level, the sums of the paths to every
// node of the next observation level, rescaled per level by powers of two
// kept in the exponent; the best sequence into a node of that level is the
// largest of (best into the origin) x (sum from it), compared as logarithms.
void MostLikelyPath::analyseObservations(MergedLattice& lattice, Environment& env) {
    const unsigned n = lattice.nStates();
    const std::size_t levels = lattice.nLevels();
    const double minusInfinity = -std::numeric_limits<double>::infinity();
    myLogBest.assign(lattice.size(), minusInfinity);
    myPredecessor.assign(lattice.size(), -1);
    mySums.assign(lattice.size(), 0.0);
    myLogBest[0] = 0.0;
    std::size_t from = 0;  // the observation level the gap starts at
    for (std::size_t to = 1; to < levels; ++to) {
        if (!env.timeSteps()[to].isObservation()) continue;
        // Grows only, so the lists keep their memory for later gaps; a gap from level 2 to 5 uses
        // entries 0 to 3.
        if (myReached.size() < to - from + 1) myReached.resize(to - from + 1);
        for (std::size_t origin = lattice.levelBegin(from); origin < lattice.levelEnd(from);
             ++origin) {
            if (myLogBest[origin] == minusInfinity) continue;
            for (std::size_t j = 0; j <= to - from; ++j) myReached[j].clear();
            mySums[origin] = 1.0;
            myReached[0].push_back(origin);
            std::int64_t exponent = 0;
            for (std::size_t k = from; k < to; ++k) {
                std::vector<std::size_t>& next = myReached[k + 1 - from];
                for (std::size_t m : myReached[k - from]) {
                    for (unsigned i = 0; i < n; ++i) {
                        const std::int64_t code = lattice.successor(m, i);
                        if (code < 0) continue;
                        const double share = mySums[m] * lattice.weight(m, i);
                        // A sum of 0 marks a child not yet listed, so a zero share must not list
                        // it: the next share would list it a second time.
                        if (share == 0.0) continue;
                        const std::size_t child = static_cast<std::size_t>(code);
                        if (mySums[child] == 0.0) next.push_back(child);
                        mySums[child] += share;
                    }
                    // Spent sums go back to 0 here, and those of the gap's end below, because the
                    // next origin relies on finding mySums all zero.
                    mySums[m] = 0.0;
                }
                if (next.empty()) break;
                double largest = 0.0;
                for (std::size_t c : next) largest = std::max(largest, mySums[c]);
                // Exponents of -3 and -2 in two steps leave -5: the true sum is the scaled one
                // times 2^-5.
                const int e = binaryExponent(largest);
                for (std::size_t c : next) mySums[c] = scaledByPowerOfTwo(mySums[c], -e);
                exponent += e;
            }
            for (std::size_t c : myReached[to - from]) {
                const double sum = mySums[c];
                mySums[c] = 0.0;
                if (!(sum > 0.0)) continue;
                const double candidate = myLogBest[origin] + logOfScaled(sum, exponent);
                // Origins come in level order and a later one must win by more than the margin, so
                // ties stay with the earlier. A margin on logarithms is a relative one on
                // probabilities; at a candidate of -500 it is 5e-10.
                if (myPredecessor[c] < 0 ||
                    candidate > myLogBest[c] + 1e-12 * std::max(1.0, std::fabs(candidate))) {
                    myLogBest[c] = candidate;
                    myPredecessor[c] = static_cast<std::int64_t>(origin);
                }
            }
        }
        from = to;
    }
    const std::size_t last = levels - 1;
    std::size_t best = lattice.levelBegin(last);
    for (std::size_t c = best + 1; c < lattice.levelEnd(last); ++c)
        if (myLogBest[c] > myLogBest[best] + 1e-12 * std::max(1.0, std::fabs(myLogBest[c])))
            best = c;
    // Between two observations the path is not decoded: each level holds the
    // node of the observation before it, and only observations are reported.
    myPath.assign(levels, best);
    // With observations at levels 0, 3 and 5, the node at 5 leads to its origin at 3, which fills
    // levels 3 and 4, and that one to the origin at 0, which fills 0 to 2.
    for (std::size_t k = last, m = best; k > 0 && myPredecessor[m] >= 0;) {
        const std::size_t origin = static_cast<std::size_t>(myPredecessor[m]);
        const std::size_t level = lattice.level(origin);
        for (std::size_t j = level; j < k; ++j) myPath[j] = origin;
        k = level;
        m = origin;
    }
    report(lattice, env, myLogBest[best]);
}

}  // namespace qorvel
