/*
 * Walks the data one run of equal identifiers at a time: startSession only resets a flag, the
 * first next() then starts at row 0, and each later one at the row after the current run.
 */
#include "data/DataIterator.h"

#include "data/Data.h"

namespace qorvel {

unsigned long long endOfRun(const Data& data, unsigned long long first) {
    const Array1D<int>& subject = data.subject();
    const int id = subject[first];
    unsigned long long row = first + 1;
    while (row < subject.size() && subject[row] == id) ++row;
    return row;
}

DataIterator::DataIterator(const Data* data)
    : myData(data), mySubject(0), myBegin(0), myLastRow(0), mySize(0), myIsStarted(false) {}

void DataIterator::startSession() { myIsStarted = false; }

bool DataIterator::next() {
    if (!myIsStarted) {
        myIsStarted = true;
        return advanceToNext(0);
    }
    return advanceToNext(myLastRow + 1);
}

bool DataIterator::advanceToNext(unsigned long long from) {
    // Returns before the current case changes, so next() keeps returning false after the last case
    // until startSession.
    if (from >= myData->subject().size()) return false;
    const unsigned long long end = endOfRun(*myData, from);
    mySubject = myData->subject()[from];
    myBegin = from;
    myLastRow = end - 1;
    mySize = end - from;
    return true;
}

}  // namespace qorvel
