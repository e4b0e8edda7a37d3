#ifndef QORVEL_ENGINE_STEPCACHE_H
#define QORVEL_ENGINE_STEPCACHE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/Node.h"
#include "model/Environment.h"

namespace qorvel {

class Model;
class Specification;

// The probability factors of the steps of a case's paths, each computed from
// the specifications once: the transition row of the state left and, at an
// observation with a recorded state, the misclassification probability of
// every true state for the recorded one. The specifications read only the
// state and history values of the node left and the data row of the node
// entered, so steps that agree in these (and in whether an observation is
// scored) have the same factors, whatever path they lie on.
//
// A fixed-size open-addressing table: built once, it never allocates; when
// it holds `capacity` steps it is emptied and refilled.
class StepCache {
public:
    static constexpr std::size_t kDefaultCapacity = 1024;

    // Keeps up to `capacity` (at least 1) steps of `model`, which must outlive it.
    explicit StepCache(const Model* model, std::size_t capacity = kDefaultCapacity);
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
        unsigned long long row;  // data row of the node entered
        unsigned stateLeft;
        bool scoresObservation;  // whether the factors include the misclassification column
    };

    // The 2 * nStates factors of the step from `previous` into `row`: from the
    // table, or computed at env's current node and entered.
    const double* factors(const Node& previous, unsigned long long row, bool scoresObservation,
                          int observed, Environment& env);
    std::size_t home(const Key& key, const double* history) const;
    bool isSame(std::size_t slot, const Key& key, const double* history) const;

    const Model* myModel;
    const Specification* myLogit = nullptr;  // the transition specification, when exactly a logit
    std::size_t myNStates;
    std::size_t myNHistory;  // history values per node
    std::size_t myCapacity;
    std::size_t myMask;  // slots - 1; slots are a power of two, at least twice the capacity
    std::uint32_t myGeneration = 1;
    std::size_t myNStored = 0;  // steps entered since the last clear
    std::uint64_t myNComputed = 0;

    // Per slot: the generation that filled it (older: empty), its key, the
    // history values of the node left, and the factors.
    std::vector<std::uint32_t> myStamps;
    std::vector<Key> myKeys;
    std::vector<double> myHistory;
    std::vector<double> myFactors;
};

}  // namespace qorvel

#endif
