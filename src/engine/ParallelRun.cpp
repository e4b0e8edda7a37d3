#include "engine/ParallelRun.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "context/Interrupted.h"

namespace qorvel {

// How long a thread keeps looking for the next job, or the calling thread
// for the last chunk, before it sleeps: an optimiser's evaluations follow
// one another within it, and waking a sleeping thread costs tens of
// microseconds each.
constexpr auto kSpin = std::chrono::microseconds(300);

// Spins until `ready()` or kSpin has passed; whether ready() held.
template <class Ready>
bool spinUntil(Ready ready) {
    const auto until = std::chrono::steady_clock::now() + kSpin;
    for (int k = 0;; ++k) {
        if (ready()) return true;
        if (k % 64 == 63 && std::chrono::steady_clock::now() > until) return false;
        std::this_thread::yield();
    }
}

// Threads that wait for a job: a function of the chunk number, run by
// thread k for chunk k + 1 when k + 1 < the job's chunks.
struct ParallelRun::Pool {
    std::mutex mutex;
    std::condition_variable wake, finished;
    std::vector<std::thread> threads;
    std::uint64_t job = 0;                    // grows with every job
    std::atomic<std::uint64_t> jobPosted{0};  // the same, for threads that spin
    std::size_t nChunks = 0;
    std::size_t nFinished = 0;                  // of the job's chunks run by the pool
    std::atomic<std::size_t> nFinishedSeen{0};  // the same, for the calling thread
    const std::function<void(std::size_t)>* work = nullptr;
    bool quit = false;

    void serve(std::size_t thread) {
        std::uint64_t done = 0;
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            if (!quit && job == done) {
                lock.unlock();
                spinUntil([&] { return jobPosted.load(std::memory_order_acquire) != done; });
                lock.lock();
            }
            wake.wait(lock, [&] { return quit || job != done; });
            if (quit) return;
            done = job;
            const std::size_t chunk = thread + 1;
            if (chunk >= nChunks) continue;
            const std::function<void(std::size_t)>& run = *work;
            lock.unlock();
            run(chunk);
            lock.lock();
            ++nFinished;
            nFinishedSeen.store(nFinished, std::memory_order_release);
            finished.notify_all();
        }
    }

    ~Pool() {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            quit = true;
        }
        wake.notify_all();
        for (std::thread& thread : threads) thread.join();
    }
};

ParallelRun::ParallelRun() = default;

ParallelRun::~ParallelRun() {
    if (myPoolProcess == static_cast<long>(getpid())) delete myPool;
}

std::size_t ParallelRun::workers(std::size_t workers) {
    // A forked child has the parent's pool object but none of its threads,
    // and its mutex may have been copied locked: it is left as it is.
    if (myPool != nullptr && myPoolProcess != static_cast<long>(getpid())) myPool = nullptr;
    if (myPool == nullptr) {
        myPool = new Pool;
        myPoolProcess = static_cast<long>(getpid());
    }
    const std::lock_guard<std::mutex> lock(myPool->mutex);
    while (myPool->threads.size() < workers) {
        try {
            const std::size_t k = myPool->threads.size();
            myPool->threads.emplace_back([pool = myPool, k] { pool->serve(k); });
        } catch (const std::system_error&) {
            break;  // the chunks no thread serves run on the calling thread
        }
    }
    return myPool->threads.size();
}

void ParallelRun::run(std::size_t nItems, unsigned nThreads, const InterruptCheck& host,
                      const std::function<void(std::size_t item)>& work) {
    const std::size_t nChunks = std::max<std::size_t>(1, std::min<std::size_t>(nThreads, nItems));
    myStop = false;
    myFirstFailure = std::numeric_limits<std::size_t>::max();
    myHost = &host;
    myCaller = std::this_thread::get_id();
    struct Forget {
        const InterruptCheck*& host;
        ~Forget() { host = nullptr; }
    } forget{myHost};
    std::vector<std::exception_ptr> failures(nItems);
    std::vector<char> stopped(nChunks, 0);
    // Chunk c holds items [c * nItems / nChunks, (c + 1) * nItems / nChunks).
    const std::function<void(std::size_t)> runChunk = [&](std::size_t chunk) {
        const std::size_t end = (chunk + 1) * nItems / nChunks;
        for (std::size_t item = chunk * nItems / nChunks; item < end; ++item) {
            try {
                if (chunk == 0 && host && host()) throw Interrupted();
                if (mayStop(item)) throw Interrupted();
                work(item);
            } catch (const Interrupted&) {
                stopped[chunk] = 1;
                break;
            } catch (...) {
                failures[item] = std::current_exception();
                std::size_t first = myFirstFailure.load();
                while (item < first && !myFirstFailure.compare_exchange_weak(first, item)) {
                }
                break;
            }
        }
    };
    const std::size_t served = nChunks > 1 ? std::min(workers(nChunks - 1), nChunks - 1) : 0;
    if (served > 0) {
        const std::lock_guard<std::mutex> lock(myPool->mutex);
        myPool->work = &runChunk;
        myPool->nChunks = served + 1;
        myPool->nFinished = 0;
        myPool->nFinishedSeen.store(0, std::memory_order_relaxed);
        ++myPool->job;
        myPool->jobPosted.store(myPool->job, std::memory_order_release);
        myPool->wake.notify_all();
    }
    runChunk(0);
    // The calling thread's items stopped only on the host's check or after a
    // failure among them, which stops nothing else.
    bool interrupted = stopped[0] != 0;
    if (interrupted) myStop = true;
    for (std::size_t chunk = served + 1; chunk < nChunks; ++chunk) runChunk(chunk);
    if (served > 0) {
        Pool& pool = *myPool;
        spinUntil([&] { return pool.nFinishedSeen.load(std::memory_order_acquire) == served; });
        std::unique_lock<std::mutex> lock(myPool->mutex);
        while (myPool->nFinished < served) {
            myPool->finished.wait_for(lock, std::chrono::milliseconds(20));
            if (myPool->nFinished == served || interrupted || !host) continue;
            lock.unlock();
            if (host()) interrupted = true, myStop = true;
            lock.lock();
        }
        myPool->work = nullptr;
    }
    if (interrupted) throw Interrupted();
    for (const std::exception_ptr& failure : failures)
        if (failure) std::rethrow_exception(failure);
}

}  // namespace qorvel
