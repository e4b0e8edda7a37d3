#include "engine/LatticeStructure.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "engine/MergedLattice.h"
#include "model/Environment.h"

namespace qorvel {
namespace {

// The hash of a row key: the node's (state and history values) with the
// point moved into.
std::uint64_t keyHash(std::uint64_t nodeHash, const TimePoint& point) {
    const std::uint64_t h =
        nodeHash ^ ((point.dataIndex() * 2 + (point.isObservation() ? 1 : 0)) * 0x9E3779B97F4A7C15ULL);
    return h ^ (h >> 29);
}

template <class T>
double bytesOf(const std::vector<T>& v) {
    return static_cast<double>(v.size() * sizeof(T));
}

}  // namespace

double LatticeStructure::bytes() const {
    return bytesOf(myCases) + bytesOf(myLevelStarts) + bytesOf(myPoints) + bytesOf(myNodeStates) +
           bytesOf(myNodeMoves) + bytesOf(myNodeKeys) + bytesOf(myMoveChildren) +
           bytesOf(myKeyStates) + bytesOf(myKeyLevels) + bytesOf(myKeyHistory);
}

void LatticeStructure::shrink() {
    myCases.shrink_to_fit();
    myLevelStarts.shrink_to_fit();
    myPoints.shrink_to_fit();
    myNodeStates.shrink_to_fit();
    myNodeMoves.shrink_to_fit();
    myNodeKeys.shrink_to_fit();
    myMoveChildren.shrink_to_fit();
    myKeyStates.shrink_to_fit();
    myKeyLevels.shrink_to_fit();
    myKeyHistory.shrink_to_fit();
}

LatticeStructure::Builder::Builder(unsigned nStates, std::size_t nHistoryValues,
                                   double memoryLimit)
    : myStructure(std::make_unique<LatticeStructure>(nStates, nHistoryValues)),
      myMemoryLimit(memoryLimit) {
    // States and move counts are kept in 16 bits.
    if (nStates > std::numeric_limits<std::uint16_t>::max()) myIsTooLarge = true;
}

void LatticeStructure::Builder::startCase(Environment&) {
    if (myIsTooLarge) return;
    LatticeStructure& s = *myStructure;
    Case c;
    c.firstLevelStart = s.myLevelStarts.size();
    c.firstPoint = s.myPoints.size();
    c.firstNode = s.myNodeStates.size();
    c.firstMove = s.myMoveChildren.size();
    c.firstKey = s.myKeyStates.size();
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

    for (std::size_t slot : myUsedSlots) mySlots[slot] = -1;
    myUsedSlots.clear();
    myKeyHashes.clear();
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
    c.nKeys = static_cast<std::uint32_t>(s.myKeyStates.size() - c.firstKey);
    s.myMaxLevels = std::max(s.myMaxLevels, c.nLevels);
    s.myMaxNodes = std::max(s.myMaxNodes, c.nNodes);
    s.myMaxMoves = std::max(s.myMaxMoves, c.nMoves);
    s.myMaxKeys = std::max(s.myMaxKeys, c.nKeys);
    if (s.bytes() > myMemoryLimit) {
        myIsTooLarge = true;
        myStructure.reset();
    }
}

std::uint32_t LatticeStructure::Builder::keyOf(const MergedLattice& lattice, std::size_t m,
                                               std::uint32_t level) {
    LatticeStructure& s = *myStructure;
    const Case& c = s.myCases.back();
    const std::size_t nh = s.myNHistoryValues;
    const Node& node = lattice.node(m);
    const TimePoint& point = s.myPoints[c.firstPoint + level];
    const std::uint64_t hash = keyHash(lattice.hash(m), point);
    const std::size_t keys = myKeyHashes.size();
    if (mySlots.size() < 2 * (keys + 1)) {
        // Grow and re-enter every key: the table stays at most half full.
        std::size_t size = 64;
        while (size < 4 * (keys + 1)) size <<= 1;
        mySlots.assign(size, -1);
        myUsedSlots.clear();
        for (std::size_t j = 0; j < keys; ++j) {
            std::size_t slot = static_cast<std::size_t>(myKeyHashes[j]) & (size - 1);
            while (mySlots[slot] >= 0) slot = (slot + 1) & (size - 1);
            mySlots[slot] = static_cast<std::int64_t>(j);
            myUsedSlots.push_back(slot);
        }
    }
    const std::size_t mask = mySlots.size() - 1;
    std::size_t slot = static_cast<std::size_t>(hash) & mask;
    const double* history = nh == 0 ? nullptr : &node.historyValues()[0];
    for (; mySlots[slot] >= 0; slot = (slot + 1) & mask) {
        const std::size_t j = static_cast<std::size_t>(mySlots[slot]);
        if (myKeyHashes[j] != hash || s.myKeyStates[c.firstKey + j] != static_cast<std::uint16_t>(node.state()))
            continue;
        const TimePoint& other = s.myPoints[c.firstPoint + s.myKeyLevels[c.firstKey + j]];
        if (other.dataIndex() != point.dataIndex() ||
            other.isObservation() != point.isObservation())
            continue;
        // Bitwise equal history values, as merged nodes are.
        if (nh == 0 ||
            std::memcmp(history, &s.myKeyHistory[(c.firstKey + j) * nh], nh * sizeof(double)) == 0)
            return static_cast<std::uint32_t>(j);
    }
    mySlots[slot] = static_cast<std::int64_t>(keys);
    myUsedSlots.push_back(slot);
    myKeyHashes.push_back(hash);
    s.myKeyStates.push_back(static_cast<std::uint16_t>(node.state()));
    s.myKeyLevels.push_back(level);
    if (nh != 0) s.myKeyHistory.insert(s.myKeyHistory.end(), history, history + nh);
    return static_cast<std::uint32_t>(keys);
}

std::unique_ptr<LatticeStructure> LatticeStructure::Builder::finish(
    std::unique_ptr<LatticeCensus> census) {
    if (myIsTooLarge) return nullptr;
    if (census->cases().size() != myStructure->myCases.size())
        throw std::logic_error("LatticeStructure: the census and the lattices disagree on the cases");
    myStructure->myCensus = std::move(census);
    myStructure->shrink();
    return std::move(myStructure);
}

}  // namespace qorvel
