#include "engine/StepCache.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "engine/PathListing.h"

namespace qorvel {
namespace {

using namespace enginetest;

std::string errorOf(const std::function<void()>& evaluate) {
    try {
        evaluate();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

struct Walk {
    std::size_t nCompared = 0;
    std::uint64_t nComputed = 0;
    std::string error;  // what stopped the walk, if anything
};

// Evaluates every node twice: by the plain Evaluator, then, with the node's
// values spoilt in between, by a StepCache that lives through all cases.
// Both must give the same bits or the same error; `walk` keeps the counts.
class TwoRoutes final : public SimpleRecorder {
public:
    TwoRoutes(Environment* env, const Model* model, std::size_t capacity, Walk* walk)
        : SimpleRecorder(env),
          myEvaluator(model),
          mySteps(model, env->data(), capacity),
          myWalk(walk) {}

    void startTree(double) override { myEnvironment->currentNode()->setProbability(1.0); }
    void evaluateAnyNode(Node& node) override {
        SimpleRecorder::evaluateAnyNode(node);
        Environment& env = *myEnvironment;
        const std::string expectedError = errorOf([&] { myEvaluator.evaluate(node, env); });
        const double expected = node.probability();
        const Array1D<double> expectedHistory = node.historyValues();
        node.setProbability(std::numeric_limits<double>::quiet_NaN());
        node.historyValues() = std::numeric_limits<double>::quiet_NaN();
        const std::string error = errorOf([&] { mySteps.evaluate(node, env); });
        myWalk->nComputed = mySteps.nComputed();
        EXPECT_EQ(error, expectedError);
        if (!expectedError.empty()) throw std::runtime_error(expectedError);
        EXPECT_EQ(bits(node.probability()), bits(expected))
            << node.probability() << " instead of " << expected << " at time " << node.time();
        for (std::size_t k = 0; k < expectedHistory.size(); ++k)
            EXPECT_EQ(bits(node.historyValues()[k]), bits(expectedHistory[k]));
        ++myWalk->nCompared;
    }

private:
    const Evaluator myEvaluator;
    StepCache mySteps;
    Walk* myWalk;
};

Walk walkBothRoutes(const BuiltPlan& plan, std::size_t capacity) {
    Walk walk;
    walk.error = errorOf([&] {
        walkPlan(plan, [&](Environment* env, const Model* model) {
            return std::make_unique<TwoRoutes>(env, model, capacity, &walk);
        });
    });
    return walk;
}

// Random models with every kind of term; a table of one entry (steps
// recomputed whenever the key changes), of two, and of the default size.
class StepCacheTest : public ::testing::TestWithParam<std::tuple<unsigned, std::size_t>> {};

TEST_P(StepCacheTest, EvaluatesEveryNodeAsTheModelDoes) {
    const auto [seed, capacity] = GetParam();
    Dice dice(seed);
    PlanOptions options;
    options.longestGap = 4;
    options.sharedCovariates = seed % 2 == 0;
    const BuiltPlan plan = randomBuiltPlan(dice, options);
    const Walk walk = walkBothRoutes(plan, capacity);
    EXPECT_EQ(walk.error, "");
    EXPECT_GT(walk.nCompared, 0u);
}

INSTANTIATE_TEST_SUITE_P(RandomModels, StepCacheTest,
                         ::testing::Combine(::testing::Range(1u, 41u),
                                            ::testing::Values(std::size_t{1}, std::size_t{2},
                                                              StepCache::kDefaultCapacity)));

// Two states moving both ways with an intercept and a covariate slope per
// move and fixed chances of recording 0 as 1 and 1 as 0; one case seen at
// `times` with covariate values `x`.
BuiltPlan flipping(const std::vector<double>& errors, const std::vector<double>& times,
                   const std::vector<int>& states, const std::vector<double>& x) {
    BuiltPlan plan = switchingCase(0, 1);
    test::ModelArgs& a = plan.args;
    a.nTransitionCovariates = 1;
    a.nTransitionCovariateParams = 2;
    a.transitionCovariateConstraints = {1, 2};
    a.type = 2;
    a.nMisclassificationInterceptParams = 2;
    a.misclassificationInterceptConstraints = {1, 2};
    plan.values = {-1.0, -0.5, 0.3, -0.2, errors[0], errors[1]};
    plan.subject.assign(times.size(), 7);
    plan.time = times;
    plan.state = states;
    plan.covariates = x;
    return plan;
}

struct CountCase {
    const char* name;
    std::vector<double> times;
    std::vector<int> states;
    std::vector<double> x;
    std::size_t nodes;
    std::uint64_t computed;
};

void PrintTo(const CountCase& c, std::ostream* os) { *os << c.name; }

class StepCacheCountTest : public ::testing::TestWithParam<CountCase> {};

TEST_P(StepCacheCountTest, ComputesEachStepOnce) {
    const CountCase& c = GetParam();
    const Walk walk =
        walkBothRoutes(flipping({0.1, 0.2}, c.times, c.states, c.x), StepCache::kDefaultCapacity);
    EXPECT_EQ(walk.error, "");
    EXPECT_EQ(walk.nCompared, c.nodes);
    EXPECT_EQ(walk.nComputed, c.computed);
}

// Every path over {0, 1} from state 0 on the unit lattice. A step is (state
// left, covariates of the row entered, recorded state where it is scored);
// the first step leaves state 0 only, every later one 0 or 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, StepCacheCountTest,
    ::testing::Values(
        // Times 1 and 2 carry row 0, time 3 row 1: 2 states x 2 rows.
        CountCase{"TwoRows", {0, 3}, {0, -1}, {0.5, -0.5}, 15, 4},
        // The same covariates in both rows: one row.
        CountCase{"RowsWithTheSameCovariates", {0, 3}, {0, -1}, {0.5, 0.5}, 15, 2},
        // Time 3 (row 1, state 0 scored) and time 4 (row 1, not scored) differ;
        // times 1 and 2 (row 0) share the step out of 0: 2 + 2 + 2 + 2.
        CountCase{"ScoredAndUnscored", {0, 3, 5}, {0, 0, -1}, {0.5, -0.5, 0.2}, 63, 8},
        // One row's covariates throughout: scored or not, 2 + 2.
        CountCase{"ScoredAndUnscoredInOneRow", {0, 3, 5}, {0, 0, -1}, {0.5, 0.5, 0.5}, 63, 4}),
    [](const ::testing::TestParamInfo<CountCase>& info) { return std::string(info.param.name); });

TEST(StepCacheGrowthTest, KeepsItsStepsAsTheTableGrows) {
    // Two states both ways with "TIS", "TSO" and a logit misclassification,
    // seen 8 times 2 steps apart: every state is admissible everywhere, so
    // the steps (state left x its history values x recorded state) are more
    // than the first table holds. The smaller capacity grows, then empties.
    BuiltPlan plan = switchingCase(8, 2);
    test::ModelArgs& a = plan.args;
    a.pathTerms = {"TIS", "TSO"};
    a.nPathTerms = 2;
    a.pathInitialValue = 0.5;
    a.nTransitionPathParams = 4;
    a.transitionPathConstraints = {1, 2, 3, 4};
    plan.values = {-1.0, -0.7, 0.1, -0.2, 0.05, -0.05, -1.2};
    const Walk kept = walkBothRoutes(plan, StepCache::kDefaultCapacity);
    const Walk emptied = walkBothRoutes(plan, 150);
    EXPECT_EQ(kept.error, "");
    EXPECT_EQ(emptied.error, "");
    EXPECT_GT(kept.nComputed, 150u);
    EXPECT_GT(emptied.nComputed, kept.nComputed);
    EXPECT_EQ(emptied.nCompared, kept.nCompared);
}

TEST(StepCacheErrorTest, ReportsAnImpossibleObservationAtTheSameNode) {
    // State 1 recorded as 0 is permitted but has probability 0: the first
    // path that is in state 1 at time 3 is impossible. Both routes agree
    // node by node up to it (checked by the recorder).
    for (std::size_t capacity : {std::size_t{1}, StepCache::kDefaultCapacity}) {
        const Walk walk =
            walkBothRoutes(flipping({0.1, 0.0}, {0, 3}, {0, 0}, {0.5, -0.5}), capacity);
        EXPECT_EQ(walk.error,
                  "Model is inconsistent with data at case 7: Generated path has an impossible "
                  "observation.");
        // The four nodes of (0, 0, 0, 0), then the failure at (0, 0, 0, 1).
        EXPECT_EQ(walk.nCompared, 4u);
    }
}

}  // namespace
}  // namespace qorvel
