#ifndef QORVEL_ENGINE_CASESHARES_H
#define QORVEL_ENGINE_CASESHARES_H

#include <cstddef>
#include <exception>
#include <memory>
#include <vector>

#include "data/CaseListIterator.h"
#include "engine/CaseResults.h"
#include "engine/LatticeStructure.h"
#include "engine/MemoryBudget.h"
#include "engine/ParallelRun.h"
#include "engine/Route.h"
#include "engine/RunResults.h"

namespace qorvel {

class EngineShare;
class LatticeAnalysis;
class Manager;

// Runs of one engine split over native threads. The selected cases are cut
// into consecutive shares of about equal expected work, each run by an
// EngineShare of its own (over the engine's setup, with its own nodes,
// caches and scratch space); the first share runs on the calling thread. The
// shares' case results are then added in case order, so every value equals
// that of a run on one thread bit for bit, and a failing run raises the error
// of the first failing case, as a run on one thread does.
//
// Only the calling thread calls the host's interrupt check (ParallelRun); the
// other shares poll ParallelRun::mayStop between cases, so that they
// stop on an interrupt, or once an earlier share has failed.
class CaseShares {
public:
    // `engine` is the Manager whose selection and model the shares follow.
    CaseShares(Manager& engine, unsigned nThreads);
    CaseShares(const CaseShares&) = delete;
    CaseShares& operator=(const CaseShares&) = delete;
    ~CaseShares();

    unsigned nThreads() const { return myNThreads; }
    // The most threads a run is split over, whatever is asked: the cores
    // the process may run on (at least 1).
    static unsigned threadCap();
    // Whether a run over the selection found the shares' lattices together
    // larger than the memory limit (MemoryBudget::Exhausted); the engine then
    // runs on one thread until the selection or the limit changes.
    bool exceedsBudget() const { return myExceedsBudget; }
    void budgetExceeded();
    void limitChanged() { myExceedsBudget = false; }
    // The last run's results case by case, all shares' in case order.
    const CaseResults& results() const { return myResults; }
    // The shares are cut anew from the engine's selection before the next run.
    void selectionChanged() {
        myExceedsBudget = false;
        myIsCut = false;
        myIsCutByMeasure = false;
        myIsCurrent = false;
        myMeasuredWork.clear();
    }
    // Cuts the shares at once from `kept`, merged lattices kept for the
    // whole selection under the engine's model (in run order, each of
    // consecutive cases), each share taking its cases' lattices.
    void keep(std::vector<std::unique_ptr<LatticeStructure>> kept);
    // The shares' kept lattices of the whole selection, in run order; none
    // when a share keeps none or the shares are not of the selection.
    std::vector<std::unique_ptr<LatticeStructure>> releaseKept();
    // Every share made so far (for settings and models); a cut makes one per
    // share, no more than the selection has cases.
    std::vector<std::unique_ptr<EngineShare>>& engines() { return myEngines; }

    // A likelihood or counting run of every share on `choice`'s route, over
    // all selected cases.
    RunResults run(const RouteChoice& choice, Request request);
    RunResults gradient(const RouteChoice& choice, std::vector<double>& gradient);
    // The last gradient run's, with each case's gradient when the engine
    // keeps them.
    const CaseGradients& caseGradients() const { return myGradients; }
    // False, having run nothing, when `analysis` cannot be split
    // (LatticeAnalysis::makeShare gives null).
    bool analyse(const RouteChoice& choice, RunResults& results, LatticeAnalysis& analysis);

private:
    // Cuts the selection into shares, when not cut since it last changed:
    // by the expected work of each case on `route`, and once a run has
    // measured it (the merged nodes each case took), by that.
    void cut(RouteName route, std::vector<std::unique_ptr<LatticeStructure>> kept = {});
    // Keeps `nShares` engines, making the missing ones.
    void makeEngines(std::size_t nShares);
    // After the first run over a selection that measured every case's work,
    // cuts the shares again by it.
    void recut();
    // Runs `work(engine, share)` for every share, each on its own thread,
    // and raises the run's error or Interrupted once all have stopped.
    template <class Work>
    void runShares(RouteName route, Work work);
    // Adds the shares' case results in order into the run's results.
    RunResults writeResults();

    Manager& myEngine;
    unsigned myNThreads;
    std::vector<std::unique_ptr<EngineShare>> myEngines;  // one per share
    std::vector<CaseSpan> myCases;                        // the selection, in run order
    std::vector<std::size_t> myShareSizes;                // cases per share, by the last cut
    std::exception_ptr mySelectionError;  // the selection's iterator stopped with it
    bool myIsCut = false;
    bool myIsCutByMeasure = false;
    bool myIsCurrent = false;            // the shares select cases of the current selection
    std::vector<double> myMeasuredWork;  // per case of the selection, once measured
    CaseResults myResults;
    CaseGradients myGradients;
    std::vector<std::vector<double>> myShareGradients;  // each share's, kept warm

    MemoryBudget myBudget;  // of the shares' lattices in one run
    bool myExceedsBudget = false;

    ParallelRun myRun;
};

}  // namespace qorvel

#endif
