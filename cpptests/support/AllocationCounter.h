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

}  // namespace qorvel::testing

#endif
