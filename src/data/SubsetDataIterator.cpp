/*
 * Walks a list of identifiers and the data together, both only forwards within a session. With
 * cases 1, 2, 3 in the data and the list 3, 1, the search for 1 starts after the rows of 3,
 * reaches the end and throws.
 */
#include "data/SubsetDataIterator.h"

#include <stdexcept>
#include <string>

#include "data/Data.h"

namespace qorvel {

SubsetDataIteratorError::SubsetDataIteratorError(int caseId)
    : DataIteratorError("SubsetDataIterator failed at subset case id " + std::to_string(caseId) +
                        ".  Likely it is out of order, duplicate, or invalid."),
      myCaseId(caseId) {}

SubsetDataIterator::SubsetDataIterator(const Data* data, std::unique_ptr<Array1D<int>> subset)
    : myData(data),
      mySubject(0),
      myBegin(0),
      myLastRow(0),
      mySize(0),
      mySubset(std::move(subset)),
      myPosition(0),
      myNSubset(0) {
    if (!mySubset)
        throw std::invalid_argument("SubsetDataIterator needs a list of case identifiers");
    myNSubset = mySubset->size();
}

void SubsetDataIterator::startSession() { myPosition = 0; }

bool SubsetDataIterator::next() {
    if (myPosition >= myNSubset) return false;
    // After a restart myLastRow still holds a row of the old session, so position 0 has to select
    // row 0 explicitly.
    return advanceToNext(myPosition == 0 ? 0 : myLastRow + 1);
}

bool SubsetDataIterator::advanceToNext(unsigned long long from) {
    const Array1D<int>& subject = myData->subject();
    const int id = (*mySubset)[myPosition];
    mySubject = id;
    unsigned long long row = from;
    while (row < subject.size() && subject[row] != id) ++row;
    if (row >= subject.size()) throw SubsetDataIteratorError(id);
    // Counted only once found: after a throw the same identifier is still the next one searched
    // for.
    ++myPosition;
    const unsigned long long end = endOfRun(*myData, row);
    myBegin = row;
    myLastRow = end - 1;
    mySize = end - row;
    return true;
}

}  // namespace qorvel
