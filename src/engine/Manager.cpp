#include "engine/Manager.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>

#include "data/DataIterator.h"
#include "engine/GradientAccumulator.h"
#include "engine/StateOccupation.h"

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

// Whether a counting run over `a` is one over `b`: the same permissions,
// initial state and misclassification structure.
bool sameLattice(const Model& a, const Model& b) {
    const AbstractSpecification* ea = a.misclassification();
    const AbstractSpecification* eb = b.misclassification();
    if (a.initialState() != b.initialState() || (ea == nullptr) != (eb == nullptr)) return false;
    const Starts* sa = a.starts();
    const Starts* sb = b.starts();
    if ((sa == nullptr) != (sb == nullptr) || (sa && !sa->sameSupport(*sb))) return false;
    const auto same = [](const Array2D<bool>& x, const Array2D<bool>& y) {
        if (x.rows() != y.rows() || x.columns() != y.columns()) return false;
        for (std::size_t i = 0; i < x.rows(); ++i)
            for (std::size_t j = 0; j < x.columns(); ++j)
                if (x(i, j) != y(i, j)) return false;
        return true;
    };
    return same(a.transition()->allowed(), b.transition()->allowed()) &&
           (ea == nullptr || same(ea->allowed(), eb->allowed()));
}

// A time as a user would write it (1.5, not 1.500000).
std::string timeText(double time) {
    std::ostringstream text;
    text << time;
    return text.str();
}

}  // namespace

Manager::Manager(std::unique_ptr<Data> data, std::unique_ptr<Model> model,
                 FixedTimeStepsGenerator timeSteps, bool isPicky)
    : Manager(std::shared_ptr<const Data>(std::move(data)),
              std::shared_ptr<const Model>(std::move(model)), timeSteps, isPicky) {}

Manager::Manager(std::shared_ptr<const Data> data, std::shared_ptr<const Model> model,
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

Manager::~Manager() = default;

std::unique_ptr<Manager> Manager::makeShare(InterruptCheck interrupt) const {
    std::unique_ptr<Manager> share(new Manager(myData, myModel, myTimeStepsGenerator, myIsPicky));
    share->myEnvironment.setInterruptCheck(std::move(interrupt));
    share->myMemoryLimit = myMemoryLimit;
    share->myMarkovShortcut = myMarkovShortcut;
    share->myKeptLattice = myKeptLattice;
    share->myMarkovCacheSlots = myMarkovCacheSlots;
    return share;
}

void Manager::setThreads(unsigned threads) {
    if (threads == 0) throw std::invalid_argument("The number of threads must be at least 1");
    if (threads == myThreads) return;
    myThreads = threads;
    myShares.reset();
}

CaseShares* Manager::shares() {
    if (myThreads <= 1) return nullptr;
    if (!myShares) myShares = std::make_unique<CaseShares>(*this, myThreads);
    return myShares.get();
}

const CaseResults& Manager::caseResults() const {
    if (myCaseResults == nullptr) throw std::logic_error("Manager: no run's case results");
    return *myCaseResults;
}

const CaseGradients& Manager::caseGradients() const {
    if (myCaseGradients == nullptr) throw std::logic_error("Manager: no run's case gradients");
    return *myCaseGradients;
}

void Manager::setKeptLattice(bool enabled) {
    myKeptLattice = enabled;
    if (myShares)
        for (auto& share : myShares->engines()) share->setKeptLattice(enabled);
}

void Manager::setMarkovShortcut(bool enabled) {
    myMarkovShortcut = enabled;
    if (myShares)
        for (auto& share : myShares->engines()) share->setMarkovShortcut(enabled);
}

void Manager::go(double* results, int doLikelihood) {
    if (doLikelihood != 0)
        setupLikelihood();
    else
        setupCount();
    myPathGenerator = std::make_unique<PathGenerator>(
        &myEnvironment, myRecorder.get(), myStateTimeClassifier.get(), &mySuccessorGenerator);
    mainOperation();
    getResults(results);
}

CollapsedEvaluator& Manager::collapsedEvaluator(bool doLikelihood) {
    // Kept from run to run so that its buffers stay warm; replaceModel drops
    // it together with the old model.
    auto* collapsed = dynamic_cast<CollapsedEvaluator*>(myPathGenerator.get());
    if (collapsed == nullptr) {
        auto fresh = std::make_unique<CollapsedEvaluator>(
            &myEnvironment, myModel.get(), myStateTimeClassifier.get(), doLikelihood);
        collapsed = fresh.get();
        myPathGenerator = std::move(fresh);
    }
    collapsed->setDoLikelihood(doLikelihood);
    collapsed->setMemoryLimit(myMemoryLimit);
    return *collapsed;
}

template <class Run>
void Manager::withCensus(Run run) {
    const LatticeCensus& counted = census();
    struct DropFailed {
        std::unique_ptr<LatticeCensus>& census;
        ~DropFailed() {
            if (census && !census->isComplete()) census.reset();
        }
    } dropFailed{myCensus};
    run(counted);
}

void Manager::goCollapsed(double* results, int doLikelihood) {
    myCaseResults = nullptr;
    if (CaseShares* split = shares()) return split->goCollapsed(results, doLikelihood);
    if (usesMarkovShortcut()) {
        withCensus([&](const LatticeCensus& counted) {
            if (doLikelihood != 0) {
                MarkovEvaluator& markov = markovEvaluator();
                markov.run(counted, results, false);
                myCaseResults = &markov.caseResults();
            } else {
                counted.count(results);
                myCaseResults = &counted.caseResults();
            }
        });
        return;
    }
    if (doLikelihood != 0 && runKeptLattice(results, nullptr)) return;
    CollapsedEvaluator& collapsed = collapsedEvaluator(doLikelihood != 0);
    mainOperation();
    collapsed.getResults(results);
    myCaseResults = &collapsed.caseResults();
}

void Manager::gradient(double* results, std::vector<double>& gradient) {
    myCaseResults = nullptr;
    myCaseGradients = nullptr;
    if (CaseShares* split = shares()) return split->gradient(results, gradient);
    if (usesMarkovShortcut()) {
        withCensus([&](const LatticeCensus& counted) {
            MarkovEvaluator& markov = markovEvaluator();
            markov.setKeepsCaseGradients(myKeepsCaseGradients);
            markov.run(counted, results, true);
            gradient = markov.gradient();
            myCaseResults = &markov.caseResults();
            myCaseGradients = &markov.caseGradients();
        });
        return;
    }
    if (runKeptLattice(results, &gradient)) return;
    if (!myGradientAccumulator || myGradientAccumulator->keepsCases() != myKeepsCaseGradients)
        myGradientAccumulator =
            std::make_unique<GradientAccumulator>(myModel.get(), myKeepsCaseGradients);
    analyse(results, *myGradientAccumulator);
    gradient = myGradientAccumulator->gradient();
    myCaseGradients = &myGradientAccumulator->caseGradients();
}

const LatticeCensus& Manager::census() {
    if (myCensus) return *myCensus;
    auto census = std::make_unique<LatticeCensus>(myModel->nStates());
    CollapsedEvaluator& counting = collapsedEvaluator(false);
    counting.setCensus(census.get());
    try {
        mainOperation();
        census->finish();
    } catch (...) {
        census->fail(std::current_exception());
    }
    counting.setCensus(nullptr);
    myCensus = std::move(census);
    return *myCensus;
}

bool Manager::runKeptLattice(double* results, std::vector<double>* gradient) {
    if (!usesKeptLattice()) return false;
    if (!myStructuredEvaluator)
        myStructuredEvaluator = std::make_unique<StructuredEvaluator>(&myEnvironment);
    StructuredEvaluator& kept = *myStructuredEvaluator;
    if (!kept.hasStructure(myMemoryLimit)) {
        if (!kept.mayBuild(myMemoryLimit)) return false;
        // The selection's first run walks the merged lattices and keeps them.
        CollapsedEvaluator& walk = collapsedEvaluator(true);
        kept.build(
            *myModel, walk, [this] { mainOperation(); }, myMemoryLimit, results);
        myCaseResults = &walk.caseResults();
        if (gradient == nullptr) return true;
        if (!kept.hasStructure(myMemoryLimit)) return false;
    }
    kept.keepCaseGradients(myKeepsCaseGradients);
    if (!kept.run(*myModel, results, gradient)) return false;
    myCaseResults = &kept.caseResults();
    myCaseGradients = &kept.caseGradients();
    return true;
}

MarkovEvaluator& Manager::markovEvaluator() {
    if (!myMarkovEvaluator) {
        myMarkovEvaluator = std::make_unique<MarkovEvaluator>(&myEnvironment, myModel.get());
        if (myMarkovCacheSlots != 0) myMarkovEvaluator->setCacheSlots(myMarkovCacheSlots);
    }
    return *myMarkovEvaluator;
}

void Manager::setMarkovCacheSlots(std::size_t slots) {
    myMarkovCacheSlots = slots;
    if (myMarkovEvaluator) myMarkovEvaluator->setCacheSlots(slots);
    if (myShares)
        for (auto& share : myShares->engines()) share->setMarkovCacheSlots(slots);
}

void Manager::analyse(double* results, LatticeAnalysis& analysis) {
    myCaseResults = nullptr;
    if (CaseShares* split = shares())
        if (split->analyse(results, analysis)) return;
    CollapsedEvaluator& collapsed = collapsedEvaluator(true);
    // Detached on every way out, errors included: the analysis is the caller's.
    struct Detach {
        CollapsedEvaluator& evaluator;
        ~Detach() { evaluator.setAnalysis(nullptr); }
    } detach{collapsed};
    collapsed.setAnalysis(&analysis);
    mainOperation();
    collapsed.getResults(results);
    myCaseResults = &collapsed.caseResults();
}

std::vector<double> Manager::occupation(unsigned startState, double startTime,
                                        const std::vector<double>& covariates,
                                        const std::vector<double>& times) const {
    const unsigned n = myModel->nStates();
    if (startState >= n)
        throw std::invalid_argument("occupation: the start state " + std::to_string(startState) +
                                    " is not a state of the model (0 to " + std::to_string(n - 1) +
                                    ")");
    const std::size_t p = myData->covariates().rows();
    if (covariates.size() != p)
        throw std::invalid_argument("occupation: " + std::to_string(covariates.size()) +
                                    " covariate values given; the model's data have " +
                                    std::to_string(p));
    const int first = latticeIndex(startTime, "the start time");
    int last = first;
    for (double t : times) {
        const int k = latticeIndex(t, "a time");
        if (k < first)
            throw std::invalid_argument("occupation: the time " + timeText(t) +
                                        " lies before the start time " + timeText(startTime));
        last = std::max(last, k);
    }
    // A case of its own without observed states: its first and last rows span
    // the horizon and carry the covariates, so the lattice and every
    // probability come from the same generator and model as a likelihood run.
    const std::size_t rows = last > first ? 2 : 1;
    const std::vector<int> subject(rows, 0), state(rows, -1);
    const std::vector<double> time =
        rows == 2 ? std::vector<double>{startTime, myTimeStepsGenerator.timeFromInteger(last)}
                  : std::vector<double>{startTime};
    std::vector<double> x(rows * p);
    for (std::size_t k = 0; k < p; ++k)
        for (std::size_t r = 0; r < rows; ++r) x[k * rows + r] = covariates[k];
    const std::size_t q = myData->misclassificationCovariates().rows();
    const std::vector<double> w(rows * q, 0.0);
    const Data data(rows, subject.data(), time.data(), state.data(), x.data(), p, w.data(), q);
    Environment env(std::make_unique<Path>(myModel->nHistoryComputers()), &data,
                    std::make_unique<DataIterator>(&data));
    StateTimeClassifier classifier(myModel.get());
    CollapsedEvaluator evaluator(&env, myModel.get(), &classifier, true);
    evaluator.setAcceptsAnyRoot(true);
    evaluator.setMemoryLimit(myMemoryLimit);
    StateOccupation occupied(n);
    evaluator.setAnalysis(&occupied);
    env.dataIterator()->startSession();
    env.dataIterator()->next();
    FixedTimeStepsGenerator steps = myTimeStepsGenerator;  // runs on several threads at once
    steps.makeStepsFor(&env);
    evaluator.startSession();
    evaluator.startCase();
    evaluator.startTree(StatePoint(startState, env.timeSteps().front().time()), 1.0);
    evaluator.finishCase();
    const std::vector<double>& levels = occupied.probabilities();
    std::vector<double> result(times.size() * n);
    for (std::size_t j = 0; j < times.size(); ++j) {
        const std::size_t level =
            static_cast<std::size_t>(latticeIndex(times[j], "a time") - first);
        std::copy(levels.begin() + static_cast<std::ptrdiff_t>(level * n),
                  levels.begin() + static_cast<std::ptrdiff_t>((level + 1) * n),
                  result.begin() + static_cast<std::ptrdiff_t>(j * n));
    }
    return result;
}

std::vector<std::vector<double>> Manager::occupations(
    const std::vector<OccupationRequest>& requests) {
    std::vector<std::vector<double>> results(requests.size());
    myParallelRun.run(requests.size(), myThreads, myEnvironment.interruptCheck(),
                      [&](std::size_t k) {
                          const OccupationRequest& r = requests[k];
                          results[k] = occupation(r.startState, r.startTime, r.covariates, r.times);
                      });
    return results;
}

int Manager::latticeIndex(double time, const char* what) const {
    if (!std::isfinite(time))
        throw std::invalid_argument(std::string("occupation: ") + what + " is not finite");
    const int k = myTimeStepsGenerator.integerTime(time);
    const double onLattice = myTimeStepsGenerator.timeFromInteger(k);
    if (std::fabs(onLattice - time) > 1e-9 * std::max(1.0, std::fabs(time)))
        throw std::invalid_argument(std::string("occupation: ") + what + " " + timeText(time) +
                                    " is not a lattice time (a multiple of the step)");
    return k;
}

void Manager::setupCount() { myRecorder = std::make_unique<SimpleRecorder>(&myEnvironment); }

void Manager::setupLikelihood() {
    myRecorder.reset();  // it refers to the evaluator being replaced
    myEvaluator = std::make_unique<Evaluator>(myModel.get());
    myRecorder = std::make_unique<EvaluatorRecorder>(&myEnvironment, myEvaluator.get());
}

void Manager::mainOperation() {
    AbstractDataIterator& cases = *myEnvironment.dataIterator();
    cases.startSession();
    myPathGenerator->startSession();
    while (cases.next()) {
        myEnvironment.pollInterrupt();
        myTimeStepsGenerator.makeStepsFor(&myEnvironment);
        myPathGenerator->startCase();
        myPathGenerator->startTrees(*myModel);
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

std::unique_ptr<std::vector<RandomPathGenerator::SimResult>> Manager::simulate(
    std::vector<RandomPathGenerator::TrueState>* truePath) {
    auto results = std::make_unique<std::vector<RandomPathGenerator::SimResult>>();
    myPathGenerator = std::make_unique<RandomPathGenerator>(&myEnvironment, myIsPicky,
                                                            myStateTimeClassifier.get(),
                                                            myModel.get(), results.get(), truePath);
    AbstractDataIterator& cases = *myEnvironment.dataIterator();
    cases.startSession();
    myPathGenerator->startSession();
    // One draw per run for the description's single initial state (as
    // always), one per case from its own distribution otherwise.
    const bool perCase = myModel->starts() && myModel->starts()->hasProbabilities();
    unsigned initial = perCase ? 0 : myEnvironment.randomDraw(myModel->initialProbabilities());
    while (cases.next()) {
        myEnvironment.pollInterrupt();
        myTimeStepsGenerator.makeStepsFor(&myEnvironment);
        myPathGenerator->startCase();
        if (perCase) initial = myModel->drawStart(myEnvironment);
        myPathGenerator->startTree(StatePoint(initial, myEnvironment.timeSteps().front().time()),
                                   1.0);
        myPathGenerator->finishCase();
    }
    myPathGenerator->finishSession();
    return results;
}

void Manager::replaceModel(std::unique_ptr<Model> model) {
    replaceModel(std::shared_ptr<const Model>(std::move(model)));
}

void Manager::replaceModel(std::shared_ptr<const Model> model) {
    if (model->nStates() != myModel->nStates())
        throw std::invalid_argument("The new model has " + std::to_string(model->nStates()) +
                                    " states; this engine was built for " +
                                    std::to_string(myModel->nStates()));
    if (model->nHistoryComputers() != myModel->nHistoryComputers())
        throw std::invalid_argument("The new model has " +
                                    std::to_string(model->nHistoryComputers()) +
                                    " path-dependent variables; this engine was built for " +
                                    std::to_string(myModel->nHistoryComputers()));
    // The per-run objects refer to the old model; the next run makes new ones.
    myPathGenerator.reset();
    myRecorder.reset();
    myEvaluator.reset();
    myGradientAccumulator.reset();
    myCaseResults = nullptr;
    myCaseGradients = nullptr;
    if (myShares)
        for (auto& share : myShares->engines()) share->replaceModel(model);
    if (myCensus && !sameLattice(*myModel, *model)) myCensus.reset();
    if (myStructuredEvaluator &&
        !(sameLattice(*myModel, *model) && StructuredEvaluator::sameHistory(*myModel, *model)))
        myStructuredEvaluator.reset();
    if (myMarkovEvaluator) myMarkovEvaluator->setModel(model.get());
    myStateTimeClassifier->setModel(model.get());
    mySuccessorGenerator.setModel(model.get());
    myModel = std::move(model);
    myEnvironment.clear();
}

void Manager::setMemoryLimit(double bytes) {
    if (!(bytes > 0))
        throw std::invalid_argument("The memory limit must be a positive number of bytes");
    myMemoryLimit = bytes;
    if (myShares)
        for (auto& share : myShares->engines()) share->setMemoryLimit(bytes);
}

void Manager::discardRunState() {
    myPathGenerator.reset();
    myRecorder.reset();
    myEvaluator.reset();
    if (myMarkovEvaluator) myMarkovEvaluator->clearCache();
    myEnvironment.clear();
    myCaseResults = nullptr;
    myCaseGradients = nullptr;
    if (myShares)
        for (auto& share : myShares->engines()) share->discardRunState();
}

void Manager::selectCases(std::unique_ptr<AbstractDataIterator> iterator) {
    myEnvironment.setDataIterator(std::move(iterator));
    myCensus.reset();
    myStructuredEvaluator.reset();
    myEnvironment.clear();
    myCaseResults = nullptr;
    if (myShares) myShares->selectionChanged();
}

}  // namespace qorvel
