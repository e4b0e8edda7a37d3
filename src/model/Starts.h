#ifndef QORVEL_MODEL_STARTS_H
#define QORVEL_MODEL_STARTS_H

#include <cstddef>
#include <vector>

namespace qorvel {

// How each case's paths start and how some of its visits are read, beyond the
// model description's single initial state: per case a distribution over the
// starting states (read at the case's first data row, so that it may vary
// with the subject's covariates), whether the first visit's recorded state
// weighs every start by the misclassification probability of that record,
// the visits whose recorded state is the true one, and the visits that record
// only a set of states ("one of these"). Immutable once built.
class Starts {
public:
    // `probabilities`: nRows * nStates values, row r's distribution at
    // r * nStates; or empty, for the model's own initial probabilities.
    // `knownTrue`: nRows flags, or empty for none. `censorRows` and
    // `censorStates`: pairs (row, state) counted from 0, a row's set being the
    // states of its pairs. Throws std::invalid_argument naming the row for a
    // distribution with a negative, NaN or infinite entry or whose sum is not 1
    // (within 1e-9), and for a row or state out of range.
    Starts(std::size_t nRows, unsigned nStates, std::vector<double> probabilities,
           bool weighsFirstVisit, std::vector<char> knownTrue, const std::vector<int>& censorRows,
           const std::vector<int>& censorStates);

    // Marks the visits whose time is exact (nRows flags, or empty for none):
    // the state stays the previous visit's recorded state throughout the
    // interval before such a visit, a move happening only in its last step.
    void setExactTimes(std::vector<char> exact);
    bool isExact(std::size_t row) const { return !myExact.empty() && myExact[row]; }

    // Declares the starting probabilities a multinomial logit, for the
    // gradient: P(start in s) = exp(eta_s) / sum exp(eta), eta_s = sum over j
    // of beta(s, j) * design(row, j). `design`: nRows * nColumns values, row r
    // at r * nColumns; `positions`: nStates * nColumns entries, the parameter
    // (0, 1, ...) that is beta(s, j), or -1 where beta(s, j) is fixed at 0.
    // The parameters follow those of the model's terms in its gradient.
    void setLogit(std::size_t nColumns, std::vector<double> design, std::vector<int> positions);
    // The number of logit parameters (0 without a logit).
    std::size_t nParameters() const { return myNParameters; }
    std::size_t nColumns() const { return myNColumns; }
    const double* design(std::size_t row) const { return &myDesign[row * myNColumns]; }
    int position(unsigned state, std::size_t column) const {
        return myPositions[state * myNColumns + column];
    }

    std::size_t nRows() const { return myNRows; }
    // Ties the rows to `data` (compared by address, never read): the model
    // then reads these starts and records only for that data, not for the
    // cases an engine makes up of its own (occupation runs). Null, the
    // default, ties them to any data.
    void setData(const class Data* data) { myData = data; }
    bool isFor(const class Data& data) const { return myData == nullptr || myData == &data; }
    unsigned nStates() const { return myNStates; }
    bool hasProbabilities() const { return !myProbabilities.empty(); }
    // The nStates starting probabilities of the case whose first row is `row`.
    const double* probabilities(std::size_t row) const { return &myProbabilities[row * myNStates]; }
    bool weighsFirstVisit() const { return myWeighsFirstVisit; }
    bool isKnownTrue(std::size_t row) const { return !myKnownTrue.empty() && myKnownTrue[row]; }
    // The states a censored row records, ascending; empty for a row that is not censored.
    const std::vector<unsigned>& censored(std::size_t row) const {
        return mySets.empty() ? myNoSet : mySets[row];
    }
    bool isCensored(std::size_t row) const { return !censored(row).empty(); }
    // Whether the two would let the same paths through the same cases: the
    // same rows and states, the same starting states of positive probability
    // at every row, the same known and censored rows.
    bool sameSupport(const Starts& other) const;

private:
    std::size_t myNRows;
    unsigned myNStates;
    const class Data* myData = nullptr;
    std::vector<double> myProbabilities;
    bool myWeighsFirstVisit;
    std::vector<char> myKnownTrue;
    std::vector<char> myExact;
    std::vector<std::vector<unsigned>> mySets;  // per row when any row is censored
    std::vector<unsigned> myNoSet;
    std::size_t myNColumns = 0;
    std::size_t myNParameters = 0;
    std::vector<double> myDesign;
    std::vector<int> myPositions;
};

}  // namespace qorvel

#endif
