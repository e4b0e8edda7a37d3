#include "engine/GradientAccumulator.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "data/SubsetDataIterator.h"
#include "engine/BuiltModels.h"
#include "engine/RouteRuns.h"

namespace qorvel {
namespace {

using namespace enginetest;

double logLikelihood(Manager& manager, const BuiltPlan& plan, const std::vector<double>& values) {
    std::vector<int> all(values.size());
    for (std::size_t p = 0; p < all.size(); ++p) all[p] = static_cast<int>(p);
    manager.replaceModel(buildModel(plan, values, all));
    double results[kResults];
    collapse(manager, results, 1);
    return results[0];
}

// Central differences with a step scaled to the parameter; the engine's
// gradient must agree to a relative 1e-6.
void expectGradientMatchesDifferences(Manager& manager, const BuiltPlan& plan,
                                      const std::string& label) {
    manager.replaceModel(buildModel(plan, plan.values, plan.fixed));
    GradientAccumulator accumulator(&manager.model());
    double results[kResults];
    analyseRun(manager, results, accumulator);
    const std::vector<double> gradient = accumulator.gradient();
    ASSERT_EQ(gradient.size(), plan.values.size()) << label;
    const double atValues = logLikelihood(manager, plan, plan.values);
    EXPECT_NEAR(results[0], atValues, 1e-12 * std::fabs(atValues)) << label;
    for (std::size_t p = 0; p < plan.values.size(); ++p) {
        const double h = 1e-5 * std::max(1.0, std::fabs(plan.values[p]));
        std::vector<double> up = plan.values, down = plan.values;
        up[p] += h;
        down[p] -= h;
        const double difference =
            (logLikelihood(manager, plan, up) - logLikelihood(manager, plan, down)) / (2 * h);
        EXPECT_NEAR(gradient[p], difference, 1e-6 * std::max(1.0, std::fabs(difference)))
            << label << ", position " << p;
    }
}

class GradientTest : public ::testing::TestWithParam<unsigned> {};

// Every term kind, both misclassification kinds, exact absorbing data,
// shared and fixed parameters, and (on odd seeds) a subset of the cases.
TEST_P(GradientTest, EqualsCentralDifferencesOfTheLogLikelihood) {
    Dice dice(GetParam());
    const BuiltPlan plan = randomBuiltPlan(dice);
    std::unique_ptr<Manager> manager = planManager(plan);
    if (GetParam() % 2 == 1) {
        auto subset = std::make_unique<Array1D<int>>(1);
        (*subset)[0] = plan.subject.back();
        manager->selectCases(
            std::make_unique<SubsetDataIterator>(&manager->data(), std::move(subset)));
    }
    expectGradientMatchesDifferences(*manager, plan, "seed " + std::to_string(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(RandomModels, GradientTest, ::testing::Range(1u, 41u));

// The gradient takes each row key's derivatives at its key node, so every
// node with moves must be filed under a key whose node is equal to it and
// whose moves lead into the same data row, weighed by a record at both or
// at neither.
class RowKeyCheck final : public LatticeAnalysis {
public:
    RowKeyCheck(const Model& model, std::string label)
        : myModel(model), myLabel(std::move(label)) {}
    void analyseTree(MergedLattice& lattice, Environment& env) override {
        const auto& steps = env.timeSteps();
        const std::size_t withMoves = lattice.levelBegin(lattice.nLevels() - 1);
        for (std::uint32_t key = 0; key < lattice.nRowKeys(); ++key)
            ASSERT_EQ(lattice.rowKey(lattice.keyNode(key)), key) << myLabel;
        for (std::size_t m = 0; m < withMoves; ++m) {
            const std::uint32_t key = lattice.rowKey(m);
            ASSERT_LT(key, lattice.nRowKeys()) << myLabel << ", node " << m;
            const std::size_t other = lattice.keyNode(key);
            EXPECT_TRUE(lattice.isSame(other, m)) << myLabel << ", node " << m;
            const TimePoint& next = steps[lattice.level(m) + 1];
            const TimePoint& keyNext = steps[lattice.level(other) + 1];
            EXPECT_EQ(next.dataIndex(), keyNext.dataIndex()) << myLabel << ", node " << m;
            EXPECT_EQ(weighs(next, env), weighs(keyNext, env)) << myLabel << ", node " << m;
        }
        ++myTrees;
    }
    int trees() const { return myTrees; }

private:
    // Whether the moves into `point` are weighed by a record's probability.
    bool weighs(const TimePoint& point, Environment& env) const {
        return myModel.misclassification() && point.isObservation() &&
               myModel.weighedRecord(point.dataIndex(), *env.data()) != -1;
    }

    const Model& myModel;
    std::string myLabel;
    int myTrees = 0;
};

class RowKeyTest : public ::testing::TestWithParam<unsigned> {};

TEST_P(RowKeyTest, EveryNodeIsFiledUnderAnEqualNodesKey) {
    Dice dice(GetParam());
    const BuiltPlan plan = randomBuiltPlan(dice);
    std::unique_ptr<Manager> manager = planManager(plan);
    const std::string label = "seed " + std::to_string(GetParam());
    RowKeyCheck check(manager->model(), label);
    double results[kResults];
    analyseRun(*manager, results, check);
    EXPECT_GT(check.trees(), 0) << label;
}

INSTANTIATE_TEST_SUITE_P(RandomModels, RowKeyTest, ::testing::Range(1u, 41u));

// One case observed at every point of a long lattice with misclassification:
// its likelihood is far below the smallest double, its gradient still exact.
TEST(GradientUnderflowTest, LongCaseGetsAFiniteExactGradient) {
    const BuiltPlan plan = switchingCase(2000, 1);
    std::unique_ptr<Manager> manager = planManager(plan);
    double results[kResults];
    collapse(*manager, results, 1);
    ASSERT_LT(results[0], -800.0);  // exp of it underflows
    ASSERT_TRUE(std::isfinite(results[0]));
    expectGradientMatchesDifferences(*manager, plan, "long case");
}

}  // namespace
}  // namespace qorvel
