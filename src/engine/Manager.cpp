#include "engine/Manager.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace qorvel {
namespace {

// Observed states index the misclassification matrix, so one outside the
// model's states must stop the engine before any run.
void checkObservedStates(const Data& data, unsigned nStates) {
    const Array1D<int>& state = data.state();
    for (std::size_t row = 0; row < state.size(); ++row)
        if (state[row] >= 0 && static_cast<unsigned>(state[row]) >= nStates)
            throw std::invalid_argument("Observation " + std::to_string(row) + " (case " +
                                        std::to_string(data.subject()[row]) +
                                        ") has observed state " + std::to_string(state[row]) +
                                        ", but the model's states are 0 to " +
                                        std::to_string(nStates - 1) + ". Aborting.");
}

EngineSetup makeSetup(std::unique_ptr<Data> data, std::unique_ptr<Model> model,
                      FixedTimeStepsGenerator timeSteps, bool isPicky) {
    checkObservedStates(*data, model->nStates());
    EngineSetup setup{std::shared_ptr<const Data>(std::move(data)),
                      std::shared_ptr<const Model>(std::move(model)),
                      timeSteps,
                      isPicky,
                      {}};
    return setup;
}

}  // namespace

Manager::Manager(std::unique_ptr<Data> data, std::unique_ptr<Model> model,
                 FixedTimeStepsGenerator timeSteps, bool isPicky)
    : mySetup(makeSetup(std::move(data), std::move(model), timeSteps, isPicky)),
      myShare(std::make_unique<EngineShare>(mySetup, InterruptCheck())) {}

Manager::~Manager() = default;

void Manager::setSettings(const EngineSettings& settings) {
    mySetup.settings = settings;
    myShare->setSettings(settings);
    if (myShares)
        for (auto& share : myShares->engines()) share->setSettings(settings);
}

void Manager::setRoutes(RouteSetting setting) {
    checkRouteSetting(setting, mySetup.model->nHistoryComputers() > 0);
    EngineSettings settings = mySetup.settings;
    settings.routes = setting;
    setSettings(settings);
}

RouteChoice Manager::routeFor(Request request) const {
    return chooseRoute(request, mySetup.settings.routes, mySetup.model->nHistoryComputers() > 0);
}

void Manager::setMemoryLimit(double bytes) {
    if (!(bytes > 0))
        throw std::invalid_argument("The memory limit must be a positive number of bytes");
    EngineSettings settings = mySetup.settings;
    settings.memoryLimit = bytes;
    setSettings(settings);
    if (myShares) myShares->limitChanged();
}

void Manager::setMarkovCacheSlots(std::size_t slots) {
    EngineSettings settings = mySetup.settings;
    settings.markovCacheSlots = slots;
    setSettings(settings);
}

void Manager::setThreads(unsigned threads) {
    if (threads == 0) throw std::invalid_argument("The number of threads must be at least 1");
    if (threads == myThreads) return;
    // The merged lattices kept for the selection move to the new layout
    // instead of being built again: the shares', or this thread's share's
    // when they keep none (on one thread, or after their runs outgrew the
    // limit).
    std::vector<std::unique_ptr<LatticeStructure>> kept;
    if (myShares) kept = myShares->releaseKept();
    if (kept.empty())
        if (auto own = myShare->releaseKeptLattice()) kept.push_back(std::move(own));
    myThreads = threads;
    // New shares, with threads of their own: shares and threads kept from
    // the last count were measured to make the later threaded runs slower.
    myShares.reset();
    mySplitGradients = nullptr;
    mySplitResults = nullptr;
    // Split runs go to the shares: this thread's walker and kept passes'
    // buffers would only be held beside theirs.
    if (threads > 1) myShare->releaseRunBuffers();
    if (kept.empty()) return;
    if (threads > 1) {
        shares()->keep(std::move(kept));
        return;
    }
    if (kept.size() == 1) return myShare->adoptKeptLattice(std::move(kept.front()));
    // Views of one structure (CaseShares::cut) that cover it in order, while
    // it holds its keys, give it back whole: one view of all of it, which
    // copies nothing and evaluates as it did before the cut. Else they join
    // as one view of it, which copies only their keys, shared rows and
    // census; views of several (which no cut makes) are copied case by case.
    std::shared_ptr<const LatticeStructure> root = LatticeStructure::commonBase(kept);
    if (root && root->holdsKeys() && LatticeStructure::tile(kept, *root)) {
        kept.clear();
        return myShare->adoptKeptLattice(LatticeStructure::wholeView(std::move(root)));
    }
    if (!root && std::any_of(kept.begin(), kept.end(), [](const auto& k) { return k->base(); })) {
        std::vector<LatticeStructure::Piece> pieces;
        for (const auto& structure : kept)
            pieces.push_back({structure.get(), 0, structure->cases().size()});
        std::unique_ptr<LatticeStructure> joined = LatticeStructure::assemble(pieces);
        kept.clear();
        return myShare->adoptKeptLattice(std::move(joined));
    }
    // One copy of the shares' lattices, made side by side on as many threads
    // as the shares had: all at once when the copy fits in the memory limit
    // beside them, else a few shares at a time, each freed once copied.
    double keptBytes = 0.0;
    for (const auto& structure : kept) keptBytes += structure->heldBytes();
    const std::size_t atOnce = root ? kept.size()
                                    : copiesAtOnce(keptBytes, heldBytes().total(), memoryLimit(),
                                                   kept.size(), kLeastCopiesAtOnce);
    myShare->adoptKeptLattice(LatticeStructure::concatenate(
        std::move(kept), atOnce, [&](std::size_t n, const std::function<void(std::size_t)>& job) {
            myParallelRun.run(n, static_cast<unsigned>(n), environment().interruptCheck(), job);
        }));
}

double Manager::keptLatticeBytes() const {
    const auto bytes = [](const EngineShare& share) {
        const StructuredEvaluator* kept = share.structuredEvaluator();
        return kept && kept->structure() ? kept->structure()->bytes() : 0.0;
    };
    double total = bytes(*myShare);
    if (myShares)
        for (const auto& share : myShares->engines()) total += bytes(*share);
    return total;
}

HeldBytes Manager::heldBytes() const {
    HeldBytes held = myShare->heldBytes();
    if (myShares)
        for (const auto& share : myShares->engines()) held += share->heldBytes();
    return held;
}

std::size_t Manager::keptLatticeBuilds() const {
    const auto builds = [](const EngineShare& share) {
        const StructuredEvaluator* kept = share.structuredEvaluator();
        return kept ? kept->builds() : std::size_t{0};
    };
    std::size_t total = builds(*myShare);
    if (myShares)
        for (const auto& share : myShares->engines()) total += builds(*share);
    return total;
}

CaseShares* Manager::shares() {
    if (myThreads <= 1) return nullptr;
    if (!myShares) myShares = std::make_unique<CaseShares>(*this, myThreads);
    if (myShares->exceedsBudget()) return nullptr;
    return myShares.get();
}

RunResults Manager::run(Request request, std::vector<double>* gradient, LatticeAnalysis* analysis) {
    const RouteChoice choice = routeFor(request);
    myShare->forgetCaseResults();
    mySplitResults = nullptr;
    mySplitGradients = nullptr;
    if (CaseShares* split = choice.splits ? shares() : nullptr) {
        try {
            RunResults results;
            bool ran = true;
            if (request == Request::analysis) {
                ran = split->analyse(choice, results, *analysis);
            } else if (request == Request::gradient) {
                results = split->gradient(choice, *gradient);
                mySplitGradients = &split->caseGradients();
            } else {
                results = split->run(choice, request);
            }
            if (ran) {
                mySplitResults = &split->results();
                return results;
            }
        } catch (const MemoryBudget::Exhausted&) {
            // The shares' lattices together outgrow the limit: on this thread
            // the limit holds case by case, as for one thread.
            mySplitGradients = nullptr;
            split->budgetExceeded();
        }
    }
    return myShare->run(choice, request, gradient, analysis);
}

RunResults Manager::likelihood() { return run(Request::likelihood, nullptr, nullptr); }

RunResults Manager::count() { return run(Request::count, nullptr, nullptr); }

RunResults Manager::gradient(std::vector<double>& gradient) {
    return run(Request::gradient, &gradient, nullptr);
}

RunResults Manager::analyse(LatticeAnalysis& analysis) {
    return run(Request::analysis, nullptr, &analysis);
}

std::unique_ptr<std::vector<RandomPathGenerator::SimResult>> Manager::simulate(
    std::vector<RandomPathGenerator::TrueState>* truePath) {
    return myShare->simulate(truePath);
}

const CaseResults& Manager::caseResults() const {
    if (mySplitResults != nullptr) return *mySplitResults;
    if (myShare->caseResults() == nullptr) throw std::logic_error("Manager: no run's case results");
    return *myShare->caseResults();
}

const CaseGradients& Manager::caseGradients() const {
    if (mySplitGradients != nullptr) return *mySplitGradients;
    if (myShare->caseGradients() == nullptr)
        throw std::logic_error("Manager: no run's case gradients");
    return *myShare->caseGradients();
}

std::vector<double> Manager::occupation(unsigned startState, double startTime,
                                        const std::vector<double>& covariates,
                                        const std::vector<double>& times) {
    return OccupationRequest{startState, startTime, covariates, times}.run(
        mySetup, environment().interruptCheck());
}

std::vector<std::vector<double>> Manager::occupations(
    const std::vector<OccupationRequest>& requests) {
    std::vector<std::vector<double>> results(requests.size());
    if (myThreads > 1 && requests.size() > 1) {
        myOccupationBudget.start(mySetup.settings.memoryLimit);
        try {
            myParallelRun.run(requests.size(), std::min(myThreads, CaseShares::threadCap()),
                              environment().interruptCheck(), [&](std::size_t k) {
                                  const InterruptCheck check = [&, k] {
                                      return myParallelRun.shouldStop(k);
                                  };
                                  results[k] = requests[k].run(mySetup, check, &myOccupationBudget);
                              });
            return results;
        } catch (const MemoryBudget::Exhausted&) {
            // Together the requests outgrow the limit: one at a time, as on one thread.
            results.assign(requests.size(), {});
        }
    }
    for (std::size_t k = 0; k < requests.size(); ++k) {
        environment().pollInterrupt();
        results[k] = requests[k].run(mySetup, environment().interruptCheck());
    }
    return results;
}

void Manager::replaceModel(std::unique_ptr<Model> model) {
    replaceModel(std::shared_ptr<const Model>(std::move(model)));
}

void Manager::replaceModel(std::shared_ptr<const Model> model) {
    const Model& old = *mySetup.model;
    if (model->nStates() != old.nStates())
        throw std::invalid_argument("The new model has " + std::to_string(model->nStates()) +
                                    " states; this engine was built for " +
                                    std::to_string(old.nStates()));
    if (model->nHistoryComputers() != old.nHistoryComputers())
        throw std::invalid_argument("The new model has " +
                                    std::to_string(model->nHistoryComputers()) +
                                    " path-dependent variables; this engine was built for " +
                                    std::to_string(old.nHistoryComputers()));
    myShare->replaceModel(model);
    if (myShares)
        for (auto& share : myShares->engines()) share->replaceModel(model);
    mySetup.model = std::move(model);
}

void Manager::discardRunState() {
    myShare->discardRunState();
    if (myShares)
        for (auto& share : myShares->engines()) share->discardRunState();
}

void Manager::releaseMemory() {
    myShare->releaseMemory();
    if (myShares)
        for (auto& share : myShares->engines()) share->releaseMemory();
    // The last run's case results went with the routes that held them.
    mySplitResults = nullptr;
    mySplitGradients = nullptr;
}

void Manager::setClosingRows(bool closing) {
    if (closing == mySetup.timeSteps.closingRows()) return;
    mySetup.timeSteps.setClosingRows(closing);
    myShare->setClosingRows(closing);
    if (myShares)
        for (auto& share : myShares->engines()) share->setClosingRows(closing);
}

void Manager::selectCases(std::unique_ptr<AbstractDataIterator> iterator) {
    myShare->selectCases(std::move(iterator));
    if (myShares) myShares->selectionChanged();
}

}  // namespace qorvel
