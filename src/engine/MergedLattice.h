#ifndef QORVEL_ENGINE_MERGEDLATTICE_H
#define QORVEL_ENGINE_MERGEDLATTICE_H

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/Node.h"
#include "core/NodeFactory.h"
#include "core/ScaledNumber.h"

namespace qorvel {

// The merged nodes of one tree of paths, level after level (level k holds the
// nodes at the tree's k-th time point), with the moves between them. Every
// merged node stands for all partial paths that end in the same state with
// bitwise identical history values; its probability is the sum of theirs,
// scaled by 2^-exponent(k) of its level. Level 0 holds the roots: one per
// state a path may start in, each with its starting weight.
//
// Moves: a node m of a level below the last has one successor code per state
// i, at m * nStates + i: the index of the merged child, kNoSuccessor when the
// child is not on the lattice (not a candidate, or on no complete path), or
// kFailing when evaluating the child raises. Each move to a merged child keeps
// its weight: the transition probability times the misclassification
// probability of the child's observation (1 where there is none).
class MergedLattice {
public:
    static constexpr std::int64_t kNoSuccessor = -1;
    static constexpr std::int64_t kFailing = -2;

    MergedLattice(unsigned nStates, std::size_t nHistoryValues);
    MergedLattice(const MergedLattice&) = delete;
    MergedLattice& operator=(const MergedLattice&) = delete;

    // Starts a new tree whose level 0 is `root` (not owned: the path's first node).
    void reset(Node* root);
    // Adds a further root to level 0 (a node acquired from this lattice's
    // pool after reset), for cases whose paths may start in several states;
    // only before the first level is built. Roots go in ascending state order.
    void addRoot(Node* root);
    // Takes the roots' probabilities as they stand (set once the roots are
    // evaluated), before the first level is built.
    void closeRoots();

    // Building level k + 1 from level k, node by node in index order:
    // beginLevel, then per node of level k openMoves and, per child, either a
    // pool node (acquire, then merge or release) or a failing mark; endLevel.
    void beginLevel();
    void openMoves([[maybe_unused]] std::size_t from) {
        assert(hasMoves(from) && "moves opened outside the level begun");
    }
    Node* acquire(const StatePoint& point, const TimePoint& timePoint) {
        return myNodes.acquire(point, timePoint);
    }
    void release(Node* node) { myNodes.release(node); }
    // Adds `node` (whose probability is its share) to the level being built,
    // merging it into an equal node when there is one (`node` then goes back
    // to the pool); records the move from `from` to state node->state().
    void merge(std::size_t from, Node* node, double weight);
    void markFailing(std::size_t from, unsigned state) {
        mySuccessors[from * myNStates + state] = kFailing;
    }
    void endLevel();
    // Row keys: the moves out of equal nodes into the same data row have the
    // same weights and the same derivatives, so the walk evaluates them once
    // per key and the gradient takes them once per key. addRowKey opens a
    // key whose moves were evaluated at node `m`; setRowKey files m's moves
    // (opened already) under a key.
    std::uint32_t addRowKey(std::size_t m) {
        myKeyNodes.push_back(m);
        return static_cast<std::uint32_t>(myKeyNodes.size() - 1);
    }
    void setRowKey(std::size_t m, std::uint32_t key) { myNodeKeys[m] = key; }
    // Scales the probabilities of level k by a power of two that brings their
    // sum into [1/2, 1), so that long cases do not underflow; exact.
    void rescaleLevel(std::size_t k);

    // About how much memory one merged node takes while a tree is analysed:
    // the node, its history values, its moves and weights, its share of the
    // merging table and of the backward masses.
    static std::size_t bytesPerNode(unsigned nStates, std::size_t nHistoryValues);
    // The bytes its buffers and node pool hold, sized for the largest tree so far.
    double heldBytes() const;

    unsigned nStates() const { return myNStates; }
    // Levels built so far (the root's included).
    std::size_t nLevels() const { return myLevelStart.size() - 1; }
    std::size_t size() const { return myMerged.size(); }
    std::size_t levelBegin(std::size_t k) const { return myLevelStart[k]; }
    std::size_t levelEnd(std::size_t k) const { return myLevelStart[k + 1]; }
    const Node& node(std::size_t m) const { return *myMerged[m].node; }
    // node(m).probability(), read from one array: the passes after the walk
    // read it node by node, where a load from each node would miss the cache.
    double forward(std::size_t m) const { return myForward[m]; }
    Node& node(std::size_t m) { return *myMerged[m].node; }
    std::size_t level(std::size_t m) const { return myMerged[m].level; }
    // A hash of node m's state and history values (equal nodes, equal hashes).
    std::uint64_t hash(std::size_t m) const { return myMerged[m].hash; }
    // Whether nodes a and b have the same state and bitwise the same history values.
    bool isSame(std::size_t a, std::size_t b) const;
    // Whether m's moves have been recorded (m lies below the last level built).
    bool hasMoves(std::size_t m) const { return (m + 1) * myNStates <= mySuccessors.size(); }
    std::int64_t successor(std::size_t m, unsigned state) const {
        return mySuccessors[m * myNStates + state];
    }
    double weight(std::size_t m, unsigned state) const { return myWeights[m * myNStates + state]; }
    std::size_t nRowKeys() const { return myKeyNodes.size(); }
    // The key of the moves out of m (a node with moves), and the node its moves were evaluated at.
    std::uint32_t rowKey(std::size_t m) const { return myNodeKeys[m]; }
    std::size_t keyNode(std::uint32_t key) const { return myKeyNodes[key]; }
    // The true probability of a node of level k is node(m).probability() * 2^exponent(k).
    std::int64_t exponent(std::size_t k) const { return myExponents[k]; }

    // The lattice as the backward pass reads it (see BackwardPass).
    class View {
    public:
        explicit View(const MergedLattice& lattice) : myLattice(&lattice) {}
        std::size_t nLevels() const { return myLattice->nLevels(); }
        std::size_t size() const { return myLattice->size(); }
        std::size_t levelBegin(std::size_t k) const { return myLattice->levelBegin(k); }
        std::size_t levelEnd(std::size_t k) const { return myLattice->levelEnd(k); }
        double forward(std::size_t m) const { return myLattice->forward(m); }
        std::int64_t forwardExponent(std::size_t k) const { return myLattice->exponent(k); }
        struct Moves {
            const std::int64_t* successors;
            const double* weights;
            unsigned nStates;
            template <class F>
            void visit(std::size_t m, F&& f) const {
                const std::size_t first = m * nStates;
                for (unsigned i = 0; i < nStates; ++i) {
                    const std::int64_t child = successors[first + i];
                    if (child >= 0) f(static_cast<std::size_t>(child), weights[first + i], i);
                }
            }
            // mass[m] = sum over m's moves of weight * mass[child], for the
            // nodes m of [begin, end); returns the largest.
            double backward(std::size_t begin, std::size_t end, double* mass) const {
                double largest = 0.0;
                for (std::size_t m = begin; m < end; ++m) {
                    double sum = 0.0;
                    for (unsigned i = 0; i < nStates; ++i) {
                        const std::int64_t child = successors[m * nStates + i];
                        if (child >= 0)
                            sum += weights[m * nStates + i] * mass[static_cast<std::size_t>(child)];
                    }
                    mass[m] = sum;
                    if (sum > largest) largest = sum;
                }
                return largest;
            }
        };
        Moves moves(std::size_t) const {
            return Moves{myLattice->mySuccessors.data(), myLattice->myWeights.data(),
                         myLattice->myNStates};
        }

    private:
        const MergedLattice* myLattice;
    };

private:
    struct Merged {
        Node* node;
        std::size_t level;
        std::uint64_t hash;  // of state and history values
    };
    // Whether `node` has the state and bitwise the history values of merged
    // node `index` of the level being built, read from myHistory.
    bool isSameAs(std::size_t index, const Node& node) const;

    unsigned myNStates;
    NodeFactory<Node> myNodes;
    std::vector<Merged> myMerged;
    std::vector<double> myForward;  // per node, its probability
    // Per node, its state and history values as the merge compares them, so
    // that a probe reads one array rather than the node and its values.
    std::vector<unsigned> myStates;
    std::vector<double> myHistory;  // myNodes.dataSize() per node
    std::vector<std::size_t> myLevelStart;
    std::vector<std::int64_t> mySuccessors;  // myNStates codes per node with moves
    std::vector<double> myWeights;           // parallel to mySuccessors
    std::vector<std::int64_t> myExponents;   // per level
    std::vector<std::uint32_t> myNodeKeys;   // per node with moves
    std::vector<std::size_t> myKeyNodes;     // per row key

    // Open addressing over the merged nodes of the level being built.
    std::vector<std::int64_t> mySlots;
    std::vector<std::size_t> myUsedSlots;
    std::size_t myMask = 0;
};

}  // namespace qorvel

#endif
