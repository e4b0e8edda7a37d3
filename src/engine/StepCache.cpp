#include "engine/StepCache.h"

#include <algorithm>
#include <cstring>
#include <typeinfo>

#include "data/Data.h"
#include "model/Model.h"

namespace qorvel {
namespace {

std::uint64_t mix(std::uint64_t h) {
    h ^= h >> 31;
    h *= 0x9E3779B97F4A7C15ULL;
    h ^= h >> 29;
    return h;
}

}  // namespace

StepCache::StepCache(const Model* model, std::size_t capacity)
    : myModel(model),
      myNStates(model->nStates()),
      myNHistory(model->nHistoryComputers()),
      myCapacity(std::max<std::size_t>(capacity, 1)) {
    // Exactly a logit: a subclass might compute its matrix otherwise.
    const AbstractSpecification& transition = *model->transition();
    if (typeid(transition) == typeid(Specification))
        myLogit = static_cast<const Specification*>(&transition);
    std::size_t slots = 2;
    while (slots < 2 * myCapacity) slots <<= 1;
    myMask = slots - 1;
    myStamps.assign(slots, 0);
    myKeys.resize(slots);
    myHistory.resize(slots * myNHistory);
    myFactors.resize(slots * 2 * myNStates);
}

void StepCache::clear() {
    myNStored = 0;
    if (++myGeneration == 0) {
        std::fill(myStamps.begin(), myStamps.end(), 0);
        myGeneration = 1;
    }
}

// History values are compared and hashed by their bits: equal bits give
// equal factors, and a NaN finds its own entry again.
std::size_t StepCache::home(const Key& key, const double* history) const {
    std::uint64_t h = mix((key.row << 1 | (key.scoresObservation ? 1 : 0)) ^
                          (std::uint64_t{key.stateLeft} << 56));
    for (std::size_t k = 0; k < myNHistory; ++k) {
        std::uint64_t bits;
        std::memcpy(&bits, history + k, sizeof bits);
        h = mix(h ^ bits);
    }
    return static_cast<std::size_t>(h) & myMask;
}

bool StepCache::isSame(std::size_t slot, const Key& key, const double* history) const {
    const Key& stored = myKeys[slot];
    return stored.row == key.row && stored.stateLeft == key.stateLeft &&
           stored.scoresObservation == key.scoresObservation &&
           (myNHistory == 0 ||
            std::memcmp(&myHistory[slot * myNHistory], history, myNHistory * sizeof(double)) == 0);
}

const double* StepCache::factors(const Node& previous, unsigned long long row,
                                 bool scoresObservation, int observed, Environment& env) {
    const Key key{row, previous.state(), scoresObservation};
    const double* history = myNHistory == 0 ? nullptr : &previous.historyValues()[0];
    std::size_t slot = home(key, history);
    for (; myStamps[slot] == myGeneration; slot = (slot + 1) & myMask)
        if (isSame(slot, key, history)) return &myFactors[slot * 2 * myNStates];
    if (myNStored == myCapacity) {
        clear();
        slot = home(key, history);
    }
    // The same evaluations, in the same order, as Model::evaluate makes; of a
    // logit's matrix only the row of the state left.
    double* values = &myFactors[slot * 2 * myNStates];
    if (myLogit != nullptr) {
        myLogit->computeRow(key.stateLeft, myLogit->linearProduct().evaluate(env), values);
    } else {
        const Array2D<double>& transition = myModel->transition()->evaluate(env);
        for (std::size_t s = 0; s < myNStates; ++s) values[s] = transition(key.stateLeft, s);
    }
    if (scoresObservation) {
        const Array2D<double>& errors = myModel->misclassification()->evaluate(env);
        for (std::size_t s = 0; s < myNStates; ++s)
            values[myNStates + s] = errors(s, static_cast<std::size_t>(observed));
    }
    myStamps[slot] = myGeneration;
    myKeys[slot] = key;
    if (myNHistory > 0)
        std::memcpy(&myHistory[slot * myNHistory], history, myNHistory * sizeof(double));
    ++myNStored;
    ++myNComputed;
    return values;
}

void StepCache::evaluate(Node& node, Environment& env) {
    myModel->fillModelData(node, env);
    const Node* previous = node.previous();
    if (previous == nullptr) {
        myModel->evaluate(node, env);
        return;
    }
    const TimePoint& point = *node.timePoint();
    const unsigned long long row = point.dataIndex();
    const int observed =
        (myModel->misclassification() && point.isObservation()) ? env.data()->state()[row] : -1;
    const bool scoresObservation = observed >= 0;
    const double* values = factors(*previous, row, scoresObservation, observed, env);
    const unsigned state = node.state();
    double probability = previous->probability() * values[state];
    if (scoresObservation) {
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
