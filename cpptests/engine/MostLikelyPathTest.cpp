#include "engine/MostLikelyPath.h"

#include <algorithm>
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

// The enumeration lists each case's paths in lexicographic order of their
// states, so the first path of largest probability (up to rounding) is the
// expected one.
std::map<int, const ListedPath*> bestPaths(const std::vector<ListedPath>& paths) {
    std::map<int, const ListedPath*> best;
    for (const ListedPath& path : paths) {
        const ListedPath*& held = best[path.subject];
        if (held == nullptr || path.probability > held->probability * (1 + 1e-12)) held = &path;
    }
    return best;
}

void expectMostLikelyPaths(const BuiltPlan& plan, const std::string& label) {
    const std::vector<ListedPath> paths = listPaths(plan);
    const std::map<int, const ListedPath*> best = bestPaths(paths);
    std::unique_ptr<Manager> manager = planManager(plan);
    MostLikelyPath decoded(true);
    double results[kResults];
    analyseRun(*manager, results, decoded);
    ASSERT_EQ(decoded.subjects().size(), best.size()) << label;
    std::size_t j = 0;
    for (std::size_t c = 0; c < decoded.subjects().size(); ++c) {
        const ListedPath& expected = *best.at(decoded.subjects()[c]);
        EXPECT_NEAR(decoded.logProbabilities()[c], std::log(expected.probability), 1e-10)
            << label << ", subject " << expected.subject;
        for (const ListedPoint& point : expected.points) {
            ASSERT_LT(j, decoded.points().size()) << label;
            EXPECT_EQ(decoded.points()[j].subject, expected.subject) << label;
            EXPECT_EQ(decoded.points()[j].time, point.time) << label;
            EXPECT_EQ(decoded.states()[j], point.state)
                << label << ", subject " << expected.subject << " time " << point.time;
            ++j;
        }
    }
    EXPECT_EQ(j, decoded.points().size()) << label;

    MostLikelyPath atVisits(false);
    analyseRun(*manager, results, atVisits);
    std::size_t v = 0;
    for (std::size_t k = 0; k < decoded.points().size(); ++k) {
        if (!decoded.points()[k].isObservation) continue;
        ASSERT_LT(v, atVisits.points().size()) << label;
        EXPECT_EQ(atVisits.states()[v], decoded.states()[k]) << label;
        EXPECT_EQ(plan.time[atVisits.points()[v].row], atVisits.points()[v].time) << label;
        ++v;
    }
    EXPECT_EQ(v, plan.subject.size()) << label;
}

// Per case, the listed paths summed by what they pass through at the
// observations: the state and history values of each observation's node.
using VisitKey = std::vector<std::pair<unsigned, std::vector<double>>>;

std::map<int, std::map<VisitKey, double>> visitSums(const std::vector<ListedPath>& paths) {
    std::map<int, std::map<VisitKey, double>> sums;
    for (const ListedPath& path : paths) {
        VisitKey key;
        for (const ListedPoint& point : path.points)
            if (point.isObservation) key.emplace_back(point.state, point.history);
        sums[path.subject][key] += path.probability;
    }
    return sums;
}

// The decoded sequence at the observations has the largest sum of the paths
// through it, and is a sequence that some paths pass through.
void expectMostLikelyAtVisits(const BuiltPlan& plan, const std::string& label) {
    const auto sums = visitSums(listPaths(plan));
    std::unique_ptr<Manager> manager = planManager(plan);
    MostLikelyPath decoded(true, MostLikelyPath::Decoding::Observations);
    manager->analyse(decoded);
    ASSERT_EQ(decoded.subjects().size(), sums.size()) << label;
    std::size_t j = 0;
    for (std::size_t c = 0; c < decoded.subjects().size(); ++c) {
        const int subject = decoded.subjects()[c];
        const std::map<VisitKey, double>& keys = sums.at(subject);
        double best = 0.0;
        for (const auto& entry : keys) best = std::max(best, entry.second);
        EXPECT_NEAR(decoded.logProbabilities()[c], std::log(best), 1e-10)
            << label << ", subject " << subject;
        // The decoded states, against the keys that reach the best sum.
        std::vector<unsigned> states;
        for (; j < decoded.points().size() && decoded.points()[j].subject == subject; ++j) {
            EXPECT_TRUE(decoded.points()[j].isObservation) << label;
            EXPECT_EQ(plan.time[decoded.points()[j].row], decoded.points()[j].time) << label;
            states.push_back(decoded.states()[j]);
        }
        bool found = false;
        for (const auto& [key, sum] : keys) {
            if (sum < best * (1 - 1e-10) || key.size() != states.size()) continue;
            bool same = true;
            for (std::size_t v = 0; v < key.size(); ++v) same = same && key[v].first == states[v];
            found = found || same;
        }
        EXPECT_TRUE(found) << label << ", subject " << subject;
    }
    EXPECT_EQ(j, decoded.points().size()) << label;
}

class MostLikelyPathTest : public ::testing::TestWithParam<unsigned> {};

TEST_P(MostLikelyPathTest, IsTheMostProbableCompletePath) {
    Dice dice(GetParam());
    expectMostLikelyPaths(randomBuiltPlan(dice), "seed " + std::to_string(GetParam()));
}

// Markov models (a key is the states at the observations) and models with
// history terms (state and history values).
TEST_P(MostLikelyPathTest, AtTheObservationsIsTheLargestSumOverPathsBetweenThem) {
    Dice dice(GetParam() + 1000);
    PlanOptions options;
    options.pathTerms = GetParam() % 2 == 0;
    expectMostLikelyAtVisits(randomBuiltPlan(dice, options), "seed " + std::to_string(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(RandomModels, MostLikelyPathTest, ::testing::Range(1u, 31u));

// All coefficients 0: every move out of a state is equally likely, so many
// paths tie and the lowest state at the first difference must win. Time in
// state and logit misclassification take part (with zero slopes).
TEST(MostLikelyPathTieTest, TakesTheLexicographicallyFirstOfEqualPaths) {
    BuiltPlan plan;
    plan.nStates = 3;
    plan.args = returningTimeInStateArgs(false);
    plan.values.assign(10, 0.0);
    plan.subject = {1, 1, 1, 2, 2};
    plan.time = {0, 3, 5, 0, 4};
    plan.state = {0, 1, -1, 0, 0};
    expectMostLikelyPaths(plan, "ties");
}

}  // namespace
}  // namespace qorvel
