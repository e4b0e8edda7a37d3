#ifndef QORVEL_ENGINE_CASESHARES_H
#define QORVEL_ENGINE_CASESHARES_H

#include <cstddef>
#include <exception>
#include <memory>
#include <vector>

#include "data/CaseListIterator.h"
#include "engine/CaseResults.h"
#include "engine/LatticeStructure.h"
#include "engine/ParallelRun.h"

namespace qorvel {

class LatticeAnalysis;
class Manager;

// Runs of one engine split over native threads. The selected cases are cut
// into consecutive shares of about equal expected work, each run by an engine
// of its own (a Manager over the same data and model, with its own nodes,
// caches and scratch space); the first share runs on the calling thread. The
// shares' case results are then added in case order, so every value equals
// that of a run on one thread bit for bit, and a failing run raises the error
// of the first failing case, as a run on one thread does.
//
// Only the calling thread calls the host's interrupt check (ParallelRun); the
// other shares' engines poll ParallelRun::mayStop between cases, so that they
// stop on an interrupt, or once an earlier share has failed.
class CaseShares {
public:
    // `engine` is the Manager whose selection and model the shares follow.
    CaseShares(Manager& engine, unsigned nThreads);
    CaseShares(const CaseShares&) = delete;
    CaseShares& operator=(const CaseShares&) = delete;
    ~CaseShares();

    unsigned nThreads() const { return myNThreads; }
    // The shares are cut anew from the engine's selection before the next run.
    void selectionChanged() {
        myIsCut = false;
        myIsCutByMeasure = false;
        myIsCurrent = false;
        myMeasuredWork.clear();
        myKept.clear();
    }
    // Merged lattices kept for the whole selection (in run order, each of
    // consecutive cases), handed to the shares at the next cut.
    void keep(std::vector<std::unique_ptr<LatticeStructure>> kept) { myKept = std::move(kept); }
    // The shares' kept lattices for the whole selection, in run order;
    // none when a share keeps none or the shares are not of the selection.
    std::vector<std::unique_ptr<LatticeStructure>> releaseKept();
    // Every share's engine, made when missing (for settings and models).
    std::vector<std::unique_ptr<Manager>>& engines() { return myEngines; }
    const std::vector<std::unique_ptr<Manager>>& engines() const { return myEngines; }

    // The runs of Manager of the same names, over all selected cases.
    void goCollapsed(double* results, int doLikelihood);
    void gradient(double* results, std::vector<double>& gradient);
    // The last gradient run's, with each case's gradient when the engine
    // keeps them.
    const CaseGradients& caseGradients() const { return myGradients; }
    // False, having run nothing, when `analysis` cannot be split
    // (LatticeAnalysis::makeShare gives null).
    bool analyse(double* results, LatticeAnalysis& analysis);

private:
    // Cuts the selection into shares, when not cut since it last changed:
    // by the expected work of each case, and once a run has measured it (the
    // merged nodes each case took), by that.
    void cut();
    // After the first run over a selection that measured every case's work,
    // cuts the shares again by it.
    void recut();
    // Runs `work(engine, share)` for every share, each on its own thread,
    // and raises the run's error or Interrupted once all have stopped.
    template <class Work>
    void run(Work work);
    // Adds the shares' case results in order and writes the six results.
    void writeResults(double* results);

    Manager& myEngine;
    unsigned myNThreads;
    std::vector<std::unique_ptr<Manager>> myEngines;  // one per share
    std::vector<CaseSpan> myCases;                    // the selection, in run order
    std::vector<std::size_t> myShareSizes;            // cases per share, by the last cut
    std::exception_ptr mySelectionError;              // the selection's iterator stopped with it
    bool myIsCut = false;
    bool myIsCutByMeasure = false;
    bool myIsCurrent = false;  // the shares' engines select cases of the current selection
    std::vector<std::unique_ptr<LatticeStructure>> myKept;  // to hand out at the next cut
    std::vector<double> myMeasuredWork;  // per case of the selection, once measured
    CaseResults myResults;
    CaseGradients myGradients;
    std::vector<std::vector<double>> myShareGradients;  // each share's, kept warm

    ParallelRun myRun;
};

}  // namespace qorvel

#endif
