#include "engine/CaseShares.h"

#include <cctype>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "context/CaseFailure.h"
#include "context/Interrupted.h"
#include "data/SubsetDataIterator.h"
#include "engine/BuiltModels.h"
#include "engine/CollapsedEvaluator.h"
#include "engine/MostLikelyPath.h"
#include "engine/PosteriorStates.h"
#include "engine/RouteRuns.h"

namespace qorvel {
namespace {

using namespace enginetest;

// Everything a run gives: its six results, its gradient or analysis, or its
// error with the failing case.
struct Outcome {
    std::string error;
    int failedCase = -1;
    std::vector<double> values;
};

enum class Run { Likelihood, Count, Gradient, Posterior, MostLikely, Exhaustive };

Outcome run(Manager& manager, Run what) {
    Outcome out;
    double results[kResults];
    try {
        switch (what) {
            case Run::Likelihood:
            case Run::Count:
                collapse(manager, results, what == Run::Likelihood ? 1 : 0);
                break;
            case Run::Exhaustive:
                enumerate(manager, results, 1);
                break;
            case Run::Gradient:
                gradientRun(manager, results, out.values);
                break;
            case Run::Posterior: {
                PosteriorStates posterior(manager.model().nStates(), true);
                analyseRun(manager, results, posterior);
                out.values = posterior.probabilities();
                for (const LatticePoint& p : posterior.points()) {
                    out.values.push_back(p.subject);
                    out.values.push_back(p.time);
                }
                break;
            }
            case Run::MostLikely: {
                MostLikelyPath decoded(false);
                analyseRun(manager, results, decoded);
                out.values = decoded.logProbabilities();
                out.values.insert(out.values.end(), decoded.states().begin(),
                                  decoded.states().end());
                out.values.insert(out.values.end(), decoded.subjects().begin(),
                                  decoded.subjects().end());
                break;
            }
        }
        out.values.insert(out.values.end(), results, results + kResults);
    } catch (const std::exception& e) {
        out.error = e.what();
        if (const auto* failure = dynamic_cast<const CaseFailure*>(&e))
            out.failedCase = failure->caseId();
        manager.discardRunState();
    }
    return out;
}

// Bitwise equal values (so -0 and 0, or two NaNs of other payloads, differ).
void expectIdentical(const Outcome& serial, const Outcome& split, const std::string& label) {
    EXPECT_EQ(split.error, serial.error) << label;
    EXPECT_EQ(split.failedCase, serial.failedCase) << label;
    ASSERT_EQ(split.values.size(), serial.values.size()) << label;
    for (std::size_t k = 0; k < serial.values.size(); ++k)
        EXPECT_EQ(std::memcmp(&split.values[k], &serial.values[k], sizeof(double)), 0)
            << label << ", value " << k << ": " << split.values[k] << " vs " << serial.values[k];
}

const Run kRuns[] = {Run::Likelihood, Run::Count,      Run::Gradient,
                     Run::Posterior,  Run::MostLikely, Run::Exhaustive};

// Every run of `manager` on 2 and 7 threads against the same run of `serial`.
// (The enumeration of every path, which stays on one thread, only on short gaps.)
void expectSameOnThreads(Manager& serial, Manager& manager, const std::string& label,
                         bool enumerate) {
    for (Run what : kRuns) {
        if (what == Run::Exhaustive && !enumerate) continue;
        const Outcome one = run(serial, what);
        for (unsigned threads : {2u, 7u}) {
            manager.setThreads(threads);
            const std::string where = label + ", run " + std::to_string(static_cast<int>(what)) +
                                      ", " + std::to_string(threads) + " threads";
            expectIdentical(one, run(manager, what), where);
            // Warm shares give the same again.
            expectIdentical(one, run(manager, what), where + ", again");
        }
        manager.setThreads(1);
    }
}

// The plan's cases repeated `copies` times under new identifiers, so that
// seven threads get shares of several cases.
BuiltPlan widened(BuiltPlan plan, int copies) {
    const std::size_t rows = plan.subject.size();
    const auto repeat = [&](auto& column, std::size_t width) {
        const auto original = column;
        for (int c = 1; c < copies; ++c)
            column.insert(column.end(), original.begin(), original.end());
        static_cast<void>(width);
    };
    std::vector<int> subject = plan.subject;
    for (int c = 1; c < copies; ++c)
        for (std::size_t r = 0; r < rows; ++r) subject.push_back(plan.subject[r] + 1000 * c);
    repeat(plan.time, rows);
    repeat(plan.state, rows);
    // Covariates are stored column by column: repeat within each column.
    const auto repeatColumns = [&](std::vector<double>& values) {
        if (values.empty()) return;
        const std::size_t columns = values.size() / rows;
        std::vector<double> out;
        for (std::size_t k = 0; k < columns; ++k)
            for (int c = 0; c < copies; ++c)
                out.insert(out.end(), values.begin() + static_cast<std::ptrdiff_t>(k * rows),
                           values.begin() + static_cast<std::ptrdiff_t>((k + 1) * rows));
        values = out;
    };
    repeatColumns(plan.covariates);
    repeatColumns(plan.misclassificationCovariates);
    plan.subject = subject;
    return plan;
}

// Random models of every term kind (Markov ones on even seeds, with the
// matrix products), misclassification kinds and exact absorbing data; every
// third seed a subset of the cases; every fifth a case whose visits admit no
// path or an impossible observation.
class CaseSharesTest : public ::testing::TestWithParam<unsigned> {};

TEST_P(CaseSharesTest, ThreadsGiveTheResultsOfOneThreadBitForBit) {
    const unsigned seed = GetParam();
    Dice dice(seed);
    PlanOptions options;
    options.pathTerms = seed % 2 == 1;
    options.longestGap = seed % 4 == 0 ? 40 : 3;
    BuiltPlan plan = widened(randomBuiltPlan(dice, options), 4);
    if (seed % 5 == 2) {
        const std::size_t bad = plan.subject.size() / 2;
        plan.state[bad] = plan.nStates - 1;
        plan.state[bad + 1] = 0;
        if (plan.args.type == 2) plan.values.back() = 0.0;
    }
    std::unique_ptr<Manager> serial = planManager(plan);
    std::unique_ptr<Manager> manager = planManager(plan);
    const std::string label = "seed " + std::to_string(seed);
    expectSameOnThreads(*serial, *manager, label, options.longestGap < 5);

    // A new selection and new parameters reach the shares.
    if (seed % 3 == 0) {
        std::vector<int> subset;
        for (int id : plan.subject)
            if ((subset.empty() || subset.back() < id) && dice.chance(0.6)) subset.push_back(id);
        for (Manager* m : {serial.get(), manager.get()})
            m->selectCases(std::make_unique<SubsetDataIterator>(
                &m->data(), std::make_unique<Array1D<int>>(subset.data(), subset.size())));
    }
    std::vector<double> moved = plan.values;
    for (double& v : moved) v += dice.uniform(-0.2, 0.2);
    if (plan.args.type == 2)
        for (std::size_t p = moved.size() -
                             static_cast<std::size_t>(plan.args.nMisclassificationInterceptParams);
             p < moved.size(); ++p)
            moved[p] = std::fabs(plan.values[p]);
    manager->setThreads(3);
    run(*manager, Run::Likelihood);  // shares made before the changes
    serial->replaceModel(buildModel(plan, moved, plan.fixed));
    manager->replaceModel(buildModel(plan, moved, plan.fixed));
    expectSameOnThreads(*serial, *manager, label + ", moved", options.longestGap < 5);
}

INSTANTIATE_TEST_SUITE_P(RandomModels, CaseSharesTest, ::testing::Range(1u, 41u));

// A subset naming a case the data lack fails where one thread fails: after
// the cases before it, unless one of them fails first.
TEST(CaseSharesTest, AMissingSubsetCaseFailsAsOnOneThread) {
    Dice dice(3);
    PlanOptions options;
    options.pathTerms = false;
    const BuiltPlan plan = widened(randomBuiltPlan(dice, options), 3);
    std::unique_ptr<Manager> serial = planManager(plan);
    std::unique_ptr<Manager> manager = planManager(plan);
    std::vector<int> subset = {plan.subject.front(), plan.subject.back() + 1};
    for (Manager* m : {serial.get(), manager.get()})
        m->selectCases(std::make_unique<SubsetDataIterator>(
            &m->data(), std::make_unique<Array1D<int>>(subset.data(), subset.size())));
    const Outcome one = run(*serial, Run::Likelihood);
    ASSERT_NE(one.error, "");
    manager->setThreads(4);
    expectIdentical(one, run(*manager, Run::Likelihood), "missing case");
}

// The host's check is polled on the calling thread only; an interrupted run
// leaves every share ready for the next run.
TEST(CaseSharesTest, AnInterruptStopsEveryShareAndLeavesTheEngineUsable) {
    Dice dice(5);
    PlanOptions options;
    options.longestGap = 30;
    const BuiltPlan plan = widened(randomBuiltPlan(dice, options), 12);
    std::unique_ptr<Manager> serial = planManager(plan);
    std::unique_ptr<Manager> manager = planManager(plan);
    int polls = 0;
    bool interrupt = true;
    const std::thread::id caller = std::this_thread::get_id();
    bool polledElsewhere = false;
    manager->environment().setInterruptCheck([&] {
        if (std::this_thread::get_id() != caller) polledElsewhere = true;
        return interrupt && ++polls > 2;
    });
    manager->setThreads(4);
    EXPECT_THROW(
        {
            double results[kResults];
            collapse(*manager, results, 1);
        },
        Interrupted);
    interrupt = false;
    EXPECT_FALSE(polledElsewhere);
    expectIdentical(run(*serial, Run::Likelihood), run(*manager, Run::Likelihood),
                    "after the interrupt");
    expectIdentical(run(*serial, Run::Gradient), run(*manager, Run::Gradient),
                    "gradient after the interrupt");
}

}  // namespace
}  // namespace qorvel

namespace qorvel {
namespace {

using namespace enginetest;

// A change of threads moves the kept lattices to the new shares (and back)
// without walking the merged lattices again, with one thread's results.
TEST(CaseSharesTest, AChangeOfThreadsMovesTheKeptLattices) {
    int kept = 0;  // seeds whose lattices are kept
    for (unsigned seed = 1; seed < 24; seed += 2) {
        Dice dice(seed);
        PlanOptions options;
        options.pathTerms = true;
        BuiltPlan plan = widened(randomBuiltPlan(dice, options), 4);
        std::unique_ptr<Manager> serial = planManager(plan);
        std::unique_ptr<Manager> manager = planManager(plan);
        const std::string label = "seed " + std::to_string(seed);
        if (manager->model().nHistoryComputers() == 0) continue;
        ++kept;
        for (qorvel::Run what : {qorvel::Run::Likelihood, qorvel::Run::Gradient}) {
            const Outcome one = run(*serial, what);
            expectIdentical(one, run(*manager, what), label);
            if (!one.error.empty()) continue;
            const std::size_t builds = manager->keptLatticeBuilds();
            const double bytes = manager->keptLatticeBytes();
            ASSERT_GT(bytes, 0.0) << label;
            const std::size_t rows = manager->structuredEvaluator()->structure()->nShared();
            for (unsigned threads : {3u, 7u, 1u, 2u, 1u}) {
                manager->setThreads(threads);
                const std::string where = label + ", " + std::to_string(threads) + " threads";
                expectIdentical(one, run(*manager, what), where);
                expectIdentical(one, run(*manager, what), where + ", again");
                EXPECT_EQ(manager->keptLatticeBuilds(), builds) << where;
                EXPECT_GT(manager->keptLatticeBytes(), 0.0) << where;
                if (threads != 1) continue;
                // Back on one thread the lattices built on one thread are
                // whole again: no shared row kept once per share.
                EXPECT_EQ(manager->keptLatticeBytes(), bytes) << where;
                EXPECT_EQ(manager->structuredEvaluator()->structure()->nShared(), rows) << where;
            }
        }
    }
    EXPECT_GE(kept, 3);
}

}  // namespace
}  // namespace qorvel

namespace qorvel {
namespace {

using namespace enginetest;

// A re-cut of lattices kept on one thread makes the new shares views of
// them, which copy only their keys and shared rows; one of lattices that
// several shares built copies them into the new shares all at once when the
// old and the new fit in the memory limit together, else a wave of a few
// shares at a time; a join back to one thread likewise. Every wave width,
// views of views, and more threads than cases give one thread's results
// without walking the lattices again.
struct WaveCase {
    const char* label;
    int cases;
    unsigned built;  // the threads whose shares build the lattices
    double limit;    // times what the engine holds once they are built
    std::vector<unsigned> threads;
    // Back on one thread, the lattices are one thread's own again (with its
    // shared rows and bytes): built there, and kept whole beside the views.
    bool whole;
};

class RecutWaveTest : public ::testing::TestWithParam<WaveCase> {};

TEST_P(RecutWaveTest, EveryWaveWidthGivesOneThreadsResults) {
    const WaveCase& w = GetParam();
    const BuiltPlan plan = timeInStateCohort(w.cases, 2, 6, 17);
    std::unique_ptr<Manager> serial = planManager(plan);
    std::unique_ptr<Manager> manager = planManager(plan);
    for (Manager* m : {serial.get(), manager.get()}) m->setRoutes(RouteSetting::kept);
    for (qorvel::Run what : {qorvel::Run::Likelihood, qorvel::Run::Gradient}) {
        const Outcome one = run(*serial, what);
        ASSERT_EQ(one.error, "") << w.label;
        manager->setThreads(w.built);
        expectIdentical(one, run(*manager, what), w.label);
        const double bytes = manager->keptLatticeBytes();
        ASSERT_GT(bytes, 0.0) << w.label;
        manager->setMemoryLimit(w.limit * manager->heldBytes().total());
        for (unsigned threads : w.threads) {
            manager->setThreads(threads);
            const std::string where =
                std::string(w.label) + ", " + std::to_string(threads) + " threads";
            // The walks of the current shares, which the run must not add to.
            const std::size_t builds = manager->keptLatticeBuilds();
            EXPECT_GT(manager->keptLatticeBytes(), 0.0) << where;
            expectIdentical(one, run(*manager, what), where);
            EXPECT_EQ(manager->keptLatticeBuilds(), builds) << where;
            if (threads != 1 || !w.whole) continue;
            const LatticeStructure& built = *serial->structuredEvaluator()->structure();
            const LatticeStructure& joined = *manager->structuredEvaluator()->structure();
            EXPECT_EQ(joined.nShared(), built.nShared()) << where;
            EXPECT_EQ(joined.bytes(), built.bytes()) << where;
        }
        manager->setThreads(1);
        manager->setMemoryLimit(CollapsedEvaluator::kDefaultMemoryLimit);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Limits, RecutWaveTest,
    ::testing::Values(
        WaveCase{"views", 40, 1, 100.0, {6, 1, 3, 7, 2, 1}, true},
        WaveCase{"views, tight", 40, 1, 1.25, {7, 1, 6, 2, 5, 1}, false},
        WaveCase{"generous", 40, 3, 100.0, {6, 1, 3, 7, 2, 1}, false},
        WaveCase{"middling", 40, 3, 1.5, {6, 1, 7, 3, 1}, false},
        WaveCase{"tight", 40, 4, 1.25, {7, 2, 6, 1, 5, 1}, false},
        WaveCase{"more threads than cases", 3, 1, 100.0, {7, 1, 5, 2, 1}, true},
        // Shares that take the last cut's views as they are (one case each).
        WaveCase{"more threads than cases, the same cut", 3, 1, 100.0, {7, 5, 1, 6, 4, 1}, true},
        WaveCase{"more threads than cases, built on two", 3, 2, 1.25, {7, 1, 5, 1}, false}),
    [](const ::testing::TestParamInfo<WaveCase>& info) {
        std::string name;
        bool upper = true;
        for (const char* c = info.param.label; *c; ++c) {
            if (*c == ' ' || *c == ',') {
                upper = true;
            } else {
                name += upper ? static_cast<char>(std::toupper(*c)) : *c;
                upper = false;
            }
        }
        return name;
    });

}  // namespace
}  // namespace qorvel
