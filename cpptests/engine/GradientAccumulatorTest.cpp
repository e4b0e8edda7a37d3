#include "engine/GradientAccumulator.h"

#include <cmath>
#include <memory>
#include <string>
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
