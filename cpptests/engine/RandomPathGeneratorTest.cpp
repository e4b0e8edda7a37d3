#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "engine/ModelKit.h"

namespace qorvel {
namespace {

using namespace enginetest;
using SimResult = RandomPathGenerator::SimResult;
using TrueState = RandomPathGenerator::TrueState;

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
    auto manager =
        makeManager(Rows{{5, 5, 5, 6}, {0, 1, 2, 4}, {0, -1, 1, 1}, {}, {}}, coinFlips(true));
    ChosenUniforms u{{0.9,     // initial state: the only one with positive probability
                      0.95,    // case 5, time 0: true 0 seen as 1 (0.9, 0.1)
                      0.7,     // time 1: 0 -> 1; the missing visit draws nothing
                      0.2,     // time 2: 1 -> 0
                      0.85,    // time 2: true 0 seen as 0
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

void expectPath(const std::vector<TrueState>& actual, const std::vector<TrueState>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t k = 0; k < actual.size(); ++k) {
        EXPECT_EQ(actual[k].point.subject, expected[k].point.subject) << "point " << k;
        EXPECT_EQ(actual[k].point.time, expected[k].point.time) << "point " << k;
        EXPECT_EQ(actual[k].point.row, expected[k].point.row) << "point " << k;
        EXPECT_EQ(actual[k].point.isObservation, expected[k].point.isObservation) << "point " << k;
        EXPECT_EQ(actual[k].state, expected[k].state) << "point " << k;
    }
}

// One absorbing state entered from state 0 with probability 1/2 per step.
std::unique_ptr<Model> absorbingCoin() {
    return std::make_unique<Model>(0, logit(2, {{0, 1}}, LogitTerms{{0}, {}, {}, {}}), nullptr,
                                   nullptr);
}

// A simulation with the path recorded: the uniforms, the observations they
// give, and the true state at every grid point, worked out by hand from the
// transition rows (a uniform below 1/2 keeps the first state of a (1/2, 1/2)
// row).
struct RecordedCase {
    const char* name;
    Rows rows;
    std::unique_ptr<Model> (*model)();
    bool isPicky;
    std::vector<double> uniforms;
    std::vector<SimResult> records;
    std::vector<TrueState> path;
};

void PrintTo(const RecordedCase& c, std::ostream* os) { *os << c.name; }

class RandomPathRecording : public ::testing::TestWithParam<RecordedCase> {};

TEST_P(RandomPathRecording, RecordsTheTrueStateAtEveryGridPointWithoutChangingTheDraws) {
    const RecordedCase& c = GetParam();
    auto manager = makeManager(c.rows, c.model(), c.isPicky);
    ChosenUniforms u{c.uniforms};
    manager->environment().setUniformSource(u.source());
    std::vector<TrueState> path;
    const std::unique_ptr<std::vector<SimResult>> records = manager->simulate(&path);
    expectRecords(*records, c.records);
    expectPath(path, c.path);
    EXPECT_EQ(u.taken, u.values.size());
}

const RecordedCase kRecordedCases[] = {
    // Visits at every grid point; the missing visit at time 1 still has its
    // true state.
    {"TwoCasesWithErrors",
     Rows{{5, 5, 5, 6}, {0, 1, 2, 4}, {0, -1, 1, 1}, {}, {}},
     [] { return coinFlips(true); },
     false,
     {0.9, 0.95, 0.7, 0.2, 0.85, 0.15},
     {{1, 0, 0}, {-1, 1, 1}, {0, 2, 2}, {0, 4, 3}},
     {{{5, 0, 0, true}, 0}, {{5, 1, 1, true}, 1}, {{5, 2, 2, true}, 0}, {{6, 4, 3, true}, 0}}},
    // Grid points between visits carry the earlier visit's row.
    {"GapBetweenVisits",
     Rows{{5, 5}, {0, 3}, {0, 0}, {}, {}},
     [] { return coinFlips(false); },
     false,
     {0.3, 0.6, 0.6, 0.1},
     {{0, 0, 0}, {0, 3, 1}},
     {{{5, 0, 0, true}, 0}, {{5, 1, 0, false}, 1}, {{5, 2, 0, false}, 1}, {{5, 3, 1, true}, 0}}},
    // With exact absorbing times the path still runs to the last visit, in
    // the absorbing state once entered (its row draws 1 for staying).
    {"AbsorbedBetweenVisitsExactTimes",
     Rows{{1, 1}, {0, 3}, {0, 1}, {}, {}},
     absorbingCoin,
     true,
     {0.5, 0.7, 0.3, 0.9},
     {{0, 0, 0}, {1, 3, 1}},
     {{{1, 0, 0, true}, 0}, {{1, 1, 0, false}, 1}, {{1, 2, 0, false}, 1}, {{1, 3, 1, true}, 1}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, RandomPathRecording, ::testing::ValuesIn(kRecordedCases),
                         [](const ::testing::TestParamInfo<RecordedCase>& info) {
                             return info.param.name;
                         });

TEST(RandomPathGeneratorTest, EachSessionRecordsItsOwnPathOnly) {
    auto manager = makeManager(Rows{{5, 5}, {0, 1}, {0, 0}, {}, {}}, coinFlips(false));
    ChosenUniforms u{{0.1, 0.1, 0.1, 0.9, 0.1, 0.1}};
    manager->environment().setUniformSource(u.source());
    std::vector<TrueState> path;
    manager->simulate(&path);  // initial 0.1, 0 -> 0 at time 1
    expectPath(path, {{{5, 0, 0, true}, 0}, {{5, 1, 1, true}, 0}});
    manager->simulate(&path);  // 0 -> 1: a new session replaces what the last one recorded
    expectPath(path, {{{5, 0, 0, true}, 0}, {{5, 1, 1, true}, 1}});
    manager->simulate();  // no place given: nothing recorded
    expectPath(path, {{{5, 0, 0, true}, 0}, {{5, 1, 1, true}, 1}});
    EXPECT_EQ(u.taken, 6u);
}

}  // namespace
}  // namespace qorvel
