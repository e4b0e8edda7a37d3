/*
 * Sums per-case likelihoods, counts and gradients into run totals. Each class passes a case
 * through one adding method, whether it was just run or comes from another run's append, so the
 * additions happen in the same order either way. CaseGradients needs start first, then startCase
 * and finishCase around each case.
 */
#include "engine/CaseResults.h"

#include <algorithm>
#include <stdexcept>

namespace qorvel {

void CaseResults::clear() {
    myCases.clear();
    myTotals = Case();
}

void CaseResults::add(const Case& result) {
    myCases.push_back(result);
    // The case's work is left out of the totals and stays readable per case.
    myTotals.logLikelihood += result.logLikelihood;
    myTotals.goodPaths += result.goodPaths;
    myTotals.goodNodes += result.goodNodes;
    myTotals.badNodes += result.badNodes;
    myTotals.pathNodes += result.pathNodes;
}

void CaseResults::append(const CaseResults& later) {
    // Adding later.myTotals instead would group the floating-point sums differently and could
    // change their last bits.
    for (const Case& result : later.myCases) add(result);
}

void CaseResults::write(RunResults& results) const {
    results.logLikelihood = myTotals.logLikelihood;
    results.cases = static_cast<double>(myCases.size());
    results.goodPaths = myTotals.goodPaths;
    results.goodNodes = myTotals.goodNodes;
    results.badNodes = myTotals.badNodes;
    results.pathNodes = myTotals.pathNodes;
}

void CaseGradients::start(std::size_t nParameters, bool keepCases) {
    myNParameters = nParameters;
    myKeepsCases = keepCases;
    myTotal.assign(nParameters, 0.0);
    // Values left from an earlier run may remain here until startCase zeroes them.
    myCase.resize(nParameters);
    myCases.clear();
}

double* CaseGradients::startCase() {
    std::fill(myCase.begin(), myCase.end(), 0.0);
    return myCase.data();
}

void CaseGradients::finishCase() {
    addCase(myCase.data());
    if (myKeepsCases) myCases.insert(myCases.end(), myCase.begin(), myCase.end());
}

void CaseGradients::append(const CaseGradients& later) {
    if (!later.myKeepsCases || later.myNParameters != myNParameters)
        throw std::logic_error("CaseGradients: appending a run that kept no case gradients");
    // With 3 parameters and 2 kept cases, at takes 0 and 3; with no parameters myCases is empty,
    // so the zero step never loops.
    for (std::size_t at = 0; at < later.myCases.size(); at += myNParameters) {
        addCase(&later.myCases[at]);
        if (myKeepsCases)
            myCases.insert(myCases.end(), later.myCases.begin() + static_cast<std::ptrdiff_t>(at),
                           later.myCases.begin() + static_cast<std::ptrdiff_t>(at + myNParameters));
    }
}

void CaseGradients::addCase(const double* gradient) {
    for (std::size_t p = 0; p < myNParameters; ++p) myTotal[p] += gradient[p];
}

}  // namespace qorvel
