/*
 * Checks a grid that keeps each observation at its exact time and cuts the interval between two
 * observations into equal steps no longer than a given maximum. As the step length may differ from
 * interval to interval, there is no common lattice and no rounding of observations. Each grid test
 * builds a case, lets makeStepsFor() fill its Environment and compares data.grid() with a table.
 * The remaining tests cover rows and maximum steps that must be refused with
 * std::invalid_argument.
 */
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CaseGrid.h"
#include "data/TimeStepsGenerator.h"

namespace qorvel {
namespace {

using datatest::CaseGrid;
using datatest::caseThreeAfterCaseOne;
using datatest::Grid;
using datatest::kInf;
using datatest::kNaN;

// Grid entries hold the time, whether it is an observation, and the applicable data row; a filler
// point has the row of the observation before it.
struct GridCase {
    const char* name;
    double maxStep;
    std::vector<double> times;
    Grid expected;
};

void PrintTo(const GridCase& c, std::ostream* os) { *os << c.name; }

class EqualStepsGridTest : public ::testing::TestWithParam<GridCase> {};

// The number of steps is the interval divided by the maximum, rounded up: 1 / 0.4 = 2.5 gives
// three steps of 1/3.
TEST_P(EqualStepsGridTest, CutsEachIntervalIntoTheFewestEqualSteps) {
    const GridCase& c = GetParam();
    CaseGrid data = caseThreeAfterCaseOne(c.times);
    TimeStepsGenerator generator(c.maxStep);
    generator.makeStepsFor(data.on(3));
    EXPECT_EQ(data.grid(), c.expected);
}

// An exact quotient must not gain a step: 1 / 0.5 = 2 gives one filler at 0.5. In
// ObservationTimesStayExact the second interval, 0.25, is shorter than the maximum and gets no
// filler. QuotientUnderflow needs a lower limit of one step, since rounding up 0 gives none.
INSTANTIATE_TEST_SUITE_P(
    Cases, EqualStepsGridTest,
    ::testing::Values(
        GridCase{"ThirdsForMaximumFourTenths",
                 0.4,
                 {0, 1},
                 {{0, true, 2}, {1.0 / 3, false, 2}, {2.0 / 3, false, 2}, {1, true, 3}}},
        GridCase{"IntervalThatDividesExactly",
                 0.5,
                 {0, 1},
                 {{0, true, 2}, {0.5, false, 2}, {1, true, 3}}},
        GridCase{"ObservationTimesStayExact",
                 0.5,
                 {0.1, 1.1, 1.35},
                 {{0.1, true, 2}, {0.6, false, 2}, {1.1, true, 3}, {1.35, true, 4}}},
        GridCase{"OneRow", 0.5, {0.7}, {{0.7, true, 2}}},
        // 1e-300 / 1e300 underflows to 0; the earlier row still needs its point.
        GridCase{"QuotientUnderflow", 1e300, {0, 1e-300}, {{0, true, 2}, {1e-300, true, 3}}}),
    [](const ::testing::TestParamInfo<GridCase>& info) { return std::string(info.param.name); });

// Case 1 has times 0 and 1 in rows 0 and 1, so the new grid has one filler, at 0.5 with row 0, and
// nothing from rows 2 and 3.
TEST(TimeStepsGeneratorTest, ReplacesTheGridOfThePreviousCase) {
    CaseGrid data = caseThreeAfterCaseOne({4, 5});
    TimeStepsGenerator generator(0.5);
    generator.makeStepsFor(data.on(3));
    generator.makeStepsFor(data.on(1));
    EXPECT_EQ(data.grid(), (Grid{{0, true, 0}, {0.5, false, 0}, {1, true, 1}}));
}

struct BadRowsCase {
    const char* name;
    double maxStep;
    std::vector<double> times;
    std::string message;
};

void PrintTo(const BadRowsCase& c, std::ostream* os) { *os << c.name; }

class EqualStepsBadRowsTest : public ::testing::TestWithParam<BadRowsCase> {};

// The generator is built before the try block because its constructor throws the same type for a
// bad maximum step.
TEST_P(EqualStepsBadRowsTest, NamesTheRowAndTheCase) {
    const BadRowsCase& c = GetParam();
    CaseGrid data = caseThreeAfterCaseOne(c.times);
    TimeStepsGenerator generator(c.maxStep);
    Environment* env = data.on(3);
    try {
        generator.makeStepsFor(env);
        FAIL() << "no invalid_argument";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
    }
}

// Times must increase strictly, so an equal time is refused like an earlier one. Finite times
// alone aren't enough: 1e308 - (-1e308) exceeds the largest double, and 1e20 steps of length 1
// exceed even a 64-bit count.
INSTANTIATE_TEST_SUITE_P(
    Cases, EqualStepsBadRowsTest,
    ::testing::Values(
        BadRowsCase{"SameTime",
                    0.5,
                    {0, 1, 1},
                    "Observation 4 (case 3) does not lie after the previous observation. "
                    "Aborting."},
        BadRowsCase{"EarlierTime",
                    0.5,
                    {0, 1, 0.5},
                    "Observation 4 (case 3) does not lie after the previous observation. "
                    "Aborting."},
        BadRowsCase{"NaNTime",
                    0.5,
                    {0, kNaN},
                    "Observation 3 (case 3) has a time that is not finite. Aborting."},
        BadRowsCase{"InfiniteFirstTime",
                    0.5,
                    {-kInf, 1},
                    "Observation 2 (case 3) has a time that is not finite. Aborting."},
        BadRowsCase{"InfiniteLastTime",
                    0.5,
                    {0, kInf},
                    "Observation 3 (case 3) has a time that is not finite. Aborting."},
        // The interval itself overflows to infinity.
        BadRowsCase{"IntervalBeyondDoubles",
                    0.5,
                    {-1e308, 1e308},
                    "Observation 3 (case 3) is too far from the previous observation for the "
                    "maximum step. Aborting."},
        BadRowsCase{"StepCountBeyondIntegers",
                    1,
                    {0, 1e20},
                    "Observation 3 (case 3) is too far from the previous observation for the "
                    "maximum step. Aborting."}),
    [](const ::testing::TestParamInfo<BadRowsCase>& info) { return std::string(info.param.name); });

// NaN needs care: it is neither below nor equal to 0, so a test for maxStep <= 0 alone would
// accept it.
TEST(TimeStepsGeneratorTest, RefusesAMaximumStepThatIsNotPositiveAndFinite) {
    const struct {
        double maxStep;
        const char* message;
    } cases[] = {
        {0, "Maximum time step must be positive and finite; got 0"},
        {-0.5, "Maximum time step must be positive and finite; got -0.5"},
        {kNaN, "Maximum time step must be positive and finite; got nan"},
        {kInf, "Maximum time step must be positive and finite; got inf"},
    };
    for (const auto& c : cases) {
        try {
            TimeStepsGenerator generator(c.maxStep);
            // ADD_FAILURE() records the failure without returning, so the remaining values are
            // still tried; FAIL() would end the test at the first.
            ADD_FAILURE() << "maximum step " << c.maxStep << " accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

}  // namespace
}  // namespace qorvel
