/*
 * Builds a layered graph of path states in which nodes that agree in state and history bits are
 * folded into one. A tree begins with reset, optional addRoot calls and closeRoots; each further
 * level is then bracketed by beginLevel and endLevel, with merge called in between. A node is
 * known by its index, which addresses several parallel arrays, so whatever appends a node must
 * extend all of them. The probability lives both in the node and in myForward, and each change has
 * to reach both.
 */
#include "engine/MergedLattice.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <memory>

#include "engine/MemoryBudget.h"

namespace qorvel {
namespace {

std::uint64_t hashOf(const Node& node) {
    std::uint64_t h = node.state();
    const Array1D<double>& values = node.historyValues();
    for (std::size_t k = 0; k < values.size(); ++k) {
        std::uint64_t bits;
        std::memcpy(&bits, &values[k], sizeof bits);
        // The running hash is mixed into itself at each step, so the same values in another order
        // usually hash differently.
        h ^= bits + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
    }
    h ^= h >> 30;
    h *= 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 27;
    h *= 0x94D049BB133111EBULL;
    return h ^ (h >> 31);
}

// Bitwise equality of `n` history values: nodes in one state whose
// histories agree bit for bit have the same future. Compared value by value:
// histories hold a few values, too few for memcmp's call.
template <class X, class Y>
bool sameBits(const X& x, const Y& y, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) {
        std::uint64_t u, v;
        // Comparing bits keeps 0.0 apart from -0.0 and lets a NaN match itself, unlike ==. hashOf
        // reads the same bits, so equal nodes share a hash.
        std::memcpy(&u, &x[k], sizeof u);
        std::memcpy(&v, &y[k], sizeof v);
        if (u != v) return false;
    }
    return true;
}

bool isSameNode(const Node& a, const Node& b) {
    const Array1D<double>& x = a.historyValues();
    return a.state() == b.state() && sameBits(x, b.historyValues(), x.size());
}

}  // namespace

std::size_t MergedLattice::bytesPerNode(unsigned nStates, std::size_t nHistoryValues) {
    const std::size_t historyHeap = nHistoryValues == 0 ? 0 : nHistoryValues * sizeof(double) + 16;
    return sizeof(Node) + historyHeap + sizeof(Merged) +
           nStates * (sizeof(std::int64_t) + sizeof(double)) + 4 * sizeof(std::int64_t) +
           sizeof(std::uint32_t) + sizeof(unsigned) + (nHistoryValues + 2) * sizeof(double);
}

double MergedLattice::heldBytes() const {
    const std::size_t history = myNodes.dataSize();
    const double perNode =
        static_cast<double>(sizeof(Node) + (history == 0 ? 0 : history * sizeof(double) + 16));
    return static_cast<double>(myNodes.created()) * perNode + heldBytesOf(myMerged) +
           heldBytesOf(myForward) + heldBytesOf(myStates) + heldBytesOf(myHistory) +
           heldBytesOf(myLevelStart) + heldBytesOf(mySuccessors) + heldBytesOf(myWeights) +
           heldBytesOf(myExponents) + heldBytesOf(myNodeKeys) + heldBytesOf(myKeyNodes) +
           heldBytesOf(mySlots) + heldBytesOf(myUsedSlots);
}

MergedLattice::MergedLattice(unsigned nStates, std::size_t nHistoryValues)
    : myNStates(nStates), myNodes(nHistoryValues) {}

// The hash table is not touched here, so a level that was begun must have been ended before the
// next tree starts.
void MergedLattice::reset(Node* root) {
    myNodes.releaseAll();
    myMerged.clear();
    myForward.clear();
    myStates.clear();
    myHistory.clear();
    myLevelStart.clear();
    mySuccessors.clear();
    myWeights.clear();
    myExponents.clear();
    myNodeKeys.clear();
    myKeyNodes.clear();
    myMerged.push_back(Merged{root, 0, 0});
    myForward.push_back(0.0);
    myStates.push_back(root->state());
    // The zeros hold the root's place, so that index * dataSize() stays the offset of every later
    // node's values.
    myHistory.resize(myHistory.size() + myNodes.dataSize(), 0.0);  // roots are never probed
    myLevelStart.push_back(0);
    myLevelStart.push_back(1);
    myExponents.push_back(0);
}

// Nothing is merged at level 0: the caller must pass distinct roots.
void MergedLattice::addRoot(Node* root) {
    assert(nLevels() == 1 && "roots added after the first level");
    myMerged.push_back(Merged{root, 0, hashOf(*root)});
    myForward.push_back(0.0);
    myStates.push_back(root->state());
    myHistory.resize(myHistory.size() + myNodes.dataSize(), 0.0);
    myLevelStart[1] = myMerged.size();
}

// Until this runs the roots' forward values are 0, whatever their nodes hold.
void MergedLattice::closeRoots() {
    assert(nLevels() == 1 && "roots closed after the first level");
    for (std::size_t m = 0; m < myMerged.size(); ++m)
        myForward[m] = myMerged[m].node->probability();
}

bool MergedLattice::isSame(std::size_t a, std::size_t b) const {
    return isSameNode(*myMerged[a].node, *myMerged[b].node);
}

// The table has at least twice as many slots as the level can have nodes, so probing always meets
// a free one. With 10 parents and 3 states, 30 entries need 60 slots, rounded up to 64.
void MergedLattice::beginLevel() {
    const std::size_t k = nLevels() - 1;
    const std::size_t entries = (levelEnd(k) - levelBegin(k)) * myNStates;
    std::size_t size = 16;
    while (size < 2 * entries) size <<= 1;
    if (mySlots.size() < size) mySlots.assign(size, -1);
    myMask = size - 1;
    // Children are weighted from their parents' scaled probabilities, so the new level starts with
    // the same exponent.
    myExponents.push_back(myExponents.back());
    // The moves of the whole level at once: one fill per level, not per node.
    assert(levelBegin(k) * myNStates == mySuccessors.size() && "levels begun out of order");
    mySuccessors.resize(levelEnd(k) * myNStates, kNoSuccessor);
    myWeights.resize(mySuccessors.size(), 0.0);
    myNodeKeys.resize(levelEnd(k), 0);
}

void MergedLattice::merge(std::size_t from, Node* node, double weight) {
    const std::size_t code = from * myNStates + node->state();
    myWeights[code] = weight;
    // The level being built is not counted until endLevel, so nLevels() is its index.
    const std::size_t level = nLevels();
    const std::uint64_t hash = hashOf(*node);
    std::size_t slot = static_cast<std::size_t>(hash) & myMask;
    for (; mySlots[slot] >= 0; slot = (slot + 1) & myMask) {
        const std::size_t index = static_cast<std::size_t>(mySlots[slot]);
        Merged& found = myMerged[index];
        if (found.hash != hash || !isSameAs(index, *node)) continue;
        // Shares of 0.2 and 0.3 leave one node with 0.5. The caller must not use `node`
        // afterwards, since it returns to the pool.
        found.node->setProbability(found.node->probability() + node->probability());
        myForward[index] = found.node->probability();
        myNodes.release(node);
        mySuccessors[code] = static_cast<std::int64_t>(index);
        return;
    }
    mySlots[slot] = static_cast<std::int64_t>(myMerged.size());
    myUsedSlots.push_back(slot);
    mySuccessors[code] = static_cast<std::int64_t>(myMerged.size());
    myMerged.push_back(Merged{node, level, hash});
    myForward.push_back(node->probability());
    myStates.push_back(node->state());
    const Array1D<double>& values = node->historyValues();
    for (std::size_t k = 0; k < values.size(); ++k) myHistory.push_back(values[k]);
}

bool MergedLattice::isSameAs(std::size_t index, const Node& node) const {
    const Array1D<double>& values = node.historyValues();
    return myStates[index] == node.state() &&
           sameBits(myHistory.data() + index * myNodes.dataSize(), values, values.size());
}

void MergedLattice::endLevel() {
    // Only the slots in use are reset, which costs time by nodes rather than by table size and
    // leaves the table empty for the next level.
    for (std::size_t slot : myUsedSlots) mySlots[slot] = -1;
    myUsedSlots.clear();
    myLevelStart.push_back(myMerged.size());
}

void MergedLattice::rescaleLevel(std::size_t k) {
    double sum = 0.0;
    for (std::size_t m = levelBegin(k); m < levelEnd(k); ++m) sum += myForward[m];
    const int e = binaryExponent(sum);
    if (e == 0) return;
    for (std::size_t m = levelBegin(k); m < levelEnd(k); ++m) {
        Node& node = *myMerged[m].node;
        node.setProbability(scaledByPowerOfTwo(node.probability(), -e));
        myForward[m] = node.probability();
    }
    myExponents[k] += e;
}

}  // namespace qorvel
