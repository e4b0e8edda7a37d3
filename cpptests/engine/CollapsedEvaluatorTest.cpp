#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "data/SubsetDataIterator.h"
#include "engine/ModelKit.h"
#include "engine/RouteRuns.h"
#include "history/LnHistoryComputer.h"
#include "history/TimeInPreviousStatesComputer.h"
#include "history/TimeSinceOriginComputer.h"
#include "support/AllocationCounter.h"

namespace qorvel {
namespace {

using namespace enginetest;

// Starts at its initial value and loses 1 at every change of state, so that
// its logarithm fails deep in the tree and on some paths only.
class BudgetComputer final : public PrimitiveHistoryComputer {
public:
    explicit BudgetComputer(double budget) : PrimitiveHistoryComputer("BUDGET", budget) {}
    void evaluate(Environment&, Node& node) override {
        const Node* previous = node.previous();
        double& value = node.historyValues()[index()];
        if (previous == nullptr)
            value = initialValue();
        else
            value = previous->historyValues()[index()] -
                    (previous->state() == node.state() ? 0.0 : 1.0);
    }
};

// Counts its evaluations; its value is always 1, so it never splits a merged node.
class CountingComputer final : public PrimitiveHistoryComputer {
public:
    explicit CountingComputer(long* calls)
        : PrimitiveHistoryComputer("COUNT", 1.0), myCalls(calls) {}
    void evaluate(Environment&, Node& node) override {
        ++*myCalls;
        node.historyValues()[index()] = initialValue();
    }

private:
    long* myCalls;
};

enum class Errors { None, Fixed, Logit };
enum Computer : int { kTis, kTip, kTso, kBudget };
constexpr int kLnOfSlot = 100;  // kLnOfSlot + k: the logarithm of the computer in slot k

// Everything one model is built from, so that it can be built again.
struct Plan {
    unsigned nStates = 2;
    unsigned initialState = 0;
    std::vector<Cell> moves;
    LogitTerms transition;
    std::vector<int> computers;                  // in slot order
    std::vector<unsigned long long> covariates;  // slots used as path covariates
    double initialValue = 0.5;
    double budget = 2.5;
    Errors errors = Errors::None;
    std::vector<Cell> errorCells;
    std::vector<double> fixedErrors;
    LogitTerms misclassification;
    bool isPicky = false;
    int stepNumerator = 1, stepDenominator = 1;
};

std::unique_ptr<Model> buildModel(const Plan& plan) {
    std::unique_ptr<Model::HistoryComputers> computers;
    if (!plan.computers.empty()) computers = std::make_unique<Model::HistoryComputers>();
    for (std::size_t k = 0; k < plan.computers.size(); ++k) {
        const int code = plan.computers[k];
        if (code == kTis)
            computers->push_back(std::make_unique<TimeInStateComputer>(plan.initialValue));
        if (code == kTip)
            computers->push_back(std::make_unique<TimeInPreviousStatesComputer>(plan.initialValue));
        if (code == kTso)
            computers->push_back(std::make_unique<TimeSinceOriginComputer>(plan.initialValue));
        if (code == kBudget) computers->push_back(std::make_unique<BudgetComputer>(plan.budget));
        if (code >= kLnOfSlot)
            computers->push_back(
                std::make_unique<LnHistoryComputer>(*(*computers)[code - kLnOfSlot]));
        computers->back()->setIndex(k);
    }
    for (std::size_t j = 0; j < plan.covariates.size(); ++j)
        (*computers)[plan.covariates[j]]->makeCovariate(j);
    std::unique_ptr<AbstractSpecification> errors;
    if (plan.errors == Errors::Fixed)
        errors = fixedErrors(plan.nStates, plan.errorCells, plan.fixedErrors);
    if (plan.errors == Errors::Logit)
        errors = logit(plan.nStates, plan.errorCells, plan.misclassification, true);
    return std::make_unique<Model>(plan.initialState,
                                   logit(plan.nStates, plan.moves, plan.transition),
                                   std::move(errors), std::move(computers));
}

// A model that cannot take the picky classifier is run plain.
std::unique_ptr<Manager> buildManager(Plan& plan, const Rows& rows) {
    try {
        return std::make_unique<Manager>(
            makeData(rows), buildModel(plan),
            FixedTimeStepsGenerator(plan.stepNumerator, plan.stepDenominator), plan.isPicky);
    } catch (const InconsistentModel&) {
        if (!plan.isPicky) throw;
        plan.isPicky = false;
        return buildManager(plan, rows);
    }
}

class Draw {
public:
    explicit Draw(unsigned seed) : myEngine(seed) {}
    double uniform(double a, double b) {
        return a + (b - a) * std::uniform_real_distribution<double>(0.0, 1.0)(myEngine);
    }
    bool chance(double p) { return uniform(0.0, 1.0) < p; }
    unsigned below(unsigned n) {
        return std::uniform_int_distribution<unsigned>(0, n - 1)(myEngine);
    }
    std::mt19937& engine() { return myEngine; }

private:
    std::mt19937 myEngine;
};

Plan randomPlan(Draw& draw) {
    Plan plan;
    const unsigned n = plan.nStates = 2 + draw.below(3);
    plan.initialState = draw.below(n);
    for (unsigned from = 0; from < n; ++from)
        for (unsigned to = 0; to < n; ++to)
            if (from != to && draw.chance(0.45)) plan.moves.push_back({from, to});
    const std::size_t cells = plan.moves.size();
    auto values = [&](std::size_t size, double a, double b) {
        std::vector<double> v;
        for (std::size_t j = 0; j < size; ++j) v.push_back(draw.uniform(a, b));
        return v;
    };
    plan.transition.intercepts = values(cells, -2.5, 0.5);
    if (cells > 0 && draw.chance(0.5)) plan.transition.dataSlopes = {values(cells, -1, 1)};

    for (int primitive : {kTis, kTip, kTso, kBudget})
        if (draw.chance(primitive == kBudget ? 0.25 : 0.3)) plan.computers.push_back(primitive);
    std::shuffle(plan.computers.begin(), plan.computers.end(), draw.engine());
    const std::size_t primitives = plan.computers.size();
    for (std::size_t k = 0; k < primitives; ++k)
        if (draw.chance(0.35)) plan.computers.push_back(kLnOfSlot + static_cast<int>(k));
    plan.initialValue = draw.chance(0.1) ? 0.0 : 0.5 * (1 + draw.below(3));
    plan.budget = 0.5 + draw.below(3);
    for (std::size_t k = 0; k < plan.computers.size(); ++k)
        if (cells > 0 && draw.chance(0.7)) plan.covariates.push_back(k);
    for (std::size_t j = 0; j < plan.covariates.size(); ++j)
        plan.transition.pathSlopes.push_back(values(cells, -0.4, 0.4));
    plan.transition.pathIndices = plan.covariates;

    for (unsigned truth = 0; truth < n; ++truth)
        for (unsigned seen = 0; seen < n; ++seen)
            if (truth != seen && draw.chance(0.35)) plan.errorCells.push_back({truth, seen});
    const std::size_t errorCells = plan.errorCells.size();
    if (errorCells > 0) plan.errors = static_cast<Errors>(draw.below(3));
    if (plan.errors == Errors::Fixed)
        for (std::size_t j = 0; j < errorCells; ++j)
            plan.fixedErrors.push_back(draw.chance(0.2) ? 0.0 : draw.uniform(0.02, 0.3));
    if (plan.errors == Errors::Logit) {
        // A predictor of -800 gives an error probability of exactly 0.
        for (std::size_t j = 0; j < errorCells; ++j)
            plan.misclassification.intercepts.push_back(draw.chance(0.08) ? -800.0
                                                                          : draw.uniform(-3, -0.5));
        if (draw.chance(0.5)) plan.misclassification.dataSlopes = {values(errorCells, -1, 1)};
        if (!plan.covariates.empty() && draw.chance(0.3)) {
            for (std::size_t j = 0; j < plan.covariates.size(); ++j)
                plan.misclassification.pathSlopes.push_back(values(errorCells, -0.4, 0.4));
            plan.misclassification.pathIndices = plan.covariates;
        }
    }
    plan.isPicky = draw.chance(0.35);
    const int steps[3][2] = {{1, 1}, {1, 2}, {2, 1}};
    const unsigned step = draw.below(3);
    plan.stepNumerator = steps[step][0];
    plan.stepDenominator = steps[step][1];
    return plan;
}

// Observations of a walk over the permitted moves, some missing and some
// replaced by any state; a few cases therefore have no complete path.
Rows randomRows(const Plan& plan, Draw& draw) {
    const unsigned n = plan.nStates;
    const unsigned maxPoints = n == 2 ? 15 : n == 3 ? 10 : 8;  // keeps the exhaustive run small
    const double step = static_cast<double>(plan.stepNumerator) / plan.stepDenominator;
    Rows rows;
    int id = 0;
    const unsigned cases = 1 + draw.below(4);
    for (unsigned c = 0; c < cases; ++c) {
        id += 1 + static_cast<int>(draw.below(5));
        const unsigned start = draw.below(3), points = 1 + draw.below(maxPoints);
        unsigned truth = plan.initialState;
        for (unsigned p = 0; p < points; ++p) {
            if (p > 0 && draw.chance(0.35)) {
                std::vector<unsigned> next;
                for (const Cell& move : plan.moves)
                    if (move.from == truth) next.push_back(move.to);
                if (!next.empty()) truth = next[draw.below(static_cast<unsigned>(next.size()))];
            }
            if (p > 0 && p + 1 < points && !draw.chance(0.4)) continue;
            int observed = static_cast<int>(truth);
            if (draw.chance(0.15))
                observed = -1;
            else if (draw.chance(0.08))
                observed = static_cast<int>(draw.below(n));
            rows.subject.push_back(id);
            rows.time.push_back((start + p) * step);
            rows.state.push_back(observed);
            rows.covariate.push_back(draw.uniform(-1, 1));
            rows.misclassificationCovariate.push_back(draw.uniform(-1, 1));
        }
    }
    return rows;
}

struct Outcome {
    bool threw = false;
    std::string error;  // exception type and message
    double results[kResults] = {};
};

Outcome run(Manager& manager, bool collapsed, int doLikelihood) {
    Outcome outcome;
    try {
        if (collapsed)
            collapse(manager, outcome.results, doLikelihood);
        else
            enumerate(manager, outcome.results, doLikelihood);
    } catch (const std::exception& e) {
        outcome.threw = true;
        outcome.error = std::string(typeid(e).name()) + ": " + e.what();
    }
    return outcome;
}

// Relative agreement, absolute near 0: the sums run in different orders, and
// a likelihood close to 1 has a logarithm made of rounding alone.
void expectSameLogLikelihood(double collapsed, double exhaustive) {
    if (std::isnan(exhaustive))
        EXPECT_TRUE(std::isnan(collapsed)) << collapsed;
    else if (std::isinf(exhaustive))
        EXPECT_EQ(collapsed, exhaustive);
    else
        EXPECT_NEAR(collapsed, exhaustive, 1e-12 * std::max(1.0, std::abs(exhaustive)));
}

void expectAgreement(const Outcome& collapsed, const Outcome& exhaustive) {
    ASSERT_EQ(collapsed.threw, exhaustive.threw)
        << "collapsed: " << collapsed.error << "; exhaustive: " << exhaustive.error;
    if (exhaustive.threw) {
        EXPECT_EQ(collapsed.error, exhaustive.error);
        return;
    }
    expectSameLogLikelihood(collapsed.results[0], exhaustive.results[0]);
    for (int k = 1; k < kResults; ++k)
        EXPECT_EQ(collapsed.results[k], exhaustive.results[k]) << "entry " << k;
}

// Random models of 2 to 4 states with every kind of term (data covariates,
// "TIS", "TIP", "TSO", logarithms, BUDGET), no, fixed or logit
// misclassification, plain or picky, on random lattices and case selections:
// both evaluators give the same results or the same error, counting or not.
TEST(CollapsedEvaluatorTest, AgreesWithTheExhaustiveRunOnRandomModels) {
    int succeeded = 0, withoutPath = 0, impossible = 0, logarithm = 0;
    for (unsigned seed = 1; seed <= 500; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Draw draw(seed);
        Plan plan = randomPlan(draw);
        const Rows rows = randomRows(plan, draw);
        auto manager = buildManager(plan, rows);
        if (draw.chance(0.3)) {
            std::vector<int> subset;
            for (std::size_t r = 0; r < rows.subject.size(); ++r)
                if ((subset.empty() || subset.back() < rows.subject[r]) && draw.chance(0.6))
                    subset.push_back(rows.subject[r]);
            manager->selectCases(std::make_unique<SubsetDataIterator>(
                &manager->data(), std::make_unique<Array1D<int>>(subset.data(), subset.size())));
        }
        // Either may run first on the shared cache.
        const bool collapsedFirst = seed % 2 == 0;
        for (int doLikelihood : {1, 0}) {
            Outcome exhaustive, collapsed;
            if (collapsedFirst) collapsed = run(*manager, true, doLikelihood);
            exhaustive = run(*manager, false, doLikelihood);
            if (!collapsedFirst) collapsed = run(*manager, true, doLikelihood);
            expectAgreement(collapsed, exhaustive);
            if (doLikelihood == 0) continue;
            const Outcome again = run(*manager, true, doLikelihood);
            EXPECT_EQ(again.error, collapsed.error);
            for (int k = 0; k < kResults; ++k)
                EXPECT_TRUE(std::isnan(again.results[k]) ||
                            again.results[k] == collapsed.results[k])
                    << "a second run over warm buffers, entry " << k;
            const std::string& e = exhaustive.error;
            succeeded += !exhaustive.threw;
            withoutPath += e.find("Observed path can't come from Model.") != std::string::npos;
            impossible +=
                e.find("Generated path has an impossible observation.") != std::string::npos;
            logarithm += e.find("attempts ln of value <= 0") != std::string::npos;
        }
    }
    // The generator reaches every outcome.
    EXPECT_GT(succeeded, 200);
    EXPECT_GT(withoutPath, 10);
    EXPECT_GT(impossible, 10);
    EXPECT_GT(logarithm, 10);
}

// Three states; BUDGET and its logarithm in slots 0 and 1.
Plan budgetPlan(std::vector<Cell> moves, double budget) {
    Plan plan;
    plan.nStates = 3;
    plan.moves = std::move(moves);
    plan.transition.intercepts.assign(plan.moves.size(), -1.0);
    plan.computers = {kBudget, kLnOfSlot + 0};
    plan.budget = budget;
    return plan;
}

struct FailureCase {
    std::string name;
    bool withZeroError;  // else a cycle 0 -> 1 -> 2 -> 0 without misclassification
    double budget;
    std::vector<double> time;
    std::vector<int> state;
    std::string expected;  // empty: no error
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class FailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FailureTest, IsTheOneTheDepthFirstWalkMeetsFirst) {
    const FailureCase& c = GetParam();
    Plan plan;
    if (c.withZeroError) {
        // State 2 may be seen as 0 with probability 0: it passes the classifier
        // at an observation of 0 and fails when evaluated.
        plan = budgetPlan({{0, 1}, {0, 2}, {1, 0}, {2, 0}}, c.budget);
        plan.errors = Errors::Fixed;
        plan.errorCells = {{2, 0}};
        plan.fixedErrors = {0.0};
    } else {
        plan = budgetPlan({{0, 1}, {1, 2}, {2, 0}}, c.budget);
    }
    const std::size_t rows = c.time.size();
    auto manager =
        buildManager(plan, Rows{std::vector<int>(rows, 5), c.time, c.state,
                                std::vector<double>(rows, 0.0), std::vector<double>(rows, 0.0)});
    const Outcome exhaustive = run(*manager, false, 1);
    const Outcome collapsed = run(*manager, true, 1);
    expectAgreement(collapsed, exhaustive);
    if (c.expected.empty()) {
        EXPECT_FALSE(collapsed.threw) << collapsed.error;
        return;
    }
    ASSERT_TRUE(collapsed.threw);
    EXPECT_EQ(collapsed.error.substr(collapsed.error.find(": ") + 2), c.expected);
    // Counting evaluates nothing, so it never fails on a node.
    EXPECT_EQ(run(*manager, true, 0).threw, c.expected.find("Observed path") != std::string::npos);
}

const char* const kImpossible =
    "Model is inconsistent with data at case 5: Generated path has an impossible observation.";
const char* const kLogarithm = "LN(BUDGET) attempts ln of value <= 0";

INSTANTIATE_TEST_SUITE_P(
    Cases, FailureTest,
    ::testing::Values(
        // Level 1 in state 2 fails first level by level, but the walk meets the
        // path 0 0 0 1 0, which has spent its budget, below state 0 before it.
        FailureCase{"DeepFailureInEarlierBranch", true, 1.5, {0, 1, 4}, {0, 0, -1}, kLogarithm},
        FailureCase{"ShallowFailureAlone", true, 5, {0, 1, 4}, {0, 0, -1}, kImpossible},
        // 0 -> 1 spends the budget, but state 1 at time 1 cannot reach 0 at time 2.
        FailureCase{"FailureOnDeadBranchIsNotRaised", false, 0.5, {0, 2}, {0, 0}, ""},
        FailureCase{"SameFailureOnLiveBranch", false, 0.5, {0, 2}, {0, -1}, kLogarithm},
        FailureCase{"FailingRoot", false, 0, {0, 2}, {0, 0}, kLogarithm},
        // State 2 cannot be reached at time 1, so the root is never evaluated.
        FailureCase{
            "FailingRootWithoutCompletePath",
            false,
            0,
            {0, 1},
            {0, 2},
            "Model is inconsistent with data at case 5:  Observed path can't come from Model."}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// Two states with returns, switching rarely, observed every four steps in
// alternating states: far below the smallest double over 300 visits.
struct Alternation {
    Rows longCase, segments;
};

Alternation alternation(int visits, int gap) {
    Alternation a;
    Draw draw(7);
    std::vector<double> x;
    for (int j = 0; j <= visits; ++j) x.push_back(draw.uniform(-1, 1));
    for (int j = 0; j <= visits; ++j) {
        a.longCase.subject.push_back(1);
        a.longCase.time.push_back(j * gap);
        a.longCase.state.push_back(j % 2);
        a.longCase.covariate.push_back(x[j]);
        a.longCase.misclassificationCovariate.push_back(0);
    }
    // Each pair of consecutive visits as a case of its own.
    for (int j = 0; j < visits; ++j)
        for (int end = 0; end < 2; ++end) {
            a.segments.subject.push_back(j + 1);
            a.segments.time.push_back(end * gap);
            a.segments.state.push_back((j + end) % 2);
            a.segments.covariate.push_back(x[j + end]);
            a.segments.misclassificationCovariate.push_back(0);
        }
    return a;
}

std::unique_ptr<Model> switching(unsigned initialState) {
    return std::make_unique<Model>(
        initialState, logit(2, {{0, 1}, {1, 0}}, LogitTerms{{-5, -4.5}, {{0.5, -0.3}}, {}, {}}),
        nullptr, nullptr);
}

TEST(CollapsedEvaluatorTest, LongCaseBelowTheSmallestDoubleKeepsAFiniteLogLikelihood) {
    // Exact observations of a Markov chain: the long case's likelihood is the
    // product of its segments', each starting where the previous one ended.
    const Alternation a = alternation(300, 4);
    double segments = 0, results[kResults];
    for (unsigned start = 0; start < 2; ++start) {
        Rows rows;
        for (std::size_t r = 0; r < a.segments.subject.size(); ++r)
            if ((a.segments.subject[r] - 1) % 2 == static_cast<int>(start)) {
                rows.subject.push_back(a.segments.subject[r]);
                rows.time.push_back(a.segments.time[r]);
                rows.state.push_back(a.segments.state[r]);
                rows.covariate.push_back(a.segments.covariate[r]);
                rows.misclassificationCovariate.push_back(0);
            }
        enumerate(*makeManager(rows, switching(start)), results, 1);
        segments += results[0];
    }
    ASSERT_LT(segments, std::log(DBL_MIN)) << "the likelihood must underflow a double";

    auto manager = makeManager(a.longCase, switching(0));
    collapse(*manager, results, 1);
    EXPECT_NEAR(results[0], segments, 1e-12 * std::abs(segments));
    EXPECT_EQ(results[1], 1);
    EXPECT_EQ(results[2], std::pow(2.0, 300 * 3)) << "2^3 paths per segment";
    EXPECT_EQ(results[5], results[2] * 1201);
}

TEST(CollapsedEvaluatorTest, SinglePathThatUnderflowsAPlainProduct) {
    // Only staying in state 0 is admissible: 1 is absorbing and 0 is seen last.
    auto model = std::make_unique<Model>(0, logit(2, {{0, 1}}, LogitTerms{{3.0}, {}, {}, {}}),
                                         nullptr, nullptr);
    auto manager = makeManager(Rows{{1, 1}, {0, 400}, {0, 0}, {}, {}}, std::move(model));
    double exhaustive[kResults], collapsed[kResults];
    enumerate(*manager, exhaustive, 1);
    collapse(*manager, collapsed, 1);
    const double expected = 400 * std::log(1 / (1 + std::exp(3.0)));
    EXPECT_NEAR(exhaustive[0], expected, 1e-12 * std::abs(expected));
    EXPECT_NEAR(collapsed[0], expected, 1e-12 * std::abs(expected));
    for (int k = 1; k < kResults; ++k) EXPECT_EQ(collapsed[k], exhaustive[k]) << "entry " << k;
    EXPECT_EQ(collapsed[4], 400) << "state 1 rejected once per step";
}

// Three states with returns, "TIS" and "TIP" as covariates and a logit
// misclassification, whose merged levels grow with the lattice.
Plan returningPlan() {
    Plan plan;
    plan.nStates = 3;
    plan.moves = {{0, 1}, {0, 2}, {1, 0}, {1, 2}};
    plan.transition = LogitTerms{{-1, -2, -0.5, -1.5},
                                 {{0.3, 0.2, -0.4, 0.5}},
                                 {{0.1, 0.2, -0.1, 0.05}, {-0.05, 0.1, 0.02, 0.0}},
                                 {0, 1}};
    plan.computers = {kTis, kTip};
    plan.covariates = {0, 1};
    plan.errors = Errors::Logit;
    plan.errorCells = {{0, 1}, {1, 0}};
    plan.misclassification = LogitTerms{{-2, -2.5}, {{0.4, -0.3}}, {}, {}};
    return plan;
}

TEST(CollapsedEvaluatorTest, EvaluatesEachMergedChildOnce) {
    // "TIS" depends only on when the state was entered: level k holds at most
    // 3 (k + 1) merged nodes, each with at most 3 children to evaluate.
    long calls = 0;
    auto computers = timeInState(0.5);
    computers->push_back(std::make_unique<CountingComputer>(&calls));
    computers->back()->setIndex(1);
    auto model = std::make_unique<Model>(
        0,
        logit(3, {{0, 1}, {0, 2}, {1, 0}, {1, 2}, {2, 0}},
              LogitTerms{{-1, -2, -0.5, -1.5, -1}, {}, {{0.1, 0.2, -0.1, 0.05, 0.1}}, {0}}),
        nullptr, std::move(computers));
    const int last = 12;
    auto manager = makeManager(Rows{{1, 1}, {0, last}, {0, -1}, {}, {}}, std::move(model));
    double results[kResults];
    collapse(*manager, results, 1);
    long bound = 1;  // the root
    for (long k = 0; k < last; ++k) bound += 3 * (k + 1) * 3;
    EXPECT_GT(calls, 0);
    EXPECT_LE(calls, bound);
    EXPECT_GT(results[3], 100.0 * static_cast<double>(bound))
        << "distinct tree nodes on complete paths, each evaluated by the exhaustive run";
    EXPECT_TRUE(std::isfinite(results[0]) && results[0] < 0) << results[0];
}

TEST(CollapsedEvaluatorTest, FollowsAReplacedModel) {
    Plan plan = returningPlan();
    const Rows rows{
        {1, 1, 1, 2, 2}, {0, 5, 9, 0, 6}, {0, 1, -1, 0, 2}, {0.5, -1, 2, 1, 0}, {1, 0, -1, 0.3, 0}};
    auto manager = buildManager(plan, rows);
    double before[kResults];
    collapse(*manager, before, 1);
    plan.transition.intercepts = {-2, -1, -1.5, -0.5};
    manager->replaceModel(buildModel(plan));
    const Outcome collapsed = run(*manager, true, 1), exhaustive = run(*manager, false, 1);
    expectAgreement(collapsed, exhaustive);
    EXPECT_NE(collapsed.results[0], before[0]);
}

TEST(CollapsedEvaluatorTest, WarmRunAllocatesNothingPerNode) {
    // Same grid, one merged node per level against many: a warm run must
    // allocate the same amount for both (time points and per-case items only).
    Rows few{std::vector<int>(13, 1),
             {},
             std::vector<int>(13, 2),
             std::vector<double>(13, 0.5),
             std::vector<double>(13, 1)};
    few.state[0] = 0;  // then dead in the absorbing state 2: a single path
    for (int t = 0; t <= 12; ++t) few.time.push_back(t);
    const Rows many{{1, 1}, {0, 12}, {0, -1}, {0.5, 0.5}, {1, 1}};
    auto countAllocations = [](const Rows& rows) {
        Plan plan = returningPlan();
        auto manager = buildManager(plan, rows);
        double results[kResults];
        collapse(*manager, results, 1);
        testing::AllocationCounter counter;
        collapse(*manager, results, 1);
        return std::make_pair(counter.count(), results[3]);
    };
    const auto [fewAllocations, fewNodes] = countAllocations(few);
    const auto [manyAllocations, manyNodes] = countAllocations(many);
    ASSERT_GT(manyNodes, 100 * fewNodes);
    EXPECT_EQ(manyAllocations, fewAllocations);
}

// Time in state on a return model: a gap of N lattice points merges into
// about N^2 nodes, so a small limit stops the run with the case named and
// leaves the engine usable.
TEST(CollapsedEvaluatorTest, RefusesALatticeBeyondTheMemoryLimit) {
    auto model = std::make_unique<Model>(
        0, logit(2, {{0, 1}, {1, 0}}, LogitTerms{{-1, -1}, {}, {{0.1, 0.1}}, {0}}), nullptr,
        timeInState(0.5));
    auto manager = makeManager(Rows{{7, 7}, {0, 400}, {0, 0}, {}, {}}, std::move(model));
    double results[kResults];
    manager->setMemoryLimit(1024.0 * 1024.0);
    try {
        collapse(*manager, results, 1);
        FAIL() << "no error";
    } catch (const CollapsedEvaluator::LatticeTooLarge& e) {
        const std::string text = e.what();
        EXPECT_EQ(text.rfind("The merged lattice of case 7 needs more than 1 MB (the memory limit) "
                             "by lattice point ",
                             0),
                  0u)
            << text;
        EXPECT_NE(text.find(" of 401; use a larger step, or raise the limit"), std::string::npos)
            << text;
    }
    manager->setMemoryLimit(CollapsedEvaluator::kDefaultMemoryLimit);
    collapse(*manager, results, 1);
    EXPECT_TRUE(std::isfinite(results[0]));
    EXPECT_THROW(manager->setMemoryLimit(0.0), std::invalid_argument);
}

}  // namespace
}  // namespace qorvel
