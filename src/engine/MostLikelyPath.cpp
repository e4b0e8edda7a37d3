#include "engine/MostLikelyPath.h"

#include <algorithm>
#include <cmath>

#include "context/Environment.h"

namespace qorvel {

void MostLikelyPath::startSession() {
    myPoints.clear();
    myStates.clear();
    mySubjects.clear();
    myLogProbabilities.clear();
}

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
    const double tolerance = 1e-12 * std::max(a, b);
    if (a > b + tolerance) return 1;
    if (b > a + tolerance) return -1;
    return 0;
}

void MostLikelyPath::analyseTree(MergedLattice& lattice, Environment& env) {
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
            if (myBest[m] == 0.0) continue;
            for (unsigned i = 0; i < n; ++i) {
                const std::int64_t code = lattice.successor(m, i);
                if (code < 0) continue;
                const std::size_t child = static_cast<std::size_t>(code);
                const double candidate = myBest[m] * lattice.weight(m, i);
                const int order = compare(candidate, myBest[child]);
                const std::int64_t held = myPredecessor[child];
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
        int e = 0;
        if (largest > 0.0) std::frexp(largest, &e);
        scaleByPowerOfTwo(myBest.data() + begin, end - begin, e);
        myExponents[k + 1] = myExponents[k] + e;
        // A prefix is its parent's best prefix followed by its own state, so
        // (parent's rank, state) orders the level's prefixes.
        myOrder.resize(end - begin);
        for (std::size_t c = begin; c < end; ++c) myOrder[c - begin] = c;
        std::sort(myOrder.begin(), myOrder.end(), [&](std::size_t a, std::size_t b) {
            const std::size_t ra = myPredecessor[a] < 0 ? 0 : myRank[myPredecessor[a]];
            const std::size_t rb = myPredecessor[b] < 0 ? 0 : myRank[myPredecessor[b]];
            if (ra != rb) return ra < rb;
            return lattice.node(a).state() < lattice.node(b).state();
        });
        for (std::size_t r = 0; r < myOrder.size(); ++r) myRank[myOrder[r]] = r;
    }
    const std::size_t last = levels - 1;
    std::size_t best = lattice.levelBegin(last);
    for (std::size_t c = best + 1; c < lattice.levelEnd(last); ++c) {
        const int order = compare(myBest[c], myBest[best]);
        if (order > 0 || (order == 0 && myRank[c] < myRank[best])) best = c;
    }
    mySubjects.push_back(env.dataIterator()->subject());
    myLogProbabilities.push_back(std::log(myBest[best]) +
                                 static_cast<double>(myExponents[last]) * std::log(2.0));
    myPath.assign(levels, 0);
    for (std::size_t k = levels, m = best; k-- > 0;) {
        myPath[k] = m;
        if (k > 0) m = static_cast<std::size_t>(myPredecessor[m]);
    }
    for (std::size_t k = 0; k < levels; ++k) {
        const TimePoint& point = env.timeSteps()[k];
        if (!myEveryPoint && !point.isObservation()) continue;
        myPoints.push_back(LatticePoint{mySubjects.back(), point.time(), point.dataIndex(),
                                        point.isObservation()});
        myStates.push_back(lattice.node(myPath[k]).state());
    }
}

}  // namespace qorvel
