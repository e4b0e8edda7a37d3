#include "engine/Route.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/ModelKit.h"
#include "engine/RouteRuns.h"

namespace qorvel {
namespace {

using namespace enginetest;

// Every request under every setting, for models with and without history
// computers: the route, its fallback, whether it splits over threads, and
// whether the request leaves the setting's route (a reason is given then).
struct Expected {
    Request request;
    RouteSetting setting;
    bool hasHistory;
    RouteName route, fallback;
    bool splits, hasReason;
};

TEST(ChooseRouteTest, FollowsTheRuleAndSaysWhyNot) {
    using R = Request;
    using S = RouteSetting;
    using N = RouteName;
    const Expected table[] = {
        // Enumeration: likelihood and counts; the gradient as "automatic".
        {R::likelihood, S::exhaustive, false, N::exhaustive, N::exhaustive, false, false},
        {R::count, S::exhaustive, true, N::exhaustive, N::exhaustive, false, false},
        {R::gradient, S::exhaustive, false, N::markov, N::markov, true, true},
        {R::gradient, S::exhaustive, true, N::kept, N::merged, true, true},
        // Automatic: matrix products, or kept lattices falling back to the walk.
        {R::likelihood, S::automatic, false, N::markov, N::markov, true, false},
        {R::count, S::automatic, false, N::markov, N::markov, true, false},
        {R::gradient, S::automatic, false, N::markov, N::markov, true, false},
        {R::likelihood, S::automatic, true, N::kept, N::merged, true, false},
        {R::gradient, S::automatic, true, N::kept, N::merged, true, false},
        {R::count, S::automatic, true, N::merged, N::merged, true, true},
        // A route named.
        {R::likelihood, S::merged, true, N::merged, N::merged, true, false},
        {R::gradient, S::merged, false, N::merged, N::merged, true, false},
        {R::count, S::merged, false, N::merged, N::merged, true, false},
        {R::likelihood, S::markov, false, N::markov, N::markov, true, false},
        {R::gradient, S::kept, true, N::kept, N::merged, true, false},
        {R::count, S::kept, true, N::merged, N::merged, true, true},
        // Analyses read merged lattices whatever the setting.
        {R::analysis, S::exhaustive, false, N::merged, N::merged, true, true},
        {R::analysis, S::automatic, true, N::merged, N::merged, true, true},
        {R::analysis, S::markov, false, N::merged, N::merged, true, true},
        {R::analysis, S::merged, true, N::merged, N::merged, true, false},
    };
    for (const Expected& e : table) {
        const std::string label = std::string(routeSettingName(e.setting)) + ", request " +
                                  std::to_string(static_cast<int>(e.request)) +
                                  (e.hasHistory ? ", history" : "");
        const RouteChoice choice = chooseRoute(e.request, e.setting, e.hasHistory);
        EXPECT_STREQ(routeName(choice.route), routeName(e.route)) << label;
        EXPECT_STREQ(routeName(choice.fallback), routeName(e.fallback)) << label;
        EXPECT_EQ(choice.splits, e.splits) << label;
        EXPECT_EQ(choice.reason != nullptr, e.hasReason) << label;
    }
}

TEST(ChooseRouteTest, SettingsByNameAndCode) {
    EXPECT_EQ(routeSetting(0), RouteSetting::exhaustive);
    EXPECT_EQ(routeSetting(1), RouteSetting::automatic);
    EXPECT_EQ(routeSetting(2), RouteSetting::merged);
    for (RouteSetting s : {RouteSetting::exhaustive, RouteSetting::automatic, RouteSetting::merged,
                           RouteSetting::markov, RouteSetting::kept})
        EXPECT_EQ(routeSetting(routeSettingName(s)), s);
    try {
        routeSetting("collapsed");
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(),
                     "the evaluator setting must be one of \"exhaustive\", \"automatic\", "
                     "\"merged\", \"markov\", \"kept\"; got \"collapsed\"");
    }
    EXPECT_THROW(routeSetting(3), std::invalid_argument);
    EXPECT_THROW(chooseRoute(Request::likelihood, RouteSetting::markov, true),
                 std::invalid_argument);
    EXPECT_THROW(chooseRoute(Request::likelihood, RouteSetting::kept, false),
                 std::invalid_argument);
}

// Two states, 0 -> 1 with 1 absorbing (intercept at position 0, with
// history a "TIS" slope at 1), and 1 seen as 0 with the fixed probability
// `error` (position 2): at 0 the first case (seen in 1, then in 0) meets an
// impossible observation, a point no optimiser should reach but may try.
std::unique_ptr<Model> seenWrongly(bool history, double error) {
    const Array1D<unsigned long long> first(1);  // the one effective value; history slot 0
    auto moves = std::make_unique<SumLinearProducts>();
    moves->insert(std::make_unique<ConstantLinearProduct>(
        std::make_unique<InterceptCoefficients>(toArray({-1.0}), first, 0)));
    if (history)
        moves->insert(std::make_unique<PathDependentLinearProduct>(
            std::make_unique<SlopeCoefficients>(toArray({0.2}),
                                                Array2D<unsigned long long>(first, 1), 1),
            first));
    auto errors = std::make_unique<SimpleSpecification>(
        std::make_unique<ConstantLinearProduct>(
            std::make_unique<InterceptCoefficients>(toArray({error}), first, 2)),
        2, permissions(2, {{1, 0}}));
    return std::make_unique<Model>(
        0, std::make_unique<Specification>(permissions(2, {{0, 1}}), std::move(moves)),
        std::move(errors), history ? timeInState(0.5) : nullptr, 3);
}

const Rows kSeenWrongly{
    {1, 1, 1, 2, 2, 3, 3}, {0, 1, 3, 0, 2, 0, 4}, {0, 1, 0, 0, 1, 0, 0}, {}, {}};

struct Outcome {
    bool threw = false;
    std::string error;
    std::vector<double> results, gradient;
};

// A run as the host makes it: a failed one is followed by discardRunState.
Outcome runOnce(Manager& manager, bool withGradient) {
    Outcome out;
    try {
        const RunResults r = withGradient ? manager.gradient(out.gradient) : manager.likelihood();
        const auto values = r.values();
        out.results.assign(values.begin(), values.end());
    } catch (const std::exception& e) {
        out.threw = true;
        out.error = e.what();
        manager.discardRunState();
    }
    return out;
}

struct FailureCase {
    bool history;
    RouteSetting setting;
    bool withGradient;
    unsigned threads;
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << (c.history ? "history, " : "Markov, ") << routeSettingName(c.setting)
        << (c.withGradient ? ", gradient, " : ", likelihood, ") << c.threads << " threads";
}

class FailedRunTest : public ::testing::TestWithParam<FailureCase> {};

// An optimiser's trial point where a case is impossible fails the run; the
// next run at the good point gives the first run's results bit for bit and
// uses the kept counting run or kept lattices of the first run, not new ones.
TEST_P(FailedRunTest, KeepsTheEngineAndWhatItKept) {
    const FailureCase& c = GetParam();
    auto manager = makeManager(kSeenWrongly, seenWrongly(c.history, 0.2));
    manager->setRoutes(c.setting);
    manager->setThreads(c.threads);
    const Outcome good = runOnce(*manager, c.withGradient);
    ASSERT_FALSE(good.threw) << good.error;
    const RouteName route =
        manager->routeFor(c.withGradient ? Request::gradient : Request::likelihood).route;
    const LatticeCensus* census = manager->census();
    const std::uint64_t censusId = census ? census->id() : 0;
    const StructuredEvaluator* kept = manager->structuredEvaluator();
    const LatticeStructure* structure = kept ? kept->structure() : nullptr;
    // Every counting run, kept lattices' own included, gets a new census id.
    const std::uint64_t structureId = structure ? structure->census().id() : 0;
    if (c.threads == 1) {
        if (route == RouteName::markov) {
            EXPECT_NE(census, nullptr);
        }
        if (route == RouteName::kept) {
            EXPECT_NE(structure, nullptr);
        }
    }

    manager->replaceModel(seenWrongly(c.history, 0.0));
    for (int pass = 0; pass < 2; ++pass) {
        const Outcome bad = runOnce(*manager, c.withGradient);
        EXPECT_TRUE(bad.threw);
        EXPECT_EQ(bad.error,
                  "Model is inconsistent with data at case 1: Generated path has an impossible "
                  "observation.");
    }

    manager->replaceModel(seenWrongly(c.history, 0.2));
    const Outcome again = runOnce(*manager, c.withGradient);
    ASSERT_FALSE(again.threw) << again.error;
    EXPECT_EQ(again.results, good.results);
    EXPECT_EQ(again.gradient, good.gradient);
    EXPECT_EQ(manager->census(), census);
    if (census) {
        EXPECT_EQ(manager->census()->id(), censusId);
    }
    EXPECT_EQ(manager->structuredEvaluator(), kept);
    if (structure) {
        ASSERT_NE(manager->structuredEvaluator()->structure(), nullptr);
        EXPECT_EQ(manager->structuredEvaluator()->structure()->census().id(), structureId);
    }
}

std::vector<FailureCase> failureCases() {
    std::vector<FailureCase> cases;
    for (bool history : {false, true})
        for (RouteSetting setting :
             {RouteSetting::exhaustive, RouteSetting::automatic, RouteSetting::merged})
            for (bool withGradient : {false, true})
                for (unsigned threads : {1u, 2u}) {
                    if (setting == RouteSetting::exhaustive && threads > 1) continue;
                    cases.push_back({history, setting, withGradient, threads});
                }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Routes, FailedRunTest, ::testing::ValuesIn(failureCases()));

// A route named by the setting runs what the automatic choice runs, bit for
// bit; one the model cannot take is refused, leaving the setting as it was.
TEST(RouteSettingTest, NamedRoutesRunWhatTheAutomaticChoiceRuns) {
    for (bool history : {false, true}) {
        auto manager = makeManager(kSeenWrongly, seenWrongly(history, 0.2));
        manager->setRoutes(RouteSetting::automatic);
        const Outcome automatic = runOnce(*manager, true);
        ASSERT_FALSE(automatic.threw) << automatic.error;
        const RouteSetting named = history ? RouteSetting::kept : RouteSetting::markov;
        const RouteSetting refused = history ? RouteSetting::markov : RouteSetting::kept;
        manager->setRoutes(named);
        EXPECT_EQ(runOnce(*manager, true).results, automatic.results);
        EXPECT_EQ(runOnce(*manager, true).gradient, automatic.gradient);
        EXPECT_THROW(manager->setRoutes(refused), std::invalid_argument);
        EXPECT_EQ(manager->routes(), named);
    }
}

}  // namespace
}  // namespace qorvel
