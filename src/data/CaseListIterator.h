#ifndef QORVEL_DATA_CASELISTITERATOR_H
#define QORVEL_DATA_CASELISTITERATOR_H

#include <cstddef>
#include <vector>

#include "data/DataIterator.h"

namespace qorvel {

// One case as an iterator handed it out: its rows and its identifier.
struct CaseSpan {
    unsigned long long begin, end;  // data rows, end excluded
    int subject;
};

// Visits cases first to last - 1 of a list made by walking another
// iterator's selection, so that a share of a selection is visited exactly as
// the selection's own iterator visits it. The list must outlive the iterator.
class CaseListIterator final : public AbstractDataIterator {
public:
    CaseListIterator(const std::vector<CaseSpan>* cases, std::size_t first, std::size_t last)
        : myCases(cases), myFirst(first), myLast(last), myNext(first) {}

    void startSession() override { myNext = myFirst; }
    bool next() override {
        if (myNext == myLast) return false;
        myCurrent = &(*myCases)[myNext++];
        return true;
    }
    unsigned long long begin() const override { return myCurrent->begin; }
    unsigned long long end() const override { return myCurrent->end; }
    int subject() const override { return myCurrent->subject; }
    unsigned long long size() const override { return myCurrent->end - myCurrent->begin; }

private:
    const std::vector<CaseSpan>* myCases;
    std::size_t myFirst, myLast, myNext;
    const CaseSpan* myCurrent = nullptr;
};

}  // namespace qorvel

#endif
