/*
 * Tests a time-step generator that rounds observation times to a lattice and folds rows that do
 * not move past the current group into it. Each test places an environment on one case, runs the
 * generator and compares the resulting grid with the list of folded indices. The grid belongs to
 * the current case, while the list grows from case to case until it is cleared.
 */
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CaseGrid.h"
#include "data/CompressedTimeStepsGenerator.h"

namespace qorvel {
namespace {

using datatest::CaseGrid;
using datatest::caseThreeAfterCaseOne;
using datatest::Grid;
using datatest::kInf;
using datatest::kNaN;
using Duplicates = std::vector<unsigned long long>;

struct GridCase {
    // The name becomes part of the test name, so it may contain only letters and digits.
    const char* name;
    std::vector<double> times;
    Grid expected;
    // Holds the lattice index of each folded row, not its row number: in LowerIndex the time 1.1
    // is listed as 1 although it joins the group at 2.
    Duplicates duplicates;
};

void PrintTo(const GridCase& c, std::ostream* os) { *os << c.name; }

class CompressedGridTest : public ::testing::TestWithParam<GridCase> {};

// In SharedIndex the times 1.1 and 1.2 both round to 1, so row 4 stands for both. The point at 2
// has no observation and carries the same row on.
TEST_P(CompressedGridTest, FoldsRowsThatDoNotPassTheirGroup) {
    const GridCase& c = GetParam();
    CaseGrid data = caseThreeAfterCaseOne(c.times);
    CompressedTimeStepsGenerator generator(1, 1);
    generator.makeStepsFor(data.on(3));
    EXPECT_EQ(data.grid(), c.expected);
    EXPECT_EQ(generator.duplicates(), c.duplicates);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CompressedGridTest,
    ::testing::Values(
        // Indices 0, 1, 1, 3: the later group is represented by its last row.
        GridCase{"SharedIndex",
                 {0, 1.1, 1.2, 3},
                 {{0, true, 2}, {1, true, 4}, {2, false, 4}, {3, true, 5}},
                 {1}},
        // Index 1 after index 2 joins the group of index 2.
        GridCase{"LowerIndex", {0, 2, 1.1}, {{0, true, 2}, {1, false, 2}, {2, true, 4}}, {1}},
        // The first group keeps its first row.
        GridCase{"FirstGroup", {0, 0.2, 1}, {{0, true, 2}, {1, true, 4}}, {0}},
        GridCase{"NoSharedIndex", {0, 2}, {{0, true, 2}, {1, false, 2}, {2, true, 3}}, {}},
        GridCase{"OneRow", {0.7}, {{1, true, 2}}, {}}),
    [](const ::testing::TestParamInfo<GridCase>& info) { return std::string(info.param.name); });

TEST(CompressedTimeStepsGeneratorTest, CollectsFoldedRowsAcrossCasesUntilCleared) {
    CaseGrid data({1, 1, 3, 3, 3}, {0, 0.1, 5, 5.2, 4});
    CompressedTimeStepsGenerator generator(1, 1);
    generator.makeStepsFor(data.on(1));
    generator.makeStepsFor(data.on(3));
    // The grid of case 1 has been replaced. Times 5, 5.2 and 4 leave a single point, which keeps
    // row 2 because it is the first group. The parentheses protect the commas from the macro.
    EXPECT_EQ(data.grid(), (Grid{{5, true, 2}}));
    EXPECT_EQ(generator.duplicates(), (Duplicates{0, 5, 4}));
    generator.clear();
    EXPECT_TRUE(generator.duplicates().empty());
    generator.makeStepsFor(data.on(1));
    EXPECT_EQ(generator.duplicates(), (Duplicates{0}));
}

TEST(CompressedTimeStepsGeneratorTest, RefusesRowsOffTheLattice) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        // With a step of 5, the time 2147483650 has the small index 429496730, but multiplying
        // back exceeds 2147483647, the largest 32-bit int. The row before it, at 2147483640, still
        // fits.
        int numerator;
        std::vector<double> times;
        const char* message;
    } cases[] = {
        {1, {0, nan, 3}, "Observation 3 (case 3) has a time that is not finite. Aborting."},
        // Checked even where the row would be folded.
        {1,
         {0, 1, 1, -3e9},
         "Observation 5 (case 3) has a time beyond the range of lattice indices. Aborting."},
        {5,
         {2147483640, 2147483650},
         "Observation 3 (case 3) has a lattice time too large for the rational type. Aborting."},
    };
    for (const auto& c : cases) {
        CaseGrid data = caseThreeAfterCaseOne(c.times);
        CompressedTimeStepsGenerator generator(c.numerator, 1);
        Environment* env = data.on(3);
        try {
            generator.makeStepsFor(env);
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const FixedTimeStepsGenerator::ExtraDataError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

}  // namespace
}  // namespace qorvel
