/*
 * Flattens merged lattices into packed arrays that can be joined, cut into pieces and lent out to
 * views. A Builder takes one startCase() and then one analyseTree() per case, and finish() hands
 * over the structure with its census. Nodes point to keys numbered within their case, and keys
 * point to rows shared by the cases of a structure, so equal rows are stored once. A case that
 * breaks the memory limit is rolled back and marked as walked. Afterwards assemble() copies chosen
 * cases or makes a view that borrows a root's arrays, and concatenate() joins whole structures.
 */
#include "engine/LatticeStructure.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "context/Environment.h"
#include "data/Data.h"
#include "engine/MergedLattice.h"

namespace qorvel {
namespace {

// The hash of a row key: the node's (state and history values) with the
// point moved into.
std::uint64_t keyHash(std::uint64_t nodeHash, const TimePoint& point) {
    // The observation flag takes the lowest bit, so data index 3 gives 7 as an observation and 6
    // otherwise, and no two points share a number before the multiplication.
    const std::uint64_t h = nodeHash ^ ((point.dataIndex() * 2 + (point.isObservation() ? 1 : 0)) *
                                        0x9E3779B97F4A7C15ULL);
    // KeyTable picks slots from the low bits of the hash, so the high bits, where the
    // multiplication mixes best, are folded down into them.
    return h ^ (h >> 29);
}

// Whether shared row g has the state and bitwise the history values of `node`.
bool isSameRow(const LatticeStructure& s, std::uint32_t g, const Node& node) {
    // The comparison of bytes is stricter than == on doubles in one way and looser in another: 0.0
    // and -0.0 count as different, while a NaN equals a NaN of the same bits. With no history
    // values the address of element 0 is not taken.
    if (s.sharedState(g) != static_cast<std::uint16_t>(node.state())) return false;
    const std::size_t nh = s.nHistoryValues();
    return nh == 0 ||
           std::memcmp(s.sharedHistory(g), &node.historyValues()[0], nh * sizeof(double)) == 0;
}

// Counts the entries in use, so the spare capacity that makeRoom() leaves is not part of the sum.
template <class Vector>
double bytesOf(const Vector& v) {
    return static_cast<double>(v.size() * sizeof(typename Vector::value_type));
}

// Makes room for `extra` more entries of `v`, growing it by a quarter rather
// than doubling: while a structure is built its arrays hold little more than
// their contents, and the copy of a reallocation stays a quarter of it.
// The structure's own arrays are moved into the larger one by one copy of
// their bytes: their allocator's construct() makes a plain reserve() move
// them element by element.
template <class Vector>
void makeRoom(Vector& v, std::size_t extra) {
    const std::size_t needed = v.size() + extra;
    if (needed <= v.capacity()) return;
    // A full vector of capacity 1000 asked for one more entry grows to max(1001, 1000 + 250 + 64)
    // = 1314. The constant 64 keeps small vectors from reallocating at nearly every append.
    const std::size_t capacity = std::max(needed, v.capacity() + v.capacity() / 4 + 64);
    using T = typename Vector::value_type;
    if constexpr (std::is_trivially_copyable<T>::value &&
                  !std::is_same<typename Vector::allocator_type, std::allocator<T>>::value) {
        // The new block is filled before the swap, so `v` keeps its old contents until the copy is
        // done. Pointers into the old block are invalid afterwards, as after any reallocation.
        Vector grown;
        grown.reserve(capacity);
        grown.resize(v.size());  // left unwritten by the allocator
        if (!v.empty()) std::memcpy(grown.data(), v.data(), v.size() * sizeof(T));
        v.swap(grown);
    } else {
        v.reserve(capacity);
    }
}

// Appends case `i` of `counted`, its gaps and results, to `census`.
void copyCensusCase(LatticeCensus& census, const LatticeCensus& counted, std::size_t i) {
    const LatticeCensus::Case& cc = counted.cases()[i];
    census.startCase(cc.subject, cc.begin, cc.end);
    // A case stores just where its gaps begin. They end where the next case's begin, or at the
    // total number of gaps for the last case.
    const std::size_t lastGap =
        i + 1 < counted.cases().size() ? counted.cases()[i + 1].firstGap : counted.nGaps();
    for (std::size_t gap = cc.firstGap; gap < lastGap; ++gap)
        census.addGap(counted.steps(gap), counted.insideFlags(counted.inside(gap)),
                      counted.before(gap), counted.at(gap));
    census.finishCase(cc.hasPath, counted.caseResults().cases()[i]);
}

// Appends ranges of arrays of one type to `to`, which has its final size
// (or, of a plain vector, is empty with its final capacity): a range that
// starts where the one before ended in the same array joins it, so that the
// cases of a structure are copied in a few long copies.
template <class Vector>
class RangeCopy {
public:
    // Keeps a reference to the destination and a raw pointer into the source, so neither may be
    // reallocated or freed while a range is pending.
    explicit RangeCopy(Vector& to) : myTo(to) {}
    // Copies `size` entries of `from` from `begin` on (at the latest by
    // flush()); returns where they land in `to`.
    template <class From>
    std::size_t add(const From& from, std::size_t begin, std::size_t size) {
        // The landing place is known before anything is copied, as it is the sum of the sizes
        // added so far. Adding entries 0 to 9 and then 10 to 14 of one array returns 0 and 10, and
        // leads to a single copy of 15 entries.
        const std::size_t at = myEnd;
        if (size == 0) return at;
        const value_type* source = from.data() + begin;
        // The length is tested first because there is no source pointer to extend while nothing is
        // pending.
        if (myLength == 0 || mySource + myLength != source) {
            flush();
            mySource = source;
            myAt = at;
        }
        myLength += size;
        myEnd += size;
        return at;
    }
    // A plain vector is appended to and ignores myAt. Both ways put the entries in the same place,
    // because ranges are flushed in the order they were added and such a vector starts empty. The
    // last range stays pending until a caller flushes it.
    void flush() {
        if (myLength == 0) return;
        if constexpr (std::is_same<typename Vector::allocator_type,
                                   std::allocator<value_type>>::value)
            myTo.insert(myTo.end(), mySource, mySource + myLength);
        else
            std::copy_n(mySource, myLength, myTo.data() + myAt);
        myLength = 0;
    }

private:
    using value_type = typename Vector::value_type;
    Vector& myTo;
    const value_type* mySource = nullptr;
    std::size_t myAt = 0, myLength = 0;  // the pending copy
    std::size_t myEnd = 0;               // what is appended so far
};

}  // namespace

// A view adds what its cases take up in the root's arrays through myBorrowedBytes, so its figure
// is comparable with that of a structure holding its own copy. The census is left out here, unlike
// in heldBytes().
double LatticeStructure::bytes() const {
    // A whole view holds nothing of its own.
    if (myKeysFrom != this) return myBase->bytes();
    return myCountedBytes + bytesOf(myCases) + bytesOf(myLevelStarts) + bytesOf(myPoints) +
           bytesOf(myNodeStates) + bytesOf(myParentCounts) + bytesOf(myLongCounts) +
           bytesOf(myNodeKeys16) + bytesOf(myNodeKeys32) + bytesOf(myMoveParents16) +
           bytesOf(myMoveParents32) + bytesOf(myKeyShared) + bytesOf(myKeyLevels) +
           bytesOf(mySharedStates) + bytesOf(mySharedPoints) + bytesOf(mySharedHistory) +
           myBorrowedBytes;
}

double LatticeStructure::heldBytes() const {
    if (myKeysFrom != this) return myBase->heldBytes();
    return myCountedBytes + heldBytesOf(myCases) + heldBytesOf(myLevelStarts) +
           heldBytesOf(myPoints) + heldBytesOf(myNodeStates) + heldBytesOf(myParentCounts) +
           heldBytesOf(myLongCounts) + heldBytesOf(myNodeKeys16) + heldBytesOf(myNodeKeys32) +
           heldBytesOf(myMoveParents16) + heldBytesOf(myMoveParents32) + heldBytesOf(myKeyShared) +
           heldBytesOf(myKeyLevels) + heldBytesOf(mySharedStates) + heldBytesOf(mySharedPoints) +
           heldBytesOf(mySharedHistory) + (myCensus ? myCensus->heldBytes() : 0.0) +
           myBorrowedBytes;
}

// Adds up exactly what lendOnly() gives back: the keys, the shared rows and the census.
double LatticeStructure::keyBytes() const {
    return heldBytesOf(myKeyShared) + heldBytesOf(myKeyLevels) + heldBytesOf(mySharedStates) +
           heldBytesOf(mySharedPoints) + heldBytesOf(mySharedHistory) +
           (myCensus ? myCensus->heldBytes() : 0.0);
}

// Whole views of the root read their keys and census from it, so they lose them as well. Views
// made by assemble() hold their own and are unaffected.
void LatticeStructure::lendOnly(const std::shared_ptr<const LatticeStructure>& root) {
    // Every structure is made non-const (by a Builder, assemble or
    // concatenate); views hold their base const only so as not to change it.
    const_cast<LatticeStructure&>(*root).lendOnly();
}

std::unique_ptr<LatticeStructure> LatticeStructure::wholeView(
    std::shared_ptr<const LatticeStructure> root) {
    // The root must not be a view itself: the new view's pointers to arrays and keys both go to
    // the root directly, with no chain to follow.
    if (!root || root->myBase || !root->holdsKeys())
        throw std::logic_error("LatticeStructure: a whole view needs a root with its keys");
    auto s = std::make_unique<LatticeStructure>(root->myNStates, root->myNHistoryValues);
    s->myMaxLevels = root->myMaxLevels;
    s->myMaxNodes = root->myMaxNodes;
    s->myMaxMoves = root->myMaxMoves;
    s->myMaxKeys = root->myMaxKeys;
    s->myHasWalkedCases = root->myHasWalkedCases;
    s->myBuiltLimit = root->myBuiltLimit;
    // The raw pointers are taken before the shared pointer is moved from, as get() would give null
    // after that. myBase then keeps the root alive for as long as the view uses them.
    s->myArrays = root.get();
    s->myKeysFrom = root.get();
    s->myBase = std::move(root);
    return s;
}

// Whether the views, taken in order, cover the root's cases once each, in the root's order and at
// the same places in its arrays. With views of 3 and 2 cases, the second view's case 0 is compared
// with the root's case 3, and the root must have exactly 5 cases. Both sides need their census,
// since the subject and the beginning of each case are compared too.
bool LatticeStructure::tile(const std::vector<std::unique_ptr<LatticeStructure>>& views,
                            const LatticeStructure& root) {
    const std::vector<Case>& cases = root.myCases;
    const std::vector<LatticeCensus::Case>& subjects = root.census().cases();
    std::size_t i = 0;
    for (const auto& view : views) {
        if (view->myArrays != &root) return false;
        const std::vector<LatticeCensus::Case>& counted = view->census().cases();
        for (std::size_t k = 0; k < view->myCases.size(); ++k, ++i) {
            if (i >= cases.size()) return false;
            const Case& a = view->myCases[k];
            const Case& b = cases[i];
            if (a.firstLevelStart != b.firstLevelStart || a.firstNode != b.firstNode ||
                a.nNodes != b.nNodes || a.nLevels != b.nLevels || a.isWalked != b.isWalked ||
                counted[k].subject != subjects[i].subject || counted[k].begin != subjects[i].begin)
                return false;
        }
    }
    return i == cases.size();
}

// The cases and the node, level and move arrays stay, which is what borrowing views read through
// myArrays. The structure can no longer serve as a source of keys for assemble() or wholeView().
void LatticeStructure::lendOnly() {
    releaseStorage(myKeyShared);
    releaseStorage(myKeyLevels);
    releaseStorage(mySharedStates);
    releaseStorage(mySharedPoints);
    releaseStorage(mySharedHistory);
    myCensus.reset();
}

void LatticeStructure::shrink() {
    myCases.shrink_to_fit();
    myLevelStarts.shrink_to_fit();
    myPoints.shrink_to_fit();
    myNodeStates.shrink_to_fit();
    myParentCounts.shrink_to_fit();
    myLongCounts.shrink_to_fit();
    myNodeKeys16.shrink_to_fit();
    myNodeKeys32.shrink_to_fit();
    myMoveParents16.shrink_to_fit();
    myMoveParents32.shrink_to_fit();
    myKeyShared.shrink_to_fit();
    myKeyLevels.shrink_to_fit();
    mySharedStates.shrink_to_fit();
    mySharedPoints.shrink_to_fit();
    mySharedHistory.shrink_to_fit();
}

// A caller can lower the bound for 16-bit storage but not raise it above kNarrowLimit. With too
// many states the builder turns inert: startCase() and analyseTree() return at once and finish()
// gives null.
LatticeStructure::Builder::Builder(unsigned nStates, std::size_t nHistoryValues, double memoryLimit,
                                   std::size_t narrowLimit)
    : myStructure(std::make_unique<LatticeStructure>(nStates, nHistoryValues)),
      myMemoryLimit(memoryLimit),
      myNarrowLimit(std::min(narrowLimit, kNarrowLimit)) {
    if (nStates > kMostStates) myIsTooLarge = true;
}

void LatticeStructure::Builder::startCase(Environment& env) {
    if (myIsTooLarge) return;
    // The classes depend on the data alone, so they are made at the first case and reused.
    // sharedOf() needs them for every key it enters.
    if (myRowClasses.empty()) classifyRows(*env.data());
    LatticeStructure& s = *myStructure;
    // The new case begins where each array ends now, which is also what walkCase() cuts back to.
    // The places of moves and node keys assume 16-bit storage until analyseTree() knows the widths
    // and sets them again.
    Case c;
    c.firstLevelStart = s.myLevelStarts.size();
    c.firstPoint = s.myPoints.size();
    c.firstNode = s.myNodeStates.size();
    c.firstKey = s.myKeyLevels.size();
    c.firstMove = s.myMoveParents16.size();
    c.firstNodeKey = s.myNodeKeys16.size();
    c.firstLongCount = s.myLongCounts.size();
    s.myCases.push_back(c);
}

// Stores the lattice as the contents of the case that startCase() opened last. The arrays are
// filled first and measured afterwards, so a case over the limit is undone by walkCase().
void LatticeStructure::Builder::analyseTree(MergedLattice& lattice, Environment& env) {
    if (myIsTooLarge) return;
    LatticeStructure& s = *myStructure;
    Case& c = s.myCases.back();
    const std::size_t levels = lattice.nLevels();
    // Taken before this case enters any row, so that a rollback drops the case's new shared rows
    // and keeps those of earlier cases.
    const std::size_t sharedRows = s.mySharedStates.size();
    constexpr std::size_t kLargest = std::numeric_limits<std::uint32_t>::max();
    // A node has at most one successor per state, so nodes times states bounds the moves. Below
    // this limit node indices, move counts and key numbers fit in 32 bits.
    if (lattice.size() >= kLargest || lattice.size() * s.myNStates >= kLargest) {
        walkCase(sharedRows);
        return;
    }
    makeRoom(s.myLevelStarts, levels + 1);
    makeRoom(s.myPoints, levels);
    makeRoom(s.myNodeStates, lattice.size());
    makeRoom(s.myParentCounts, lattice.size());
    for (std::size_t k = 0; k < levels; ++k) {
        // Level starts count from the case's own first node, with a closing entry after the last
        // level: levels of 1, 2 and 3 nodes give 0, 1, 3, 6. Being relative, they can be copied to
        // another structure unchanged.
        s.myLevelStarts.push_back(static_cast<std::uint32_t>(lattice.levelBegin(k)));
        s.myPoints.push_back(env.timeSteps()[k]);
    }
    s.myLevelStarts.push_back(static_cast<std::uint32_t>(lattice.levelEnd(levels - 1)));
    c.nLevels = static_cast<std::uint32_t>(levels);

    // The per-node arrays are sized once and written by index: the loops
    // below run once per merged node, and appends there cost more than the
    // writes (walkCase() cuts them back when the case is not kept).
    s.myNodeStates.resize(c.firstNode + lattice.size());
    s.myParentCounts.resize(c.firstNode + lattice.size());
    // The pointers hold through the loops below because only other arrays are appended to there.
    State* const states = s.myNodeStates.data() + c.firstNode;
    MoveCount* const parentCounts = s.myParentCounts.data() + c.firstNode;
    // Key numbers start from 0 in each case, so this table is emptied, whereas myShared goes on
    // over the cases. The key array may hold old values after the resize, but the loop over the
    // levels writes every entry.
    myKeys.clear();
    myCaseKeys.resize(lattice.size());
    myCaseParents.clear();
    const unsigned n = s.myNStates;
    const std::size_t narrow = myNarrowLimit;
    // The nodes of the first level have no parents. Those of later levels get their state and
    // parent count while the level before them is handled.
    for (std::size_t m = lattice.levelBegin(0); m < lattice.levelEnd(0); ++m) {
        states[m] = static_cast<State>(lattice.node(m).state());
        parentCounts[m] = 0;
    }
    for (std::size_t k = 0; k < levels; ++k) {
        const std::size_t begin = lattice.levelBegin(k), end = lattice.levelEnd(k);
        // The last level has no moves out of it and so no row to look up. The zeros fill the array
        // and are not key numbers.
        if (k + 1 == levels) {
            std::fill(myCaseKeys.begin() + static_cast<std::ptrdiff_t>(begin),
                      myCaseKeys.begin() + static_cast<std::ptrdiff_t>(end), 0u);
            break;
        }
        // Parents are stored relative to their level, so the width of the level decides whether
        // they fit the narrow array. One wide level makes the whole case wide. The last level is
        // not tested, as its nodes are parents of none.
        if (end - begin > narrow) c.wideMoves = true;
        // The level's moves in parent order, then child by child with each
        // child's parents in that order (a stable counting sort).
        if (myLevelChildren.size() < (end - begin) * n) {
            myLevelChildren.resize((end - begin) * n);
            myLevelParents.resize((end - begin) * n);
        }
        std::uint32_t* const levelChildren = myLevelChildren.data();
        std::uint32_t* const levelParents = myLevelParents.data();
        std::size_t moves = 0;
        for (std::size_t m = begin; m < end; ++m) {
            for (unsigned i = 0; i < n; ++i) {
                const std::int64_t child = lattice.successor(m, i);
                if (child < 0) continue;
                // The next level begins where this one ends, so subtracting `end` numbers the
                // children from 0 within their level.
                levelChildren[moves] =
                    static_cast<std::uint32_t>(static_cast<std::size_t>(child) - end);
                levelParents[moves++] = static_cast<std::uint32_t>(m - begin);
            }
            // A key belongs to the moves out of the node, so it uses the time point of the next
            // level. keyOf() reads that point from myPoints, which is why the points are stored
            // before this loop.
            myCaseKeys[m] = keyOf(lattice, m, static_cast<std::uint32_t>(k + 1));
        }
        const std::size_t children = lattice.levelEnd(k + 1) - end;
        // Counts go in one place further on, so that running sums turn them into starts. If parent
        // 0 moves to children 1 and 0, and parent 1 to child 1, the counts are 0, 1, 2 and the
        // starts 0, 1, 3. The parents then land as 0 for child 0, and 0, 1 for child 1.
        myChildStarts.assign(children + 1, 0);
        for (std::size_t t = 0; t < moves; ++t) ++myChildStarts[levelChildren[t] + 1];
        for (std::size_t j = 0; j < children; ++j) {
            states[end + j] = static_cast<State>(lattice.node(end + j).state());
            // Must be read before the sum below changes it, as this entry is still the child's own
            // count at this step. A count that does not fit below kLongCount is stored as that
            // marker, with the real count in myLongCounts. These follow in node order, so a reader
            // takes the next one at each marker it meets.
            const std::uint32_t count = myChildStarts[j + 1];
            if (count < kLongCount) {
                parentCounts[end + j] = static_cast<MoveCount>(count);
            } else {
                parentCounts[end + j] = kLongCount;
                s.myLongCounts.push_back(count);
            }
            myChildStarts[j + 1] += myChildStarts[j];
        }
        const std::size_t first = myCaseParents.size();
        myCaseParents.resize(first + moves);
        // Each start is advanced as it is used and so points to the child's next free place. Going
        // through the moves in parent order keeps each child's parents in that order.
        for (std::size_t t = 0; t < moves; ++t)
            myCaseParents[first + myChildStarts[levelChildren[t]]++] = levelParents[t];
    }
    // walkCase() takes a node count other than 0 as the sign that moves and node keys were
    // appended, so the count is set just before put() appends them.
    c.nNodes = static_cast<std::uint32_t>(lattice.size());
    c.nMoves = static_cast<std::uint32_t>(myCaseParents.size());
    c.nLongCounts = static_cast<std::uint32_t>(s.myLongCounts.size() - c.firstLongCount);
    c.nKeys = static_cast<std::uint32_t>(s.myKeyLevels.size() - c.firstKey);
    // Nodes store key numbers within the case, which run from 0 to nKeys - 1, so the number of
    // distinct keys decides the width here and not the number of nodes.
    c.wideKeys = c.nKeys > narrow;
    // Appends the values to the array of the chosen width and sets `first` to their place in that
    // array. This replaces the 16-bit place that startCase() assumed, and a reader must therefore
    // check the wide flag before using it.
    const auto put = [](auto& to16, auto& to32, bool isWide, std::size_t& first,
                        const std::vector<std::uint32_t>& values) {
        if (isWide) {
            first = to32.size();
            makeRoom(to32, values.size());
            to32.insert(to32.end(), values.begin(), values.end());
        } else {
            first = to16.size();
            makeRoom(to16, values.size());
            to16.resize(first + values.size());
            std::uint16_t* const to = to16.data() + first;
            for (std::size_t t = 0; t < values.size(); ++t)
                to[t] = static_cast<std::uint16_t>(values[t]);
        }
    };
    put(s.myMoveParents16, s.myMoveParents32, c.wideMoves, c.firstMove, myCaseParents);
    put(s.myNodeKeys16, s.myNodeKeys32, c.wideKeys, c.firstNodeKey, myCaseKeys);
    // As allocated: the build's arrays and tables, with the walk's lattice
    // that is held beside them, are what the limit bounds.
    const double after = heldByBuild();
    // What the budget keeps back: room for every share's walk to grow by a
    // lattice of this one's size, so that the walks do not run out of it
    // for lattices kept.
    const double walk = lattice.heldBytes();
    // The budget is asked last, so a case over this builder's own limit does not draw on it. It is
    // asked just for the growth since the last kept case: with 80 reserved and 100 held now, the
    // request is for 20.
    if (after + walk > myMemoryLimit ||
        (myBudget &&
         !myBudget->reserve(std::max(0.0, after - myReserved), walk * myBudget->sharers()))) {
        walkCase(sharedRows);
        return;
    }
    // What walked cases grew stays allocated: the next kept case reserves it.
    myReserved = std::max(myReserved, after);
    // Walked cases do not reach this point, so the maxima cover kept cases alone.
    s.myMaxLevels = std::max(s.myMaxLevels, c.nLevels);
    s.myMaxNodes = std::max(s.myMaxNodes, c.nNodes);
    s.myMaxMoves = std::max(s.myMaxMoves, c.nMoves);
    s.myMaxKeys = std::max(s.myMaxKeys, c.nKeys);
}

// Adds memory that is needed later to what is allocated now: 1000 shared rows of a model with 5
// states count for 1000 * 5 * 8 = 40000 bytes of transition rows.
double LatticeStructure::Builder::heldByBuild() const {
    const LatticeStructure& s = *myStructure;
    // The kept passes fill one transition row per shared row.
    const double rows = static_cast<double>(s.mySharedStates.size() * s.myNStates * sizeof(double));
    return s.heldBytes() + static_cast<double>(myShared.bytes()) + rows;
}

// A walked case has 0 levels, so a structure is worth keeping if none of its cases is walked or at
// least one still has its lattice.
bool LatticeStructure::Builder::isWorthKeeping() const {
    if (myIsTooLarge) return false;
    const std::vector<Case>& cases = myStructure->myCases;
    return !myStructure->myHasWalkedCases ||
           std::any_of(cases.begin(), cases.end(), [](const Case& c) { return c.nLevels != 0; });
}

// Undoes what analyseTree() appended for the last case and leaves a walked entry without nodes in
// its place. The entry has to stay, because finish() compares the number of cases with the census.
// Erasing keeps the capacity, so the memory is reused by later cases but not given back.
void LatticeStructure::Builder::walkCase(std::size_t sharedRows) {
    LatticeStructure& s = *myStructure;
    Case& c = s.myCases.back();
    const auto cut = [](auto& v, std::size_t size) {
        v.erase(v.begin() + static_cast<std::ptrdiff_t>(size), v.end());
    };
    cut(s.myLevelStarts, c.firstLevelStart);
    cut(s.myPoints, c.firstPoint);
    cut(s.myNodeStates, c.firstNode);
    cut(s.myParentCounts, c.firstNode);
    cut(s.myLongCounts, c.firstLongCount);
    cut(s.myKeyShared, c.firstKey);
    cut(s.myKeyLevels, c.firstKey);
    // Without nodes put() has not run, so there are no moves or node keys to cut. Otherwise the
    // wide flags tell which array the places refer to.
    if (c.nNodes != 0) {
        if (c.wideMoves)
            cut(s.myMoveParents32, c.firstMove);
        else
            cut(s.myMoveParents16, c.firstMove);
        if (c.wideKeys)
            cut(s.myNodeKeys32, c.firstNodeKey);
        else
            cut(s.myNodeKeys16, c.firstNodeKey);
    }
    // Entry numbers of the table are indices of shared rows, so the arrays and the table must be
    // cut to the same count. Keys of earlier cases refer to rows below that count and stay valid.
    cut(s.mySharedStates, sharedRows);
    cut(s.mySharedPoints, sharedRows);
    cut(s.mySharedHistory, sharedRows * s.myNHistoryValues);
    myShared.truncate(sharedRows);
    // A fresh case clears the counts and wide flags together. Moves and node keys are placed at
    // the end of the 16-bit arrays again, since the old places may have referred to the 32-bit
    // ones.
    Case walked;
    walked.firstLevelStart = c.firstLevelStart;
    walked.firstPoint = c.firstPoint;
    walked.firstNode = c.firstNode;
    walked.firstKey = c.firstKey;
    walked.firstMove = s.myMoveParents16.size();
    walked.firstNodeKey = s.myNodeKeys16.size();
    walked.firstLongCount = c.firstLongCount;
    c = walked;
    c.isWalked = true;
    s.myHasWalkedCases = true;
    // Remembers the limit under which cases had to be walked. Joined structures take the smallest
    // of these.
    s.myBuiltLimit = myMemoryLimit;
}

// Entry `j` must be in the table: the search ends on its number and not on an empty slot. The mask
// works because the number of slots is a power of two.
std::size_t LatticeStructure::Builder::KeyTable::slotOf(std::uint32_t j) const {
    const std::size_t mask = mySlots.size() - 1;
    std::size_t slot = static_cast<std::size_t>(myHashes[j]) & mask;
    while (mySlots[slot] != j) slot = (slot + 1) & mask;
    return slot;
}

void LatticeStructure::Builder::KeyTable::truncate(std::size_t entries) {
    // Entries are forgotten last first: the probe sequence of an entry runs
    // only through slots of entries made before it, so each is still found,
    // and none of those that stay runs through a slot freed here.
    for (std::size_t j = myHashes.size(); j-- > entries;)
        mySlots[slotOf(static_cast<std::uint32_t>(j))] = kEmpty;
    myHashes.resize(std::min(myHashes.size(), entries));
}

// Costs time by the entries made and not by the slots, so a small case after a large one does not
// sweep the whole table. The slots stay allocated.
void LatticeStructure::Builder::KeyTable::clear() { truncate(0); }

std::size_t LatticeStructure::Builder::KeyTable::bytes() const {
    return mySlots.capacity() * sizeof(std::uint32_t) + myHashes.capacity() * sizeof(std::uint64_t);
}

// Returns the number of an equal entry, or enters `fresh` and returns it. `fresh` must be the
// current number of entries, as the hash is stored at that index. A caller that gets `fresh` back
// must append the entry's data at once, since later searches compare against it.
template <class Equal>
std::uint32_t LatticeStructure::Builder::KeyTable::find(std::uint64_t hash, std::uint32_t fresh,
                                                        Equal isEqual) {
    const std::size_t entries = myHashes.size();
    // The table stays at most half full, so a probe is sure to meet an empty slot and end. It
    // starts with 64 slots, and at 32 entries, where 2 * 33 exceeds 64, it grows to 256, the first
    // power of two not below 4 * 33.
    if (mySlots.size() < 2 * (entries + 1)) {
        // Grow and re-enter every entry, in the order they were made.
        std::size_t size = 64;
        while (size < 4 * (entries + 1)) size <<= 1;
        mySlots.assign(size, kEmpty);
        // The order matters to truncate(), which relies on an entry's probe sequence running only
        // through slots of earlier entries.
        for (std::size_t j = 0; j < entries; ++j) {
            std::size_t slot = static_cast<std::size_t>(myHashes[j]) & (size - 1);
            while (mySlots[slot] != kEmpty) slot = (slot + 1) & (size - 1);
            mySlots[slot] = static_cast<std::uint32_t>(j);
        }
    }
    const std::size_t mask = mySlots.size() - 1;
    std::size_t slot = static_cast<std::size_t>(hash) & mask;
    for (; mySlots[slot] != kEmpty; slot = (slot + 1) & mask) {
        const std::uint32_t j = mySlots[slot];
        // The hash is compared first, so the costlier comparison of history values runs just for
        // entries whose full hash agrees.
        if (myHashes[j] == hash && isEqual(j)) return j;
    }
    mySlots[slot] = fresh;
    makeRoom(myHashes, 1);
    myHashes.push_back(hash);
    return fresh;
}

// Rows are sorted by the bit patterns of their covariate values, so that
// equal vectors (and only those) share a class.
void LatticeStructure::Builder::classifyRows(const Data& data) {
    const std::size_t rows = data.state().size();
    const Array2D<double>* blocks[2] = {&data.covariates(), &data.misclassificationCovariates()};
    const std::size_t width = blocks[0]->rows() + blocks[1]->rows();
    // Both covariate blocks are laid out data row by data row, so that one memcmp compares all
    // values of a row.
    std::vector<double> values(rows * width);
    for (std::size_t r = 0; r < rows; ++r) {
        std::size_t column = 0;
        for (const Array2D<double>* block : blocks)
            for (std::size_t k = 0; k < block->rows(); ++k)
                values[r * width + column++] = (*block)(k, r);
    }
    const std::size_t bytes = width * sizeof(double);
    const auto compare = [&](std::size_t a, std::size_t b) {
        // Without covariates all rows compare equal and fall into class 0. The order of the bytes
        // is not the numeric order, but it serves to bring equal rows together.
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
        // A new class starts where neighbours in the sorted order differ. Rows with the values
        // 1.0, 2.0, 1.0 give one class to rows 0 and 2 and another to row 1.
        if (i > 0 && compare(order[i - 1], order[i]) != 0) ++classes;
        myRowClasses[order[i]] = classes;
    }
}

// Gives the number, within the case, of the key made up of the node's state and history and the
// point of `level`. Nodes that agree in these share a key, even on different levels.
std::uint32_t LatticeStructure::Builder::keyOf(const MergedLattice& lattice, std::size_t m,
                                               std::uint32_t level) {
    LatticeStructure& s = *myStructure;
    const Case& c = s.myCases.back();
    const Node& node = lattice.node(m);
    const TimePoint& point = s.myPoints[c.firstPoint + level];
    const auto fresh = static_cast<std::uint32_t>(s.myKeyLevels.size() - c.firstKey);
    const std::uint32_t j =
        myKeys.find(keyHash(lattice.hash(m), point), fresh, [&](std::uint32_t k) {
            // A key keeps no copy of its state and history: those of its shared row are the same
            // bits. Its point is read through the level where the key was first met.
            const std::uint32_t g = s.myKeyShared[c.firstKey + k];
            const TimePoint& other = s.myPoints[c.firstPoint + s.myKeyLevels[c.firstKey + k]];
            return other.dataIndex() == point.dataIndex() &&
                   other.isObservation() == point.isObservation() && isSameRow(s, g, node);
        });
    if (j == fresh) {
        makeRoom(s.myKeyShared, 1);
        makeRoom(s.myKeyLevels, 1);
        s.myKeyShared.push_back(sharedOf(node, lattice.hash(m), point));
        s.myKeyLevels.push_back(level);
    }
    return j;
}

// Finds or enters the row for a state, a history and a class of data rows. Cases share it: if data
// rows 4 and 9 have equal covariates, nodes that agree otherwise and move into either of them use
// one row. The time and the observation flag of the point play no part, unlike the data index and
// flag in keyOf().
std::uint32_t LatticeStructure::Builder::sharedOf(const Node& node, std::uint64_t nodeHash,
                                                  const TimePoint& point) {
    LatticeStructure& s = *myStructure;
    const std::uint32_t rowClass = myRowClasses[point.dataIndex()];
    // The class stands in for the data index in the hash, so that points of one class hash alike.
    const std::uint64_t hash = keyHash(nodeHash, TimePoint(0.0, false, rowClass));
    const auto fresh = static_cast<std::uint32_t>(s.mySharedStates.size());
    const std::uint32_t g = myShared.find(hash, fresh, [&](std::uint32_t k) {
        return myRowClasses[s.mySharedPoints[k].dataIndex()] == rowClass && isSameRow(s, k, node);
    });
    if (g == fresh) {
        const std::size_t nh = s.myNHistoryValues;
        makeRoom(s.mySharedStates, 1);
        makeRoom(s.mySharedPoints, 1);
        makeRoom(s.mySharedHistory, nh);
        s.mySharedStates.push_back(static_cast<std::uint16_t>(node.state()));
        // The first point met stands for the whole class. Its data row has the same covariate bits
        // as those of points that join later.
        s.mySharedPoints.push_back(point);
        if (nh != 0) {
            const double* history = &node.historyValues()[0];
            s.mySharedHistory.insert(s.mySharedHistory.end(), history, history + nh);
        }
    }
    return g;
}

// Builds a structure from ranges of cases, in the order of the pieces. Without a root the result
// owns copies of everything. With one it borrows the lattice arrays and owns its cases, keys,
// shared rows and census. The pieces must agree in the numbers of states and history values, which
// are taken from the first.
std::unique_ptr<LatticeStructure> LatticeStructure::assemble(
    const std::vector<Piece>& pieces, std::shared_ptr<const LatticeStructure> root) {
    if (pieces.empty()) throw std::logic_error("LatticeStructure: nothing to assemble");
    const LatticeStructure& first = *pieces.front().structure;
    auto s = std::make_unique<LatticeStructure>(first.myNStates, first.myNHistoryValues);
    // Kept in a flag because `root` is moved from further down, while the loop over the cases
    // still has to know.
    const bool isView = root != nullptr;
    for (const Piece& p : pieces)
        if (isView && p.structure != root.get() && p.structure->myBase != root)
            throw std::logic_error("LatticeStructure: a view's pieces must share its root");
    auto census = std::make_unique<LatticeCensus>(first.myNStates);
    std::size_t cases = 0, levelStarts = 0, levels = 0, nodes = 0, keys = 0, longCounts = 0;
    std::size_t moves[2] = {0, 0}, nodeKeys[2] = {0, 0};  // narrow, wide
    for (const Piece& p : pieces)
        for (std::size_t i = p.begin; i < p.end; ++i) {
            const Case& c = p.structure->cases()[i];
            ++cases;
            // A kept case of 4 levels has 5 level starts, while a walked case has none at all.
            levelStarts += c.nLevels == 0 ? 0 : c.nLevels + std::size_t{1};
            levels += c.nLevels;
            nodes += c.nNodes;
            moves[c.wideMoves] += c.nMoves;
            nodeKeys[c.wideKeys] += c.nNodes;
            keys += c.nKeys;
            longCounts += c.nLongCounts;
        }
    // Every array takes its final size at once, left unwritten until the
    // copies fill it (by the thread that assembles, which first touches it).
    // A view copies none of what it borrows.
    s->myCases.reserve(cases);
    if (isView) {
        // The sizes are summed up for the report before they are set to 0. The number of keys is
        // not cleared, since a view holds its own keys.
        s->myBorrowedBytes = static_cast<double>(
            levelStarts * sizeof(std::uint32_t) + levels * sizeof(TimePoint) +
            nodes * (sizeof(State) + sizeof(MoveCount)) + longCounts * sizeof(std::uint32_t) +
            nodeKeys[0] * sizeof(std::uint16_t) + nodeKeys[1] * sizeof(std::uint32_t) +
            moves[0] * sizeof(std::uint16_t) + moves[1] * sizeof(std::uint32_t));
        levelStarts = levels = nodes = longCounts = 0;
        nodeKeys[0] = nodeKeys[1] = moves[0] = moves[1] = 0;
        s->myBase = std::move(root);
        s->myArrays = s->myBase.get();
    }
    s->myLevelStarts.resize(levelStarts);
    // Reserved and not resized, because RangeCopy appends to this plain vector and would otherwise
    // add the points after the existing ones.
    s->myPoints.reserve(levels);
    s->myNodeStates.resize(nodes);
    s->myParentCounts.resize(nodes);
    s->myLongCounts.resize(longCounts);
    s->myNodeKeys16.resize(nodeKeys[0]);
    s->myNodeKeys32.resize(nodeKeys[1]);
    s->myMoveParents16.resize(moves[0]);
    s->myMoveParents32.resize(moves[1]);
    s->myKeyShared.resize(keys);
    s->myKeyLevels.resize(keys);

    // A piece's cases lie one after another in each array of its structure:
    // each array is copied in runs as long as its cases stay adjacent there.
    RangeCopy<decltype(s->myLevelStarts)> levelStartCopy(s->myLevelStarts);
    RangeCopy<decltype(s->myPoints)> pointCopy(s->myPoints);
    RangeCopy<decltype(s->myNodeStates)> stateCopy(s->myNodeStates);
    RangeCopy<decltype(s->myParentCounts)> countCopy(s->myParentCounts);
    RangeCopy<decltype(s->myLongCounts)> longCountCopy(s->myLongCounts);
    RangeCopy<decltype(s->myNodeKeys16)> nodeKey16Copy(s->myNodeKeys16);
    RangeCopy<decltype(s->myNodeKeys32)> nodeKey32Copy(s->myNodeKeys32);
    RangeCopy<decltype(s->myMoveParents16)> move16Copy(s->myMoveParents16);
    RangeCopy<decltype(s->myMoveParents32)> move32Copy(s->myMoveParents32);
    RangeCopy<decltype(s->myKeyLevels)> keyLevelCopy(s->myKeyLevels);
    const auto flush = [&] {
        levelStartCopy.flush();
        pointCopy.flush();
        stateCopy.flush();
        countCopy.flush();
        longCountCopy.flush();
        nodeKey16Copy.flush();
        nodeKey32Copy.flush();
        move16Copy.flush();
        move32Copy.flush();
        keyLevelCopy.flush();
    };

    // Shared rows are numbered in the order their first keys come, through
    // a table per structure of the new number of each of its rows.
    constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
    // A source's rows 7, 2, 7 become 0, 1, 0 if they come first, and rows that no chosen case uses
    // are left behind. Equal rows of different structures are not merged.
    std::vector<std::uint32_t> renumbered;
    std::vector<std::pair<const LatticeStructure*, std::uint32_t>> sharedFrom;  // per new row
    const LatticeStructure* current = nullptr;
    std::size_t key = 0;
    for (const Piece& p : pieces) {
        // The keys, shared rows and census of a whole view are its base's.
        const LatticeStructure& from = *p.structure->myKeysFrom;
        // Neighbouring pieces of one structure go on with the same table and so share their rows.
        // The table is filled anew when the structure changes, as row numbers mean nothing outside
        // their own structure.
        if (&from != current) {
            renumbered.assign(from.nShared(), kNone);
            current = &from;
        }
        const LatticeCensus& counted = from.census();
        for (std::size_t i = p.begin; i < p.end; ++i) {
            copyCensusCase(*census, counted, i);

            // Read from the structure that holds the keys, because a whole view has no cases in
            // its own array. The indices are the same in both.
            const Case& c = from.myCases[i];
            Case n = c;
            // A view keeps the case's places in the root's arrays.
            if (!isView) {
                // If the source is a view, its arrays are its root's. Copying from there is what
                // makes an independent structure out of pieces of views.
                const LatticeStructure& a = *from.myArrays;
                n.firstLevelStart =
                    levelStartCopy.add(a.myLevelStarts, c.firstLevelStart,
                                       c.nLevels == 0 ? 0 : c.nLevels + std::size_t{1});
                n.firstPoint = pointCopy.add(a.myPoints, c.firstPoint, c.nLevels);
                n.firstNode = stateCopy.add(a.myNodeStates, c.firstNode, c.nNodes);
                // The returned place is not needed: parent counts advance in step with the node
                // states and share firstNode.
                countCopy.add(a.myParentCounts, c.firstNode, c.nNodes);
                n.firstLongCount =
                    longCountCopy.add(a.myLongCounts, c.firstLongCount, c.nLongCounts);
                n.firstNodeKey = c.wideKeys
                                     ? nodeKey32Copy.add(a.myNodeKeys32, c.firstNodeKey, c.nNodes)
                                     : nodeKey16Copy.add(a.myNodeKeys16, c.firstNodeKey, c.nNodes);
                n.firstMove = c.wideMoves
                                  ? move32Copy.add(a.myMoveParents32, c.firstMove, c.nMoves)
                                  : move16Copy.add(a.myMoveParents16, c.firstMove, c.nMoves);
            }
            // Done for views too, since their keys are their own. Key levels count within the case
            // and are copied as they are, whereas the shared row numbers must go through the table
            // below.
            n.firstKey = keyLevelCopy.add(from.myKeyLevels, c.firstKey, c.nKeys);
            // In locals, which the stores below cannot alias.
            const std::uint32_t* shared = from.myKeyShared.data() + c.firstKey;
            const std::uint32_t nKeys = c.nKeys;
            std::uint32_t* table = renumbered.data();
            std::uint32_t* to = s->myKeyShared.data() + key;
            for (std::uint32_t j = 0; j < nKeys; ++j) {
                std::uint32_t& g = table[shared[j]];
                if (g == kNone) {
                    g = static_cast<std::uint32_t>(sharedFrom.size());
                    sharedFrom.emplace_back(&from, shared[j]);
                }
                to[j] = g;
            }
            // Advances by the same amount as keyLevelCopy, so firstKey is valid for both key
            // arrays.
            key += nKeys;
            s->myMaxLevels = std::max(s->myMaxLevels, c.nLevels);
            s->myMaxNodes = std::max(s->myMaxNodes, c.nNodes);
            s->myMaxMoves = std::max(s->myMaxMoves, c.nMoves);
            s->myMaxKeys = std::max(s->myMaxKeys, c.nKeys);
            if (c.isWalked) {
                s->myBuiltLimit = s->myHasWalkedCases ? std::min(s->myBuiltLimit, from.myBuiltLimit)
                                                      : from.myBuiltLimit;
                s->myHasWalkedCases = true;
            }
            s->myCases.push_back(n);
        }
        // The last ranges of a piece are still pending here, and those of the final piece would
        // otherwise not be written at all.
        flush();
    }
    const std::size_t nh = s->myNHistoryValues;
    s->mySharedStates.resize(sharedFrom.size());
    s->mySharedPoints.reserve(sharedFrom.size());
    s->mySharedHistory.resize(sharedFrom.size() * nh);
    // The new rows are gathered one by one from where they were first met, so the source
    // structures have to live until this loop is done.
    for (std::size_t g = 0; g < sharedFrom.size(); ++g) {
        const LatticeStructure& from = *sharedFrom[g].first;
        const std::size_t old = sharedFrom[g].second;
        s->mySharedStates[g] = from.mySharedStates[old];
        s->mySharedPoints.push_back(from.mySharedPoints[old]);
        if (nh != 0)
            std::memcpy(&s->mySharedHistory[g * nh], &from.mySharedHistory[old * nh],
                        nh * sizeof(double));
    }
    census->finish();
    s->myCensus = std::move(census);
    return s;
}

std::unique_ptr<LatticeStructure> LatticeStructure::concatenate(
    std::vector<std::unique_ptr<LatticeStructure>> parts, std::size_t atOnce,
    const ForEach& forEach) {
    if (parts.empty()) throw std::logic_error("LatticeStructure: nothing to concatenate");
    // A single part is handed back as it is, without a copy, and may even be a whole view.
    if (parts.size() == 1) return std::move(parts.front());
    // A whole view holds every case of its base: joined to others it would
    // hold some twice.
    for (const auto& p : parts)
        if (p->myKeysFrom != p.get())
            throw std::logic_error("LatticeStructure: a whole view joins no other structure");
    const LatticeStructure& first = *parts.front();
    // Views of one root join as a view of it: only their own arrays are copied.
    const bool isView = first.myBase != nullptr;
    for (const auto& p : parts)
        if (p->myBase != first.myBase)
            throw std::logic_error("LatticeStructure: joined parts must share their root");
    auto s = std::make_unique<LatticeStructure>(first.myNStates, first.myNHistoryValues);
    if (isView) {
        s->myBase = first.myBase;
        s->myArrays = s->myBase.get();
        for (const auto& p : parts) s->myBorrowedBytes += p->myBorrowedBytes;
    }
    // Where each part starts in every array; a part uses all its shared rows,
    // so they keep their order after those of the parts before.
    struct Offsets {
        std::size_t cases, levelStarts, points, nodes, longCounts, moves16, moves32, nodeKeys16,
            nodeKeys32, keys, shared;
    };
    // Entry k is where part k starts and the extra last entry holds the totals: parts of 3 and 5
    // cases start at 0 and 3, with a total of 8.
    std::vector<Offsets> at(parts.size() + 1, Offsets{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    for (std::size_t k = 0; k < parts.size(); ++k) {
        const LatticeStructure& p = *parts[k];
        at[k + 1] = Offsets{
            at[k].cases + p.myCases.size(),           at[k].levelStarts + p.myLevelStarts.size(),
            at[k].points + p.myPoints.size(),         at[k].nodes + p.myNodeStates.size(),
            at[k].longCounts + p.myLongCounts.size(), at[k].moves16 + p.myMoveParents16.size(),
            at[k].moves32 + p.myMoveParents32.size(), at[k].nodeKeys16 + p.myNodeKeys16.size(),
            at[k].nodeKeys32 + p.myNodeKeys32.size(), at[k].keys + p.myKeyShared.size(),
            at[k].shared + p.mySharedStates.size()};
        s->myMaxLevels = std::max(s->myMaxLevels, p.myMaxLevels);
        s->myMaxNodes = std::max(s->myMaxNodes, p.myMaxNodes);
        s->myMaxMoves = std::max(s->myMaxMoves, p.myMaxMoves);
        s->myMaxKeys = std::max(s->myMaxKeys, p.myMaxKeys);
        if (p.myHasWalkedCases) {
            s->myBuiltLimit =
                s->myHasWalkedCases ? std::min(s->myBuiltLimit, p.myBuiltLimit) : p.myBuiltLimit;
            s->myHasWalkedCases = true;
        }
    }
    const Offsets& total = at.back();
    const std::size_t nh = s->myNHistoryValues;
    s->myCases.resize(total.cases);
    s->myLevelStarts.resize(total.levelStarts);
    s->myPoints.resize(total.points, TimePoint(0.0, false, 0));
    s->myNodeStates.resize(total.nodes);
    s->myParentCounts.resize(total.nodes);
    s->myLongCounts.resize(total.longCounts);
    s->myNodeKeys16.resize(total.nodeKeys16);
    s->myNodeKeys32.resize(total.nodeKeys32);
    s->myMoveParents16.resize(total.moves16);
    s->myMoveParents32.resize(total.moves32);
    s->myKeyShared.resize(total.keys);
    s->myKeyLevels.resize(total.keys);
    s->mySharedStates.resize(total.shared);
    s->mySharedPoints.resize(total.shared, TimePoint(0.0, false, 0));
    s->mySharedHistory.resize(total.shared * nh);
    const auto put = [](auto& to, const auto& from, std::size_t offset) {
        std::copy(from.begin(), from.end(), to.begin() + static_cast<std::ptrdiff_t>(offset));
    };
    auto census = std::make_unique<LatticeCensus>(first.myNStates);
    // Cases are appended to the census one after another, so this is done in order here and not in
    // the waves. It has to come before them, because they free the parts.
    for (const auto& p : parts) {
        const LatticeCensus& counted = p->census();
        for (std::size_t i = 0; i < counted.cases().size(); ++i)
            copyCensusCase(*census, counted, i);
    }
    census->finish();
    s->myCensus = std::move(census);
    // The arrays above are left unwritten but for the cases and time points:
    // the copies fill them a wave of parts at a time, and each part is freed
    // once copied, so that the copy and the parts are held together only
    // as far as the waves ask.
    const auto copyPart = [&](std::size_t k) {
        const LatticeStructure& p = *parts[k];
        const Offsets& o = at[k];
        for (std::size_t i = 0; i < p.myCases.size(); ++i) {
            Case c = p.myCases[i];
            // Cases of a view point into the root's arrays, which do not move. For the others the
            // offset follows the width: after parts with 1000 narrow and 200 wide moves, a wide
            // case at 10 moves to 210. The keys belong to the new structure either way and are
            // shifted for both.
            if (!isView) {
                c.firstLevelStart += o.levelStarts;
                c.firstPoint += o.points;
                c.firstNode += o.nodes;
                c.firstMove += c.wideMoves ? o.moves32 : o.moves16;
                c.firstLongCount += o.longCounts;
                c.firstNodeKey += c.wideKeys ? o.nodeKeys32 : o.nodeKeys16;
            }
            c.firstKey += o.keys;
            s->myCases[o.cases + i] = c;
        }
        // Level starts, parents, node keys and key levels are relative to their case or level and
        // need no change. For views the arrays up to the moves are empty and nothing is copied.
        put(s->myLevelStarts, p.myLevelStarts, o.levelStarts);
        put(s->myPoints, p.myPoints, o.points);
        put(s->myNodeStates, p.myNodeStates, o.nodes);
        put(s->myParentCounts, p.myParentCounts, o.nodes);
        put(s->myLongCounts, p.myLongCounts, o.longCounts);
        put(s->myNodeKeys16, p.myNodeKeys16, o.nodeKeys16);
        put(s->myNodeKeys32, p.myNodeKeys32, o.nodeKeys32);
        put(s->myMoveParents16, p.myMoveParents16, o.moves16);
        put(s->myMoveParents32, p.myMoveParents32, o.moves32);
        put(s->myKeyLevels, p.myKeyLevels, o.keys);
        // The one array whose values are numbers across the whole structure, so the values are
        // shifted as well as their places.
        for (std::size_t j = 0; j < p.myKeyShared.size(); ++j)
            s->myKeyShared[o.keys + j] = p.myKeyShared[j] + static_cast<std::uint32_t>(o.shared);
        put(s->mySharedStates, p.mySharedStates, o.shared);
        put(s->mySharedPoints, p.mySharedPoints, o.shared);
        put(s->mySharedHistory, p.mySharedHistory, o.shared * nh);
    };
    // With 0 the loop below would not advance. Five parts at 2 at once go in waves of 2, 2 and 1.
    atOnce = std::max<std::size_t>(atOnce, 1);
    for (std::size_t wave = 0; wave < parts.size(); wave += atOnce) {
        const std::size_t n = std::min(atOnce, parts.size() - wave);
        // forEach must not return before its calls are done, because the parts of the wave are
        // freed right after it.
        forEach(n, [&](std::size_t k) { copyPart(wave + k); });
        for (std::size_t k = wave; k < wave + n; ++k) parts[k].reset();
    }
    return s;
}

// Gives the structure away, so the builder cannot take more cases afterwards. The result is null
// if there were too many states. Walked cases count in the comparison with the census, as they
// keep their entries.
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
