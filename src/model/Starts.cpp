/*
 * Validates and stores what is given about path starts and visit records, and compares two such
 * stores. The constructor takes the probabilities, known-visit flags and censoring pairs;
 * setExactTimes() and setLogit() add optional parts afterwards. Bad sizes and values raise
 * std::invalid_argument here, because the inline readers in the header index by row and state
 * without range checks. An empty vector stands for a part that was not given.
 */
#include "model/Starts.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace qorvel {

Starts::Starts(std::size_t nRows, unsigned nStates, std::vector<double> probabilities,
               bool weighsFirstVisit, std::vector<char> knownTrue,
               const std::vector<int>& censorRows, const std::vector<int>& censorStates)
    : myNRows(nRows),
      myNStates(nStates),
      myProbabilities(std::move(probabilities)),
      myWeighsFirstVisit(weighsFirstVisit),
      myKnownTrue(std::move(knownTrue)) {
    if (!myProbabilities.empty()) {
        // The size is tested first because the loops below index r * nStates + s; with 3 states,
        // row 2 occupies entries 6 to 8.
        if (myProbabilities.size() != nRows * nStates)
            throw std::invalid_argument(
                "Starting probabilities: " + std::to_string(myProbabilities.size()) +
                " values given; expected " + std::to_string(nRows * nStates) + " (" +
                std::to_string(nRows) + " rows of " + std::to_string(nStates) + " states)");
        for (std::size_t r = 0; r < nRows; ++r) {
            double sum = 0.0;
            for (unsigned s = 0; s < nStates; ++s) {
                const double p = myProbabilities[r * nStates + s];
                // NaN fails every comparison, so the negated form rejects it along with negative
                // values; positive infinity passes p >= 0 and needs the second test.
                if (!(p >= 0.0) || !std::isfinite(p))
                    throw std::invalid_argument("Starting probabilities of row " +
                                                std::to_string(r) + ": state " + std::to_string(s) +
                                                " has probability " + std::to_string(p));
                sum += p;
            }
            // The tolerance admits rounding only: three entries of 0.3333333333 miss 1 by 1e-10
            // and pass, three of 0.333333 miss it by 1e-6 and throw.
            if (!(std::fabs(sum - 1.0) <= 1e-9))
                throw std::invalid_argument("Starting probabilities of row " + std::to_string(r) +
                                            " sum to " + std::to_string(sum) + ", not 1");
        }
    }
    if (!myKnownTrue.empty() && myKnownTrue.size() != nRows)
        throw std::invalid_argument("Known visits: " + std::to_string(myKnownTrue.size()) +
                                    " flags given; expected one per row (" + std::to_string(nRows) +
                                    ")");
    if (censorRows.size() != censorStates.size())
        throw std::invalid_argument("Censored visits: rows and states differ in length");
    // Without pairs mySets stays empty, and censored() then answers with the shared empty set
    // instead of indexing by row.
    if (!censorRows.empty()) mySets.resize(nRows);
    for (std::size_t k = 0; k < censorRows.size(); ++k) {
        const int r = censorRows[k], s = censorStates[k];
        if (r < 0 || static_cast<std::size_t>(r) >= nRows)
            throw std::invalid_argument("Censored visits: row " + std::to_string(r) +
                                        " is not a data row (the data have " +
                                        std::to_string(nRows) + " rows)");
        if (s < 0 || static_cast<unsigned>(s) >= nStates)
            throw std::invalid_argument("Censored visits: row " + std::to_string(r) +
                                        " records state " + std::to_string(s) +
                                        ", not a state of the model");
        std::vector<unsigned>& set = mySets[static_cast<std::size_t>(r)];
        // Repeated pairs count once: rows {4, 4, 4} with states {2, 0, 2} leave {2, 0} for row 4,
        // sorted to {0, 2} below.
        if (std::find(set.begin(), set.end(), static_cast<unsigned>(s)) == set.end())
            set.push_back(static_cast<unsigned>(s));
    }
    // Sorting makes the order of the pairs irrelevant, which the comparison of mySets in
    // sameSupport() relies on.
    for (auto& set : mySets) std::sort(set.begin(), set.end());
}

// The length is tested before the move, so a throw leaves the earlier flags in place.
void Starts::setExactTimes(std::vector<char> exact) {
    if (!exact.empty() && exact.size() != myNRows)
        throw std::invalid_argument("Exact times: " + std::to_string(exact.size()) +
                                    " flags given; expected one per row (" +
                                    std::to_string(myNRows) + ")");
    myExact = std::move(exact);
}

// Leaves the stored probabilities as they are. The tests come before the first assignment, so when
// one throws the former logit stays whole.
void Starts::setLogit(std::size_t nColumns, std::vector<double> design,
                      std::vector<int> positions) {
    if (!hasProbabilities())
        throw std::invalid_argument("Starting logit: no starting probabilities to go with it");
    if (design.size() != myNRows * nColumns)
        throw std::invalid_argument("Starting logit: the design has " +
                                    std::to_string(design.size()) + " values; expected " +
                                    std::to_string(myNRows * nColumns));
    if (positions.size() != static_cast<std::size_t>(myNStates) * nColumns)
        throw std::invalid_argument("Starting logit: " + std::to_string(positions.size()) +
                                    " positions given; expected " +
                                    std::to_string(myNStates * nColumns));
    std::size_t count = 0;
    for (int p : positions) {
        if (p < -1)
            throw std::invalid_argument("Starting logit: position " + std::to_string(p) +
                                        " is neither a parameter nor -1");
        // The count is the highest position plus one: positions {-1, -1, 0, 2} give 3. A -1
        // contributes 0, so a logit with every coefficient fixed has no parameters.
        count = std::max(count, static_cast<std::size_t>(p + 1));
    }
    myNColumns = nColumns;
    myNParameters = count;
    myDesign = std::move(design);
    myPositions = std::move(positions);
}

bool Starts::sameSupport(const Starts& other) const {
    if (myNRows != other.myNRows || myNStates != other.myNStates ||
        hasProbabilities() != other.hasProbabilities() || myKnownTrue != other.myKnownTrue ||
        myExact != other.myExact || mySets != other.mySets)
        return false;
    // What counts is whether a start is possible, not how likely it is: 0.2 against 0.7 agrees, 0
    // against 0.1 does not. Both vectors have the same length here, since rows, states and
    // presence were found equal above.
    for (std::size_t k = 0; k < myProbabilities.size(); ++k)
        if ((myProbabilities[k] > 0) != (other.myProbabilities[k] > 0)) return false;
    return true;
}

}  // namespace qorvel
