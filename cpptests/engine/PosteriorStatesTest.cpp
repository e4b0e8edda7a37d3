/*
 * Compares the posterior state probabilities computed by a lattice analysis with sums over
 * explicitly listed paths, on randomly built models. Each seed yields one plan, which is both
 * enumerated path by path and run through a Manager, first reporting observations only and then
 * every grid point. Results are matched by subject and level, the index of a point on its case's
 * grid, because listed paths are indexed that way while the analysis reports times.
 */
#include "engine/PosteriorStates.h"

#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/PathListing.h"
#include "engine/RouteRuns.h"

namespace qorvel {
namespace {

using namespace enginetest;

// P(state at point k | observations) summed over the listed paths of each case.
std::map<std::pair<int, std::size_t>, std::vector<double>> bruteForce(
    const std::vector<ListedPath>& paths, unsigned nStates) {
    // Needs its own pass: the shares below divide by the complete sum of the case.
    std::map<int, double> likelihood;
    for (const ListedPath& path : paths) likelihood[path.subject] += path.probability;
    std::map<std::pair<int, std::size_t>, std::vector<double>> posterior;
    for (const ListedPath& path : paths)
        for (std::size_t k = 0; k < path.points.size(); ++k) {
            std::vector<double>& p = posterior[{path.subject, k}];
            // Fills with zeros on the first path through this point and changes nothing later, so
            // states that no path visits here keep probability 0.
            p.resize(nStates, 0.0);
            // Two paths with probabilities 0.1 and 0.3, in states 0 and 1 at this point, give 0.25
            // and 0.75.
            p[path.points[k].state] += path.probability / likelihood[path.subject];
        }
    return posterior;
}

void expectPosteriorsMatch(const BuiltPlan& plan, bool everyPoint, const std::string& label) {
    const unsigned n = static_cast<unsigned>(plan.nStates);
    const auto expected = bruteForce(listPaths(plan), n);
    std::unique_ptr<Manager> manager = planManager(plan);
    PosteriorStates posterior(n, everyPoint);
    double results[kResults];
    analyseRun(*manager, results, posterior);
    std::size_t observations = 0, reported = 0;
    for (std::size_t j = 0; j < posterior.points().size(); ++j) {
        const LatticePoint& point = posterior.points()[j];
        ++reported;
        if (point.isObservation) ++observations;
        EXPECT_TRUE(everyPoint || point.isObservation) << label;
        // Holds between visits too, where the row must still belong to the same case; only at an
        // observation must the time match as well.
        EXPECT_EQ(plan.subject[point.row], point.subject) << label;
        if (point.isObservation) {
            EXPECT_EQ(plan.time[point.row], point.time) << label;
        }
        // Recover the point's level from its time and the case's first time.
        std::size_t first = 0;
        while (plan.subject[first] != point.subject) ++first;
        const double h = static_cast<double>(plan.stepNumerator) / plan.stepDenominator;
        // Rounded because a step such as 1/3 has no exact double. With step 1/2 and first time 2,
        // time 3.5 is level 3.
        const auto level =
            static_cast<std::size_t>(std::lround((point.time - plan.time[first]) / h));
        const auto found = expected.find({point.subject, level});
        // Must be fatal, since the iterator is dereferenced below; it leaves only this function,
        // not the whole test.
        ASSERT_NE(found, expected.end()) << label;
        double total = 0.0;
        for (unsigned s = 0; s < n; ++s) {
            // Probabilities lie point by point, n states each, in the order of points().
            const double value = posterior.probabilities()[j * n + s];
            total += value;
            EXPECT_NEAR(value, found->second[s], 1e-12) << label << ", subject " << point.subject
                                                        << " time " << point.time << " state " << s;
        }
        EXPECT_NEAR(total, 1.0, 1e-12) << label;
    }
    EXPECT_EQ(observations, plan.subject.size()) << label;  // one per visit
    if (everyPoint) {
        // Together with the lookups above, this catches grid points that were left out.
        EXPECT_EQ(reported, expected.size()) << label;
    }
}

class PosteriorStatesTest : public ::testing::TestWithParam<unsigned> {};

TEST_P(PosteriorStatesTest, EqualsTheSumOverCompletePaths) {
    Dice dice(GetParam());
    const BuiltPlan plan = randomBuiltPlan(dice);
    const std::string label = "seed " + std::to_string(GetParam());
    expectPosteriorsMatch(plan, false, label + ", observations");
    expectPosteriorsMatch(plan, true, label + ", every point");
}

// The upper bound is exclusive, so the seeds are 1 to 30.
INSTANTIATE_TEST_SUITE_P(RandomModels, PosteriorStatesTest, ::testing::Range(1u, 31u));

}  // namespace
}  // namespace qorvel
