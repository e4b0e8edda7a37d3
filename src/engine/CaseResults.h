#ifndef QORVEL_ENGINE_CASERESULTS_H
#define QORVEL_ENGINE_CASERESULTS_H

#include <cstddef>
#include <vector>

#include "engine/RunResults.h"

namespace qorvel {

// What each case of a run adds to the run's results, kept in case order. A
// run's totals are the sums of its cases' values taken in that order from
// zero, so runs over consecutive shares of the cases, appended share after
// share, give the totals of one run over all of them bit for bit.
class CaseResults {
public:
    struct Case {
        double logLikelihood = 0.0;
        double goodPaths = 0.0;  // complete paths
        double goodNodes = 0.0;  // evaluated nodes
        double badNodes = 0.0;   // rejected candidates
        double pathNodes = 0.0;  // nodes over all complete paths
        // Not a result: the merged nodes the case took (0 where not
        // measured), by which runs over threads share the cases out.
        double work = 0.0;
    };

    // Forgets every case; the capacity is kept, so warm runs do not allocate.
    void clear();
    void add(const Case& result);
    // Adds the cases of a run over the cases that follow this one's.
    void append(const CaseResults& later);

    std::size_t nCases() const { return myCases.size(); }
    const std::vector<Case>& cases() const { return myCases; }
    // The results of the run these cases make up.
    void write(RunResults& results) const;

private:
    std::vector<Case> myCases;
    Case myTotals;
};

// The gradient of a run's log-likelihood summed case by case in the same
// way: each case's gradient is gathered from zero in its own vector and then
// added to the total, and, when kept, stored for a later append.
class CaseGradients {
public:
    // Zeroes the total for a run over `nParameters` positions; with
    // `keepCases`, every case's gradient is kept too.
    void start(std::size_t nParameters, bool keepCases);
    // The current case's gradient, zeroed; add to it until finishCase.
    double* startCase();
    void finishCase();
    // Adds the kept case gradients of a run over the cases that follow.
    void append(const CaseGradients& later);

    const std::vector<double>& total() const { return myTotal; }
    // The kept case gradients, case after case (nParameters each).
    const std::vector<double>& cases() const { return myCases; }

private:
    void addCase(const double* gradient);

    std::size_t myNParameters = 0;
    bool myKeepsCases = false;
    std::vector<double> myTotal;
    std::vector<double> myCase;
    std::vector<double> myCases;  // case after case, when kept
};

}  // namespace qorvel

#endif
