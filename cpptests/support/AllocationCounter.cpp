/*
 * Routes the global operator new and delete through malloc and free, while two scoped classes
 * switch a shared call count and size cap on and off, so two live instances of one class would
 * overwrite each other's setting.
 */
#include "support/AllocationCounter.h"

#include <cstdlib>
#include <new>

namespace {

bool counting = false;
std::size_t allocations = 0;
std::size_t largest = static_cast<std::size_t>(-1);

void* allocate(std::size_t size) {
    // A request that fails below has been counted too.
    if (counting) ++allocations;
    if (size > largest) throw std::bad_alloc();
    // malloc(0) may return null without having failed, so an empty request asks for one byte.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace qorvel::testing {

AllocationCounter::AllocationCounter() {
    allocations = 0;
    counting = true;
}

AllocationCounter::~AllocationCounter() { counting = false; }

std::size_t AllocationCounter::count() const { return allocations; }

AllocationLimit::AllocationLimit(std::size_t limit) { largest = limit; }

AllocationLimit::~AllocationLimit() { largest = static_cast<std::size_t>(-1); }

}  // namespace qorvel::testing
