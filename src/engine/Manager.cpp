#include "engine/Manager.h"

#include <stdexcept>
#include <string>

#include "data/DataIterator.h"

namespace qorvel {
namespace {

// Observed states index the misclassification matrix, so one outside the
// model's states must stop the engine before any run.
const Data& checkObservedStates(const Data& data, unsigned nStates) {
    const Array1D<int>& state = data.state();
    for (std::size_t row = 0; row < state.size(); ++row)
        if (state[row] >= 0 && static_cast<unsigned>(state[row]) >= nStates)
            throw std::invalid_argument("Observation " + std::to_string(row) + " (case " +
                                        std::to_string(data.subject()[row]) +
                                        ") has observed state " + std::to_string(state[row]) +
                                        ", but the model's states are 0 to " +
                                        std::to_string(nStates - 1) + ". Aborting.");
    return data;
}

std::unique_ptr<StateTimeClassifier> makeClassifier(const Model* model, bool isPicky) {
    if (isPicky) return std::make_unique<PickyStateTimeClassifier>(model);
    return std::make_unique<StateTimeClassifier>(model);
}

}  // namespace

Manager::Manager(std::unique_ptr<Data> data, std::unique_ptr<Model> model,
                 FixedTimeStepsGenerator timeSteps, bool isPicky)
    : myData(std::move(data)),
      myEnvironment(std::make_unique<Path>(model->nHistoryComputers()),
                    &checkObservedStates(*myData, model->nStates()),
                    std::make_unique<DataIterator>(myData.get())),
      myModel(std::move(model)),
      myTimeStepsGenerator(timeSteps),
      mySuccessorGenerator(myModel.get()),
      myStateTimeClassifier(makeClassifier(myModel.get(), isPicky)),
      myIsPicky(isPicky) {}

void Manager::go(double* results, int doLikelihood) {
    if (doLikelihood != 0)
        setupLikelihood();
    else
        setupCount();
    myPathGenerator = std::make_unique<PathGenerator>(&myEnvironment, myRecorder.get(),
                                                      myStateTimeClassifier.get(),
                                                      &mySuccessorGenerator);
    mainOperation();
    getResults(results);
}

void Manager::goCollapsed(double* results, int doLikelihood) {
    // Kept from run to run so that its buffers stay warm; replaceModel drops
    // it together with the old model.
    auto* collapsed = dynamic_cast<CollapsedEvaluator*>(myPathGenerator.get());
    if (collapsed == nullptr) {
        auto fresh = std::make_unique<CollapsedEvaluator>(
            &myEnvironment, myModel.get(), myStateTimeClassifier.get(), doLikelihood != 0);
        collapsed = fresh.get();
        myPathGenerator = std::move(fresh);
    }
    collapsed->setDoLikelihood(doLikelihood != 0);
    mainOperation();
    collapsed->getResults(results);
}

void Manager::setupCount() {
    myRecorder = std::make_unique<SimpleRecorder>(&myEnvironment);
}

void Manager::setupLikelihood() {
    myRecorder.reset();  // it refers to the evaluator being replaced
    myEvaluator = std::make_unique<Evaluator>(myModel.get());
    myRecorder = std::make_unique<EvaluatorRecorder>(&myEnvironment, myEvaluator.get());
}

void Manager::mainOperation() {
    AbstractDataIterator& cases = *myEnvironment.dataIterator();
    cases.startSession();
    myPathGenerator->startSession();
    const Array1D<double>& initial = myModel->initialProbabilities();
    while (cases.next()) {
        myEnvironment.pollInterrupt();
        myTimeStepsGenerator.makeStepsFor(&myEnvironment);
        myPathGenerator->startCase();
        const double start = myEnvironment.timeSteps().front().time();
        for (unsigned s = 0; s < myModel->nStates(); ++s)
            if (initial[s] > 0) myPathGenerator->startTree(StatePoint(s, start), initial[s]);
        myPathGenerator->finishCase();
    }
    myPathGenerator->finishSession();
}

void Manager::getResults(double* results) const {
    const auto* evaluating = dynamic_cast<const EvaluatorRecorder*>(myRecorder.get());
    results[0] = evaluating ? evaluating->logLikelihood() : 0.0;
    results[1] = static_cast<double>(myRecorder->nCases());
    results[2] = static_cast<double>(myRecorder->nGoodPaths());
    results[3] = static_cast<double>(myRecorder->nGoodNodes());
    results[4] = static_cast<double>(myRecorder->nBadNodes());
    results[5] = static_cast<double>(myRecorder->nPathNodes());
}

std::unique_ptr<std::vector<RandomPathGenerator::SimResult>> Manager::simulate() {
    auto results = std::make_unique<std::vector<RandomPathGenerator::SimResult>>();
    myPathGenerator = std::make_unique<RandomPathGenerator>(
        &myEnvironment, myIsPicky, myStateTimeClassifier.get(), myModel.get(), results.get());
    AbstractDataIterator& cases = *myEnvironment.dataIterator();
    cases.startSession();
    myPathGenerator->startSession();
    const unsigned initial = myEnvironment.randomDraw(myModel->initialProbabilities());
    while (cases.next()) {
        myEnvironment.pollInterrupt();
        myTimeStepsGenerator.makeStepsFor(&myEnvironment);
        myPathGenerator->startCase();
        myPathGenerator->startTree(StatePoint(initial, myEnvironment.timeSteps().front().time()),
                                   1.0);
        myPathGenerator->finishCase();
    }
    myPathGenerator->finishSession();
    return results;
}

void Manager::replaceModel(std::unique_ptr<Model> model) {
    if (model->nStates() != myModel->nStates())
        throw std::invalid_argument("The new model has " + std::to_string(model->nStates()) +
                                    " states; this engine was built for " +
                                    std::to_string(myModel->nStates()));
    if (model->nHistoryComputers() != myModel->nHistoryComputers())
        throw std::invalid_argument(
            "The new model has " + std::to_string(model->nHistoryComputers()) +
            " path-dependent variables; this engine was built for " +
            std::to_string(myModel->nHistoryComputers()));
    // The per-run objects refer to the old model; the next run makes new ones.
    myPathGenerator.reset();
    myRecorder.reset();
    myEvaluator.reset();
    myStateTimeClassifier->setModel(model.get());
    mySuccessorGenerator.setModel(model.get());
    myModel = std::move(model);
    myEnvironment.clear();
}

void Manager::selectCases(std::unique_ptr<AbstractDataIterator> iterator) {
    myEnvironment.setDataIterator(std::move(iterator));
    myEnvironment.clear();
}

}  // namespace qorvel
