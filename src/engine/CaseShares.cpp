#include "engine/CaseShares.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "data/Data.h"
#include "data/DataIterator.h"
#include "engine/LatticeAnalysis.h"
#include "engine/Manager.h"
#include "model/Interrupted.h"

namespace qorvel {
namespace {

constexpr std::size_t kNoFailure = std::numeric_limits<std::size_t>::max();

// The expected cost of a case: matrix products visit its observations; a walk
// over merged nodes grows with the square of its lattice points, the history
// values at a point growing with the time since the start.
double expectedWork(const CaseSpan& c, const Data& data, const FixedTimeStepsGenerator& steps,
                    bool isMarkov) {
    const double rows = static_cast<double>(c.end - c.begin);
    if (isMarkov) return rows;
    const Array1D<double>& time = data.time();
    const double points =
        static_cast<double>(steps.integerTime(time[c.end - 1]) - steps.integerTime(time[c.begin])) +
        1.0;
    return rows + points * points;
}

}  // namespace

CaseShares::CaseShares(Manager& engine, unsigned nThreads)
    : myEngine(engine), myNThreads(std::max(nThreads, 1u)) {
    const InterruptCheck& host = engine.environment().interruptCheck();
    for (std::size_t share = 0; share < myNThreads; ++share) {
        // The first share runs on the calling thread and may ask the host;
        // the others only read the flags the calling thread sets.
        InterruptCheck check = [this, share] {
            return myStop.load(std::memory_order_relaxed) ||
                   myFirstFailure.load(std::memory_order_relaxed) < share;
        };
        if (share == 0 && host) check = host;
        myEngines.push_back(engine.makeShare(std::move(check)));
    }
}

CaseShares::~CaseShares() = default;

void CaseShares::cut() {
    if (myIsCut) return;
    myCases.clear();
    mySelectionError = nullptr;
    AbstractDataIterator& selection = *myEngine.environment().dataIterator();
    try {
        selection.startSession();
        while (selection.next())
            myCases.push_back(CaseSpan{selection.begin(), selection.end(), selection.subject()});
    } catch (const DataIteratorError&) {
        // A run on one thread meets it after the cases before it: so do these.
        mySelectionError = std::current_exception();
    }
    const bool isMarkov = myEngine.usesMarkovShortcut();
    std::vector<double> work(myCases.size());
    double total = 0.0;
    for (std::size_t i = 0; i < myCases.size(); ++i)
        total += work[i] =
            expectedWork(myCases[i], myEngine.data(), myEngine.timeSteps(), isMarkov);
    // Share k ends at the first case where the work so far reaches (k + 1) / n of the total.
    std::size_t begin = 0;
    double done = 0.0;
    for (std::size_t share = 0; share < myNThreads; ++share) {
        std::size_t end = begin;
        const double target = total * static_cast<double>(share + 1) / myNThreads;
        if (share + 1 == myNThreads)
            end = myCases.size();
        else
            while (end < myCases.size() && done + work[end] / 2 < target) done += work[end++];
        myEngines[share]->selectCases(std::make_unique<CaseListIterator>(&myCases, begin, end));
        begin = end;
    }
    myIsCut = true;
}

template <class Work>
void CaseShares::run(Work work) {
    cut();
    const std::size_t n = myEngines.size();
    myStop = false;
    myFirstFailure = kNoFailure;
    std::vector<std::exception_ptr> failures(n);
    std::vector<char> stopped(n, 0);
    std::mutex mutex;
    std::condition_variable finished;
    std::size_t nFinished = 0;
    const auto runShare = [&](std::size_t share) {
        try {
            work(*myEngines[share], share);
        } catch (const Interrupted&) {
            stopped[share] = 1;
        } catch (...) {
            failures[share] = std::current_exception();
            std::size_t first = myFirstFailure.load();
            while (share < first && !myFirstFailure.compare_exchange_weak(first, share)) {
            }
        }
        const std::lock_guard<std::mutex> lock(mutex);
        ++nFinished;
        finished.notify_one();
    };
    std::vector<std::thread> threads;
    std::vector<std::size_t> inline_;  // shares no thread could be made for
    for (std::size_t share = 1; share < n; ++share) {
        try {
            threads.emplace_back(runShare, share);
        } catch (const std::system_error&) {
            inline_.push_back(share);
        }
    }
    runShare(0);
    // The first share stopped on the host's check: the user interrupted.
    bool interrupted = stopped[0] != 0;
    if (interrupted) myStop = true;
    for (std::size_t share : inline_) runShare(share);
    const InterruptCheck& host = myEngine.environment().interruptCheck();
    std::unique_lock<std::mutex> lock(mutex);
    while (nFinished < n) {
        finished.wait_for(lock, std::chrono::milliseconds(20));
        if (nFinished == n || interrupted || !host) continue;
        lock.unlock();
        if (host()) interrupted = true, myStop = true;
        lock.lock();
    }
    lock.unlock();
    for (std::thread& thread : threads) thread.join();
    if (interrupted) throw Interrupted();
    for (std::size_t share = 0; share < n; ++share) {
        if (failures[share]) std::rethrow_exception(failures[share]);
        if (stopped[share]) throw std::logic_error("CaseShares: a share stopped without a cause");
    }
}

void CaseShares::writeResults(double* results) {
    myResults.clear();
    for (const auto& engine : myEngines) myResults.append(engine->caseResults());
    if (mySelectionError) std::rethrow_exception(mySelectionError);
    myResults.write(results);
}

void CaseShares::goCollapsed(double* results, int doLikelihood) {
    run([&](Manager& engine, std::size_t) {
        double own[6];
        engine.goCollapsed(own, doLikelihood);
    });
    writeResults(results);
}

void CaseShares::gradient(double* results, std::vector<double>& gradient) {
    run([&](Manager& engine, std::size_t) {
        double own[6];
        engine.setKeepsCaseGradients(true);
        std::vector<double> unused;
        engine.gradient(own, unused);
    });
    writeResults(results);
    myGradients.start(myEngine.model().nParameters(), false);
    for (const auto& engine : myEngines) myGradients.append(engine->caseGradients());
    gradient = myGradients.total();
}

void CaseShares::analyse(double* results, LatticeAnalysis& analysis) {
    std::vector<std::unique_ptr<LatticeAnalysis>> shares;
    for (std::size_t share = 0; share < myEngines.size(); ++share)
        shares.push_back(analysis.makeShare());
    run([&](Manager& engine, std::size_t share) {
        double own[6];
        engine.analyse(own, *shares[share]);
    });
    writeResults(results);
    analysis.startSession();
    for (const auto& share : shares) analysis.appendShare(*share);
}

}  // namespace qorvel
