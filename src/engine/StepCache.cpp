/*
 * Memoises the probability factors of path steps. evaluate reduces a step to a key, factors finds
 * that key by linear probing or computes and enters its factors, and evaluate multiplies the
 * predecessor's probability by those of the node's own state. Roots and censored records bypass
 * the table and go to Model::evaluate. A slot counts as filled only while its stamp equals
 * myGeneration, a rule that lookup, insertion, growth and clearing all depend on. The constructor
 * maps data rows to representatives, which the keys need.
 */
#include "engine/StepCache.h"

#include <algorithm>
#include <cstring>
#include <typeinfo>

#include "data/Data.h"
#include "model/Model.h"

namespace qorvel {
namespace {

// The right shifts fold high bits down, which matters because the tables pick a slot from the low
// bits alone.
std::uint64_t mix(std::uint64_t h) {
    h ^= h >> 31;
    h *= 0x9E3779B97F4A7C15ULL;
    h ^= h >> 29;
    return h;
}

// Values are compared and hashed by their bits: equal bits give equal
// factors, and a NaN finds its own entry again.
std::uint64_t bitsOf(double value) {
    // Copying the bytes respects the aliasing rules. 0.0 and -0.0 have different bits and so get
    // separate entries, which costs an extra computation but cannot give a wrong factor.
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// The table starts small: most runs have few distinct steps.
constexpr std::size_t kFirstSteps = 128;

// The smallest power of two, from 2 up, that is at least twice `entries`: 100 and 128 both give
// 256, and 0 gives 2. A power of two lets a mask replace the modulo, and a table at most half full
// keeps an empty slot to end each probe.
std::size_t tableSize(std::size_t entries) {
    std::size_t size = 2;
    while (size < 2 * entries) size <<= 1;
    return size;
}

}  // namespace

// The stride follows from the model: where a slot head takes 3 doubles, 1 history value and 4
// states make 3 + 1 + 8 = 12 doubles per slot.
StepCache::StepCache(const Model* model, const Data* data, std::size_t capacity)
    : myModel(model),
      myNStates(model->nStates()),
      myNHistory(model->nHistoryComputers()),
      myStride(kSlotWords + myNHistory + 2 * myNStates),
      myMaxSteps(std::max<std::size_t>(capacity, 1)) {
    // Exactly a logit: a subclass might compute its matrix otherwise.
    const AbstractSpecification& transition = *model->transition();
    if (typeid(transition) == typeid(Specification))
        myLogit = static_cast<const Specification*>(&transition);
    // A small capacity shrinks the first table too: 10 steps give 32 slots, while the default
    // capacity starts at 256.
    const std::size_t slots = tableSize(std::min(myMaxSteps, kFirstSteps));
    myMask = slots - 1;
    myTable.assign(slots * myStride, 0.0);  // stamps 0: empty
    findRepresentatives(*data);
}

void StepCache::findRepresentatives(const Data& data) {
    const Array2D<double>& x = data.covariates();
    const Array2D<double>& z = data.misclassificationCovariates();
    const std::size_t rows = data.state().size();
    const auto hash = [&](std::size_t r) {
        std::uint64_t h = 0;
        for (std::size_t k = 0; k < x.rows(); ++k) h = mix(h ^ bitsOf(x(k, r)));
        for (std::size_t k = 0; k < z.rows(); ++k) h = mix(h ^ bitsOf(z(k, r)));
        return h;
    };
    const auto same = [&](std::size_t r, std::size_t s) {
        for (std::size_t k = 0; k < x.rows(); ++k)
            if (bitsOf(x(k, r)) != bitsOf(x(k, s))) return false;
        for (std::size_t k = 0; k < z.rows(); ++k)
            if (bitsOf(z(k, r)) != bitsOf(z(k, s))) return false;
        return true;
    };
    myRepresentative.resize(rows);
    const std::size_t size = tableSize(rows);
    std::vector<std::size_t> first(size, rows);  // open addressing; `rows` marks an empty slot
    // Rows are taken in ascending order, so the first of a group claims the slot and later ones
    // find it: covariates A, B, A give representatives 0, 1, 0. Colliding hashes are told apart by
    // `same`.
    for (std::size_t r = 0; r < rows; ++r) {
        std::size_t slot = static_cast<std::size_t>(hash(r)) & (size - 1);
        while (first[slot] != rows && !same(first[slot], r)) slot = (slot + 1) & (size - 1);
        if (first[slot] == rows) first[slot] = r;
        myRepresentative[r] = first[slot];
    }
}

void StepCache::clear() {
    myNStored = 0;
    // A new generation makes the existing stamps stale without touching the table. When the 32-bit
    // counter wraps to 0, old stamps could match again and 0 itself means empty, so the heads are
    // reset and counting restarts at 1.
    if (++myGeneration == 0) {
        const Slot empty{0, Key{0, 0, -1}};
        for (std::size_t slot = 0; slot <= myMask; ++slot)
            std::memcpy(&myTable[slot * myStride], &empty, sizeof empty);
        myGeneration = 1;
    }
}

std::size_t StepCache::home(const Key& key, const double* history) const {
    // Overlapping bits or equal hashes only lengthen a probe, since isSame compares the whole key
    // and the history values.
    std::uint64_t h =
        mix(key.row ^ (std::uint64_t{key.stateLeft} << 40) ^
            (static_cast<std::uint64_t>(static_cast<std::uint32_t>(key.observed)) << 48));
    for (std::size_t k = 0; k < myNHistory; ++k) h = mix(h ^ bitsOf(history[k]));
    return static_cast<std::size_t>(h) & myMask;
}

StepCache::Slot StepCache::head(std::size_t slot) const {
    // The table holds doubles, so the head is copied out bytewise rather than read through a cast
    // pointer.
    Slot s;
    std::memcpy(&s, &myTable[slot * myStride], sizeof s);
    return s;
}

bool StepCache::isSame(std::size_t slot, const Key& key, const double* history) const {
    const Slot s = head(slot);
    // The stamp test lets myLastSlot outlive a clear: the key may still match there, but the slot
    // no longer counts.
    if (s.stamp != myGeneration || s.key.row != key.row || s.key.stateLeft != key.stateLeft ||
        s.key.observed != key.observed)
        return false;
    const double* kept = &myTable[slot * myStride + kSlotWords];
    for (std::size_t k = 0; k < myNHistory; ++k)
        if (bitsOf(kept[k]) != bitsOf(history[k])) return false;
    return true;
}

void StepCache::grow() {
    const std::size_t oldSlots = myMask + 1;
    const std::vector<double> old(std::move(myTable));
    myTable.assign(2 * oldSlots * myStride, 0.0);
    // Set before the records move, because home and the probe below both use the new mask. Keys in
    // the table are distinct, so the first empty slot will do without comparing.
    myMask = 2 * oldSlots - 1;
    for (std::size_t from = 0; from < oldSlots; ++from) {
        const double* record = &old[from * myStride];
        Slot s;
        std::memcpy(&s, record, sizeof s);
        if (s.stamp != myGeneration) continue;
        std::size_t to = home(s.key, record + kSlotWords);
        while (head(to).stamp == myGeneration) to = (to + 1) & myMask;
        std::copy(record, record + myStride, &myTable[to * myStride]);
    }
}

// Makes room first and looks for a slot afterwards, as growing changes the mask and with it the
// home slot. With 256 slots, the 129th step doubles the table, since 2 * 129 exceeds 256. At
// capacity the table is emptied instead and keeps its size.
std::size_t StepCache::freeSlot(const Key& key, const double* history) {
    if (myNStored == myMaxSteps)
        clear();
    else if (2 * (myNStored + 1) > myMask + 1)
        grow();
    std::size_t slot = home(key, history);
    while (head(slot).stamp == myGeneration) slot = (slot + 1) & myMask;
    return slot;
}

const double* StepCache::factors(const Node& previous, const Key& key, Environment& env) {
    // Without history values there is no element 0 to point at; the loops here over myNHistory
    // then run zero times.
    const double* history = myNHistory == 0 ? nullptr : &previous.historyValues()[0];
    // Consecutive nodes often take the same step: along a stay between
    // observations, or as the next sibling at the last level.
    if (isSame(myLastSlot, key, history))
        return &myTable[myLastSlot * myStride + kSlotWords + myNHistory];
    std::size_t slot = home(key, history);
    // Entries are not removed one by one, so the first slot of another generation proves that the
    // key is absent.
    for (; head(slot).stamp == myGeneration; slot = (slot + 1) & myMask) {
        if (isSame(slot, key, history)) {
            myLastSlot = slot;
            return &myTable[slot * myStride + kSlotWords + myNHistory];
        }
    }
    // This may replace the table's storage, so pointers into it are taken only afterwards, and
    // factors returned by earlier calls become invalid.
    slot = freeSlot(key, history);
    double* record = &myTable[slot * myStride];
    const Slot filled{myGeneration, key};
    std::memcpy(record, &filled, sizeof filled);
    std::copy(history, history + myNHistory, record + kSlotWords);
    // The same evaluations, in the same order, as Model::evaluate makes; of a
    // logit's matrix only the row of the state left.
    double* values = record + kSlotWords + myNHistory;
    if (const LogitRows* rows = myModel->transitionRows()) {
        // key.row has the covariates of the row entered, bit for bit.
        rows->row(key.stateLeft, *env.data(), key.row, history, values, myRowMemo);
    } else if (myLogit != nullptr) {
        myLogit->computeRow(key.stateLeft, myLogit->linearProduct().evaluate(env), values);
    } else {
        const Array2D<double>& transition = myModel->transition()->evaluate(env);
        for (std::size_t s = 0; s < myNStates; ++s) values[s] = transition(key.stateLeft, s);
    }
    // One column of the error matrix, for all true states, so that siblings entering other states
    // reuse the entry. With 3 states and record 1, values[3] to values[5] hold errors(0, 1) to
    // errors(2, 1). Without a record this half stays unset, and evaluate does not read it.
    if (key.observed >= 0) {
        const Array2D<double>& errors = myModel->misclassification()->evaluate(env);
        for (std::size_t s = 0; s < myNStates; ++s)
            values[myNStates + s] = errors(s, static_cast<std::size_t>(key.observed));
    }
    myLastSlot = slot;
    ++myNStored;
    ++myNComputed;
    return values;
}

void StepCache::evaluate(Node& node, Environment& env) {
    // Needed even when the factors are already stored: the history values filled here enter the
    // key of the steps that leave this node.
    myModel->fillModelData(node, env);
    const Node* previous = node.previous();
    if (previous == nullptr) {
        myModel->evaluate(node, env);
        return;
    }
    const TimePoint& point = *node.timePoint();
    const unsigned long long row = point.dataIndex();
    int observed = (myModel->misclassification() && point.isObservation())
                       ? myModel->weighedRecord(row, *env.data())
                       : -1;
    if (observed == Model::kCensoredRecord) {
        // A censored record belongs to its row alone, not to rows with its covariates.
        myModel->evaluate(node, env);
        return;
    }
    // Other negative records collapse to -1, so their steps share entries with those into points
    // between observations.
    observed = std::max(observed, -1);
    // The state entered is left out of the key, so one entry serves all the successors that a node
    // has at the same point.
    const Key key{myRepresentative[row], previous->state(), observed};
    const double* values = factors(*previous, key, env);
    const unsigned state = node.state();
    // With 0.5 so far, a transition probability of 0.2 and an error factor of 0.9, the node ends
    // at 0.09.
    double probability = previous->probability() * values[state];
    if (observed >= 0) {
        const double error = values[myNStates + state];
        // A logit probability that underflowed makes the path improbable, not impossible.
        if (error == 0.0 &&
            myModel->misclassification()->isStructuralZero(state, static_cast<unsigned>(observed)))
            throw DataModelInconsistency(env.dataIterator()->subject(), kImpossibleObservation);
        probability *= error;
    }
    node.setProbability(probability);
}

}  // namespace qorvel
