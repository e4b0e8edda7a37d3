#include "engine/MemoryBudget.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "context/Interrupted.h"
#include "engine/BuiltModels.h"
#include "engine/CaseShares.h"
#include "engine/EvaluatorRuns.h"
#include "engine/LatticeSize.h"

namespace qorvel {
namespace {

using namespace enginetest;

// Cases of two to seven visits: lattices of several sizes.
BuiltPlan timeInStateCases(int cases) { return timeInStateCohort(cases, 2, 7, 29); }

// What the engine holds between runs (its own count of every buffer a run
// keeps: kept lattices as allocated, walkers, kept passes' scratch, kept
// counting runs) stays within the memory limit plus a fixed allowance for
// the per-case scratch of each share, on one and three threads and after
// the shares are cut anew; the results are those of the run without a
// limit (the likelihood bit for bit, the gradient to 1e-9: which cases are
// walked changes the order of its sums).
TEST(MemoryBudgetTest, WhatARunHoldsStaysWithinTheMemoryLimit) {
    const BuiltPlan plan = timeInStateCases(150);
    std::unique_ptr<Manager> manager = planManager(plan);
    manager->setRoutes(RouteSetting::automatic);
    const Outcome free = runOnce(*manager, Run::Gradient);
    ASSERT_FALSE(free.threw) << free.error;
    const double whole = manager->heldBytes().total();
    ASSERT_GT(manager->heldBytes().keptLattices, 0.0);
    // The fixed allowance per share: the walk of one case (the largest), as
    // a run over merged lattices holds it, and the kept passes' scratch.
    const double scratch = manager->structuredEvaluator()->scratchBytes();
    manager->setRoutes(RouteSetting::merged);
    ASSERT_FALSE(runOnce(*manager, Run::Gradient).threw);
    const double allowance = manager->heldBytes().runBuffers + scratch;
    EXPECT_LT(allowance, whole);
    manager->releaseMemory();
    manager->setRoutes(RouteSetting::automatic);
    // The tightest limit still keeps a few cases: below about a quarter of
    // the whole the walkers' own buffers take all the room.
    for (double share : {2.0, 0.5, 0.3}) {
        const double limit = whole * share;
        manager->setMemoryLimit(limit);
        for (unsigned threads : {1u, 3u, 1u}) {
            manager->setThreads(threads);
            const std::string label =
                "share " + std::to_string(share) + ", " + std::to_string(threads) + " threads";
            for (int repeat = 0; repeat < 2; ++repeat) {
                const Outcome likelihood = runOnce(*manager, Run::Likelihood);
                const double afterLikelihood = manager->heldBytes().total();
                const Outcome gradient = runOnce(*manager, Run::Gradient);
                const double afterGradient = manager->heldBytes().total();
                expectFreeResults(likelihood, gradient, free, label);
                const double bound = limit + allowance * threads;
                EXPECT_LE(afterLikelihood, bound) << label;
                EXPECT_LE(afterGradient, bound) << label;
                EXPECT_GT(manager->heldBytes().keptLattices, 0.0) << label;
                if (share == 2.0) {
                    EXPECT_EQ(manager->splitsRuns(), threads > 1) << label;
                }
            }
        }
    }
}

TEST(MemoryBudgetTest, ReservesUpToTheLimitOfEachRun) {
    MemoryBudget budget;
    budget.start(100.0);
    const unsigned long first = budget.generation();
    EXPECT_TRUE(budget.reserve(60.0));
    EXPECT_FALSE(budget.reserve(41.0));  // nothing is reserved by a refusal
    EXPECT_TRUE(budget.reserve(40.0));
    EXPECT_FALSE(budget.reserve(1.0));
    budget.start(100.0);
    EXPECT_NE(budget.generation(), first);
    EXPECT_TRUE(budget.reserve(100.0));
}

// Copies made a wave at a time beside what they copy: all at once when they
// fit whole, else as many as the room left allows, never fewer than asked.
TEST(MemoryBudgetTest, CopiesAtOnceFollowTheRoomLeft) {
    struct Case {
        double bytes, held, limit;
        std::size_t parts, least, expected;
    };
    const Case cases[] = {
        {100.0, 10.0, 210.0, 8, 2, 8},  // old and new fit together
        {100.0, 10.0, 209.0, 8, 2, 7},  // all but one share's worth
        {100.0, 10.0, 160.0, 8, 2, 4},  // half the copies beside the old
        {100.0, 10.0, 130.0, 8, 2, 2},  // less room than the fewest asked
        {100.0, 10.0, 50.0, 8, 2, 2},   // the old alone overflows
        {100.0, 0.0, 150.0, 3, 2, 2},   // room for 1.5 shares
        {100.0, 0.0, 150.0, 1, 2, 1},   // no more than the parts
        {0.0, 0.0, 1.0, 5, 2, 5},       // nothing to copy
        {100.0, 0.0, 1e12, 0, 2, 0},    // no parts
    };
    for (const Case& c : cases)
        EXPECT_EQ(copiesAtOnce(c.bytes, c.held, c.limit, c.parts, c.least), c.expected)
            << c.bytes << " bytes, " << c.held << " held, limit " << c.limit << ", " << c.parts
            << " parts";
}

// Three states, 0 -> 1, 0 -> 2, 1 -> 0, 1 -> 2, a time-in-state and a time-since-
// origin slope: merged lattices that grow with the square of the gap. `cases`
// cases of one gap of `gap` steps each.
BuiltPlan longCases(int cases, double gap) {
    BuiltPlan plan;
    plan.nStates = 3;
    test::ModelArgs& a = plan.args = returningArgs(false);
    plan.values.assign(static_cast<std::size_t>(a.nTransitionInterceptParams), -1.0);
    a.pathTerms = {"TIS", "TSO"};
    a.nPathTerms = 2;
    a.pathInitialValue = 1.0;
    a.nTransitionPathParams = 2;
    const int cells = a.nTransitionPredictors;
    a.transitionPathConstraints.assign(static_cast<std::size_t>(2 * cells), 1);
    for (int k = cells; k < 2 * cells; ++k) a.transitionPathConstraints[k] = 2;
    plan.values.push_back(0.03);
    plan.values.push_back(-0.02);
    for (int c = 1; c <= cases; ++c) {
        plan.subject.insert(plan.subject.end(), {c, c});
        plan.time.insert(plan.time.end(), {0.0, gap});
        plan.state.insert(plan.state.end(), {0, 1});
    }
    return plan;
}

struct Ran {
    std::vector<double> values;
    std::string error;
};

Ran likelihood(Manager& manager) {
    Ran out;
    try {
        const auto values = manager.likelihood().values();
        out.values.assign(values.begin(), values.end());
        std::vector<double> gradient;
        manager.gradient(gradient);
        out.values.insert(out.values.end(), gradient.begin(), gradient.end());
    } catch (const std::exception& e) {
        out.error = e.what();
    }
    return out;
}

// The shares' lattices together must stay within the one limit: a run whose
// cases fit one at a time but not all at once runs on one thread, with one
// thread's results, instead of taking the limit once per thread.
TEST(MemoryBudgetTest, SharesThatOutgrowTheLimitTogetherRunOnOneThread) {
    const BuiltPlan plan = longCases(4, 60.0);
    std::unique_ptr<Manager> serial = planManager(plan);
    LatticeSize size;
    serial->analyse(size);
    const double bytesPerNode = static_cast<double>(MergedLattice::bytesPerNode(3, 2));
    // Room for one case's lattice and its next level, not for two lattices.
    const double limit = 1.6 * size.peak() * bytesPerNode;
    for (bool kept : {false, true}) {
        std::unique_ptr<Manager> split = planManager(plan);
        const RouteSetting routes = kept ? RouteSetting::kept : RouteSetting::merged;
        split->setRoutes(routes);
        serial->setRoutes(routes);
        for (Manager* m : {serial.get(), split.get()}) m->setMemoryLimit(limit);
        const Ran one = likelihood(*serial);
        ASSERT_EQ(one.error, "") << "kept " << kept;
        split->setThreads(4);
        EXPECT_TRUE(split->splitsRuns());
        const Ran four = likelihood(*split);
        EXPECT_EQ(four.error, "") << "kept " << kept;
        ASSERT_EQ(four.values.size(), one.values.size());
        EXPECT_EQ(
            std::memcmp(four.values.data(), one.values.data(), one.values.size() * sizeof(double)),
            0)
            << "kept " << kept;
        EXPECT_FALSE(split->splitsRuns()) << "kept " << kept;
        // A larger limit lets the shares run on their threads again.
        split->setMemoryLimit(100 * limit);
        EXPECT_TRUE(split->splitsRuns());
        const Ran again = likelihood(*split);
        EXPECT_EQ(again.error, "");
        EXPECT_TRUE(split->splitsRuns());
    }
}

// No more shares than cases, whatever the threads asked for.
TEST(MemoryBudgetTest, ThreadsBeyondTheCasesMakeNoShares) {
    const BuiltPlan plan = longCases(3, 4.0);
    std::unique_ptr<Manager> serial = planManager(plan);
    std::unique_ptr<Manager> manager = planManager(plan);
    for (Manager* m : {serial.get(), manager.get()}) m->setRoutes(RouteSetting::merged);
    CaseShares shares(*manager, 1024);
    const RouteChoice choice = manager->routeFor(Request::likelihood);
    const auto own = serial->likelihood().values();
    const auto split = shares.run(choice, Request::likelihood).values();
    EXPECT_LE(shares.engines().size(), 3u);
    EXPECT_LE(shares.engines().size(), CaseShares::threadCap());
    EXPECT_EQ(std::memcmp(own.data(), split.data(), sizeof(double) * own.size()), 0);
}

// A long case polls the interrupt check within its walk, and within a run
// over its kept lattice, not only before it.
TEST(MemoryBudgetTest, ALongCaseIsInterruptedWithinItsWalk) {
    for (bool kept : {false, true}) {
        std::unique_ptr<Manager> manager = planManager(longCases(1, 300.0));
        manager->setRoutes(kept ? RouteSetting::kept : RouteSetting::merged);
        std::vector<double> gradient;
        if (kept) manager->gradient(gradient);  // keeps the lattice
        ASSERT_EQ(manager->structuredEvaluator() != nullptr, kept);
        int polls = 0;
        manager->environment().setInterruptCheck([&] { return ++polls >= 3; });
        EXPECT_THROW(manager->gradient(gradient), Interrupted) << "kept " << kept;
        EXPECT_EQ(polls, 3) << "kept " << kept;
        polls = -1000000;
        EXPECT_NO_THROW(manager->likelihood());
    }
}

// A case whose lattice alone would outgrow the limit is refused, naming it,
// before its points are made.
TEST(MemoryBudgetTest, ACaseLongerThanTheLimitIsRefusedBeforeItsPointsAreMade) {
    std::unique_ptr<Manager> manager = planManager(longCases(2, 1e8));
    manager->setRoutes(RouteSetting::merged);
    try {
        manager->likelihood();
        ADD_FAILURE() << "no error";
    } catch (const CollapsedEvaluator::LatticeTooLarge& e) {
        EXPECT_EQ(e.caseId(), 1);
        const std::string text = e.what();
        EXPECT_EQ(text.rfind("The lattice of case 1 from time 0 to 1e+08 (100000001 points) "
                             "needs about ",
                             0),
                  0u)
            << text;
        EXPECT_NE(text.find("more than 4096 MB (the memory limit)"), std::string::npos) << text;
    }
    manager->environment().setUniformSource([] { return 0.5; });
    EXPECT_THROW(manager->simulate(), CollapsedEvaluator::LatticeTooLarge);
}

}  // namespace
}  // namespace qorvel
