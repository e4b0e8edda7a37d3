#include <sstream>

#include <gtest/gtest.h>

#include "engine/ModelKit.h"

namespace qorvel {
namespace {

using namespace enginetest;

TEST(RecorderTest, PrintsTheCountersOfARun) {
    // Paths (0, 0, 2), (0, 1, 2), (0, 2, 2) share their root: 7 evaluated nodes of 9.
    auto model = std::make_unique<Model>(
        0, logit(3, {{0, 1}, {0, 2}, {1, 2}}, LogitTerms{{0, 0, 0}, {}, {}, {}}), nullptr, nullptr);
    auto manager = makeManager(Rows{{1, 1}, {0, 2}, {0, 2}, {}, {}}, std::move(model));
    double results[Manager::nResults];
    manager->go(results, 0);
    std::ostringstream os;
    os.precision(9);
    os << *manager->recorder() << 1.0 / 3;
    EXPECT_EQ(os.str(),
              "1 cases with 3 good paths and 7 good nodes.\n"
              "The paths had 9 total nodes, so we would calculate only 77.8%.\n"
              "Average path length = 3.  3 bad nodes.\n"
              "0.333333333");
}

}  // namespace
}  // namespace qorvel
