#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data/SubsetDataIterator.h"
#include "engine/ModelKit.h"
#include "engine/RouteRuns.h"
#include "support/AllocationCounter.h"

namespace qorvel {
namespace {

using namespace enginetest;

enum class Errors { None, Fixed, Logit };

// A three-state illness-death model with a return from illness, written out
// as plain numbers so that a reference computation can use the formulas
// directly.
struct Variant {
    std::string name;
    Errors errors;
    bool isPicky;
    bool useCovariate;
    bool useTimeInState;
};

const std::vector<Cell> kMoves = {{0, 1}, {0, 2}, {1, 0}, {1, 2}};
const std::vector<double> kIntercept = {-0.5, -1.5, -0.8, -1.0};
const std::vector<double> kSlope = {0.3, 0.2, -0.4, 0.5};
const std::vector<double> kTisSlope = {0.1, 0.25, -0.2, 0.15};
const double kTisStart = 0.5;
const std::vector<Cell> kErrorCells = {{0, 1}, {1, 0}};
const std::vector<double> kErrorIntercept = {-2.0, -1.5};
const std::vector<double> kErrorSlope = {0.4, -0.3};
const std::vector<double> kFixedErrors = {0.1, 0.2};
const unsigned kStates = 3;

// Five cases on the unit lattice: gaps with grid points, a missing state, a
// first observation other than the initial state, a single observation, and
// a death seen after a long gap.
Rows cohort() {
    return Rows{{11, 11, 11, 12, 12, 12, 13, 13, 14, 15, 15, 15},
                {0, 2, 3, 0, 1, 4, 1, 3, 2, 0, 3, 5},
                {0, 1, 2, 0, -1, 1, 1, 1, 0, 0, 0, 2},
                {0.5, -1, 2, 1, 0, -0.5, 1.5, 0.2, 3, -1, 0.7, 0.1},
                {1, 0, -1, 2, 0.5, 0, -2, 1, 0, 0.3, -0.6, 1.2}};
}

std::unique_ptr<Model> engineModel(const Variant& v) {
    LogitTerms transitions{kIntercept, {}, {}, {}};
    if (v.useCovariate) transitions.dataSlopes = {kSlope};
    if (v.useTimeInState) {
        transitions.pathSlopes = {kTisSlope};
        transitions.pathIndices = {0};
    }
    std::unique_ptr<AbstractSpecification> errors;
    if (v.errors == Errors::Logit)
        errors =
            logit(kStates, kErrorCells, LogitTerms{kErrorIntercept, {kErrorSlope}, {}, {}}, true);
    if (v.errors == Errors::Fixed) errors = fixedErrors(kStates, kErrorCells, kFixedErrors);
    return std::make_unique<Model>(0, logit(kStates, kMoves, transitions), std::move(errors),
                                   v.useTimeInState ? timeInState(kTisStart) : nullptr);
}

// What the enumeration of one variant over the cohort must give, computed by
// brute force over every state sequence.
struct Reference {
    double logLikelihood = 0;
    double paths = 0;
    double distinctNodes = 0;
    double pathNodes = 0;
};

double transitionProbability(const Variant& v, unsigned from, unsigned to, double x, double tis) {
    double denominator = 1, numerator = (from == to) ? 1 : 0;
    for (std::size_t c = 0; c < kMoves.size(); ++c) {
        if (kMoves[c].from != from) continue;
        const double e = std::exp(kIntercept[c] + (v.useCovariate ? kSlope[c] * x : 0) +
                                  (v.useTimeInState ? kTisSlope[c] * tis : 0));
        denominator += e;
        if (kMoves[c].to == to) numerator = e;
    }
    return numerator / denominator;
}

double observationProbability(const Variant& v, unsigned truth, int observed, double z) {
    if (observed < 0) return 1;
    const unsigned o = static_cast<unsigned>(observed);
    if (v.errors == Errors::None) return truth == o ? 1 : 0;
    if (v.errors == Errors::Fixed) {
        double correct = 1, value = 0;
        for (std::size_t c = 0; c < kErrorCells.size(); ++c) {
            if (kErrorCells[c].from != truth) continue;
            correct -= kFixedErrors[c];
            if (kErrorCells[c].to == o) value = kFixedErrors[c];
        }
        return truth == o ? correct : value;
    }
    double denominator = 1, numerator = truth == o ? 1 : 0;
    for (std::size_t c = 0; c < kErrorCells.size(); ++c) {
        if (kErrorCells[c].from != truth) continue;
        const double e = std::exp(kErrorIntercept[c] + kErrorSlope[c] * z);
        denominator += e;
        if (kErrorCells[c].to == o) numerator = e;
    }
    return numerator / denominator;
}

bool isAbsorbing(unsigned s) {
    for (const Cell& c : kMoves)
        if (c.from == s) return false;
    return true;
}

// With `closing`, every step of an interval between two observations reads
// the transition covariate of the observation that opens it; otherwise the
// step into a point reads the point's row.
Reference reference(const Variant& v, const Rows& rows, bool closing = false) {
    Reference result;
    std::size_t first = 0;
    while (first < rows.subject.size()) {
        std::size_t last = first;
        while (last + 1 < rows.subject.size() && rows.subject[last + 1] == rows.subject[first])
            ++last;
        // The unit lattice from the first to the last observation; each point
        // carries the row of the latest observation at or before it.
        std::vector<std::size_t> row;
        std::vector<bool> observed;
        for (int t = static_cast<int>(rows.time[first]); t <= static_cast<int>(rows.time[last]);
             ++t) {
            std::size_t r = first;
            while (r < last && rows.time[r + 1] <= t) ++r;
            row.push_back(r);
            observed.push_back(rows.time[r] == t);
        }
        const std::size_t points = row.size();
        std::vector<unsigned> states{0};
        std::set<std::vector<unsigned>> prefixes;
        double caseLikelihood = 0;
        std::function<void(double, double)> extend = [&](double probability, double tis) {
            const std::size_t k = states.size();
            if (k == points) {
                if (probability == 0) return;
                caseLikelihood += probability;
                result.paths += 1;
                result.pathNodes += static_cast<double>(points);
                for (std::size_t m = 1; m <= points; ++m)
                    prefixes.insert(std::vector<unsigned>(states.begin(), states.begin() + m));
                return;
            }
            const unsigned from = states.back();
            for (unsigned to = 0; to < kStates; ++to) {
                // Exactly timed absorbing states are entered only where they are seen.
                if (v.isPicky && isAbsorbing(to) && to != from &&
                    !(observed[k] && rows.state[row[k]] == static_cast<int>(to)))
                    continue;
                const double x = rows.covariate[closing ? row[k - 1] : row[k]];
                double p = probability * transitionProbability(v, from, to, x, tis);
                if (observed[k])
                    p *= observationProbability(v, to, rows.state[row[k]],
                                                rows.misclassificationCovariate[row[k]]);
                states.push_back(to);
                extend(p, to == from ? tis + 1 : kTisStart);
                states.pop_back();
            }
        };
        extend(1.0, kTisStart);
        result.logLikelihood += std::log(caseLikelihood);
        result.distinctNodes += static_cast<double>(prefixes.size());
        first = last + 1;
    }
    return result;
}

void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }

class LikelihoodTest : public ::testing::TestWithParam<Variant> {};

TEST_P(LikelihoodTest, EqualsTheSumOverAdmissiblePaths) {
    const Variant& v = GetParam();
    const Reference expected = reference(v, cohort());
    auto manager = makeManager(cohort(), engineModel(v), v.isPicky);

    double likelihood[kResults], count[kResults];
    enumerate(*manager, likelihood, 1);
    enumerate(*manager, count, 0);

    EXPECT_NEAR(likelihood[0], expected.logLikelihood, 1e-12 * std::abs(expected.logLikelihood));
    EXPECT_EQ(likelihood[1], 5);
    EXPECT_EQ(likelihood[2], expected.paths);
    EXPECT_EQ(likelihood[3], expected.distinctNodes)
        << "each node on a complete path evaluated once";
    EXPECT_EQ(likelihood[5], expected.pathNodes);
    EXPECT_EQ(count[0], 0.0);
    for (int k = 1; k < kResults; ++k) EXPECT_EQ(count[k], likelihood[k]) << "entry " << k;

    // A second run over a warm cache gives the same numbers.
    double again[kResults];
    enumerate(*manager, again, 1);
    for (int k = 0; k < kResults; ++k) EXPECT_EQ(again[k], likelihood[k]) << "entry " << k;
}

INSTANTIATE_TEST_SUITE_P(
    Models, LikelihoodTest,
    ::testing::Values(Variant{"DataCovariate", Errors::None, false, true, false},
                      Variant{"TimeInState", Errors::None, false, true, true},
                      Variant{"LogitErrors", Errors::Logit, false, true, true},
                      Variant{"FixedErrors", Errors::Fixed, false, false, true},
                      Variant{"PickyExact", Errors::None, true, true, false},
                      Variant{"PickyLogitErrors", Errors::Logit, true, true, true},
                      Variant{"PickyFixedErrors", Errors::Fixed, true, false, true}),
    [](const ::testing::TestParamInfo<Variant>& info) { return info.param.name; });

// Each row's transition covariate moved to the case's next row, as the host
// lays them out for closing rows: row r then holds the covariate of the
// interval that ends at it.
Rows lagged(Rows rows) {
    for (std::size_t r = rows.subject.size(); r-- > 1;)
        if (rows.subject[r] == rows.subject[r - 1]) rows.covariate[r] = rows.covariate[r - 1];
    return rows;
}

class ClosingRowsTest : public ::testing::TestWithParam<Variant> {};

// Covariates held from each visit to the next: the enumeration, the merged
// lattice and the matrix products or the kept lattices, over closing rows
// and the lagged covariates (the gradients of the routes are compared in
// MarkovEvaluatorTest and StructuredEvaluatorTest).
TEST_P(ClosingRowsTest, EveryRouteHoldsTheCovariatesOfTheVisitThatOpensTheInterval) {
    const Variant& v = GetParam();
    const double expected = reference(v, cohort(), true).logLikelihood;
    ASSERT_GT(std::abs(expected - reference(v, cohort()).logLikelihood), 1e-6)
        << "the fixture tells the two readings apart";
    auto manager = makeManager(lagged(cohort()), engineModel(v), v.isPicky);
    manager->setClosingRows(true);
    const double tolerance = 1e-11 * std::abs(expected);
    // "automatic" takes the matrix products without history terms and the
    // kept lattices with them.
    for (RouteSetting routes :
         {RouteSetting::exhaustive, RouteSetting::merged, RouteSetting::automatic}) {
        manager->setRoutes(routes);
        for (int run = 0; run < 2; ++run)  // the second over what the first kept
            EXPECT_NEAR(manager->likelihood().logLikelihood, expected, tolerance)
                << routeSettingName(routes);
    }

    // Back to the default reading on the same engine, and the lagged data
    // give the step into each visit the covariate of the visit before.
    manager->setClosingRows(false);
    EXPECT_NEAR(manager->likelihood().logLikelihood, reference(v, lagged(cohort())).logLikelihood,
                tolerance);
}

INSTANTIATE_TEST_SUITE_P(
    Models, ClosingRowsTest,
    ::testing::Values(Variant{"DataCovariate", Errors::None, false, true, false},
                      Variant{"TimeInState", Errors::None, false, true, true},
                      Variant{"LogitErrors", Errors::Logit, false, true, false},
                      Variant{"PickyExact", Errors::None, true, true, false},
                      Variant{"PickyLogitErrorsTimeInState", Errors::Logit, true, true, true}),
    [](const ::testing::TestParamInfo<Variant>& info) { return info.param.name; });

TEST(ManagerTest, PickyModeExcludesEntryIntoDeathBetweenVisits) {
    const Variant plain{"", Errors::None, false, true, false},
        picky{"", Errors::None, true, true, false};
    double a[kResults], b[kResults];
    enumerate(*makeManager(cohort(), engineModel(plain), false), a, 1);
    enumerate(*makeManager(cohort(), engineModel(picky), true), b, 1);
    EXPECT_LT(b[2], a[2]);
    EXPECT_LT(b[0], a[0]);
}

TEST(ManagerTest, CaseWithoutCompletePathNamesTheCase) {
    // A progressive model cannot go back from 1 to 0.
    auto model = std::make_unique<Model>(0, logit(2, {{0, 1}}, LogitTerms{{0.0}, {}, {}, {}}),
                                         nullptr, nullptr);
    auto manager =
        makeManager(Rows{{4, 7, 7, 7}, {0, 0, 1, 2}, {0, 0, 1, 0}, {}, {}}, std::move(model));
    double results[kResults] = {9, 9, 9, 9, 9, 9};
    try {
        enumerate(*manager, results, 1);
        FAIL() << "expected DataModelInconsistency";
    } catch (const DataModelInconsistency& e) {
        EXPECT_STREQ(
            e.what(),
            "Model is inconsistent with data at case 7:  Observed path can't come from Model.");
        EXPECT_EQ(e.caseId(), 7);
    }
    EXPECT_EQ(results[0], 9) << "results are written only by a completed run";
    EXPECT_EQ(manager->recorder()->nCases(), 2u);
    EXPECT_EQ(manager->recorder()->nGoodPaths(), 1u);
    // The engine stays usable.
    manager->selectCases(std::make_unique<SubsetDataIterator>(
        &manager->data(), std::make_unique<Array1D<int>>(Array1D<int>{4})));
    enumerate(*manager, results, 1);
    EXPECT_EQ(results[1], 1);
    EXPECT_EQ(results[0], 0);
}

TEST(ManagerTest, ObservedStateOutsideTheModelIsRejectedBeforeAnyRun) {
    const Variant v{"", Errors::Fixed, false, false, true};
    Rows rows = cohort();
    rows.state[4] = 3;
    try {
        makeManager(rows, engineModel(v));
        FAIL() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(),
                     "Observation 4 (case 12) has observed state 3, but the model's states "
                     "are 0 to 2. Aborting.");
    }
}

TEST(ManagerTest, EmptySelectionGivesZeros) {
    const Variant v{"", Errors::Logit, false, true, true};
    auto manager = makeManager(cohort(), engineModel(v));
    manager->selectCases(
        std::make_unique<SubsetDataIterator>(&manager->data(), std::make_unique<Array1D<int>>()));
    double results[kResults] = {1, 1, 1, 1, 1, 1};
    enumerate(*manager, results, 1);
    for (double r : results) EXPECT_EQ(r, 0.0);
}

TEST(ManagerTest, ReplacedModelIsUsedAndMismatchedOnesRejected) {
    const Variant v{"", Errors::Logit, false, true, true};
    const Variant exact{"", Errors::None, false, true, true};
    auto manager = makeManager(cohort(), engineModel(v));
    double first[kResults], replaced[kResults], back[kResults];
    enumerate(*manager, first, 1);
    manager->replaceModel(engineModel(exact));
    enumerate(*manager, replaced, 1);
    EXPECT_NEAR(replaced[0], reference(exact, cohort()).logLikelihood, 1e-10);
    manager->replaceModel(engineModel(v));
    enumerate(*manager, back, 1);
    EXPECT_EQ(back[0], first[0]);

    auto twoStates = std::make_unique<Model>(0, logit(2, {{0, 1}}, LogitTerms{{0.0}, {}, {}, {}}),
                                             nullptr, timeInState(1));
    EXPECT_THROW(
        {
            try {
                manager->replaceModel(std::move(twoStates));
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), "The new model has 2 states; this engine was built for 3");
                throw;
            }
        },
        std::invalid_argument);
    const Variant noHistory{"", Errors::Logit, false, true, false};
    EXPECT_THROW(manager->replaceModel(engineModel(noHistory)), std::invalid_argument);
    enumerate(*manager, back, 1);
    EXPECT_EQ(back[0], first[0]) << "a rejected model leaves the engine as it was";
}

TEST(ManagerTest, AnInterruptAbandonsAnyRunAndLeavesTheEngineUsable) {
    const Variant v{"", Errors::Logit, false, true, true};
    auto manager = makeManager(cohort(), engineModel(v));
    double expected[kResults], results[kResults];
    enumerate(*manager, expected, 1);
    manager->environment().setUniformSource([] { return 0.5; });
    int polls = 0;
    manager->environment().setInterruptCheck([&] { return ++polls == 3; });
    const std::function<void()> runs[] = {
        [&] { enumerate(*manager, results, 1); }, [&] { enumerate(*manager, results, 0); },
        [&] { collapse(*manager, results, 1); }, [&] { manager->simulate(); }};
    for (const auto& run : runs) {
        polls = 0;
        try {
            run();
            ADD_FAILURE() << "not interrupted";
        } catch (const Interrupted& e) {
            EXPECT_STREQ(e.what(), "interrupted");
        }
        EXPECT_EQ(polls, 3) << "polled before every case; stopped at the third";
    }
    // A check that never fires is polled once per case of these small trees.
    manager->environment().setInterruptCheck([&] { return ++polls < 0; });
    polls = 0;
    enumerate(*manager, results, 1);
    EXPECT_EQ(polls, 5);
    for (int k = 0; k < kResults; ++k) EXPECT_EQ(results[k], expected[k]) << "entry " << k;
    collapse(*manager, results, 1);
    EXPECT_NEAR(results[0], expected[0], 1e-12 * std::abs(expected[0]));
}

TEST(ManagerTest, TheExhaustiveWalkPollsWithinOneCase) {
    // Case 1 has 3^30 paths; the walk must give up at its first poll within
    // the case. Case 2 is small and is then computed as if nothing happened.
    auto everyMove = [] {
        return std::make_unique<Model>(0,
                                       logit(3, {{0, 1}, {0, 2}, {1, 0}, {1, 2}, {2, 0}, {2, 1}},
                                             LogitTerms{{0, 0, 0, 0, 0, 0}, {}, {}, {}}),
                                       nullptr, nullptr);
    };
    const Rows rows{{1, 1, 2, 2}, {0, 30, 0, 2}, {0, -1, 0, 1}, {}, {}};
    auto manager = makeManager(rows, everyMove());
    int polls = 0;
    manager->environment().setInterruptCheck([&] { return ++polls == 2; });
    double results[kResults];
    EXPECT_THROW(enumerate(*manager, results, 1), Interrupted);
    EXPECT_EQ(polls, 2);
    manager->selectCases(std::make_unique<SubsetDataIterator>(
        &manager->data(), std::make_unique<Array1D<int>>(Array1D<int>{2})));
    enumerate(*manager, results, 1);
    // Two steps from 0 to 1 with every move at probability 1/3.
    EXPECT_NEAR(results[0], std::log(3 * (1.0 / 9)), 1e-12);
    EXPECT_EQ(results[1], 1);
}

TEST(ManagerTest, EnumerationAllocatesNothingPerPath) {
    // Same grid length, very different numbers of paths: a warm run must
    // allocate the same amount for both (time points and per-run objects only).
    Rows few{std::vector<int>(13, 1), {}, std::vector<int>(13, 0), {}, {}};
    for (int t = 0; t <= 12; ++t) few.time.push_back(t);
    const Rows many{{1, 1}, {0, 12}, {0, -1}, {}, {}};
    auto countAllocations = [](const Rows& rows) {
        const Variant v{"", Errors::None, false, false, true};
        auto manager = makeManager(rows, engineModel(v));
        double results[kResults];
        enumerate(*manager, results, 1);
        testing::AllocationCounter counter;
        enumerate(*manager, results, 1);
        return std::make_pair(counter.count(), results[2]);
    };
    const auto [fewAllocations, fewPaths] = countAllocations(few);
    const auto [manyAllocations, manyPaths] = countAllocations(many);
    ASSERT_GT(manyPaths, 100 * fewPaths);
    EXPECT_EQ(manyAllocations, fewAllocations);
}

}  // namespace
}  // namespace qorvel
