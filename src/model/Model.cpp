/*
 * Multiplies up the probability of a state path node by node, and draws states and records from
 * the same specifications for simulation. A node's history values are filled first, then
 * evaluate() extends the predecessor's probability by one transition and, at an observation, by
 * the probability of the record. Starting distributions act on a case only while they are tied to
 * the data in use; otherwise the single initial state applies. The queries on starts and records
 * share the same helpers, so single, censored and known-true records are read alike throughout.
 * The drawing methods are const but overwrite one shared weight buffer.
 */
#include "model/Model.h"

#include "data/Data.h"

#include <stdexcept>
#include <string>
#include <typeinfo>

#include "data/DataIterator.h"

namespace qorvel {

Model::Model(unsigned initialState, std::unique_ptr<AbstractSpecification> transition,
             std::unique_ptr<AbstractSpecification> misclassification,
             std::unique_ptr<HistoryComputers> historyComputers, std::size_t nParameters)
    : myInitialState(initialState),
      myTransition(std::move(transition)),
      myMisclassification(std::move(misclassification)),
      myHistoryComputers(std::move(historyComputers)),
      myNParameters(nParameters) {
    // Must come first: everything below dereferences the transition specification and relies on
    // the state count.
    validate();
    // The exact type is compared, so a class derived from Specification gets no row evaluator and
    // myTransitionRows stays null.
    if (typeid(*myTransition) == typeid(Specification))
        myTransitionRows = LogitRows::make(static_cast<const Specification&>(*myTransition));
    if (myHistoryComputers)
        for (const auto& computer : *myHistoryComputers)
            if (computer->differsEveryStep()) myHistoryDiffersEveryStep = true;
    // A state is absorbing when its row of allowed moves has no entry off the diagonal. With 3
    // states and moves 0 to 1 and 1 to 2 only, state 2 alone is absorbing.
    const unsigned n = nStates();
    myIsAbsorbing.assign(n, false);
    myInitialProbabilities.resize(n);
    myWeights.resize(n);
    const Array2D<bool>& allowed = myTransition->allowed();
    for (unsigned s = 0; s < n; ++s) {
        myInitialProbabilities[s] = (s == myInitialState) ? 1.0 : 0.0;
        bool canLeave = false;
        for (unsigned j = 0; j < n; ++j)
            if (j != s && allowed(s, j)) canLeave = true;
        myIsAbsorbing[s] = !canLeave;
    }
}

unsigned Model::nStates() const { return static_cast<unsigned>(myTransition->allowed().columns()); }

void Model::validate() const {
    // Tested before nStates(), which reads the transition's allowed matrix.
    if (!myTransition)
        throw InconsistentModel("Model requires at least a Transition Specification");
    const unsigned n = nStates();
    if (myInitialState >= n) throw InconsistentModel("Initial State is too high");
    if (myMisclassification && myMisclassification->allowed().columns() != n)
        throw InconsistentModel(
            "Model transition and misclassification specifications use different number of states");
    // The bound is the number of computers: with 2 of them, covariate index 1 passes and 2 throws.
    if (myHistoryComputers) {
        for (const auto& computer : *myHistoryComputers)
            if (computer->isCovariate() && computer->covariateIndex() >= myHistoryComputers->size())
                throw InconsistentModel(
                    "Path-Dependent Variable thinks it lives at an impossibly high index");
    }
}

void Model::fillModelData(Node& node, Environment& env) const {
    if (!myHistoryComputers) return;
    for (const auto& computer : *myHistoryComputers) computer->evaluate(env, node);
}

// The size check throws before anything changes, so a rejected call leaves the old starts and
// parameter count in place.
void Model::setStarts(std::shared_ptr<const Starts> starts) {
    if (starts && starts->nStates() != nStates())
        throw std::invalid_argument("The starting distributions are over " +
                                    std::to_string(starts->nStates()) + " states; the model has " +
                                    std::to_string(nStates()));
    // Takes the old starts' share out before adding the new one, so repeated calls do not
    // accumulate. From 10 parameters, starts with 2 give 12, replacing them by starts with 3 gives
    // 13, and null returns to 10.
    if (myStarts) myNParameters -= myStarts->nParameters();
    myStarts = std::move(starts);
    if (myStarts) myNParameters += myStarts->nParameters();
}

const double* Model::startProbabilities(const Environment& env) const {
    if (!startsFor(*env.data())) return &myInitialProbabilities[0];
    return startProbabilitiesAt(env.dataIterator()->begin());
}

// Does not test whether the starts belong to the caller's data; callers here do that first through
// startsFor().
const double* Model::startProbabilitiesAt(std::size_t firstRow) const {
    if (myStarts && myStarts->hasProbabilities()) return myStarts->probabilities(firstRow);
    return &myInitialProbabilities[0];
}

// A case's lattice starts at its first visit.
bool Model::mayStartAt(unsigned state, std::size_t firstRow, const Data& data) const {
    if (!startsFor(data)) return myInitialProbabilities[state] > 0;
    if (!(startProbabilitiesAt(firstRow)[state] > 0)) return false;
    return mayRecord(state, firstRow, data);
}

// A first time point that is not an observation has no record to contradict the state, so the
// starting probability alone decides. The negated comparison also turns away NaN.
bool Model::mayStart(unsigned state, const Environment& env) const {
    if (!(startProbabilities(env)[state] > 0)) return false;
    if (!startsFor(*env.data())) return true;
    const TimePoint& first = env.timeSteps().front();
    return !first.isObservation() || mayRecord(state, first.dataIndex(), *env.data());
}

// For example, a starting probability of 0.6 and a record probability of 0.9 give 0.54. Without a
// record to weigh, the starting probability is returned unchanged.
double Model::rootWeight(const Node& root, Environment& env) const {
    double weight = startProbabilities(env)[root.state()];
    if (!weighsRoot()) return weight;
    const TimePoint& point = *root.timePoint();
    if (!point.isObservation()) return weight;
    const int record = weighedRecord(point.dataIndex(), *env.data());
    if (record == -1) return weight;
    const double error = recordProbability(myMisclassification->evaluate(env), root.state(), record,
                                           point.dataIndex());
    if (error == 0.0 && isImpossibleRecord(root.state(), record, point.dataIndex()))
        throw DataModelInconsistency(env.dataIterator()->subject(), kImpossibleObservation);
    return weight * error;
}

// A negative record agrees with every state, and must be caught before the cast to unsigned. A
// record equal to the state agrees too, whatever the misclassification allows; a different one
// needs an allowed error and a row not known to be true.
bool Model::mayRecord(unsigned state, std::size_t row, const Data& data) const {
    const Starts* starts = startsFor(data);
    const auto agrees = [&](int observed) {
        if (observed < 0 || static_cast<unsigned>(observed) == state) return true;
        if (starts && starts->isKnownTrue(row)) return false;
        return myMisclassification &&
               myMisclassification->allowed()(state, static_cast<unsigned>(observed));
    };
    // One agreeing member of the censored set is enough.
    if (starts && starts->isCensored(row)) {
        for (unsigned o : starts->censored(row))
            if (agrees(static_cast<int>(o))) return true;
        return false;
    }
    return agrees(data.state()[row]);
}

int Model::weighedRecord(std::size_t row, const Data& data) const {
    if (!myMisclassification) return -1;
    if (const Starts* starts = startsFor(data)) {
        // Known-true is tested before censored, so a row marked as both is not weighed.
        if (starts->isKnownTrue(row)) return -1;
        if (starts->isCensored(row)) return kCensoredRecord;
    }
    return data.state()[row];
}

// Any negative record is taken as censored and read from myStarts, so callers must filter out -1
// first. With errors 0.1, 0.7, 0.2 for the state and a censored set of 1 and 2, the sum is 0.9.
double Model::recordProbability(const Array2D<double>& errors, unsigned state, int record,
                                std::size_t row) const {
    if (record >= 0) return errors(state, static_cast<unsigned>(record));
    double sum = 0.0;
    for (unsigned o : myStarts->censored(row)) sum += errors(state, o);
    return sum;
}

// A censored record is impossible only if every state in its set is a structural zero.
bool Model::isImpossibleRecord(unsigned state, int record, std::size_t row) const {
    if (record >= 0)
        return myMisclassification->isStructuralZero(state, static_cast<unsigned>(record));
    for (unsigned o : myStarts->censored(row))
        if (!myMisclassification->isStructuralZero(state, o)) return false;
    return true;
}

void Model::recordWeights(const Array2D<double>& errors, unsigned state, int record,
                          std::size_t row, double posterior, double* weights) const {
    if (record >= 0) {
        weights[record] = posterior;
        return;
    }
    const double total = recordProbability(errors, state, record, row);
    // Avoids dividing by zero; the weights stay as they were.
    if (!(total > 0)) return;
    for (unsigned o : myStarts->censored(row)) weights[o] = posterior * errors(state, o) / total;
}

void Model::evaluate(Node& node, Environment& env) const {
    const Node* previous = node.previous();
    if (previous == nullptr) {
        // With starting distributions any state may be a root, so its weight replaces the
        // comparison with the initial state below.
        const Starts* starts = startsFor(*env.data());
        if (starts && starts->hasProbabilities()) {
            node.setProbability(rootWeight(node, env));
            return;
        }
        if (node.state() != myInitialState)
            throw DataModelInconsistency(env.dataIterator()->subject(),
                                         "Initial Path State Inconsistent withModel");
        // Starts without probabilities can still weigh the first visit; the initial state's
        // probability of 1 then leaves just the record's probability.
        node.setProbability(starts && weighsRoot() ? rootWeight(node, env) : 1.0);
        return;
    }
    const Array2D<double>& transition = myTransition->evaluate(env);
    // For example, 0.5 for the predecessor, a transition of 0.2 and a record probability of 0.9
    // give 0.09.
    double probability = previous->probability() * transition(previous->state(), node.state());
    const TimePoint& point = *node.timePoint();
    if (myMisclassification && point.isObservation()) {
        const int record = weighedRecord(point.dataIndex(), *env.data());
        if (record != -1) {
            const double error = recordProbability(myMisclassification->evaluate(env), node.state(),
                                                   record, point.dataIndex());
            // A logit probability that underflowed makes the path improbable, not impossible.
            if (error == 0.0 && isImpossibleRecord(node.state(), record, point.dataIndex()))
                throw DataModelInconsistency(env.dataIterator()->subject(), kImpossibleObservation);
            probability *= error;
        }
    }
    node.setProbability(probability);
}

void Model::simulatePath(Environment& env) const {
    Node& node = *env.currentNode();
    const Array2D<double>& transition = myTransition->evaluate(env);
    // Read before setState() below overwrites it.
    const unsigned from = node.state();
    for (unsigned to = 0; to < myWeights.size(); ++to) myWeights[to] = transition(from, to);
    node.setState(env.randomDraw(myWeights));
}

unsigned Model::drawStart(Environment& env) const {
    const double* probabilities = startProbabilities(env);
    for (unsigned s = 0; s < myWeights.size(); ++s) myWeights[s] = probabilities[s];
    return env.randomDraw(myWeights);
}

// A censored row gets no special treatment: one single state is drawn from the error row of the
// true state.
unsigned Model::simulateObservation(Environment& env) const {
    const unsigned state = env.currentNode()->state();
    if (!myMisclassification) return state;
    const Starts* starts = startsFor(*env.data());
    if (starts && starts->isKnownTrue(env.currentNode()->timePoint()->dataIndex())) return state;
    const Array2D<double>& error = myMisclassification->evaluate(env);
    for (unsigned observed = 0; observed < myWeights.size(); ++observed)
        myWeights[observed] = error(state, observed);
    return env.randomDraw(myWeights);
}

std::ostream& operator<<(std::ostream& os, const Model& model) {
    os << "A model with " << model.nStates() << " states, initial state of " << model.initialState()
       << std::endl;
    os << "Transitions governed by " << *model.transition();
    if (model.misclassification())
        os << "Misclassification governed by " << *model.misclassification();
    else
        os << "No misclassification." << std::endl;
    if (model.nHistoryComputers() > 0) {
        os << model.nHistoryComputers() << " path-dependent variables:" << std::endl;
        for (const auto& computer : *model.historyComputers())
            os << computer->name() << " saved at index " << computer->index() << std::endl;
    }
    return os;
}

}  // namespace qorvel
