/*
 * Records a counting run in flat arrays that grow gap by gap, with each case holding the index of
 * its first gap. A case stays open from startCase to finishCase, and fail uses this to cut off a
 * partly recorded one. count then replays the outcome as results or as an exception.
 */
#include "engine/LatticeCensus.h"

#include <algorithm>

#include "model/DataModelInconsistency.h"

namespace qorvel {

void LatticeCensus::startCase(int subject, unsigned long long begin, unsigned long long end) {
    myCases.push_back(Case{subject, begin, end, false, mySteps.size()});
    myIsOpen = true;
}

void LatticeCensus::addGap(int steps, const char* inside, const char* before, const char* at) {
    mySteps.push_back(steps);
    const std::size_t n = myNStates;
    std::size_t index = 0;
    const std::size_t known = myInsideFlags.size() / std::max<std::size_t>(n, 1);
    while (index < known && !std::equal(inside, inside + n, &myInsideFlags[index * n])) ++index;
    // Equal flag sets are stored once, so gaps with the same pattern share an index.
    if (index == known) myInsideFlags.insert(myInsideFlags.end(), inside, inside + n);
    myInside.push_back(static_cast<int>(index));
    myStates.insert(myStates.end(), before, before + myNStates);
    myStates.insert(myStates.end(), at, at + myNStates);
}

void LatticeCensus::finishCase(bool hasPath, const CaseResults::Case& counts) {
    myCases.back().hasPath = hasPath;
    CaseResults::Case counted = counts;
    counted.logLikelihood = 0.0;
    myCounts.add(counted);
    myIsOpen = false;
}

// A case the run stopped in is not recorded.
void LatticeCensus::fail(std::exception_ptr failure) {
    if (myIsOpen) {
        const std::size_t first = myCases.back().firstGap;
        mySteps.resize(first);
        myInside.resize(first);
        // Each gap holds two sets of flags: cutting back to 4 gaps with 3 states keeps 24. Inside
        // flags added by the dropped case stay, which leaves earlier indices valid.
        myStates.resize(2 * first * myNStates);
        myCases.pop_back();
        myIsOpen = false;
    }
    myFailure = failure;
}

void LatticeCensus::count(RunResults& results) const {
    // Cases without a path are raised before the stored failure, since they were recorded before
    // the run stopped.
    for (const Case& c : myCases)
        if (!c.hasPath) throw DataModelInconsistency(c.subject, kNoCompletePath);
    if (myFailure) std::rethrow_exception(myFailure);
    myCounts.write(results);
}

void LatticeCensus::finish() { myIsComplete = true; }

}  // namespace qorvel
