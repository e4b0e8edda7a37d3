#include "engine/ParallelRun.h"

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "context/Interrupted.h"
#include "engine/BuiltModels.h"

namespace qorvel {
namespace {

using namespace enginetest;

// Of several failing items the first one's error rises, whatever the
// threads; items before it all ran.
TEST(ParallelRunTest, RaisesTheFirstFailingItemsError) {
    for (unsigned threads : {1u, 2u, 3u, 8u, 40u}) {
        ParallelRun run;
        std::vector<std::atomic<int>> ran(30);
        try {
            run.run(30, threads, nullptr, [&](std::size_t item) {
                ran[item] = 1;
                if (item == 11 || item == 12 || item == 25)
                    throw std::runtime_error("item " + std::to_string(item));
            });
            ADD_FAILURE() << "no error on " << threads << " threads";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "item 11") << threads << " threads";
        }
        for (std::size_t item = 0; item <= 11; ++item)
            EXPECT_EQ(ran[item], 1) << "item " << item << ", " << threads << " threads";
    }
}

// The host's check runs on the calling thread only; once it says stop,
// every item not yet begun is skipped and run() throws Interrupted.
TEST(ParallelRunTest, AnInterruptOnTheCallingThreadStopsEveryThread) {
    ParallelRun run;
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> elsewhere{false};
    std::atomic<int> polls{0}, done{0};
    const InterruptCheck host = [&] {
        if (std::this_thread::get_id() != caller) elsewhere = true;
        return ++polls > 1;  // after the calling thread's first item
    };
    // Items other than every hundredth wait for the stop, so the run can end
    // only by the interrupt reaching every thread.
    EXPECT_THROW(run.run(400, 4, host,
                         [&](std::size_t item) {
                             while (!run.mayStop(item) && item % 100 != 0)
                                 std::this_thread::yield();
                             if (run.mayStop(item)) throw Interrupted();
                             ++done;
                         }),
                 Interrupted);
    EXPECT_FALSE(elsewhere);
    EXPECT_LT(done, 400);
}

// Occupation requests on several threads give what each request gives on
// its own, to the last bit, and the first bad request's error.
TEST(ParallelRunTest, OccupationRequestsOnThreadsEqualSingleRuns) {
    for (unsigned seed : {2u, 3u, 6u, 9u}) {
        Dice dice(seed);
        const BuiltPlan plan = randomBuiltPlan(dice);
        std::unique_ptr<Manager> manager = planManager(plan);
        const unsigned n = manager->model().nStates();
        const double h = static_cast<double>(plan.stepNumerator) / plan.stepDenominator;
        std::vector<OccupationRequest> requests;
        for (int k = 0; k < 12; ++k) {
            OccupationRequest r;
            r.startState = static_cast<unsigned>(k) % n;
            r.startTime = h * (k % 3);
            for (int c = 0; c < plan.args.nTransitionCovariates; ++c)
                r.covariates.push_back(dice.uniform(-1, 1));
            r.times = {r.startTime + 5 * h, r.startTime, r.startTime + 2 * h};
            requests.push_back(r);
        }
        for (unsigned threads : {1u, 3u, 8u}) {
            manager->setThreads(threads);
            const auto results = manager->occupations(requests);
            ASSERT_EQ(results.size(), requests.size());
            for (std::size_t k = 0; k < requests.size(); ++k) {
                const auto& r = requests[k];
                const std::vector<double> alone =
                    manager->occupation(r.startState, r.startTime, r.covariates, r.times);
                ASSERT_EQ(results[k].size(), alone.size());
                EXPECT_EQ(
                    std::memcmp(results[k].data(), alone.data(), alone.size() * sizeof(double)), 0)
                    << "seed " << seed << ", request " << k << ", " << threads << " threads";
            }
            auto bad = requests;
            bad[4].startState = n;
            bad[9].times = {-1.0};
            try {
                manager->occupations(bad);
                ADD_FAILURE() << "no error";
            } catch (const std::invalid_argument& e) {
                EXPECT_NE(std::string(e.what()).find("start state " + std::to_string(n)),
                          std::string::npos)
                    << e.what();
            }
        }
    }
}

}  // namespace
}  // namespace qorvel
