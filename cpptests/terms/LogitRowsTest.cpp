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

}  // namespace
}  // namespace qorvel
