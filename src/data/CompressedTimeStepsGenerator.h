#ifndef QORVEL_DATA_COMPRESSEDTIMESTEPSGENERATOR_H
#define QORVEL_DATA_COMPRESSEDTIMESTEPSGENERATOR_H

#include <vector>

#include "data/FixedTimeStepsGenerator.h"

namespace qorvel {

class Data;

// The fixed lattice, but rows whose lattice index does not exceed that of the
// group they follow are folded into it instead of raising an error; each
// group is represented by its last row.
class CompressedTimeStepsGenerator final : public FixedTimeStepsGenerator {
public:
    CompressedTimeStepsGenerator(int numerator, int denominator);

    // Every row must still have a finite time whose lattice index and lattice
    // time fit their types; otherwise ExtraDataError names the row and case.
    void makeStepsFor(Environment* env) override;

    // Forgets the folded rows recorded so far.
    void clear();
    // The lattice index of every folded row, accumulated over cases until clear().
    const std::vector<unsigned long long>& duplicates() const { return myDuplicates; }

    // Scans the group that starts at the row just examined.
    void lastObs(const Data& data);

private:
    std::vector<unsigned long long> myDuplicates;
    unsigned long long myLastObsRow;
    unsigned long long myCurrentRow;
    unsigned long long myEndRow;
    int myGroupIndex;
    int myCurrentIndex;
};

}  // namespace qorvel

#endif
