#include <vector>

#include <gtest/gtest.h>

#include "engine/ModelKit.h"

namespace qorvel {
namespace {

using namespace enginetest;
using SimResult = RandomPathGenerator::SimResult;

// Hands out chosen uniforms in order and fails the test if more are drawn.
struct ChosenUniforms {
    std::vector<double> values;
    std::size_t taken = 0;
    UniformSource source() {
        return [this] {
            if (taken >= values.size()) {
                ADD_FAILURE() << "more uniform draws than expected";
                return 0.5;
            }
            return values[taken++];
        };
    }
};

// Two states with both moves permitted and every transition row (0.5, 0.5).
std::unique_ptr<Model> coinFlips(bool withErrors) {
    return std::make_unique<Model>(
        0, logit(2, {{0, 1}, {1, 0}}, LogitTerms{{0, 0}, {}, {}, {}}),
        withErrors ? fixedErrors(2, {{0, 1}, {1, 0}}, {0.1, 0.2}) : nullptr, timeInState(1));
}

void expectRecords(const std::vector<SimResult>& actual, const std::vector<SimResult>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t k = 0; k < actual.size(); ++k) {
        EXPECT_EQ(actual[k].state, expected[k].state) << "record " << k;
        EXPECT_EQ(actual[k].time, expected[k].time) << "record " << k;
        EXPECT_EQ(actual[k].row, expected[k].row) << "record " << k;
    }
}

TEST(RandomPathGeneratorTest, DrawsInitialStateThenTransitionsThenObservationsInTimeOrder) {
    // Case 5: visits at 0, 1 (state missing) and 2. Case 6: one visit.
    auto manager = makeManager(Rows{{5, 5, 5, 6}, {0, 1, 2, 4}, {0, -1, 1, 1}, {}, {}},
                               coinFlips(true));
    ChosenUniforms u{{0.9,    // initial state: the only one with positive probability
                      0.95,   // case 5, time 0: true 0 seen as 1 (0.9, 0.1)
                      0.7,    // time 1: 0 -> 1; the missing visit draws nothing
                      0.2,    // time 2: 1 -> 0
                      0.85,   // time 2: true 0 seen as 0
                      0.15}};  // case 6, time 4: true 0 seen as 0
    manager->environment().setUniformSource(u.source());
    const auto records = manager->simulate();
    expectRecords(*records, {{1, 0, 0}, {-1, 1, 1}, {0, 2, 2}, {0, 4, 3}});
    EXPECT_EQ(u.taken, u.values.size());
}

TEST(RandomPathGeneratorTest, WithoutErrorsRecordsTheTrueStateAndDrawsOnlyTransitions) {
    auto manager = makeManager(Rows{{5, 5}, {0, 3}, {0, 0}, {}, {}}, coinFlips(false));
    ChosenUniforms u{{0.3, 0.6, 0.6, 0.1}};  // initial; then 0->1, 1->1, 1->0 on the grid
    manager->environment().setUniformSource(u.source());
    const auto records = manager->simulate();
    expectRecords(*records, {{0, 0, 0}, {0, 3, 1}});
    EXPECT_EQ(u.taken, 4u);
}

TEST(RandomPathGeneratorTest, AbsorbingInitialStateStaysPut) {
    auto model = std::make_unique<Model>(1, logit(2, {{0, 1}}, LogitTerms{{0}, {}, {}, {}}),
                                         nullptr, nullptr);
    auto manager = makeManager(Rows{{1, 1, 1}, {0, 2, 3}, {1, 0, 1}, {}, {}}, std::move(model));
    ChosenUniforms u{{0.5, 0.01, 0.99, 0.5}};
    manager->environment().setUniformSource(u.source());
    const auto records = manager->simulate();
    expectRecords(*records, {{1, 0, 0}, {1, 2, 1}, {1, 3, 2}});
}

}  // namespace
}  // namespace qorvel
