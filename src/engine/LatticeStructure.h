#ifndef QORVEL_ENGINE_LATTICESTRUCTURE_H
#define QORVEL_ENGINE_LATTICESTRUCTURE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "core/TimePoint.h"
#include "engine/LatticeAnalysis.h"
#include "engine/LatticeCensus.h"
#include "engine/MemoryBudget.h"

namespace qorvel {

class Data;

// The merged lattices of the selected cases in compact form, kept so that a
// likelihood run need not build them again: which merged nodes exist, which
// moves link them and which transition row each move takes. None of this
// depends on parameter values, only on the data, the case selection, the
// classifier, the permission matrices and the history computers.
//
// Per case (one tree: the model has a single initial state), level after
// level, nodes in the merged lattice's order, each with its state, its
// row key (the node's state and history values and the time point moved
// into: its data row, and whether it is an observation, which is what the
// transition row and the misclassification column out of the node read)
// and the moves into it: its parents in the level before, in ascending
// order. The moves are stored child by child, so that a forward pass sums
// each child's mass in a register, its parents in the merged lattice's
// order, instead of adding into memory where a child that many nodes move
// into (the entry into a state, under "TIS") makes every addition wait for
// the one before; a backward pass runs over the same lists.
// Node, move, key and level indices are the case's own, from 0; a move
// names its parent by its offset within the level before. A node's number
// of parents takes 8 bits, kLongCount standing for a number of
// kLongCount or more kept apart (in the case's long counts, in node order).
// Parents and keys take 16 bits where the case allows it (every level but
// the last of at most 65536 nodes, at most 65536 keys), 32 bits otherwise:
// the passes stream fewer bytes per node, and a case of any size is kept.
//
// The specifications read a data row only through its covariate values, so
// row keys whose state, history values and covariate values (both blocks)
// are bitwise equal share one row of the whole selection: each case's key
// names its shared row, which keeps the state, the history values and the
// time point of its first key.
//
// The census of the run that built the structure gives the six counts and
// the cases without a complete path (which have no levels).
//
// A case whose lattice does not fit in what the memory limit leaves is not
// kept: it is marked walked (with no levels), and its runs walk its merged
// lattice instead.
class LatticeStructure {
public:
    struct Case {
        std::size_t firstLevelStart;  // nLevels + 1 entries
        std::size_t firstPoint;       // nLevels entries
        std::size_t firstNode, firstKey;
        // Into the 16- or 32-bit arrays of moves and node keys, as the flags say.
        std::size_t firstMove, firstNodeKey;
        std::size_t firstLongCount = 0;  // nLongCounts entries
        std::uint32_t nLevels = 0, nNodes = 0, nMoves = 0, nKeys = 0, nLongCounts = 0;
        bool wideMoves = false, wideKeys = false;
        bool isWalked = false;  // not kept: walked on every run
    };

    // Records the merged lattice of every tree of a likelihood run of the
    // collapsed evaluator, case by case; a case that would take the structure
    // beyond `memoryLimit` bytes, or beyond what the budget (when set) grants,
    // is marked walked instead, and the cases after it are still kept while
    // they fit.
    class Builder final : public LatticeAnalysis {
    public:
        // A case keeps its parents (keys) in 16 bits when no level with
        // moves out of it holds more than `narrowLimit` nodes (it has at most
        // `narrowLimit` keys).
        static constexpr std::size_t kNarrowLimit = 65536;
        Builder(unsigned nStates, std::size_t nHistoryValues, double memoryLimit,
                std::size_t narrowLimit = kNarrowLimit);

        void startCase(Environment& env) override;
        void analyseTree(MergedLattice& lattice, Environment& env) override;

        // Not owned; null for none. Each kept case's bytes are reserved in
        // it (in the run under way).
        void setMemoryBudget(MemoryBudget* budget) { myBudget = budget; }

        bool isTooLarge() const { return myIsTooLarge; }
        // False when too large, or when every case with levels was walked.
        bool isWorthKeeping() const;
        // The structure of the run's cases, with `census` (complete) as its
        // counts; null when it grew too large.
        std::unique_ptr<LatticeStructure> finish(std::unique_ptr<LatticeCensus> census);

    private:
        // A table of keys by open addressing; entries are found by hash and
        // an equality test, and stay at most half of the slots.
        class KeyTable {
        public:
            void clear();
            // The entry equal to a key of `hash` (by `isEqual(entry)`), or
            // `fresh` entered when there is none.
            template <class Equal>
            std::uint32_t find(std::uint64_t hash, std::uint32_t fresh, Equal isEqual);
            std::size_t bytes() const;
            // Forgets the entries from `entries` on, the last ones entered.
            void truncate(std::size_t entries);

        private:
            static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;
            // The slot that holds entry j (which must be entered).
            std::size_t slotOf(std::uint32_t j) const;

            // Entries by slot; 4 bytes a slot and no list of the used ones,
            // since the whole selection's table is the build's largest.
            std::vector<std::uint32_t> mySlots;
            std::vector<std::uint64_t> myHashes;  // per entry
        };

        // The index of the row key of merged node m moving into level `level`
        // of the case being recorded, entered when new.
        std::uint32_t keyOf(const MergedLattice& lattice, std::size_t m, std::uint32_t level);
        // The shared row of a new key.
        std::uint32_t sharedOf(const Node& node, std::uint64_t nodeHash, const TimePoint& point);
        // Each data row's class of bitwise equal covariate values.
        void classifyRows(const Data& data);
        // What the structure being built holds, with its tables and the
        // transition rows its kept passes will fill.
        double heldByBuild() const;
        // Drops what the case being recorded added and marks it walked.
        void walkCase(std::size_t sharedRows);

        std::unique_ptr<LatticeStructure> myStructure;
        // Of the case being recorded: node keys, parents (child by child),
        // and the moves of one level as (child, parent) offsets in parent order.
        std::vector<std::uint32_t> myCaseKeys, myCaseParents;
        std::vector<std::uint32_t> myLevelChildren, myLevelParents, myChildStarts;
        double myMemoryLimit;
        std::size_t myNarrowLimit;
        MemoryBudget* myBudget = nullptr;
        double myReserved = 0.0;  // what the budget holds of the build
        bool myIsTooLarge = false;
        KeyTable myKeys;                          // of the case being recorded
        KeyTable myShared;                        // of the whole selection
        std::vector<std::uint32_t> myRowClasses;  // per data row
    };

    // A node's state and its number of parents take 8 bits: models of more
    // states are not kept (they walk their merged lattices).
    using State = std::uint8_t;
    using MoveCount = std::uint8_t;
    static constexpr unsigned kMostStates = 255;
    static constexpr MoveCount kLongCount = 255;

    LatticeStructure(unsigned nStates, std::size_t nHistoryValues)
        : myNStates(nStates), myNHistoryValues(nHistoryValues) {}

    // Cases begin to end - 1 of a kept structure.
    struct Piece {
        const LatticeStructure* structure;
        std::size_t begin, end;
    };
    // The structure of the pieces' cases, one after another, with their
    // census: what the Builder records over those cases, but for the
    // numbering of the shared rows (a row that pieces of different
    // structures share is kept once per structure). Evaluations over it
    // give each case's results bit for bit as over its own structure.
    // `pieces` must not be empty.
    // With `root`, every piece's structure is `root` or a view of it, and
    // the result is a view of `root`: it borrows the root's levels, time
    // points, nodes and moves (which `root` keeps alive) and copies only its
    // cases' records, keys, shared rows and census.
    static std::unique_ptr<LatticeStructure> assemble(
        const std::vector<Piece>& pieces, std::shared_ptr<const LatticeStructure> root = nullptr);
    // The structure whose levels, time points, nodes and moves a view
    // borrows; null for one that holds its own.
    const std::shared_ptr<const LatticeStructure>& base() const { return myBase; }
    // The base that every one of `structures` is a view of; null when they
    // are not all views of one (or there are none).
    static std::shared_ptr<const LatticeStructure> commonBase(
        const std::vector<std::unique_ptr<LatticeStructure>>& structures) {
        std::shared_ptr<const LatticeStructure> base =
            structures.empty() ? nullptr : structures.front()->base();
        for (const auto& structure : structures)
            if (structure->base() != base) return nullptr;
        return base;
    }
    // Frees the keys, shared rows and census, which views of this structure
    // copy for their cases: it then only lends its arrays to its views.
    void lendOnly();
    // The same of a root that views share, once no whole view of it reads
    // them (the root was made as a plain structure, which views hold const).
    static void lendOnly(const std::shared_ptr<const LatticeStructure>& root);
    // Whether it holds keys, shared rows and a census of its own (a root
    // keeps them until lendOnly).
    bool holdsKeys() const { return myCensus != nullptr; }
    // The bytes its own keys, shared rows and census hold.
    double keyBytes() const;
    // A view of every case of `root`, which must hold its keys: it borrows
    // all of root's case records, arrays, keys, shared rows and census, and
    // so evaluates as `root` itself does (no shared row kept twice) while
    // holding nothing of its own. A join of views that cover `root` in
    // order makes one instead of copying their keys.
    static std::unique_ptr<LatticeStructure> wholeView(
        std::shared_ptr<const LatticeStructure> root);
    // Whether `views`, in order, hold exactly the cases of `root`.
    static bool tile(const std::vector<std::unique_ptr<LatticeStructure>>& views,
                     const LatticeStructure& root);
    // Counts `bytes` held elsewhere for this structure in bytes() and
    // heldBytes() (a root's keys kept beside views that copy theirs).
    void countAlso(double bytes) { myCountedBytes = bytes; }
    double countedAlso() const { return myCountedBytes; }
    // The same of whole structures, one after another, `atOnce` of them at
    // a time each copied by a call of `forEach`'s job (which may run them
    // side by side) and freed once copied: forEach(n, job) must call job(k)
    // once for every k < n. `parts` must not be empty, and all of them
    // views of one root (the result is a view of it, copying only their own
    // arrays) or none.
    using ForEach = std::function<void(std::size_t, const std::function<void(std::size_t)>&)>;
    static std::unique_ptr<LatticeStructure> concatenate(
        std::vector<std::unique_ptr<LatticeStructure>> parts, std::size_t atOnce,
        const ForEach& forEach);
    LatticeStructure(const LatticeStructure&) = delete;
    LatticeStructure& operator=(const LatticeStructure&) = delete;

    unsigned nStates() const { return myNStates; }
    std::size_t nHistoryValues() const { return myNHistoryValues; }
    // In case order, one per case of the census.
    const std::vector<Case>& cases() const { return myKeysFrom->myCases; }
    const LatticeCensus& census() const { return *myKeysFrom->myCensus; }

    // Level k of case c holds nodes levelStart(c, k) to levelStart(c, k + 1) - 1.
    std::uint32_t levelStart(const Case& c, std::size_t k) const {
        return myArrays->myLevelStarts[c.firstLevelStart + k];
    }
    // The time point of level k (time, observation flag, data row).
    const TimePoint& point(const Case& c, std::size_t k) const {
        return myArrays->myPoints[c.firstPoint + k];
    }
    const State* nodeStates(const Case& c) const {
        return myArrays->myNodeStates.data() + c.firstNode;
    }
    // Each node's number of parents (0 at level 0), kLongCount for one in
    // longCounts(), which lists them in node order.
    const MoveCount* parentCounts(const Case& c) const {
        return myArrays->myParentCounts.data() + c.firstNode;
    }
    const std::uint32_t* longCounts(const Case& c) const {
        return myArrays->myLongCounts.data() + c.firstLongCount;
    }
    // The key of each node, in the width the case's wideKeys flag gives.
    const std::uint16_t* nodeKeys16(const Case& c) const {
        return myArrays->myNodeKeys16.data() + c.firstNodeKey;
    }
    const std::uint32_t* nodeKeys32(const Case& c) const {
        return myArrays->myNodeKeys32.data() + c.firstNodeKey;
    }
    // The parent of each move as its offset within the level before, child
    // after child, in the width the case's wideMoves flag gives.
    const std::uint16_t* moveParents16(const Case& c) const {
        return myArrays->myMoveParents16.data() + c.firstMove;
    }
    const std::uint32_t* moveParents32(const Case& c) const {
        return myArrays->myMoveParents32.data() + c.firstMove;
    }
    // Key j of case c: its shared row and the level moved into.
    const std::uint32_t* keyShared(const Case& c) const {
        return myKeysFrom->myKeyShared.data() + c.firstKey;
    }
    std::uint32_t keyLevel(const Case& c, std::uint32_t j) const {
        return myKeysFrom->myKeyLevels[c.firstKey + j];
    }
    const std::uint32_t* keyLevels(const Case& c) const {
        return myKeysFrom->myKeyLevels.data() + c.firstKey;
    }
    // Shared row g: the state left, the time point moved into, the history values.
    std::size_t nShared() const { return myKeysFrom->mySharedStates.size(); }
    std::uint16_t sharedState(std::size_t g) const { return myKeysFrom->mySharedStates[g]; }
    const std::uint16_t* sharedStates() const { return myKeysFrom->mySharedStates.data(); }
    const TimePoint& sharedPoint(std::size_t g) const { return myKeysFrom->mySharedPoints[g]; }
    const double* sharedHistory(std::size_t g) const {
        return myKeysFrom->mySharedHistory.data() + g * myNHistoryValues;
    }

    // Whether some case is walked, and the memory limit it was walked under.
    bool hasWalkedCases() const { return myHasWalkedCases; }
    double builtLimit() const { return myBuiltLimit; }

    // The largest case's sizes, for scratch storage.
    std::uint32_t maxLevels() const { return myMaxLevels; }
    std::uint32_t maxNodes() const { return myMaxNodes; }
    std::uint32_t maxMoves() const { return myMaxMoves; }
    std::uint32_t maxKeys() const { return myMaxKeys; }

    // The bytes the structure holds (its census aside); a view counts the
    // bytes its cases take in its base, so that views that share a base
    // count it once together.
    double bytes() const;
    // ... as allocated, with its census: what it keeps resident.
    double heldBytes() const;

private:
    void shrink();

    unsigned myNStates;
    std::size_t myNHistoryValues;
    std::unique_ptr<LatticeCensus> myCensus;
    std::vector<Case> myCases;
    // Of a view: the structure it borrows from and the bytes its cases take
    // there. The levels, time points, nodes and moves are read in *myArrays:
    // this structure's own, or its base's.
    std::shared_ptr<const LatticeStructure> myBase;
    const LatticeStructure* myArrays = this;
    double myBorrowedBytes = 0.0;
    // The case records, keys, shared rows and census are read in
    // *myKeysFrom: this structure's own, or of a whole view, its base's.
    const LatticeStructure* myKeysFrom = this;
    double myCountedBytes = 0.0;  // see countAlso
    // A resize leaves the new numbers unwritten, so that a concatenation's
    // arrays are first touched by the threads that copy into them.
    template <class T>
    struct UnsetAllocator : std::allocator<T> {
        template <class U>
        struct rebind {
            using other = UnsetAllocator<U>;
        };
        UnsetAllocator() = default;
        template <class U>
        UnsetAllocator(const UnsetAllocator<U>&) noexcept {}
        template <class U>
        void construct(U* p) noexcept {
            ::new (static_cast<void*>(p)) U;
        }
        template <class U, class... Args>
        void construct(U* p, Args&&... args) {
            ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
        }
    };
    template <class T>
    using Numbers = std::vector<T, UnsetAllocator<T>>;

    Numbers<std::uint32_t> myLevelStarts;
    std::vector<TimePoint> myPoints;
    Numbers<State> myNodeStates;
    Numbers<MoveCount> myParentCounts;
    Numbers<std::uint32_t> myLongCounts;
    // 0 for the last level's nodes, which have no moves.
    Numbers<std::uint16_t> myNodeKeys16;
    Numbers<std::uint32_t> myNodeKeys32;
    Numbers<std::uint16_t> myMoveParents16;
    Numbers<std::uint32_t> myMoveParents32;
    Numbers<std::uint32_t> myKeyShared, myKeyLevels;
    Numbers<std::uint16_t> mySharedStates;
    std::vector<TimePoint> mySharedPoints;
    Numbers<double> mySharedHistory;
    std::uint32_t myMaxLevels = 0, myMaxNodes = 0, myMaxMoves = 0, myMaxKeys = 0;
    bool myHasWalkedCases = false;
    double myBuiltLimit = 0.0;
};

}  // namespace qorvel

#endif
