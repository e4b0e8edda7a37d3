#include "engine/LatticeStructure.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "context/Environment.h"
#include "data/Data.h"
#include "engine/MergedLattice.h"

namespace qorvel {
namespace {

// The hash of a row key: the node's (state and history values) with the
// point moved into.
std::uint64_t keyHash(std::uint64_t nodeHash, const TimePoint& point) {
    const std::uint64_t h = nodeHash ^ ((point.dataIndex() * 2 + (point.isObservation() ? 1 : 0)) *
                                        0x9E3779B97F4A7C15ULL);
    return h ^ (h >> 29);
}

// Whether shared row g has the state and bitwise the history values of `node`.
bool isSameRow(const LatticeStructure& s, std::uint32_t g, const Node& node) {
    if (s.sharedState(g) != static_cast<std::uint16_t>(node.state())) return false;
    const std::size_t nh = s.nHistoryValues();
    return nh == 0 ||
           std::memcmp(s.sharedHistory(g), &node.historyValues()[0], nh * sizeof(double)) == 0;
}

template <class T>
double bytesOf(const std::vector<T>& v) {
    return static_cast<double>(v.size() * sizeof(T));
}

}  // namespace

double LatticeStructure::bytes() const {
    return bytesOf(myCases) + bytesOf(myLevelStarts) + bytesOf(myPoints) + bytesOf(myNodeStates) +
           bytesOf(myNodeMoves) + bytesOf(myNodeKeys) + bytesOf(myMoveChildren) +
           bytesOf(myKeyShared) + bytesOf(myKeyLevels) + bytesOf(mySharedStates) +
           bytesOf(mySharedPoints) + bytesOf(mySharedHistory);
}

void LatticeStructure::shrink() {
    myCases.shrink_to_fit();
    myLevelStarts.shrink_to_fit();
    myPoints.shrink_to_fit();
    myNodeStates.shrink_to_fit();
    myNodeMoves.shrink_to_fit();
    myNodeKeys.shrink_to_fit();
    myMoveChildren.shrink_to_fit();
    myKeyShared.shrink_to_fit();
    myKeyLevels.shrink_to_fit();
    mySharedStates.shrink_to_fit();
    mySharedPoints.shrink_to_fit();
    mySharedHistory.shrink_to_fit();
}

LatticeStructure::Builder::Builder(unsigned nStates, std::size_t nHistoryValues, double memoryLimit)
    : myStructure(std::make_unique<LatticeStructure>(nStates, nHistoryValues)),
      myMemoryLimit(memoryLimit) {
    // States and move counts are kept in 16 bits.
    if (nStates > std::numeric_limits<std::uint16_t>::max()) myIsTooLarge = true;
}

void LatticeStructure::Builder::startCase(Environment& env) {
    if (myIsTooLarge) return;
    if (myRowClasses.empty()) classifyRows(*env.data());
    LatticeStructure& s = *myStructure;
    Case c;
    c.firstLevelStart = s.myLevelStarts.size();
    c.firstPoint = s.myPoints.size();
    c.firstNode = s.myNodeStates.size();
    c.firstMove = s.myMoveChildren.size();
    c.firstKey = s.myKeyLevels.size();
    s.myCases.push_back(c);
}

void LatticeStructure::Builder::analyseTree(MergedLattice& lattice, Environment& env) {
    if (myIsTooLarge) return;
    LatticeStructure& s = *myStructure;
    Case& c = s.myCases.back();
    const std::size_t levels = lattice.nLevels();
    constexpr std::size_t kLargest = std::numeric_limits<std::uint32_t>::max();
    if (lattice.size() >= kLargest || lattice.size() * s.myNStates >= kLargest) {
        myIsTooLarge = true;
        myStructure.reset();
        return;
    }
    for (std::size_t k = 0; k < levels; ++k) {
        s.myLevelStarts.push_back(static_cast<std::uint32_t>(lattice.levelBegin(k)));
        s.myPoints.push_back(env.timeSteps()[k]);
    }
    s.myLevelStarts.push_back(static_cast<std::uint32_t>(lattice.levelEnd(levels - 1)));
    c.nLevels = static_cast<std::uint32_t>(levels);

    myKeys.clear();
    const unsigned n = s.myNStates;
    for (std::size_t m = 0; m < lattice.size(); ++m) {
        s.myNodeStates.push_back(static_cast<std::uint16_t>(lattice.node(m).state()));
        const std::size_t level = lattice.level(m);
        if (level + 1 >= levels) {
            s.myNodeMoves.push_back(0);
            s.myNodeKeys.push_back(0);
            continue;
        }
        std::uint16_t moves = 0;
        for (unsigned i = 0; i < n; ++i) {
            const std::int64_t child = lattice.successor(m, i);
            if (child < 0) continue;
            s.myMoveChildren.push_back(static_cast<std::uint32_t>(child));
            ++moves;
        }
        s.myNodeMoves.push_back(moves);
        s.myNodeKeys.push_back(keyOf(lattice, m, static_cast<std::uint32_t>(level + 1)));
    }
    c.nNodes = static_cast<std::uint32_t>(lattice.size());
    c.nMoves = static_cast<std::uint32_t>(s.myMoveChildren.size() - c.firstMove);
    c.nKeys = static_cast<std::uint32_t>(s.myKeyLevels.size() - c.firstKey);
    s.myMaxLevels = std::max(s.myMaxLevels, c.nLevels);
    s.myMaxNodes = std::max(s.myMaxNodes, c.nNodes);
    s.myMaxMoves = std::max(s.myMaxMoves, c.nMoves);
    s.myMaxKeys = std::max(s.myMaxKeys, c.nKeys);
    if (s.bytes() + static_cast<double>(myShared.bytes()) > myMemoryLimit) {
        myIsTooLarge = true;
        myStructure.reset();
    }
}

void LatticeStructure::Builder::KeyTable::clear() {
    for (std::size_t slot : myUsedSlots) mySlots[slot] = -1;
    myUsedSlots.clear();
    myHashes.clear();
}

std::size_t LatticeStructure::Builder::KeyTable::bytes() const {
    return mySlots.size() * sizeof(std::int64_t) + myUsedSlots.size() * sizeof(std::size_t) +
           myHashes.size() * sizeof(std::uint64_t);
}

template <class Equal>
std::uint32_t LatticeStructure::Builder::KeyTable::find(std::uint64_t hash, std::uint32_t fresh,
                                                        Equal isEqual) {
    const std::size_t entries = myHashes.size();
    if (mySlots.size() < 2 * (entries + 1)) {
        // Grow and re-enter every entry.
        std::size_t size = 64;
        while (size < 4 * (entries + 1)) size <<= 1;
        mySlots.assign(size, -1);
        myUsedSlots.clear();
        for (std::size_t j = 0; j < entries; ++j) {
            std::size_t slot = static_cast<std::size_t>(myHashes[j]) & (size - 1);
            while (mySlots[slot] >= 0) slot = (slot + 1) & (size - 1);
            mySlots[slot] = static_cast<std::int64_t>(j);
            myUsedSlots.push_back(slot);
        }
    }
    const std::size_t mask = mySlots.size() - 1;
    std::size_t slot = static_cast<std::size_t>(hash) & mask;
    for (; mySlots[slot] >= 0; slot = (slot + 1) & mask) {
        const std::uint32_t j = static_cast<std::uint32_t>(mySlots[slot]);
        if (myHashes[j] == hash && isEqual(j)) return j;
    }
    mySlots[slot] = static_cast<std::int64_t>(fresh);
    myUsedSlots.push_back(slot);
    myHashes.push_back(hash);
    return fresh;
}

// Rows are sorted by the bit patterns of their covariate values, so that
// equal vectors (and only those) share a class.
void LatticeStructure::Builder::classifyRows(const Data& data) {
    const std::size_t rows = data.state().size();
    const Array2D<double>* blocks[2] = {&data.covariates(), &data.misclassificationCovariates()};
    const std::size_t width = blocks[0]->rows() + blocks[1]->rows();
    std::vector<double> values(rows * width);
    for (std::size_t r = 0; r < rows; ++r) {
        std::size_t column = 0;
        for (const Array2D<double>* block : blocks)
            for (std::size_t k = 0; k < block->rows(); ++k)
                values[r * width + column++] = (*block)(k, r);
    }
    const std::size_t bytes = width * sizeof(double);
    const auto compare = [&](std::size_t a, std::size_t b) {
        return bytes == 0 ? 0 : std::memcmp(&values[a * width], &values[b * width], bytes);
    };
    std::vector<std::size_t> order(rows);
    for (std::size_t r = 0; r < rows; ++r) order[r] = r;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const int c = compare(a, b);
        return c < 0 || (c == 0 && a < b);
    });
    myRowClasses.assign(rows, 0);
    std::uint32_t classes = 0;
    for (std::size_t i = 0; i < rows; ++i) {
        if (i > 0 && compare(order[i - 1], order[i]) != 0) ++classes;
        myRowClasses[order[i]] = classes;
    }
}

std::uint32_t LatticeStructure::Builder::keyOf(const MergedLattice& lattice, std::size_t m,
                                               std::uint32_t level) {
    LatticeStructure& s = *myStructure;
    const Case& c = s.myCases.back();
    const Node& node = lattice.node(m);
    const TimePoint& point = s.myPoints[c.firstPoint + level];
    const auto fresh = static_cast<std::uint32_t>(s.myKeyLevels.size() - c.firstKey);
    const std::uint32_t j =
        myKeys.find(keyHash(lattice.hash(m), point), fresh, [&](std::uint32_t k) {
            const std::uint32_t g = s.myKeyShared[c.firstKey + k];
            const TimePoint& other = s.myPoints[c.firstPoint + s.myKeyLevels[c.firstKey + k]];
            return other.dataIndex() == point.dataIndex() &&
                   other.isObservation() == point.isObservation() && isSameRow(s, g, node);
        });
    if (j == fresh) {
        s.myKeyShared.push_back(sharedOf(node, lattice.hash(m), point));
        s.myKeyLevels.push_back(level);
    }
    return j;
}

std::uint32_t LatticeStructure::Builder::sharedOf(const Node& node, std::uint64_t nodeHash,
                                                  const TimePoint& point) {
    LatticeStructure& s = *myStructure;
    const std::uint32_t rowClass = myRowClasses[point.dataIndex()];
    const std::uint64_t hash = keyHash(nodeHash, TimePoint(0.0, false, rowClass));
    const auto fresh = static_cast<std::uint32_t>(s.mySharedStates.size());
    const std::uint32_t g = myShared.find(hash, fresh, [&](std::uint32_t k) {
        return myRowClasses[s.mySharedPoints[k].dataIndex()] == rowClass && isSameRow(s, k, node);
    });
    if (g == fresh) {
        const std::size_t nh = s.myNHistoryValues;
        s.mySharedStates.push_back(static_cast<std::uint16_t>(node.state()));
        s.mySharedPoints.push_back(point);
        if (nh != 0) {
            const double* history = &node.historyValues()[0];
            s.mySharedHistory.insert(s.mySharedHistory.end(), history, history + nh);
        }
    }
    return g;
}

std::unique_ptr<LatticeStructure> LatticeStructure::Builder::finish(
    std::unique_ptr<LatticeCensus> census) {
    if (myIsTooLarge) return nullptr;
    if (census->cases().size() != myStructure->myCases.size())
        throw std::logic_error(
            "LatticeStructure: the census and the lattices disagree on the cases");
    myStructure->myCensus = std::move(census);
    myStructure->shrink();
    return std::move(myStructure);
}

}  // namespace qorvel
