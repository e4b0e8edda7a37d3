#ifndef QORVEL_DATA_DATAITERATOR_H
#define QORVEL_DATA_DATAITERATOR_H

#include <cstddef>
#include <stdexcept>

#include "context/AbstractDataIterator.h"

namespace qorvel {

class Data;

// The family of failures while walking the cases.
class DataIteratorError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// One past the last row of the maximal run of rows that starts at `first` and
// shares its identifier. `first` must be a row of `data`.
unsigned long long endOfRun(const Data& data, unsigned long long first);

// Visits every case of the data in row order. A case whose rows are split by
// another case's rows is visited once per run.
class DataIterator final : public AbstractDataIterator {
public:
    explicit DataIterator(const Data* data);

    void startSession() override;
    bool next() override;
    unsigned long long begin() const override { return myBegin; }
    unsigned long long end() const override { return myLastRow + 1; }
    int subject() const override { return mySubject; }
    unsigned long long size() const override { return mySize; }

private:
    // Moves to the case starting at row `from`; false, with the current case
    // kept, when no row is left.
    bool advanceToNext(unsigned long long from);

    const Data* myData;
    int mySubject;
    unsigned long long myBegin;
    unsigned long long myLastRow;  // inclusive
    unsigned long long mySize;
    bool myIsStarted;
};

}  // namespace qorvel

#endif
