#include "engine/MarkovEvaluator.h"

#include <cfloat>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data/SubsetDataIterator.h"
#include "engine/BuiltModels.h"
#include "engine/EvaluatorRuns.h"
#include "engine/RouteRuns.h"
#include "support/AllocationCounter.h"

namespace qorvel {
namespace {

using namespace enginetest;

// One run with the Markov shortcut on or off.
Outcome run(Manager& manager, bool markov, Run what) {
    manager.setRoutes(markov ? RouteSetting::automatic : RouteSetting::merged);
    return runOnce(manager, what);
}

// The shortcut against the merged lattice, the gradient to 1e-10.
void expectSameRuns(Manager& manager, const std::string& label) {
    enginetest::expectSameRuns(
        manager,
        [](Manager& m, bool markov) {
            m.setRoutes(markov ? RouteSetting::automatic : RouteSetting::merged);
        },
        1e-10, label);
}

// Random Markov models (data covariates only) of 2 or 3 states, with no,
// logit or fixed misclassification, plain or exact absorbing data, on odd
// seeds with each case's rows sharing one of two covariate vectors, every
// third seed with gaps of up to 300 lattice steps, every fourth a subset of
// the cases; every fifth has a visit redrawn and, under fixed
// misclassification, an error probability set to 0, so that cases may lose
// their complete paths or meet an impossible observation.
class MarkovEvaluatorTest : public ::testing::TestWithParam<unsigned> {};

TEST_P(MarkovEvaluatorTest, AgreesWithTheMergedLattice) {
    const unsigned seed = GetParam();
    Dice dice(seed);
    PlanOptions options;
    options.pathTerms = false;
    options.sharedCovariates = seed % 2 == 1;
    if (seed % 3 == 0) options.longestGap = 300;
    BuiltPlan plan = randomBuiltPlan(dice, options);
    if (seed % 5 == 2) redrawFirstCase(plan);
    std::unique_ptr<Manager> manager = planManager(plan);
    // Every seventh with the points between visits on the later row.
    if (seed % 7 == 3) manager->setClosingRows(true);
    ASSERT_EQ(manager->routeFor(Request::gradient).route, RouteName::markov);
    if (seed % 4 == 1) {
        std::vector<int> subset;
        for (std::size_t r = 0; r < plan.subject.size(); ++r)
            if ((subset.empty() || subset.back() < plan.subject[r]) && dice.chance(0.6))
                subset.push_back(plan.subject[r]);
        manager->selectCases(std::make_unique<SubsetDataIterator>(
            &manager->data(), std::make_unique<Array1D<int>>(subset.data(), subset.size())));
    }
    const std::string label = "seed " + std::to_string(seed);
    expectSameRuns(*manager, label);

    // New parameters: the kept counting run stays, the matrices must not.
    const std::vector<double> moved = movedValues(plan, dice);
    manager->replaceModel(buildModel(plan, moved, plan.fixed));
    expectSameRuns(*manager, label + ", moved");
}

INSTANTIATE_TEST_SUITE_P(RandomModels, MarkovEvaluatorTest, ::testing::Range(1u, 121u));

// 3000 visits two steps apart: far below the smallest double.
TEST(MarkovEvaluatorUnderflowTest, CaseBelowTheSmallestDoubleKeepsItsLikelihoodAndGradient) {
    const BuiltPlan plan = switchingCase(3000, 2);
    std::unique_ptr<Manager> manager = planManager(plan);
    const Outcome markov = run(*manager, true, Run::Gradient);
    ASSERT_FALSE(markov.threw) << markov.error;
    ASSERT_LT(markov.results[0], std::log(DBL_MIN));
    ASSERT_TRUE(std::isfinite(markov.results[0]));
    expectSameRuns(*manager, "long case");
}

// Staying in state 0 for 400 steps is the only admissible path (1 is
// absorbing and 0 is seen last): its probability, (1 / (1 + e^3))^400,
// underflows inside the one gap, whose power is then taken step by step.
TEST(MarkovEvaluatorUnderflowTest, GapWhosePowerUnderflows) {
    BuiltPlan plan;
    plan.nStates = 2;
    test::ModelArgs& a = plan.args;
    a.initial = {1.0, 0.0};
    a.transitionAllowed = {0, 1, 0, 0};
    a.nTransitionPredictors = 1;
    a.nTransitionInterceptParams = 1;
    a.transitionInterceptConstraints = {1};
    plan.values = {3.0};
    plan.subject = {1, 1, 2, 2};
    plan.time = {0, 400, 0, 3};
    plan.state = {0, 0, 0, 1};
    std::unique_ptr<Manager> manager = planManager(plan);
    const Outcome markov = run(*manager, true, Run::Likelihood);
    ASSERT_FALSE(markov.threw) << markov.error;
    const double p = 1 / (1 + std::exp(3.0));
    const double expected = 400 * std::log(p) + std::log(1 - p * p * p);
    EXPECT_NEAR(markov.results[0], expected, 1e-12 * std::fabs(expected));
    expectSameRuns(*manager, "underflowing gap");
}

// Three states, 0 -> 1 -> 2 and 0 -> 2 with 2 absorbing, and fixed errors:
// 0 may be seen as 1 (0.1), and 1 as 0 with probability 0, which the
// classifier admits and the evaluation refuses.
BuiltPlan errorPlan() {
    BuiltPlan plan;
    plan.nStates = 3;
    test::ModelArgs& a = plan.args;
    a.initial = {1.0, 0.0, 0.0};
    a.transitionAllowed = {0, 1, 1, 0, 0, 1, 0, 0, 0};
    a.nTransitionPredictors = 3;
    a.nTransitionInterceptParams = 3;
    a.transitionInterceptConstraints = {1, 2, 3};
    a.type = 2;
    a.misclassificationAllowed = {0, 1, 0, 1, 0, 0, 0, 0, 0};
    a.nMisclassificationPredictors = 2;
    a.nMisclassificationInterceptParams = 2;
    a.misclassificationInterceptConstraints = {1, 2};
    plan.values = {-1.0, -2.0, -1.5, 0.1, 0.0};
    return plan;
}

// Gaps of hundreds of lattice steps: a chain with returns observed with
// errors, and a progressive one with exact absorbing data in which state 2
// is entered at a visit after a long gap, or at an unobserved last visit.
BuiltPlan progressive(bool isPicky) {
    BuiltPlan plan = errorPlan();
    plan.args.type = 0;
    plan.values.resize(3);
    plan.isPicky = isPicky;
    plan.stepNumerator = 1;
    plan.stepDenominator = 2;
    const std::vector<std::vector<double>> times = {
        {0, 100, 225}, {0, 150, 150.5}, {0, 120}, {0, 80, 200}};
    const std::vector<std::vector<int>> states = {{0, 1, 2}, {0, 0, 2}, {0, -1}, {0, 1, -1}};
    for (std::size_t c = 0; c < times.size(); ++c)
        for (std::size_t r = 0; r < times[c].size(); ++r) {
            plan.subject.push_back(static_cast<int>(c) + 1);
            plan.time.push_back(times[c][r]);
            plan.state.push_back(states[c][r]);
        }
    return plan;
}

TEST(MarkovEvaluatorTest, LongGaps) {
    expectSameRuns(*planManager(switchingCase(8, 250)), "returns with errors");
    expectSameRuns(*planManager(progressive(true)), "exact absorbing");
    expectSameRuns(*planManager(progressive(false)), "absorbing at visits");
}

const CaseRows kFine{{0, 2, 4}, {0, 1, 2}};
const CaseRows kNoPath{{0, 1, 3}, {0, 2, 0}};      // 2 is absorbing
const CaseRows kImpossible{{0, 2, 4}, {0, 1, 0}};  // 1 may be true at 4, seen as 0
const CaseRows kOverlap{{0, 1, 1.2}, {0, 0, 0}};   // two visits at lattice time 1

struct ErrorCase {
    std::string name;
    std::vector<CaseRows> cases;  // subjects 1, 2, ...
    std::string expected;         // empty: no error
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class MarkovErrorTest : public ::testing::TestWithParam<ErrorCase> {};

// The first case that fails raises, whichever way it fails, and counting
// alone never meets an impossible observation.
TEST_P(MarkovErrorTest, RaisesWhatTheMergedLatticeRaises) {
    const ErrorCase& c = GetParam();
    BuiltPlan plan = errorPlan();
    addCases(plan, c.cases);
    std::unique_ptr<Manager> manager = planManager(plan);
    expectSameRuns(*manager, c.name);
    const Outcome markov = run(*manager, true, Run::Likelihood);
    EXPECT_EQ(markov.error, c.expected);
    EXPECT_EQ(run(*manager, true, Run::Count).error.find("impossible"), std::string::npos);
    // The failure is raised again by the next run, from the kept counting run or anew.
    EXPECT_EQ(run(*manager, true, Run::Likelihood).error, c.expected);
}

const std::string kCase = "Model is inconsistent with data at case ";

INSTANTIATE_TEST_SUITE_P(
    Cases, MarkovErrorTest,
    ::testing::Values(
        ErrorCase{"Fine", {kFine, kFine}, ""},
        ErrorCase{"NoPathAfterAFineCase",
                  {kFine, kNoPath},
                  kCase + "2:  Observed path can't come from Model."},
        ErrorCase{"ImpossibleBeforeNoPath",
                  {kImpossible, kNoPath},
                  kCase + "1: Generated path has an impossible observation."},
        ErrorCase{"NoPathBeforeImpossible",
                  {kNoPath, kImpossible},
                  kCase + "1:  Observed path can't come from Model."},
        ErrorCase{"ImpossibleBeforeBadTimes",
                  {kFine, kImpossible, kOverlap},
                  kCase + "2: Generated path has an impossible observation."},
        ErrorCase{"BadTimesBeforeImpossible",
                  {kFine, kOverlap, kImpossible},
                  "Observation 5 (case 2) overlaps in rounded time with previous observation. "
                  "Aborting."}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return info.param.name; });

// Many cases of a few covariate vectors, so that every matrix is shared.
BuiltPlan cohort(int cases) {
    Dice dice(11);
    BuiltPlan plan;
    plan.nStates = 3;
    test::ModelArgs& a = plan.args = returningArgs(true);
    a.type = 1;
    a.misclassificationAllowed = {0, 1, 0, 1, 0, 0, 0, 0, 0};
    a.nMisclassificationPredictors = 2;
    a.nMisclassificationInterceptParams = 2;
    a.misclassificationInterceptConstraints = {1, 2};
    plan.values = {-2.0, -3.0, -1.0, -2.5, 0.3, -0.2, 0.1, 0.4, -2.0, -2.5};
    plan.stepNumerator = 1;
    plan.stepDenominator = 4;
    for (int c = 0; c < cases; ++c) {
        const double age = dice.below(3) - 1.0;
        for (int v = 0; v < 6; ++v) {
            plan.subject.push_back(c + 1);
            plan.time.push_back(v);
            plan.state.push_back(v < 2 ? 0 : (c + v) % 2);
            plan.covariates.push_back(age);
        }
    }
    return plan;
}

TEST(MarkovEvaluatorTest, WarmRunsAllocateNothing) {
    const auto allocations = [](int cases) {
        const BuiltPlan plan = cohort(cases);
        std::unique_ptr<Manager> manager = planManager(plan);
        double results[kResults];
        std::vector<double> gradient;
        gradientRun(*manager, results, gradient);
        std::size_t warm = 0;
        {
            testing::AllocationCounter counter;
            collapse(*manager, results, 1);
            gradientRun(*manager, results, gradient);
            warm = counter.count();
        }
        // After new parameters the matrices are made again, once per covariate vector.
        std::vector<double> moved = plan.values;
        moved[0] -= 0.1;
        manager->replaceModel(buildModel(plan, moved, plan.fixed));
        testing::AllocationCounter counter;
        gradientRun(*manager, results, gradient);
        return std::make_pair(warm, counter.count());
    };
    const auto few = allocations(10), many = allocations(300);
    EXPECT_EQ(few.first, 0u);
    EXPECT_EQ(many.first, 0u);
    EXPECT_EQ(many.second, few.second);
}

TEST(MarkovEvaluatorTest, AFullCacheIsEmptiedAndRefilled) {
    // 300 cases, each with covariates of its own and gaps of its own length:
    // many more matrices than the 128 kept.
    BuiltPlan plan = cohort(300);
    Dice dice(5);
    for (std::size_t r = 0; r < plan.subject.size(); ++r) {
        plan.covariates[r] = dice.uniform(-1, 1);
        if (r > 0 && plan.subject[r] == plan.subject[r - 1])
            plan.time[r] = plan.time[r - 1] + 0.25 * (1 + dice.below(40));
    }
    std::unique_ptr<Manager> manager = planManager(plan);
    manager->setMarkovCacheSlots(128);
    expectSameRuns(*manager, "small cache");
}

}  // namespace
}  // namespace qorvel
