#ifndef QORVEL_ENGINE_MANAGER_H
#define QORVEL_ENGINE_MANAGER_H

#include <memory>
#include <vector>

#include "context/Environment.h"
#include "data/Data.h"
#include "data/FixedTimeStepsGenerator.h"
#include "engine/CaseResults.h"
#include "engine/CaseShares.h"
#include "engine/EngineShare.h"
#include "engine/LatticeAnalysis.h"
#include "engine/MemoryBudget.h"
#include "engine/OccupationRequest.h"
#include "engine/ParallelRun.h"
#include "engine/RandomPathGenerator.h"
#include "engine/Recorder.h"
#include "engine/Route.h"
#include "engine/RunResults.h"
#include "engine/StructuredEvaluator.h"
#include "model/Model.h"

namespace qorvel {

// One engine: the data, model and settings it was given (an EngineSetup),
// and the shares that run them. Each request goes where chooseRoute sends
// it, on the calling thread's share or, with threads, split over the
// selected cases. Between runs the host may replace the model, select other
// cases and change the settings; a run that fails leaves the engine ready
// for the next one, with what completed runs built for the selection kept.
class Manager {
public:
    // Throws std::invalid_argument when an observed state is not a state of the
    // model, and InconsistentModel when `isPicky` and an absorbing state can be
    // misclassified.
    Manager(std::unique_ptr<Data> data, std::unique_ptr<Model> model,
            FixedTimeStepsGenerator timeSteps, bool isPicky);
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;
    ~Manager();

    // Settings ----------------------------------------------------------
    // Where runs go (see chooseRoute); "exhaustive" unless set. Throws
    // std::invalid_argument for a route the model cannot take.
    void setRoutes(RouteSetting setting);
    RouteSetting routes() const { return mySetup.settings.routes; }
    // The route a request would take now.
    RouteChoice routeFor(Request request) const;
    // The memory one case's merged lattice may take, in bytes (see
    // CollapsedEvaluator::setMemoryLimit); kept across model replacements.
    void setMemoryLimit(double bytes);
    double memoryLimit() const { return mySetup.settings.memoryLimit; }
    // The matrices the MarkovEvaluator keeps per specification (see
    // MarkovEvaluator::setCacheSlots); 0, the default, for its own bound.
    void setMarkovCacheSlots(std::size_t slots);
    // Runs on every route but "exhaustive", and occupation requests, are
    // split over `threads` native threads (1, the default: none), with
    // results bit-identical to one thread's.
    void setThreads(unsigned threads);
    unsigned threads() const { return myThreads; }
    // Whether the next split run is split over threads: more than one is
    // set, and no run over the selection has found the shares' lattices
    // together larger than the memory limit (the runs then stay on this
    // thread, where the limit holds for each case, until the selection or
    // the limit changes).
    bool splitsRuns() const { return myThreads > 1 && !(myShares && myShares->exceedsBudget()); }

    // Runs over the selected cases ----------------------------------------
    // Every run polls the Environment's interrupt check before each case
    // (and the exhaustive walk every so many nodes); Interrupted abandons the
    // run. A run that fails raises its error and writes nothing.
    RunResults likelihood();
    RunResults count();
    // The likelihood run with d log-likelihood / d parameter for every
    // position of the parameter vector into `gradient`.
    RunResults gradient(std::vector<double>& gradient);
    // The likelihood run with each tree's merged lattice handed to
    // `analysis` once its forward pass has succeeded.
    RunResults analyse(LatticeAnalysis& analysis);
    // Simulated observations of all selected cases, in case order, on the
    // calling thread. With `truePath`, also the true state of every simulated
    // path at every grid point (see RandomPathGenerator).
    std::unique_ptr<std::vector<RandomPathGenerator::SimResult>> simulate(
        std::vector<RandomPathGenerator::TrueState>* truePath = nullptr);
    // After a failed run, drops what it may have left half done (see
    // EngineShare::discardRunState) on every share.
    void discardRunState();
    // Gives back what runs keep to be fast but can make again: the kept
    // merged lattices, the merged walker's buffers and every share's run
    // state, on this thread's share and the threads'. The model, settings,
    // selection, thread count and shares' cut stay, as do the counting
    // runs; the next run that needs a kept lattice builds it again, with the
    // same results. Harmless when nothing is kept.
    void releaseMemory();

    // Occupation: runs that read no case (see OccupationRequest), polling
    // the Environment's interrupt check.
    std::vector<double> occupation(unsigned startState, double startTime,
                                   const std::vector<double>& covariates,
                                   const std::vector<double>& times);
    // Several requests split over the engine's threads; the result of each,
    // in order, and on failure the first failing one's error. Requests whose
    // lattices together would outgrow the memory limit run again one at a time.
    std::vector<std::vector<double>> occupations(const std::vector<OccupationRequest>& requests);

    // The last run's results case by case, over all threads' shares
    // (std::logic_error when it kept none).
    const CaseResults& caseResults() const;
    // Whether gradient runs keep every case's gradient, and the last one's.
    void setKeepsCaseGradients(bool keeps) { myShare->setKeepsCaseGradients(keeps); }
    bool keepsCaseGradients() const { return myShare->keepsCaseGradients(); }
    // Of the last gradient run, on this thread's share or on the threads'.
    const CaseGradients& caseGradients() const;

    // Model and selection -------------------------------------------------
    // Installs a model with new parameters. It must have the first model's
    // numbers of states and history computers (std::invalid_argument
    // otherwise, leaving the engine as it was). The cache is cleared; the
    // kept counting run is kept when the permission matrices and the
    // initial state are those of the previous model, and so are the kept
    // merged lattices when the history computers are the same too.
    void replaceModel(std::unique_ptr<Model> model);
    void replaceModel(std::shared_ptr<const Model> model);
    // Installs a new case selection and clears the cache, the kept counting
    // run and the kept merged lattices.
    void selectCases(std::unique_ptr<AbstractDataIterator> iterator);
    // Whether the points between two observations carry the later
    // observation's row (see FixedTimeStepsGenerator::setClosingRows); false
    // by default. Every route follows it; what was kept of the lattices is
    // dropped.
    void setClosingRows(bool closing);
    bool closingRows() const { return mySetup.timeSteps.closingRows(); }

    const EngineSetup& setup() const { return mySetup; }
    Environment& environment() { return myShare->environment(); }
    const Model& model() const { return *mySetup.model; }
    const Data& data() const { return *mySetup.data; }
    const FixedTimeStepsGenerator& timeSteps() const { return mySetup.timeSteps; }
    // The calling thread's share: its exhaustive run's recorder, its kept
    // lattices and its kept counting run (null until made).
    const SimpleRecorder* recorder() const { return myShare->recorder(); }
    StructuredEvaluator* structuredEvaluator() { return myShare->structuredEvaluator(); }
    // The bytes of the merged lattices kept for the selection, by this
    // thread's share and the threads' (0 while none are kept).
    double keptLatticeBytes() const;
    // What the engine holds between runs, on this thread's share and the
    // threads' (see EngineShare::heldBytes).
    HeldBytes heldBytes() const;
    // The walks that recorded merged lattices to keep, by the kept
    // evaluators of this thread's share and of the current threads' shares
    // (a diagnostic: what a change of threads does not repeat).
    std::size_t keptLatticeBuilds() const;
    const LatticeCensus* census() const { return myShare->census(); }

private:
    // One run of `request`: on the shares when the choice splits and there
    // are threads (an analysis only when it can be split), else here.
    RunResults run(Request request, std::vector<double>* gradient, LatticeAnalysis* analysis);
    void setSettings(const EngineSettings& settings);
    // The shares of the threaded runs, or null for runs on this thread.
    CaseShares* shares();

    EngineSetup mySetup;
    std::unique_ptr<EngineShare> myShare;  // the calling thread's
    unsigned myThreads = 1;
    ParallelRun myParallelRun;                    // of the occupation requests
    MemoryBudget myOccupationBudget;              // of the occupation requests run at once
    const CaseResults* mySplitResults = nullptr;  // of the last run, when split
    std::unique_ptr<CaseShares> myShares;
    const CaseGradients* mySplitGradients = nullptr;  // of the last gradient run on the shares
};

}  // namespace qorvel

#endif
