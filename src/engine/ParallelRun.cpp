#include "engine/ParallelRun.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "model/Interrupted.h"

namespace qorvel {

void ParallelRun::run(std::size_t nItems, unsigned nThreads, const InterruptCheck& host,
                      const std::function<void(std::size_t item)>& work) {
    const std::size_t nChunks = std::max<std::size_t>(1, std::min<std::size_t>(nThreads, nItems));
    myStop = false;
    myFirstFailure = std::numeric_limits<std::size_t>::max();
    std::vector<std::exception_ptr> failures(nItems);
    std::vector<char> stopped(nChunks, 0);
    std::mutex mutex;
    std::condition_variable finished;
    std::size_t nFinished = 0;
    bool interrupted = false;
    // Chunk c holds items [c * nItems / nChunks, (c + 1) * nItems / nChunks).
    const auto runChunk = [&](std::size_t chunk) {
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
        const std::lock_guard<std::mutex> lock(mutex);
        ++nFinished;
        finished.notify_one();
    };
    std::vector<std::thread> threads;
    std::vector<std::size_t> unstarted;  // chunks no thread could be made for
    for (std::size_t chunk = 1; chunk < nChunks; ++chunk) {
        try {
            threads.emplace_back(runChunk, chunk);
        } catch (const std::system_error&) {
            unstarted.push_back(chunk);
        }
    }
    runChunk(0);
    // The calling thread's items stopped only on the host's check or after a
    // failure among them, which stops nothing else.
    if (stopped[0] != 0) interrupted = true, myStop = true;
    for (std::size_t chunk : unstarted) runChunk(chunk);
    std::unique_lock<std::mutex> lock(mutex);
    while (nFinished < nChunks) {
        finished.wait_for(lock, std::chrono::milliseconds(20));
        if (nFinished == nChunks || interrupted || !host) continue;
        lock.unlock();
        if (host()) interrupted = true, myStop = true;
        lock.lock();
    }
    lock.unlock();
    for (std::thread& thread : threads) thread.join();
    if (interrupted) throw Interrupted();
    for (const std::exception_ptr& failure : failures)
        if (failure) std::rethrow_exception(failure);
}

}  // namespace qorvel
