#ifndef QORVEL_ENGINE_MANAGER_H
#define QORVEL_ENGINE_MANAGER_H

#include <memory>
#include <vector>

#include "context/Environment.h"
#include "data/Data.h"
#include "data/FixedTimeStepsGenerator.h"
#include "engine/CaseResults.h"
#include "engine/CaseShares.h"
#include "engine/CollapsedEvaluator.h"
#include "engine/GradientAccumulator.h"
#include "engine/LatticeAnalysis.h"
#include "engine/LatticeCensus.h"
#include "engine/MarkovEvaluator.h"
#include "engine/ParallelRun.h"
#include "engine/PathGenerator.h"
#include "engine/RandomPathGenerator.h"
#include "engine/Recorder.h"
#include "engine/StateTimeClassifier.h"
#include "engine/StructuredEvaluator.h"
#include "engine/SuccessorGenerator.h"
#include "model/Model.h"

namespace qorvel {

// Owns everything one engine needs and drives one run at a time over the
// selected cases: a likelihood, a count of the work it would take, or a
// simulation. Members are destroyed in reverse order of declaration, so every
// non-owning pointer outlives its holder.
class Manager {
public:
    // Number of entries go() writes: log-likelihood, cases, complete paths,
    // evaluated nodes, rejected candidates, path nodes.
    static constexpr int nResults = 6;

    // Throws std::invalid_argument when an observed state is not a state of the
    // model, and InconsistentModel when `isPicky` and an absorbing state can be
    // misclassified.
    Manager(std::unique_ptr<Data> data, std::unique_ptr<Model> model,
            FixedTimeStepsGenerator timeSteps, bool isPicky);
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;
    ~Manager();

    // An engine over the same data, model and time grid with this one's
    // settings, all cases selected, polling `interrupt` (CaseShares).
    std::unique_ptr<Manager> makeShare(InterruptCheck interrupt) const;
    // The likelihood, counting, gradient and analysis runs of the merged
    // lattice and of the matrix products are split over `threads` native
    // threads (1, the default: none), with results bit-identical to one
    // thread's. Exhaustive enumeration, occupation and simulation stay on the
    // calling thread.
    void setThreads(unsigned threads);
    unsigned threads() const { return myThreads; }

    // One run; `results` (nResults entries) is written only when the run
    // completes. Every run polls the Environment's interrupt check before each
    // case (and the exhaustive walk every so many nodes); Interrupted abandons
    // the run and leaves the engine ready for the next one.
    void go(double* results, int doLikelihood);
    // The same run and results by merging partial paths that share their
    // future (CollapsedEvaluator), in time polynomial in the lattice length;
    // for a model without history computers, by default, by products of
    // transition matrices instead (MarkovEvaluator, counts from a kept
    // counting run), in time that does not grow with the gaps' lengths; for
    // a likelihood run of a model with them, by default, over the merged
    // lattices kept from the selection's first run (StructuredEvaluator).
    void goCollapsed(double* results, int doLikelihood);
    // The likelihood run of goCollapsed with, into `gradient`, d log-likelihood /
    // d parameter for every position of the parameter vector: by the
    // MarkovEvaluator or the StructuredEvaluator where goCollapsed uses them,
    // by a GradientAccumulator over the merged lattice otherwise.
    void gradient(double* results, std::vector<double>& gradient);
    // Whether goCollapsed and gradient may use the MarkovEvaluator (the
    // default); without it they always walk the merged lattice.
    void setMarkovShortcut(bool enabled);
    bool usesMarkovShortcut() const {
        return myMarkovShortcut && myModel->nHistoryComputers() == 0;
    }
    // Whether goCollapsed's likelihood runs and gradient may evaluate a model
    // with history computers over the kept structure of the selection's merged
    // lattices (StructuredEvaluator, the default); without it they always walk
    // the merged lattice.
    void setKeptLattice(bool enabled);
    bool usesKeptLattice() const {
        // A misclassification that reads path values is weighed per row key,
        // which starting distributions do not reach.
        return myKeptLattice && myModel->nHistoryComputers() > 0 &&
               !(myModel->starts() && myModel->misclassification() &&
                 myModel->misclassification()->readsPathValues());
    }
    // Null until a run has used the kept structure.
    StructuredEvaluator* structuredEvaluator() { return myStructuredEvaluator.get(); }
    // The matrices the MarkovEvaluator keeps per specification (see
    // MarkovEvaluator::setCacheSlots); 0, the default, for its own bound.
    void setMarkovCacheSlots(std::size_t slots);
    // The collapsed likelihood run, with each tree's merged lattice handed to
    // `analysis` once its forward pass has succeeded (gradient, posterior
    // states, most likely paths). The same results and errors as goCollapsed.
    void analyse(double* results, LatticeAnalysis& analysis);
    // The probability of each state at each of `times` (lattice times, none
    // before `startTime`) for a path that starts in `startState` at lattice
    // time `startTime`, with the history values of a path's start, the
    // transition covariates `covariates` (one per covariate of the data) and no
    // observations. nStates values per time, time after time. The selected
    // cases are not read. Throws std::invalid_argument for a state outside the
    // model, a covariate vector of another length, or a time that is not
    // finite, not on the lattice or before the start.
    std::vector<double> occupation(unsigned startState, double startTime,
                                   const std::vector<double>& covariates,
                                   const std::vector<double>& times) const;
    // Several occupation runs, split over the engine's threads; the result
    // of each request, in order, and on failure the first failing one's error.
    struct OccupationRequest {
        unsigned startState;
        double startTime;
        std::vector<double> covariates;
        std::vector<double> times;
    };
    std::vector<std::vector<double>> occupations(const std::vector<OccupationRequest>& requests);
    // Simulated observations of all selected cases, in case order.
    // With `truePath`, also the true state of every simulated path at every
    // grid point (see RandomPathGenerator).
    std::unique_ptr<std::vector<RandomPathGenerator::SimResult>> simulate(
        std::vector<RandomPathGenerator::TrueState>* truePath = nullptr);

    void setupCount();
    void setupLikelihood();
    void mainOperation();
    void getResults(double* results) const;
    // The last goCollapsed, gradient or analyse run's results case by case,
    // when it ran on this engine's own thread.
    const CaseResults& caseResults() const;
    // Whether gradient runs keep every case's gradient, and the last one's.
    void setKeepsCaseGradients(bool keeps) { myKeepsCaseGradients = keeps; }
    const CaseGradients& caseGradients() const;

    // Installs a model with new parameters. It must have the first model's
    // numbers of states and history computers (std::invalid_argument
    // otherwise, leaving the engine as it was). The cache is cleared; the
    // kept counting run is kept when the permission matrices and the
    // initial state are those of the previous model, and so are the kept
    // merged lattices when the history computers are the same too.
    void replaceModel(std::unique_ptr<Model> model);
    // The memory one case's merged lattice may take, in bytes (see
    // CollapsedEvaluator::setMemoryLimit); kept across model replacements.
    void setMemoryLimit(double bytes);
    double memoryLimit() const { return myMemoryLimit; }
    // Drops what a failed run may have left half done (the per-run objects and
    // the cache), so that the next run starts afresh.
    void discardRunState();
    // Installs a new case selection and clears the cache, the kept counting
    // run and the kept merged lattices.
    void selectCases(std::unique_ptr<AbstractDataIterator> iterator);
    // Installs a model shared with other engines (see replaceModel).
    void replaceModel(std::shared_ptr<const Model> model);

    Environment& environment() { return myEnvironment; }
    const Model& model() const { return *myModel; }
    const Data& data() const { return *myData; }
    const FixedTimeStepsGenerator& timeSteps() const { return myTimeStepsGenerator; }
    const SimpleRecorder* recorder() const { return myRecorder.get(); }

private:
    Manager(std::shared_ptr<const Data> data, std::shared_ptr<const Model> model,
            FixedTimeStepsGenerator timeSteps, bool isPicky);
    // The shares of the threaded runs, or null for runs on this thread.
    CaseShares* shares();
    // The kept collapsed evaluator (made when missing), set to the run's mode.
    CollapsedEvaluator& collapsedEvaluator(bool doLikelihood);
    // The counting run over the selected cases, made when missing; a run that
    // failed is handed out once (its error rises where it arose) and not kept.
    const LatticeCensus& census();
    MarkovEvaluator& markovEvaluator();
    // The likelihood run (with the gradient when `gradient` is not null) over
    // the kept structure, made by the first run of a selection; false when
    // the merged lattice must be walked instead.
    bool runKeptLattice(double* results, std::vector<double>* gradient);
    // Runs `run(census)` for the Markov shortcut, dropping a failed census after.
    template <class Run>
    void withCensus(Run run);
    // The lattice index of `time`; std::invalid_argument naming `what` when
    // the time is not finite or not a lattice time.
    int latticeIndex(double time, const char* what) const;

    std::shared_ptr<const Data> myData;
    Environment myEnvironment;
    std::shared_ptr<const Model> myModel;
    FixedTimeStepsGenerator myTimeStepsGenerator;
    SuccessorGenerator mySuccessorGenerator;
    std::unique_ptr<StateTimeClassifier> myStateTimeClassifier;
    bool myIsPicky;
    double myMemoryLimit = CollapsedEvaluator::kDefaultMemoryLimit;
    std::unique_ptr<SimpleRecorder> myRecorder;
    std::unique_ptr<Evaluator> myEvaluator;
    std::unique_ptr<AbstractPathGenerator> myPathGenerator;
    bool myMarkovShortcut = true;
    std::size_t myMarkovCacheSlots = 0;
    std::unique_ptr<LatticeCensus> myCensus;
    std::unique_ptr<MarkovEvaluator> myMarkovEvaluator;
    std::unique_ptr<GradientAccumulator> myGradientAccumulator;
    bool myKeepsCaseGradients = false;
    const CaseResults* myCaseResults = nullptr;
    const CaseGradients* myCaseGradients = nullptr;
    unsigned myThreads = 1;
    ParallelRun myParallelRun;  // of the occupation requests
    std::unique_ptr<CaseShares> myShares;
    bool myKeptLattice = true;
    std::unique_ptr<StructuredEvaluator> myStructuredEvaluator;
};

}  // namespace qorvel

#endif
