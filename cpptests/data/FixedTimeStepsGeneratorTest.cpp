/*
 * Places observation times on a lattice of multiples of a rational step and checks the resulting
 * grid, the conversions between times and indices, and the errors. A time t gets the index floor(t
 * / step + 0.5), and each index between two observations gets a filler point. The step is given as
 * numerator and denominator, so lattice times come from integer arithmetic, and the limits of int
 * decide which steps and times are refused. The grid tests share one path: data.on() yields the
 * Environment of a case, makeStepsFor() builds its grid, and data.grid() reads it back for
 * comparison.
 */
#include <climits>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CaseGrid.h"
#include "data/FixedTimeStepsGenerator.h"

namespace qorvel {
namespace {

using datatest::CaseGrid;
using datatest::caseThreeAfterCaseOne;
using datatest::Grid;
using datatest::kInf;
using datatest::kNaN;

// Each expected grid entry holds the lattice time, whether an observation falls on it, and the
// data row that applies there. The tested case starts at row 2, so its first time belongs to row
// 2, the next to row 3.
struct GridCase {
    const char* name;
    int numerator;
    int denominator;
    std::vector<double> times;
    Grid expected;
};

void PrintTo(const GridCase& c, std::ostream* os) { *os << c.name; }

class FixedGridTest : public ::testing::TestWithParam<GridCase> {};

// Observations must come out at their lattice time, not at the time given, and a filler point
// carries the row of the observation before it unless closing rows are switched on.
TEST_P(FixedGridTest, PutsOnePointOnEveryLatticeIndexOfTheCase) {
    const GridCase& c = GetParam();
    CaseGrid data = caseThreeAfterCaseOne(c.times);
    FixedTimeStepsGenerator generator(c.numerator, c.denominator);
    generator.makeStepsFor(data.on(3));
    EXPECT_EQ(data.grid(), c.expected);
}

// NegativeTimesRoundDown tells floor from truncation: -1.6 + 0.5 = -1.1 has floor -2 but would
// truncate to -1. In RoundsToTheNearestNotTheObservedTime, 0.7 / 0.5 + 0.5 = 1.9 gives index 1 and
// so time 0.5. LargestIndex ends on the largest int, where a loop that steps an int once more
// after the last point would overflow.
INSTANTIATE_TEST_SUITE_P(
    Cases, FixedGridTest,
    ::testing::Values(
        // Indices 0, 2 (1.2 / 0.5 + 0.5 = 2.9) and 3 (3.3).
        GridCase{"HalfSteps",
                 1,
                 2,
                 {0, 1.2, 1.4},
                 {{0, true, 2}, {0.5, false, 2}, {1, true, 3}, {1.5, true, 4}}},
        GridCase{"UnreducedStep",
                 2,
                 4,
                 {0, 1.2, 1.4},
                 {{0, true, 2}, {0.5, false, 2}, {1, true, 3}, {1.5, true, 4}}},
        GridCase{"SignsMoveToTheNumerator",
                 -1,
                 -2,
                 {0, 1.2, 1.4},
                 {{0, true, 2}, {0.5, false, 2}, {1, true, 3}, {1.5, true, 4}}},
        // 1.3 / 0.5 + 0.5 = 3.1.
        GridCase{"NextIndexJustAbove",
                 1,
                 2,
                 {0, 1.2, 1.3},
                 {{0, true, 2}, {0.5, false, 2}, {1, true, 3}, {1.5, true, 4}}},
        GridCase{"HalfwayRoundsUp",
                 1,
                 1,
                 {0, 2.5},
                 {{0, true, 2}, {1, false, 2}, {2, false, 2}, {3, true, 3}}},
        GridCase{"RoundsToTheNearestNotTheObservedTime", 1, 2, {0.7}, {{0.5, true, 2}}},
        GridCase{"NegativeTimesRoundDown",
                 1,
                 1,
                 {-1.6, -0.4},
                 {{-2, true, 2}, {-1, false, 2}, {0, true, 3}}},
        // Lattice times are exact fractions: 3 * 0.1 in doubles is not 0.3.
        GridCase{"TenthsAreExact", 1, 10, {0.3}, {{0.3, true, 2}}},
        GridCase{"ThirdsAreExact",
                 1,
                 3,
                 {0, 1},
                 {{0, true, 2}, {1.0 / 3, false, 2}, {2.0 / 3, false, 2}, {1, true, 3}}},
        GridCase{"LargestIndex",
                 1,
                 1,
                 {2147483646, 2147483647},
                 {{2147483646, true, 2}, {2147483647, true, 3}}},
        // 1431655764 * 3 overflows an int, but (1431655764 / 2) * 3 does not.
        GridCase{"ProductReducedBeforeItOverflows", 3, 2, {2147483646}, {{2147483646, true, 2}}}),
    [](const ::testing::TestParamInfo<GridCase>& info) { return std::string(info.param.name); });

// Same lattice points as without the switch, but the fillers take the row of the next observation:
// times 1 and 2 lie between rows 2 and 3 and carry 3, time 5 carries 5 instead of 4. Observation
// points keep their own row.
TEST(FixedTimeStepsGeneratorTest, ClosingRowsGiveThePointsBetweenTheLaterRow) {
    CaseGrid data = caseThreeAfterCaseOne({0, 3, 4, 6});
    FixedTimeStepsGenerator generator(1, 1);
    generator.setClosingRows(true);
    generator.makeStepsFor(data.on(3));
    EXPECT_EQ(data.grid(), (Grid{{0, true, 2},
                                 {1, false, 3},
                                 {2, false, 3},
                                 {3, true, 3},
                                 {4, true, 4},
                                 {5, false, 5},
                                 {6, true, 5}}));
}

// The second call must drop the points of case 3; if any were left, rows 2 and 3 would appear
// beside rows 0 and 1 of case 1.
TEST(FixedTimeStepsGeneratorTest, ReplacesTheGridOfThePreviousCase) {
    CaseGrid data = caseThreeAfterCaseOne({4, 5});
    FixedTimeStepsGenerator generator(1, 1);
    generator.makeStepsFor(data.on(3));
    generator.makeStepsFor(data.on(1));
    EXPECT_EQ(data.grid(), (Grid{{0, true, 0}, {1, true, 1}}));
}

// The message is compared in full. Its observation number is the row counted from 0 over all the
// data, not within the case, so the third time of case 3 is observation 4.
struct BadRowsCase {
    const char* name;
    int numerator;
    int denominator;
    std::vector<double> times;
    std::string message;
};

void PrintTo(const BadRowsCase& c, std::ostream* os) { *os << c.name; }

class FixedBadRowsTest : public ::testing::TestWithParam<BadRowsCase> {};

TEST_P(FixedBadRowsTest, NamesTheRowAndTheCase) {
    const BadRowsCase& c = GetParam();
    CaseGrid data = caseThreeAfterCaseOne(c.times);
    FixedTimeStepsGenerator generator(c.numerator, c.denominator);
    // Fetched outside the try block, so that the expected error can come from makeStepsFor()
    // alone.
    Environment* env = data.on(3);
    try {
        generator.makeStepsFor(env);
        FAIL() << "no ExtraDataError";
    } catch (const FixedTimeStepsGenerator::ExtraDataError& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
    }
}

// SameRoundedTime: 1.2 / 0.5 + 0.5 = 2.9 and 1.24 / 0.5 + 0.5 = 2.98 both give index 2.
// EarlierRoundedTime: 0.6 gives 1.7, so index 1 after index 2. An index can fit while its time
// doesn't: -5e9 with step 5 has index -1000000000, yet the time itself is below the smallest int.
// In OddIndexTimesThreeHalves the index is 1431655765; being odd, it can't be halved before the
// multiplication by 3, and the numerator 4294967295 is too large.
INSTANTIATE_TEST_SUITE_P(
    Cases, FixedBadRowsTest,
    ::testing::Values(
        BadRowsCase{"SameRoundedTime",
                    1,
                    2,
                    {0, 1.2, 1.24},
                    "Observation 4 (case 3) overlaps in rounded time with previous observation. "
                    "Aborting."},
        BadRowsCase{"EarlierRoundedTime",
                    1,
                    2,
                    {0, 1.2, 0.6},
                    "Observation 4 (case 3) lies before the previous observation in rounded "
                    "time. Aborting."},
        BadRowsCase{"NaNTime",
                    1,
                    2,
                    {0, 1, kNaN},
                    "Observation 4 (case 3) has a time that is not finite. Aborting."},
        BadRowsCase{"InfiniteFirstTime",
                    1,
                    2,
                    {kInf, 1},
                    "Observation 2 (case 3) has a time that is not finite. Aborting."},
        BadRowsCase{"MinusInfiniteTime",
                    1,
                    2,
                    {0, -kInf},
                    "Observation 3 (case 3) has a time that is not finite. Aborting."},
        // 2147483647.5 rounds to 2^31, one past the largest int.
        BadRowsCase{"IndexAboveInt",
                    1,
                    1,
                    {2147483646, 2147483647, 2147483647.5},
                    "Observation 4 (case 3) has a time beyond the range of lattice indices. "
                    "Aborting."},
        BadRowsCase{"IndexBelowInt",
                    1,
                    1,
                    {-3e9},
                    "Observation 2 (case 3) has a time beyond the range of lattice indices. "
                    "Aborting."},
        // Index 429496730 fits an int, 429496730 * 5 does not.
        BadRowsCase{"LatticeTimeAboveInt",
                    5,
                    1,
                    {2147483640, 2147483645, 2147483650},
                    "Observation 4 (case 3) has a lattice time too large for the rational "
                    "type. Aborting."},
        BadRowsCase{"LatticeTimeBelowInt",
                    5,
                    1,
                    {-5e9},
                    "Observation 2 (case 3) has a lattice time too large for the rational "
                    "type. Aborting."},
        BadRowsCase{"OddIndexTimesThreeHalves",
                    3,
                    2,
                    {2147483646, 2147483647.5},
                    "Observation 3 (case 3) has a lattice time too large for the rational "
                    "type. Aborting."}),
    [](const ::testing::TestParamInfo<BadRowsCase>& info) { return std::string(info.param.name); });

// After an error the Environment holds a partial grid, not an empty one or that of an earlier
// case: indices 0, 1 and 2 are in place when the third observation rounds to index 2 again.
TEST(FixedTimeStepsGeneratorTest, KeepsThePointsBuiltBeforeAnOverlap) {
    CaseGrid data = caseThreeAfterCaseOne({0, 1.2, 1.24});
    FixedTimeStepsGenerator generator(1, 2);
    EXPECT_THROW(generator.makeStepsFor(data.on(3)), FixedTimeStepsGenerator::ExtraDataError);
    EXPECT_EQ(data.grid(), (Grid{{0, true, 2}, {0.5, false, 2}, {1, true, 3}}));
}

// With step 1/2, 1.25 / 0.5 + 0.5 is exactly 3, so a time halfway between two points goes up, and
// -0.3 gives -0.1, whose floor is -1. Index 3 of step 1/3 must be exactly 1.0, which EXPECT_EQ on
// doubles checks without tolerance.
TEST(FixedTimeStepsGeneratorTest, ConvertsBetweenTimesAndIndices) {
    const FixedTimeStepsGenerator halves(1, 2);
    EXPECT_EQ(halves.integerTime(1.2), 2);
    EXPECT_EQ(halves.integerTime(1.25), 3);
    EXPECT_EQ(halves.integerTime(-0.3), -1);
    EXPECT_EQ(halves.timeFromInteger(3), 1.5);
    EXPECT_EQ(halves.timeFromInteger(-1), -0.5);
    EXPECT_EQ(FixedTimeStepsGenerator(1, 3).timeFromInteger(3), 1.0);
    EXPECT_EQ(FixedTimeStepsGenerator(1, 1).integerTime(2.5), 3);
}

// Both directions report std::out_of_range here, not the ExtraDataError of makeStepsFor(), as no
// row or case is known. With step 5, index 429496729 gives 2147483645, which fits an int; the next
// index gives 2147483650, which doesn't.
TEST(FixedTimeStepsGeneratorTest, RefusesConversionsOutsideInt) {
    const FixedTimeStepsGenerator fives(5, 1);
    EXPECT_EQ(fives.timeFromInteger(429496729), 2147483645.0);
    try {
        fives.timeFromInteger(429496730);
        FAIL() << "no out_of_range";
    } catch (const std::out_of_range& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Lattice point 429496730 has a time that does not fit the rational type");
    }
    try {
        FixedTimeStepsGenerator(1, 1).integerTime(3e9);
        FAIL() << "no out_of_range";
    } catch (const std::out_of_range& e) {
        EXPECT_EQ(std::string(e.what()), "Time 3e+09 has no lattice index in int");
    }
    // NaN compares false with both limits, so a check that asks only whether a value is too small
    // or too large would let it through.
    EXPECT_THROW(FixedTimeStepsGenerator(1, 1).integerTime(kNaN), std::out_of_range);
}

// INT_MIN can't be negated in an int, so INT_MIN / -2 works only if the factor 2 is removed first
// or a wider type is used; the result 2^30 fits again.
TEST(FixedTimeStepsGeneratorTest, KeepsTheStepInLowestTerms) {
    using Step = FixedTimeStepsGenerator::Step;
    EXPECT_EQ(FixedTimeStepsGenerator(2, 4).step(), Step(1, 2));
    EXPECT_EQ(FixedTimeStepsGenerator(-6, -4).step(), Step(3, 2));
    EXPECT_EQ(FixedTimeStepsGenerator(INT_MIN, -2).step(), Step(1073741824, 1));
}

// Has no name field: the suite is instantiated without a name generator, so its tests are numbered
// and PrintTo shows the fraction.
struct BadStepCase {
    int numerator;
    int denominator;
    std::string message;
};

void PrintTo(const BadStepCase& c, std::ostream* os) { *os << c.numerator << "/" << c.denominator; }

class FixedBadStepTest : public ::testing::TestWithParam<BadStepCase> {};

TEST_P(FixedBadStepTest, IsRefusedAtConstruction) {
    const BadStepCase& c = GetParam();
    try {
        FixedTimeStepsGenerator generator(c.numerator, c.denominator);
        FAIL() << "step " << c.numerator << "/" << c.denominator << " accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
    }
}

// The messages quote the step in lowest terms with the sign in the numerator: -2/4 is reported as
// -1/2 and 0/5 as 0/1. A zero denominator has its own message, also for 0/0. The two INT_MIN steps
// become 2147483648 once the signs are moved, one more than the largest int, in the numerator and
// in the denominator.
INSTANTIATE_TEST_SUITE_P(
    Cases, FixedBadStepTest,
    ::testing::Values(
        BadStepCase{1, -2, "Lattice step must be positive; got -1/2"},
        BadStepCase{-2, 4, "Lattice step must be positive; got -1/2"},
        BadStepCase{0, 5, "Lattice step must be positive; got 0/1"},
        BadStepCase{1, 0, "Lattice step denominator must not be 0"},
        BadStepCase{0, 0, "Lattice step denominator must not be 0"},
        BadStepCase{INT_MIN, -1,
                    "Lattice step is too large for the integer type; got 2147483648/1"},
        BadStepCase{-1, INT_MIN,
                    "Lattice step is too large for the integer type; got 1/2147483648"}));

}  // namespace
}  // namespace qorvel
