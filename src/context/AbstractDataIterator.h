#ifndef QORVEL_CONTEXT_ABSTRACTDATAITERATOR_H
#define QORVEL_CONTEXT_ABSTRACTDATAITERATOR_H

namespace qorvel {

// Hands out the selected cases one at a time; a case is a contiguous run of
// data rows with one identifier. begin(), end(), subject() and size() describe
// the current case after a next() that returned true.
class AbstractDataIterator {
public:
    virtual ~AbstractDataIterator() = default;
    // Rewinds to before the first case.
    virtual void startSession() = 0;
    // Moves to the next case; false when there is none.
    virtual bool next() = 0;
    virtual unsigned long long begin() const = 0;
    virtual unsigned long long end() const = 0;
    virtual int subject() const = 0;
    virtual unsigned long long size() const = 0;
};

}  // namespace qorvel

#endif
