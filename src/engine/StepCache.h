#ifndef QORVEL_ENGINE_STEPCACHE_H
#define QORVEL_ENGINE_STEPCACHE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "context/Environment.h"
#include "core/Node.h"
#include "terms/LogitRows.h"

namespace qorvel {

class Data;
class Model;
class Specification;

// The probability factors of the steps of a run's paths, each computed from
// the specifications once: the transition row of the state left and, at an
// observation with a recorded state, the misclassification probability of
// every true state for the recorded one. The specifications read only the
// state and history values of the node left and the covariates of the data
// row of the node entered (and the recorded state, where it is scored), so
// steps that agree in these have the same factors, whatever path or case
// they lie on. Data rows with the same covariates, bit for bit, count as one.
//
// An open-addressing table that doubles as it fills, up to `capacity`
// steps; at that size it is emptied and refilled instead. Its size depends
// on the number of distinct steps of a run, not on the number of paths.
class StepCache {
public:
    static constexpr std::size_t kDefaultCapacity = std::size_t{1} << 16;

    // Keeps up to `capacity` (at least 1) steps of `model` over `data`; both
    // must outlive it.
    StepCache(const Model* model, const Data* data, std::size_t capacity = kDefaultCapacity);
    StepCache(const StepCache&) = delete;
    StepCache& operator=(const StepCache&) = delete;

    // Forgets every step, in constant time.
    void clear();

    // What Evaluator::evaluate does, with the same values bit for bit and the
    // same exceptions at the same node: the node's history values, then its
    // path probability. `node` is env's current node and its predecessor, if
    // any, is evaluated.
    void evaluate(Node& node, Environment& env);

    // Steps computed from the specifications since construction.
    std::uint64_t nComputed() const { return myNComputed; }

private:
    struct Key {
        unsigned long long row;  // the first data row with the covariates of the row entered
        unsigned stateLeft;
        int observed;  // the recorded state the factors score; -1 for none
    };
    // The head of a slot. A slot is kSlotWords doubles holding it, then the
    // history values of the node left, then the 2 * nStates factors.
    struct Slot {
        std::uint32_t stamp;  // the generation that filled the slot; an older one: empty
        Key key;
    };
    static constexpr std::size_t kSlotWords = sizeof(Slot) / sizeof(double);
    static_assert(sizeof(Slot) % sizeof(double) == 0, "a slot head fills whole doubles");

    // Row r's representative: the first row with the same covariates.
    void findRepresentatives(const Data& data);
    // The 2 * nStates factors of the step from `previous` under `key`: from
    // the table, or computed at env's current node and entered. Valid until
    // the next call.
    const double* factors(const Node& previous, const Key& key, Environment& env);
    // An empty slot for `key`, after making room.
    std::size_t freeSlot(const Key& key, const double* history);
    // Doubles the table, keeping its steps.
    void grow();
    std::size_t home(const Key& key, const double* history) const;
    Slot head(std::size_t slot) const;
    bool isSame(std::size_t slot, const Key& key, const double* history) const;

    const Model* myModel;
    const Specification* myLogit = nullptr;  // the transition specification, when exactly a logit
    std::size_t myNStates;
    std::size_t myNHistory;  // history values per node
    std::size_t myStride;    // doubles per slot
    std::size_t myMaxSteps;
    std::size_t myMask;  // slots - 1; slots are a power of two, at least twice the steps held
    std::uint32_t myGeneration = 1;
    std::size_t myNStored = 0;   // steps entered since the last clear
    std::size_t myLastSlot = 0;  // the slot of the step found or entered last
    std::uint64_t myNComputed = 0;

    std::vector<unsigned long long> myRepresentative;  // per data row
    std::vector<double> myTable;
    LogitRows::Memo myRowMemo;  // for the model's LogitRows
};

}  // namespace qorvel

#endif
