#include <cmath>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "engine/ModelKit.h"
#include "engine/RouteRuns.h"

namespace qorvel {
namespace {

using namespace enginetest;

TEST(RecorderTest, PrintsTheCountersOfARun) {
    // Paths (0, 0, 2), (0, 1, 2), (0, 2, 2) share their root: 7 evaluated nodes of 9.
    auto model = std::make_unique<Model>(
        0, logit(3, {{0, 1}, {0, 2}, {1, 2}}, LogitTerms{{0, 0, 0}, {}, {}, {}}), nullptr, nullptr);
    auto manager = makeManager(Rows{{1, 1}, {0, 2}, {0, 2}, {}, {}}, std::move(model));
    double results[kResults];
    enumerate(*manager, results, 0);
    std::ostringstream os;
    os.precision(9);
    os << *manager->recorder() << 1.0 / 3;
    EXPECT_EQ(os.str(),
              "1 cases with 3 good paths and 7 good nodes.\n"
              "The paths had 9 total nodes, so we would calculate only 77.8%.\n"
              "Average path length = 3.  3 bad nodes.\n"
              "0.333333333");
}

// One case observed in state 0 at every one of n + 1 lattice points, under
// three states with moves 0 -> 1 and 0 -> 2 and every coefficient 0: each step
// stays with probability 1/3, so -2 log L = 2 n log 3 exactly, while 3^-n
// itself is below the smallest double from n = 679 on.
Rows stayingCase(int n) {
    Rows rows;
    for (int t = 0; t <= n; ++t) {
        rows.subject.push_back(1);
        rows.time.push_back(t);
        rows.state.push_back(0);
    }
    return rows;
}

class LongPathTest : public ::testing::TestWithParam<int> {};

TEST_P(LongPathTest, LikelihoodOfAPathBelowTheSmallestDoubleIsExact) {
    const int n = GetParam();
    auto model = std::make_unique<Model>(
        0, logit(3, {{0, 1}, {0, 2}}, LogitTerms{{0.0, 0.0}, {}, {}, {}}), nullptr, nullptr);
    auto manager = makeManager(stayingCase(n), std::move(model));
    double exhaustive[kResults], collapsed[kResults];
    enumerate(*manager, exhaustive, 1);
    collapse(*manager, collapsed, 1);
    const double expected = 2.0 * n * std::log(3.0);
    EXPECT_NEAR(-2 * exhaustive[0], expected, 1e-13 * expected);
    EXPECT_NEAR(-2 * collapsed[0], expected, 1e-13 * expected);
    EXPECT_EQ(exhaustive[2], 1) << "one complete path";
    EXPECT_EQ(exhaustive[3], n + 1) << "every node evaluated once";
}

INSTANTIATE_TEST_SUITE_P(Lengths, LongPathTest, ::testing::Values(1, 669, 670, 679, 1100, 3000));

TEST(RecorderTest, SumsPathsWhoseProbabilitiesLieFarApart) {
    // Two states, 0 -> 1 with intercept 0 and 1 absorbing; 0 seen at time 0,
    // nothing seen at time n. The path that moves at step k has probability
    // 2^-k, the one that never moves 2^-n: together exactly 1, although the
    // smallest terms are far below the smallest double.
    const int n = 3000;
    auto model = std::make_unique<Model>(0, logit(2, {{0, 1}}, LogitTerms{{0.0}, {}, {}, {}}),
                                         nullptr, nullptr);
    auto manager =
        makeManager(Rows{{1, 1}, {0, static_cast<double>(n)}, {0, -1}, {}, {}}, std::move(model));
    double results[kResults];
    enumerate(*manager, results, 1);
    EXPECT_EQ(results[2], n + 1);
    EXPECT_NEAR(results[0], 0.0, 1e-12);
}

}  // namespace
}  // namespace qorvel
