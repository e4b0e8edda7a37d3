/*
 * Builds a case's lattice grid group by group: lastObs scans one group and leaves its index, its
 * last row and the start of the next group in the members, from which makeStepsFor emits the
 * points. These members carry over from scan to scan, so current row, end row and current index
 * must be set before the first one.
 */
#include "data/CompressedTimeStepsGenerator.h"

#include "context/Environment.h"
#include "data/Data.h"

namespace qorvel {

CompressedTimeStepsGenerator::CompressedTimeStepsGenerator(int numerator, int denominator)
    : FixedTimeStepsGenerator(numerator, denominator),
      myLastObsRow(0),
      myCurrentRow(0),
      myEndRow(0),
      myGroupIndex(0),
      myCurrentIndex(0) {}

void CompressedTimeStepsGenerator::clear() { myDuplicates.clear(); }

void CompressedTimeStepsGenerator::lastObs(const Data& data) {
    myGroupIndex = myCurrentIndex;
    for (;;) {
        ++myCurrentRow;
        if (myCurrentRow == myEndRow) break;
        myCurrentIndex = integerTime(data.time()[myCurrentRow]);
        // Compared with the group's index, not with the row before, so a row that steps back in
        // time is folded too.
        if (myCurrentIndex > myGroupIndex) break;
        myDuplicates.push_back(static_cast<unsigned long long>(myCurrentIndex));
    }
    myLastObsRow = myCurrentRow - 1;
}

void CompressedTimeStepsGenerator::makeStepsFor(Environment* env) {
    if (!startGrid(env)) return;
    const AbstractDataIterator& it = *env->dataIterator();
    const Data& data = *env->data();
    const unsigned long long b = it.begin();
    const unsigned long long e = it.end();
    // Checked before the scan, which has no case at hand to name.
    for (unsigned long long r = b; r < e; ++r) checkedIndex(data.time()[r], r, it.subject());

    myCurrentRow = b;
    myEndRow = e;
    myCurrentIndex = integerTime(data.time()[b]);
    makeStep(timeFromInteger(myCurrentIndex), true, b, env);
    lastObs(data);
    // Indices 3, 3, 5 in rows 0 to 2 give point 3, then point 4 with row 1 and point 5 with row 2.
    while (myCurrentRow != myEndRow) {
        const int previousGroup = myGroupIndex;
        const unsigned long long previousRow = myLastObsRow;
        lastObs(data);
        for (int j = previousGroup + 1; j < myGroupIndex; ++j)
            makeStep(timeFromInteger(j), false, previousRow, env);
        makeStep(timeFromInteger(myGroupIndex), true, myLastObsRow, env);
    }
}

}  // namespace qorvel
