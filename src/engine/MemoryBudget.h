#ifndef QORVEL_ENGINE_MEMORYBUDGET_H
#define QORVEL_ENGINE_MEMORYBUDGET_H

#include <atomic>
#include <cstddef>
#include <stdexcept>

namespace qorvel {

// The memory that engines running at once on several threads share. Each
// reserves the most its merged lattices have held in the run, so that together
// they stay within the one limit a single engine keeps to: the number of
// threads then never decides whether a run fits.
class MemoryBudget {
public:
    // Thrown by an engine whose reservation failed. The caller runs the work
    // again on one thread, where the limit holds case by case; it never
    // reaches the host.
    class Exhausted : public std::runtime_error {
    public:
        Exhausted() : std::runtime_error("the threads' shared memory budget is exhausted") {}
    };

    // Starts a run in which at most `limit` bytes may be reserved, by
    // `sharers` engines at once.
    void start(double limit, unsigned sharers = 1) {
        myLimit = limit;
        mySharers = sharers;
        myUsed.store(0.0);
        ++myGeneration;
    }
    // Adds `bytes` to the reservations; false, reserving nothing, when the
    // total would leave less than `leaving` bytes of the limit.
    bool reserve(double bytes, double leaving = 0.0) {
        double used = myUsed.load();
        do {
            if (used + bytes + leaving > myLimit) return false;
        } while (!myUsed.compare_exchange_weak(used, used + bytes));
        return true;
    }
    unsigned sharers() const { return mySharers; }
    // Which run the reservations belong to: a new one after every start.
    unsigned long generation() const { return myGeneration.load(); }

private:
    double myLimit = 0.0;
    unsigned mySharers = 1;
    std::atomic<double> myUsed{0.0};
    std::atomic<unsigned long> myGeneration{0};
};

// The bytes a vector holds: its capacity, which is what stays resident
// between runs, not its size.
template <class Vector>
double heldBytesOf(const Vector& v) {
    return static_cast<double>(v.capacity() * sizeof(typename Vector::value_type));
}

// Frees what a vector holds (clear() keeps its capacity).
template <class Vector>
void releaseStorage(Vector& v) {
    Vector().swap(v);
}

// The fewest kept lattices copied at once when the memory limit binds
// (re-cuts into shares and joins back into one).
constexpr std::size_t kLeastCopiesAtOnce = 2;

// How many of `parts` copies, together as large as the `bytes` they are
// copied from, may be made at once beside those bytes and `held` others
// within `limit`: all when the copies fit whole, else as many as the room
// left allows, but at least `least` (and at most `parts`). The copies are
// made a wave at a time, the originals freed as the waves use them up.
inline std::size_t copiesAtOnce(double bytes, double held, double limit, std::size_t parts,
                                std::size_t least) {
    if (parts == 0) return 0;
    least = least < parts ? least : parts;
    if (least == 0) least = 1;
    if (2 * bytes + held <= limit) return parts;
    const double perPart = bytes / static_cast<double>(parts);
    const double room = limit - held - bytes;
    if (!(perPart > 0.0) || !(room > perPart * static_cast<double>(least))) return least;
    const double fit = room / perPart;
    return fit >= static_cast<double>(parts) ? parts : static_cast<std::size_t>(fit);
}

// What an engine holds between runs, by kind, in bytes.
struct HeldBytes {
    double keptLattices = 0.0;  // the kept merged lattices
    double runBuffers = 0.0;    // the walkers' lattices and tables, the kept passes' scratch
    double census = 0.0;        // the kept counting runs
    double total() const { return keptLattices + runBuffers + census; }
    HeldBytes& operator+=(const HeldBytes& other) {
        keptLattices += other.keptLattices;
        runBuffers += other.runBuffers;
        census += other.census;
        return *this;
    }
};

}  // namespace qorvel

#endif
