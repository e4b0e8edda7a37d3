#ifndef QORVEL_ENGINE_LATTICECENSUS_H
#define QORVEL_ENGINE_LATTICECENSUS_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

#include "engine/CaseResults.h"
#include "engine/MemoryBudget.h"

namespace qorvel {

// What a counting run of the collapsed evaluator finds about the selected
// cases, kept so that an evaluator that multiplies transition matrices need
// not walk the lattice: the run's six results, and per case its rows, the
// lattice steps between consecutive observations and which states lie on the
// case's lattice (on a complete path reachable from the root) at each
// observation after the first, at the lattice point just before it, and at
// some point strictly between it and the previous observation.
//
// Everything here follows from the data, the case selection, the classifier
// and the permission matrices of the model, never from parameter values.
class LatticeCensus {
public:
    struct Case {
        int subject;
        unsigned long long begin, end;  // data rows, one per observation
        bool hasPath;                   // at least one complete path
        std::size_t firstGap;           // of its end - begin - 1 gaps
    };

    explicit LatticeCensus(unsigned nStates) : myNStates(nStates), myId(++ourCensuses) {}

    // Distinct for every census made in this process (never 0).
    std::uint64_t id() const { return myId; }

    // Building, case by case in run order: startCase, then one addGap per
    // observation after the first, then finishCase.
    void startCase(int subject, unsigned long long begin, unsigned long long end);
    // `steps` lattice steps from the previous observation; `inside`, `before`
    // and `at` (nStates flags each) the lattice states at some point inside
    // the gap, at the point before the observation and at the observation.
    void addGap(int steps, const char* inside, const char* before, const char* at);
    // `counts`: what the case adds to the counting run's results.
    void finishCase(bool hasPath, const CaseResults::Case& counts);
    // The counting run completed over every case.
    void finish();
    // The counting run stopped with `failure` after the cases recorded so
    // far; a run over this census raises it there.
    void fail(std::exception_ptr failure);

    // What the counting run gave: its results, or its error (the first case
    // without a complete path, or the failure it stopped with).
    void count(RunResults& results) const;

    unsigned nStates() const { return myNStates; }
    const std::vector<Case>& cases() const { return myCases; }
    std::size_t nGaps() const { return mySteps.size(); }
    int steps(std::size_t gap) const { return mySteps[gap]; }
    // The gap's `inside` flags as an index into the distinct ones.
    int inside(std::size_t gap) const { return myInside[gap]; }
    const char* insideFlags(int index) const {
        return &myInsideFlags[static_cast<std::size_t>(index) * myNStates];
    }
    const char* before(std::size_t gap) const { return &myStates[2 * gap * myNStates]; }
    const char* at(std::size_t gap) const { return &myStates[(2 * gap + 1) * myNStates]; }
    bool isComplete() const { return myIsComplete; }
    const std::exception_ptr& failure() const { return myFailure; }
    // The counting run's results case by case (log-likelihoods 0).
    const CaseResults& caseResults() const { return myCounts; }
    double heldBytes() const {
        return heldBytesOf(myCases) + heldBytesOf(mySteps) + heldBytesOf(myInside) +
               heldBytesOf(myInsideFlags) + heldBytesOf(myStates) + heldBytesOf(myCounts.cases());
    }

private:
    // Censuses are made on several threads at once (CaseShares).
    static inline std::atomic<std::uint64_t> ourCensuses{0};

    unsigned myNStates;
    std::uint64_t myId;
    std::vector<Case> myCases;
    std::vector<int> mySteps;
    std::vector<int> myInside;
    std::vector<char> myInsideFlags;  // nStates flags per distinct `inside`
    std::vector<char> myStates;       // per gap: nStates flags before, then nStates at
    CaseResults myCounts;
    bool myIsComplete = false;
    bool myIsOpen = false;  // a case started and not finished
    std::exception_ptr myFailure;
};

}  // namespace qorvel

#endif
