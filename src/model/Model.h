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
#include "model/Starts.h"
#include "terms/InconsistentModel.h"
#include "terms/LogitRows.h"
#include "terms/Specification.h"

namespace qorvel {

// The statistical model of one engine: a single initial state, a transition
// specification, an optional misclassification specification and the history
// computers in evaluation order. Immutable once built.
class Data;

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
    // The transition rows one at a time from plain arrays, with the numbers
    // of transition()->evaluate() (see LogitRows); null when the transition
    // specification is not a logit of the usual terms.
    const LogitRows* transitionRows() const { return myTransitionRows.get(); }
    const HistoryComputers* historyComputers() const { return myHistoryComputers.get(); }
    std::size_t nHistoryComputers() const {
        return myHistoryComputers ? myHistoryComputers->size() : 0;
    }
    // Whether some history value differs at every time point of a path (time
    // since start), so that nodes at different lattice points never have
    // equal history values.
    bool historyDiffersEveryStep() const { return myHistoryDiffersEveryStep; }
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

    // Per-case starting distributions and the reading of some visits (see
    // Starts); null, the default, for the description's single initial state
    // of probability 1, the first visit taken as that state, and every record
    // read as one state. Set before the model is handed to an engine.
    void setStarts(std::shared_ptr<const Starts> starts);
    const Starts* starts() const { return myStarts.get(); }
    // The starts when they are tied to `data` (see Starts::setData), else null.
    const Starts* startsFor(const Data& data) const {
        return myStarts && myStarts->isFor(data) ? myStarts.get() : nullptr;
    }
    const std::shared_ptr<const Starts>& sharedStarts() const { return myStarts; }
    // The nStates starting probabilities of the environment's current case.
    const double* startProbabilities(const Environment& env) const;
    // Whether a path of the environment's current case may start in `state`:
    // its starting probability is positive and, with starting distributions,
    // the state agrees with the first visit's record.
    bool mayStart(unsigned state, const Environment& env) const;
    // The same for the case whose first data row is `firstRow`.
    const double* startProbabilitiesAt(std::size_t firstRow) const;
    bool mayStartAt(unsigned state, std::size_t firstRow, const Data& data) const;
    // Whether the root of a path in state `state` is weighed by the
    // probability of its first visit's record (see rootWeight).
    bool weighsRoot() const {
        return myStarts && myStarts->weighsFirstVisit() && myMisclassification;
    }
    // The starting probability of the root's state times, when the first visit
    // is weighed, the probability of its record. The root is env's current
    // node and fillModelData has run for it.
    double rootWeight(const Node& root, Environment& env) const;
    // Whether a path in true state `state` at an observation of data row
    // `row` agrees with what the row records.
    bool mayRecord(unsigned state, std::size_t row, const Data& data) const;
    // What the misclassification weighs at an observation of `row`: the
    // recorded state, kCensoredRecord for a set of states, or -1 for nothing
    // (no misclassification, no record, or a record known to be true).
    static constexpr int kCensoredRecord = -2;
    int weighedRecord(std::size_t row, const Data& data) const;
    // sum over the states `row` records (one, or a censored set) of
    // errors(state, recorded); `record` is weighedRecord(row).
    double recordProbability(const Array2D<double>& errors, unsigned state, int record,
                             std::size_t row) const;
    // Whether that probability is 0 by the model's structure.
    bool isImpossibleRecord(unsigned state, int record, std::size_t row) const;
    // Fills `weights` (nStates entries, zero outside the row's records) with
    // posterior * errors(state, o) / recordProbability for every recorded o:
    // the weights of d log(record probability) per observed state.
    void recordWeights(const Array2D<double>& errors, unsigned state, int record, std::size_t row,
                       double posterior, double* weights) const;

    // Writes the node's history values.
    void fillModelData(Node& node, Environment& env) const;
    // Sets the node's path probability. The node is env's current node, its
    // predecessor is evaluated and fillModelData has run for it.
    void evaluate(Node& node, Environment& env) const;
    // Replaces the current node's state (still its predecessor's) by a draw
    // from the transition row of that state.
    void simulatePath(Environment& env) const;
    // A starting state for the environment's current case, from its starting probabilities.
    unsigned drawStart(Environment& env) const;
    // An observed state for the current node's true state (the true state
    // itself at a visit whose record is known to be true).
    unsigned simulateObservation(Environment& env) const;

private:
    unsigned myInitialState;
    std::unique_ptr<AbstractSpecification> myTransition;
    std::unique_ptr<AbstractSpecification> myMisclassification;
    std::unique_ptr<LogitRows> myTransitionRows;  // over *myTransition
    bool myHistoryDiffersEveryStep = false;
    std::unique_ptr<HistoryComputers> myHistoryComputers;
    Array1D<double> myInitialProbabilities;
    std::vector<bool> myIsAbsorbing;
    std::size_t myNParameters;
    std::shared_ptr<const Starts> myStarts;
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
