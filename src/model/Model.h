#ifndef QORVEL_MODEL_MODEL_H
#define QORVEL_MODEL_MODEL_H

#include <memory>
#include <ostream>
#include <vector>

#include "context/Environment.h"
#include "core/Array1D.h"
#include "core/Node.h"
#include "history/HistoryComputer.h"
#include "model/DataModelInconsistency.h"
#include "terms/InconsistentModel.h"
#include "terms/Specification.h"

namespace qorvel {

// The statistical model of one engine: a single initial state, a transition
// specification, an optional misclassification specification and the history
// computers in evaluation order. Immutable once built.
class Model {
public:
    using HistoryComputers = std::vector<std::unique_ptr<HistoryComputer>>;

    // Either of the middle two may be null. `nParameters`: the length of the
    // parameter vector the coefficients were drawn from (the gradient's length).
    // Throws InconsistentModel.
    Model(unsigned initialState, std::unique_ptr<AbstractSpecification> transition,
          std::unique_ptr<AbstractSpecification> misclassification,
          std::unique_ptr<HistoryComputers> historyComputers, std::size_t nParameters = 0);
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    void validate() const;

    unsigned initialState() const { return myInitialState; }
    const AbstractSpecification* transition() const { return myTransition.get(); }
    const AbstractSpecification* misclassification() const { return myMisclassification.get(); }
    const HistoryComputers* historyComputers() const { return myHistoryComputers.get(); }
    std::size_t nHistoryComputers() const {
        return myHistoryComputers ? myHistoryComputers->size() : 0;
    }
    const Array1D<double>& initialProbabilities() const { return myInitialProbabilities; }
    bool isAbsorbing(unsigned state) const { return myIsAbsorbing[state]; }
    // Whether a node in state `from` may be followed by one in state `to`:
    // staying, or a move the transition specification permits. The one rule
    // every path generator and evaluator follows.
    bool mayFollow(unsigned from, unsigned to) const {
        return to == from || myTransition->allowed()(from, to);
    }
    unsigned nStates() const;
    std::size_t nParameters() const { return myNParameters; }

    // Writes the node's history values.
    void fillModelData(Node& node, Environment& env) const;
    // Sets the node's path probability. The node is env's current node, its
    // predecessor is evaluated and fillModelData has run for it.
    void evaluate(Node& node, Environment& env) const;
    // Replaces the current node's state (still its predecessor's) by a draw
    // from the transition row of that state.
    void simulatePath(Environment& env) const;
    // An observed state for the current node's true state.
    unsigned simulateObservation(Environment& env) const;

private:
    unsigned myInitialState;
    std::unique_ptr<AbstractSpecification> myTransition;
    std::unique_ptr<AbstractSpecification> myMisclassification;
    std::unique_ptr<HistoryComputers> myHistoryComputers;
    Array1D<double> myInitialProbabilities;
    std::vector<bool> myIsAbsorbing;
    std::size_t myNParameters;
    // One transition row, reused by every draw; simulation runs on one thread only.
    mutable Array1D<double> myWeights;
};

std::ostream& operator<<(std::ostream& os, const Model& model);

// Evaluates one node for the recorder of a likelihood run.
class Evaluator {
public:
    explicit Evaluator(const Model* model) : myModel(model) {}
    void evaluate(Node& node, Environment& env) const {
        myModel->fillModelData(node, env);
        myModel->evaluate(node, env);
    }
    const Model* model() const { return myModel; }

private:
    const Model* myModel;
};

}  // namespace qorvel

#endif
