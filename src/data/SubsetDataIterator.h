#ifndef QORVEL_DATA_SUBSETDATAITERATOR_H
#define QORVEL_DATA_SUBSETDATAITERATOR_H

#include <memory>

#include "core/Array1D.h"
#include "data/DataIterator.h"

namespace qorvel {

// A listed case identifier that the forward search did not find.
class SubsetDataIteratorError : public DataIteratorError {
public:
    explicit SubsetDataIteratorError(int caseId);
    int caseId() const { return myCaseId; }

private:
    int myCaseId;
};

// Visits only the listed cases, in the listed order. Each identifier is
// searched for from the row after the previous case on, so the list must
// follow the order of the cases in the data; an identifier that is missing,
// listed twice or out of order raises SubsetDataIteratorError.
class SubsetDataIterator final : public AbstractDataIterator {
public:
    SubsetDataIterator(const Data* data, std::unique_ptr<Array1D<int>> subset);

    void startSession() override;
    bool next() override;
    unsigned long long begin() const override { return myBegin; }
    unsigned long long end() const override { return myLastRow + 1; }
    int subject() const override { return mySubject; }
    unsigned long long size() const override { return mySize; }

private:
    // Finds the next listed case at or after row `from`.
    bool advanceToNext(unsigned long long from);

    const Data* myData;
    int mySubject;
    unsigned long long myBegin;
    unsigned long long myLastRow;  // inclusive
    unsigned long long mySize;
    std::unique_ptr<Array1D<int>> mySubset;
    unsigned long long myPosition;  // identifiers found in this session
    unsigned long long myNSubset;
};

}  // namespace qorvel

#endif
