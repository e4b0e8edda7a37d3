#ifndef QORVEL_ENGINE_ENGINESHARE_H
#define QORVEL_ENGINE_ENGINESHARE_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "context/Environment.h"
#include "data/Data.h"
#include "data/FixedTimeStepsGenerator.h"
#include "engine/CollapsedEvaluator.h"
#include "engine/MemoryBudget.h"
#include "engine/RandomPathGenerator.h"
#include "engine/Route.h"
#include "engine/Routes.h"
#include "engine/RunResults.h"
#include "engine/StateTimeClassifier.h"
#include "engine/SuccessorGenerator.h"
#include "model/Model.h"

namespace qorvel {

// About the bytes one lattice point of a case takes before any path is
// walked or simulated.
std::size_t bytesPerLatticePoint(unsigned nStates);
// Throws when `points` lattice points of `model` take more than
// `memoryLimit` bytes: LatticeTooLarge for case `caseId`,
// std::invalid_argument for -1; the message starts with `what`, the lattice
// it is about.
void checkLatticeSpan(std::size_t points, const Model& model, double memoryLimit, int caseId,
                      const std::string& what);

// What the host may set on an engine; each share of it holds a copy.
struct EngineSettings {
    RouteSetting routes = RouteSetting::exhaustive;
    double memoryLimit = CollapsedEvaluator::kDefaultMemoryLimit;  // bytes per case's lattice
    std::size_t markovCacheSlots = 0;  // 0: the MarkovEvaluator's own bound
};

// What every share of an engine runs over. None of it changes during a run;
// a new model or new settings are installed between runs as a whole.
struct EngineSetup {
    std::shared_ptr<const Data> data;
    std::shared_ptr<const Model> model;
    FixedTimeStepsGenerator timeSteps;
    bool isPicky = false;
    EngineSettings settings;
};

// The run state of one share of an engine's cases: its Environment (case
// selection, path, cache, interrupt check), classifier and successor rule,
// and the routes with what they keep. A Manager runs its own cases on one
// share and, with threads, the selection's consecutive parts on others.
class EngineShare {
public:
    // All cases of `setup`'s data selected. The data's observed states must
    // be states of the model (the Manager checks them).
    EngineShare(const EngineSetup& setup, InterruptCheck interrupt);
    EngineShare(const EngineShare&) = delete;
    EngineShare& operator=(const EngineShare&) = delete;
    ~EngineShare();

    const EngineSetup& setup() const { return mySetup; }
    const Model& model() const { return *mySetup.model; }
    // The one place a share takes the engine's settings.
    void setSettings(const EngineSettings& settings);
    // Installs a model with the numbers of states and history computers of
    // the previous one; every route keeps what stays valid.
    void replaceModel(std::shared_ptr<const Model> model);
    void selectCases(std::unique_ptr<AbstractDataIterator> iterator);
    // The points between observations on the later row or not (see
    // FixedTimeStepsGenerator::setClosingRows); every route drops what it
    // kept by the rows.
    void setClosingRows(bool closing);
    // After a failed run: drops what it may have left half done (the per-run
    // objects, the cache, matrices being made), keeping the kept counting
    // run and kept lattices that completed runs made.
    void discardRunState();
    // discardRunState, and the merged walker's buffers and the kept lattices
    // go too: what a share gives back when its run moves to one thread.
    void releaseMemory();
    // discardRunState, and the walker's and kept passes' buffers go, the kept
    // lattices stay: what a share no longer needs once its runs are split.
    void releaseRunBuffers();
    // The budget the share's walks and kept lattices reserve their memory in,
    // shared with the other shares of a threaded run (CaseShares); null for none.
    void setMemoryBudget(MemoryBudget* budget) { myBudget = budget; }
    MemoryBudget* memoryBudget() const { return myBudget; }

    // One run of `request` on `choice`'s route, or on its fallback when that
    // route cannot decide the run. `gradient` is written for a gradient
    // request, `analysis` is run for an analysis.
    RunResults run(const RouteChoice& choice, Request request,
                   std::vector<double>* gradient = nullptr, LatticeAnalysis* analysis = nullptr);
    // Simulated observations of all selected cases, in case order (see
    // RandomPathGenerator).
    std::unique_ptr<std::vector<RandomPathGenerator::SimResult>> simulate(
        std::vector<RandomPathGenerator::TrueState>* truePath);

    // The last run's results case by case; null when none are kept.
    const CaseResults* caseResults() const { return myCaseResults; }
    const CaseGradients* caseGradients() const { return myCaseGradients; }
    void forgetCaseResults();
    void setKeepsCaseGradients(bool keeps) { myKeepsCaseGradients = keeps; }
    bool keepsCaseGradients() const { return myKeepsCaseGradients; }

    Environment& environment() { return myEnvironment; }

    const SimpleRecorder* recorder() const { return myExhaustive.recorder(); }
    StructuredEvaluator* structuredEvaluator() { return myKept.evaluator(); }
    const StructuredEvaluator* structuredEvaluator() const { return myKept.evaluator(); }
    // The kept lattices handed over, and lattices made for this selection
    // and model installed (see KeptRoute).
    std::unique_ptr<LatticeStructure> releaseKeptLattice() { return myKept.releaseStructure(); }
    void adoptKeptLattice(std::unique_ptr<LatticeStructure> kept) {
        myKept.adoptStructure(std::move(kept));
    }
    const LatticeCensus* census() const { return myMarkov.census(); }
    // What the share holds between runs: its kept lattices, its walker's and
    // kept passes' buffers, its kept counting run.
    HeldBytes heldBytes() const;

private:
    // The routes run their evaluators through these.
    friend class ExhaustiveRoute;
    friend class MergedRoute;
    friend class MarkovRoute;
    friend class KeptRoute;

    Route& route(RouteName name);
    // One pass of `generator` over the selected cases.
    void drive(AbstractPathGenerator& generator);
    // Refuses, before its time points are made, a case whose lattice alone
    // would take more than the memory limit: LatticeTooLarge naming it.
    void checkCaseSpan() const;
    StateTimeClassifier& classifier() { return *myClassifier; }
    SuccessorGenerator& successors() { return mySuccessors; }

    EngineSetup mySetup;
    Environment myEnvironment;
    SuccessorGenerator mySuccessors;
    std::unique_ptr<StateTimeClassifier> myClassifier;
    bool myKeepsCaseGradients = false;
    MemoryBudget* myBudget = nullptr;
    const CaseResults* myCaseResults = nullptr;
    const CaseGradients* myCaseGradients = nullptr;
    // Destroyed before the Environment their evaluators stand in.
    ExhaustiveRoute myExhaustive{*this};
    MergedRoute myMerged{*this};
    MarkovRoute myMarkov{*this, myMerged};
    KeptRoute myKept{*this, myMerged};
};

}  // namespace qorvel

#endif
