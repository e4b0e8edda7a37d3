#include "terms/LogitRows.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/EvaluatorRuns.h"
#include "engine/PathListing.h"
#include "engine/RouteRuns.h"

namespace qorvel {
namespace {

using namespace enginetest;

// The mixes of history terms the tables run: time since start alone, with
// its logarithm, beside time in state or in previous states, all of them.
const std::vector<std::vector<std::string>> kMixes = {
    {"TSO"},
    {"LN(TSO)"},
    {"TIS", "TSO"},
    {"TSO", "TIS"},
    {"TIP", "LN(TSO)"},
    {"TIS", "LN(TIS)", "TSO", "LN(TSO)"},
    {"TIS", "TIP", "TSO", "LN(TIS)", "LN(TSO)"},
};

struct Mix {
    std::size_t mix;
    unsigned seed;
};

std::string mixName(const ::testing::TestParamInfo<Mix>& info) {
    return "Mix" + std::to_string(info.param.mix) + "Seed" + std::to_string(info.param.seed);
}

std::vector<Mix> allMixes(unsigned seeds) {
    std::vector<Mix> mixes;
    for (std::size_t m = 0; m < kMixes.size(); ++m)
        for (unsigned seed = 1; seed <= seeds; ++seed) mixes.push_back({m, seed});
    return mixes;
}

BuiltPlan mixPlan(const Mix& mix) {
    Dice dice(mix.seed * 101 + static_cast<unsigned>(mix.mix));
    PlanOptions options;
    options.terms = kMixes[mix.mix];
    options.longestGap = 4;
    return randomBuiltPlan(dice, options);
}

// At every node of every path: the row of the state left, and its
// log-gradient under random weights, from LogitRows and from the
// specification through the Environment, bit for bit; summed over each
// tree, the gradient from addKeyGradient and finishKeyGradients against the
// specification's (the sums run in another order).
class RowsAgainstSpecification final : public SimpleRecorder {
public:
    RowsAgainstSpecification(Environment* env, const Model* model, Dice* dice,
                             std::size_t* compared)
        : SimpleRecorder(env),
          myModel(model),
          myEvaluator(model),
          myDice(dice),
          myCompared(compared) {}

    void startTree(double) override { myEnvironment->currentNode()->setProbability(1.0); }
    void evaluateAnyNode(Node& node) override {
        SimpleRecorder::evaluateAnyNode(node);
        Environment& env = *myEnvironment;
        myEvaluator.evaluate(node, env);
        const Node* previous = node.previous();
        if (previous == nullptr) return;
        const LogitRows* rows = myModel->transitionRows();
        ASSERT_NE(rows, nullptr);
        const unsigned from = previous->state();
        const unsigned n = myModel->nStates();
        const Array2D<double>& p = myModel->transition()->evaluate(env);
        const Array1D<double>& h = previous->historyValues();
        const double* history = h.size() == 0 ? nullptr : &h[0];
        const std::size_t row = node.timePoint()->dataIndex();
        // The memo lives through the walk: its parts are found again, or
        // replaced, as the walk moves between states and data rows.
        std::vector<double> values(n, -1.0), remembered(n, -1.0);
        rows->row(from, *env.data(), row, history, values.data());
        rows->row(from, *env.data(), row, history, remembered.data(), myMemo);
        std::vector<double> weights(n, 0.0);
        for (unsigned k = 0; k < n; ++k) {
            EXPECT_EQ(bits(values[k]), bits(p(from, k))) << "state " << from << " -> " << k;
            EXPECT_EQ(bits(remembered[k]), bits(p(from, k))) << "state " << from << " -> " << k;
            if (p(from, k) != 0.0) weights[k] = myDice->uniform(0.1, 2.0);
        }
        const std::size_t q = myModel->nParameters();
        std::vector<double> expected(q, 0.0), got(q, 0.0);
        myModel->transition()->addLogGradient(env, from, weights.data(), expected.data());
        rows->addLogGradient(from, *env.data(), row, history, values.data(), weights.data(),
                             got.data());
        for (std::size_t k = 0; k < q; ++k) EXPECT_EQ(bits(got[k]), bits(expected[k])) << k;
        ++*myCompared;
        // The same weights through addKeyGradient, whose shared terms wait in
        // the sums until the state's data row changes or the tree ends.
        myRows = rows;
        myTreeExpected.resize(q, 0.0);
        myTreeGot.resize(q, 0.0);
        for (std::size_t k = 0; k < q; ++k) myTreeExpected[k] += expected[k];
        rows->addKeyGradient(from, *env.data(), row, history, values.data(), weights.data(),
                             myKeySums, myTreeGot.data());
        // A key of no weight adds nothing, even where its history values
        // are infinite (0 times them would be NaN).
        if (h.size() == 0) return;
        const std::vector<double> none(n, 0.0);
        const std::vector<double> infinite(h.size(), -std::numeric_limits<double>::infinity());
        rows->addKeyGradient(from, *env.data(), row, infinite.data(), values.data(), none.data(),
                             myKeySums, myTreeGot.data());
    }
    void finishTree() override {
        if (myRows == nullptr) return;
        myRows->finishKeyGradients(*myEnvironment->data(), myKeySums, myTreeGot.data());
        for (std::size_t k = 0; k < myTreeGot.size(); ++k)
            EXPECT_NEAR(myTreeGot[k], myTreeExpected[k],
                        1e-12 * std::max(1.0, std::fabs(myTreeExpected[k])))
                << "position " << k;
        std::fill(myTreeExpected.begin(), myTreeExpected.end(), 0.0);
        std::fill(myTreeGot.begin(), myTreeGot.end(), 0.0);
        ++myTrees;
    }
    ~RowsAgainstSpecification() override { EXPECT_GT(myTrees, 0u); }

private:
    const Model* myModel;
    Evaluator myEvaluator;
    Dice* myDice;
    std::size_t* myCompared;
    LogitRows::Memo myMemo;
    const LogitRows* myRows = nullptr;
    LogitRows::KeySums myKeySums;
    std::vector<double> myTreeExpected, myTreeGot;  // summed over the tree's nodes
    std::size_t myTrees = 0;
};

class LogitRowsTest : public ::testing::TestWithParam<Mix> {};

TEST_P(LogitRowsTest, RowsAndGradientsAreTheSpecifications) {
    const BuiltPlan plan = mixPlan(GetParam());
    Dice dice(GetParam().seed);
    std::size_t compared = 0;
    walkPlan(plan, [&](Environment* env, const Model* model) {
        return std::make_unique<RowsAgainstSpecification>(env, model, &dice, &compared);
    });
    EXPECT_GT(compared, 0u);
}

// The log-likelihood as the sum over cases of the log of the sum of their
// paths' probabilities, every path listed and evaluated through the
// Environment.
double bruteForceLogLikelihood(const BuiltPlan& plan) {
    const std::vector<ListedPath> paths = listPaths(plan);
    double total = 0.0, caseSum = 0.0;
    for (std::size_t k = 0; k < paths.size(); ++k) {
        caseSum += paths[k].probability;
        if (k + 1 == paths.size() || paths[k + 1].subject != paths[k].subject) {
            total += std::log(caseSum);
            caseSum = 0.0;
        }
    }
    return total;
}

// The kept lattices' likelihood and gradient, on 1 and on 3 threads, against
// brute force over paths and its central differences.
TEST_P(LogitRowsTest, KeptRunsAgreeWithEveryPath) {
    BuiltPlan plan = mixPlan(GetParam());
    const double expected = bruteForceLogLikelihood(plan);
    Outcome one;
    for (unsigned threads : {1u, 3u}) {
        std::unique_ptr<Manager> manager = planManager(plan);
        manager->setThreads(threads);
        manager->setRoutes(RouteSetting::automatic);
        runOnce(*manager, Run::Likelihood);  // keeps the lattices
        const Outcome at = runOnce(*manager, Run::Gradient);
        ASSERT_FALSE(at.threw) << at.error;
        EXPECT_PRED3(near, at.results[0], expected, 1e-12) << threads << " threads";
        if (threads == 1) {
            one = at;
            continue;
        }
        EXPECT_EQ(bits(at.results[0]), bits(one.results[0])) << "threads change the likelihood";
        ASSERT_EQ(at.gradient.size(), one.gradient.size());
        for (std::size_t p = 0; p < at.gradient.size(); ++p)
            EXPECT_EQ(bits(at.gradient[p]), bits(one.gradient[p])) << "position " << p;
    }
    ASSERT_EQ(one.gradient.size(), plan.values.size());
    const std::vector<double> values = plan.values;
    for (std::size_t p = 0; p < values.size(); ++p) {
        const double h = 1e-5 * std::max(1.0, std::fabs(values[p]));
        plan.values = values;
        plan.values[p] = values[p] + h;
        const double up = bruteForceLogLikelihood(plan);
        plan.values[p] = values[p] - h;
        const double down = bruteForceLogLikelihood(plan);
        const double difference = (up - down) / (2 * h);
        EXPECT_NEAR(one.gradient[p], difference, 1e-6 * std::max(1.0, std::fabs(difference)))
            << "position " << p;
    }
}

INSTANTIATE_TEST_SUITE_P(Mixes, LogitRowsTest, ::testing::ValuesIn(allMixes(4)), mixName);

// Four states, 0 moving to each of the others, 1 and 2 to their neighbours,
// 3 absorbing, an intercept per move and a "TIS" slope per move as
// `slopes` (1-based, move after move) constrains them.
BuiltPlan fourStates(const std::vector<int>& slopes) {
    BuiltPlan plan;
    plan.nStates = 4;
    test::ModelArgs& a = plan.args;
    a.initial = {1.0, 0.0, 0.0, 0.0};
    a.transitionAllowed = {0, 1, 1, 1, 1, 0, 1, 0, 0, 1, 0, 1, 0, 0, 0, 0};
    a.nTransitionPredictors = 7;
    a.nTransitionInterceptParams = 7;
    a.transitionInterceptConstraints = {1, 2, 3, 4, 5, 6, 7};
    a.pathTerms = {"TIS"};
    a.nPathTerms = 1;
    a.nTransitionPathParams = *std::max_element(slopes.begin(), slopes.end());
    a.transitionPathConstraints = slopes;
    plan.values = {-1.0, -1.5, -2.0, -1.2, -0.8, -1.7, -2.2};
    for (int k = 0; k < a.nTransitionPathParams; ++k) plan.values.push_back(0.1 - 0.05 * k);
    const std::vector<std::vector<int>> visits = {{0, 1, 2, 1}, {0, 0, 2, 3}};
    for (std::size_t c = 0; c < visits.size(); ++c)
        for (std::size_t v = 0; v < visits[c].size(); ++v) {
            plan.subject.push_back(static_cast<int>(c) + 1);
            plan.time.push_back(static_cast<double>(v));
            plan.state.push_back(visits[c][v]);
        }
    return plan;
}

struct KeyPlan {
    std::string name;
    BuiltPlan plan;
};

void PrintTo(const KeyPlan& p, std::ostream* os) { *os << p.name; }

class KeyGradientsTest : public ::testing::TestWithParam<KeyPlan> {};

// addKeyGradients over keys in runs of one state and data row (and out of
// them) gives the gradient of addKeyGradient called key after key bit for
// bit: rows of one to three cells, with a slope per cell, slopes shared by
// cells, or several path values per row; keys of no weight among them.
TEST_P(KeyGradientsTest, AreThoseOfEachKeyInTurn) {
    std::unique_ptr<Manager> manager = planManager(GetParam().plan);
    const Model& model = manager->model();
    const LogitRows* rows = model.transitionRows();
    ASSERT_NE(rows, nullptr);
    const Data& data = manager->data();
    const std::size_t n = model.nStates(), nh = model.nHistoryComputers();
    const std::size_t dataRows = data.state().size(), q = model.nParameters();
    ASSERT_GT(nh, 0u);
    Dice dice(7);
    for (int trial = 0; trial < 20; ++trial) {
        const std::size_t count = 1 + static_cast<std::size_t>(dice.below(200));
        std::vector<std::uint32_t> shared(count), levels(count);
        std::vector<std::size_t> keyRows(count);
        std::vector<std::uint16_t> states(count);
        std::vector<double> history(count * nh), probabilities(count * n), weights(count * n);
        unsigned from = 0;
        std::size_t row = 0;
        for (std::size_t j = 0; j < count; ++j) {
            // Mostly runs of the key before's state and data row.
            if (j == 0 || dice.chance(0.2)) {
                from = static_cast<unsigned>(dice.below(static_cast<int>(n)));
                row = static_cast<std::size_t>(dice.below(static_cast<int>(dataRows)));
            }
            shared[j] = levels[j] = static_cast<std::uint32_t>(j);
            keyRows[j] = row;
            states[j] = static_cast<std::uint16_t>(from);
            for (std::size_t h = 0; h < nh; ++h) history[j * nh + h] = dice.uniform(0.0, 4.0);
            rows->row(from, data, row, &history[j * nh], &probabilities[j * n]);
            const bool weightless = dice.chance(0.1);
            for (std::size_t k = 0; k < n; ++k)
                if (probabilities[j * n + k] != 0.0 && !weightless)
                    weights[j * n + k] = dice.uniform(0.1, 2.0);
        }
        LogitRows::Keys keys;
        keys.count = count;
        keys.rows = shared.data();
        keys.levels = levels.data();
        keys.dataRows = keyRows.data();
        keys.states = states.data();
        keys.history = history.data();
        keys.nHistory = nh;
        keys.probabilities = probabilities.data();
        keys.weights = weights.data();
        std::vector<double> start(q);
        for (double& g : start) g = dice.uniform(-1.0, 1.0);
        std::vector<double> expected = start, got = start;
        LogitRows::KeySums one, all;
        for (std::size_t j = 0; j < count; ++j)
            rows->addKeyGradient(states[j], data, keyRows[j], &history[j * nh],
                                 &probabilities[j * n], &weights[j * n], one, expected.data());
        rows->finishKeyGradients(data, one, expected.data());
        rows->addKeyGradients(data, keys, all, got.data());
        for (std::size_t p = 0; p < q; ++p)
            EXPECT_EQ(bits(got[p]), bits(expected[p])) << "trial " << trial << ", position " << p;
    }
}

std::vector<KeyPlan> keyPlans() {
    std::vector<KeyPlan> plans = {{"ASlopePerCell", fourStates({1, 2, 3, 4, 5, 6, 7})},
                                  {"TwoSlopesOverThreeCells", fourStates({1, 1, 2, 3, 4, 5, 6})},
                                  {"OneSlopePerRow", fourStates({1, 1, 1, 2, 2, 3, 3})},
                                  {"Cohort", timeInStateCohort(3, 3, 3, 1)}};
    // Random rows of one or two cells, one or two path values.
    for (unsigned seed = 1; seed <= 4; ++seed) {
        Dice dice(seed);
        PlanOptions options;
        options.terms = seed % 2 == 0 ? std::vector<std::string>{"TIS", "TSO"}
                                      : std::vector<std::string>{"TSO"};
        plans.push_back({"Random" + std::to_string(seed), randomBuiltPlan(dice, options)});
    }
    return plans;
}

INSTANTIATE_TEST_SUITE_P(Plans, KeyGradientsTest, ::testing::ValuesIn(keyPlans()),
                         [](const ::testing::TestParamInfo<KeyPlan>& info) {
                             return info.param.name;
                         });

}  // namespace
}  // namespace qorvel
