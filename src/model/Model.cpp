#include "model/Model.h"

#include "data/Data.h"

namespace qorvel {

Model::Model(unsigned initialState, std::unique_ptr<AbstractSpecification> transition,
             std::unique_ptr<AbstractSpecification> misclassification,
             std::unique_ptr<HistoryComputers> historyComputers, std::size_t nParameters)
    : myInitialState(initialState),
      myTransition(std::move(transition)),
      myMisclassification(std::move(misclassification)),
      myHistoryComputers(std::move(historyComputers)),
      myNParameters(nParameters) {
    validate();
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
    if (!myTransition)
        throw InconsistentModel("Model requires at least a Transition Specification");
    const unsigned n = nStates();
    if (myInitialState >= n) throw InconsistentModel("Initial State is too high");
    if (myMisclassification && myMisclassification->allowed().columns() != n)
        throw InconsistentModel(
            "Model transition and misclassification specifications use different number of states");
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

void Model::evaluate(Node& node, Environment& env) const {
    const Node* previous = node.previous();
    if (previous == nullptr) {
        if (node.state() != myInitialState)
            throw DataModelInconsistency(env.dataIterator()->subject(),
                                         "Initial Path State Inconsistent withModel");
        node.setProbability(1.0);
        return;
    }
    const Array2D<double>& transition = myTransition->evaluate(env);
    double probability = previous->probability() * transition(previous->state(), node.state());
    const TimePoint& point = *node.timePoint();
    if (myMisclassification && point.isObservation()) {
        const int observed = env.data()->state()[point.dataIndex()];
        if (observed >= 0) {
            const double error =
                myMisclassification->evaluate(env)(node.state(), static_cast<unsigned>(observed));
            // A logit probability that underflowed makes the path improbable, not impossible.
            if (error == 0.0 && myMisclassification->isStructuralZero(
                                    node.state(), static_cast<unsigned>(observed)))
                throw DataModelInconsistency(env.dataIterator()->subject(), kImpossibleObservation);
            probability *= error;
        }
    }
    node.setProbability(probability);
}

void Model::simulatePath(Environment& env) const {
    Node& node = *env.currentNode();
    const Array2D<double>& transition = myTransition->evaluate(env);
    const unsigned from = node.state();
    for (unsigned to = 0; to < myWeights.size(); ++to) myWeights[to] = transition(from, to);
    node.setState(env.randomDraw(myWeights));
}

unsigned Model::simulateObservation(Environment& env) const {
    const unsigned state = env.currentNode()->state();
    if (!myMisclassification) return state;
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
