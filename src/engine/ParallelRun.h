#ifndef QORVEL_ENGINE_PARALLELRUN_H
#define QORVEL_ENGINE_PARALLELRUN_H

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>

#include "context/Environment.h"

namespace qorvel {

// Runs numbered items of work over native threads, consecutive items per
// thread, the first items on the calling thread, and fails as a run of the
// items in order on one thread would: with the error of the first failing
// item. Only the calling thread calls the host's interrupt check, between
// its own items and, once they are done, while it waits for the others; on an
// interrupt every thread stops at its next check and run() throws Interrupted.
//
// The threads are kept from run to run (starting them anew cost about 0.5 ms
// for 8) and stopped by the destructor. A process forked while they exist
// (R's parallel::mcparallel) has none of them: there the old pool is left
// alone, never touched again, and a new one is started.
class ParallelRun {
public:
    ParallelRun();
    ParallelRun(const ParallelRun&) = delete;
    ParallelRun& operator=(const ParallelRun&) = delete;
    ~ParallelRun();

    // Items 0 to nItems - 1 over at most nThreads threads.
    void run(std::size_t nItems, unsigned nThreads, const InterruptCheck& host,
             const std::function<void(std::size_t item)>& work);
    // Whether the work on `item` may stop: the user interrupted, or an earlier
    // item failed, so that its results can no longer be used. Work that polls
    // it and stops throws Interrupted.
    bool mayStop(std::size_t item) const {
        return myStop.load(std::memory_order_relaxed) ||
               myFirstFailure.load(std::memory_order_relaxed) < item;
    }
    // mayStop, and on the calling thread the host's interrupt check as well:
    // for work that polls within a long item, wherever the item runs.
    bool shouldStop(std::size_t item) {
        if (myHost != nullptr && *myHost && std::this_thread::get_id() == myCaller && (*myHost)()) {
            myStop = true;
            return true;
        }
        return mayStop(item);
    }

private:
    struct Pool;
    // The pool of this process with at least `workers` threads, as far as
    // threads can be made; how many it has.
    std::size_t workers(std::size_t workers);

    const InterruptCheck* myHost = nullptr;  // during a run
    std::thread::id myCaller;                // the thread that called run()
    std::atomic<bool> myStop{false};
    std::atomic<std::size_t> myFirstFailure{0};
    Pool* myPool = nullptr;  // owned, except the pool of a parent process
    long myPoolProcess = 0;  // the process that made myPool
};

}  // namespace qorvel

#endif
