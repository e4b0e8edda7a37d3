#ifndef QORVEL_CPPTESTS_SUPPORT_ALLOCATIONCOUNTER_H
#define QORVEL_CPPTESTS_SUPPORT_ALLOCATIONCOUNTER_H

#include <cstddef>

namespace qorvel::testing {

// Counts calls of the global operator new made while an instance is alive, so
// a test can show that a warm loop allocates nothing.
class AllocationCounter {
public:
    AllocationCounter();
    ~AllocationCounter();
    AllocationCounter(const AllocationCounter&) = delete;
    AllocationCounter& operator=(const AllocationCounter&) = delete;

    std::size_t count() const;
};

// While an instance is alive, a request for more than `largest` bytes from
// the global operator new fails with std::bad_alloc without reaching malloc,
// so that a test can fail an allocation on purpose (also under sanitizers,
// which would stop the run on an impossible request).
class AllocationLimit {
public:
    explicit AllocationLimit(std::size_t largest);
    ~AllocationLimit();
    AllocationLimit(const AllocationLimit&) = delete;
    AllocationLimit& operator=(const AllocationLimit&) = delete;
};

}  // namespace qorvel::testing

#endif
