#include "engine/StructuredEvaluator.h"

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <cmath>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "context/Interrupted.h"
#include "data/DataIterator.h"
#include "data/SubsetDataIterator.h"
#include "engine/BuiltModels.h"
#include "engine/EvaluatorRuns.h"
#include "engine/RouteRuns.h"
#include "support/AllocationCounter.h"

namespace qorvel {
namespace {

using namespace enginetest;

// One run over the kept structure or over the merged lattice.
Outcome run(Manager& manager, bool kept, Run what) {
    manager.setRoutes(kept ? RouteSetting::automatic : RouteSetting::merged);
    return runOnce(manager, what);
}

// The kept structure against the merged lattice, the gradient to 1e-9.
void expectSameRuns(Manager& manager, const std::string& label) {
    enginetest::expectSameRuns(
        manager,
        [](Manager& m, bool kept) {
            m.setRoutes(kept ? RouteSetting::automatic : RouteSetting::merged);
        },
        1e-9, label);
}

// Each case alone (a selection of one) over the merged lattice gives the
// kept run's per-case log-likelihood and gradient, and the totals are their
// sums in case order.
void expectCaseParts(Manager& manager, const BuiltPlan& plan, const std::string& label) {
    StructuredEvaluator* kept = manager.structuredEvaluator();
    ASSERT_NE(kept, nullptr) << label;
    manager.setKeepsCaseGradients(true);
    const Outcome all = run(manager, true, Run::Gradient);
    ASSERT_FALSE(all.threw) << label << ": " << all.error;
    std::vector<double> logLikelihoods;
    for (const CaseResults::Case& c : kept->caseResults().cases())
        logLikelihoods.push_back(c.logLikelihood);
    const std::vector<double> gradients = kept->caseGradients().cases();
    manager.setKeepsCaseGradients(false);
    std::vector<int> subjects;
    for (int s : plan.subject)
        if (subjects.empty() || subjects.back() != s) subjects.push_back(s);
    const std::size_t q = all.gradient.size();
    ASSERT_EQ(logLikelihoods.size(), subjects.size()) << label;
    ASSERT_EQ(gradients.size(), subjects.size() * q) << label;
    double total = 0.0;
    for (double v : logLikelihoods) total += v;
    EXPECT_EQ(total, all.results[0]) << label;
    for (std::size_t c = 0; c < subjects.size(); ++c) {
        auto one = std::make_unique<Array1D<int>>(1);
        (*one)[0] = subjects[c];
        manager.selectCases(std::make_unique<SubsetDataIterator>(&manager.data(), std::move(one)));
        const Outcome alone = run(manager, false, Run::Gradient);
        ASSERT_FALSE(alone.threw) << label << ": " << alone.error;
        EXPECT_PRED3(near, logLikelihoods[c], alone.results[0], 1e-12) << label << ", case " << c;
        for (std::size_t p = 0; p < q; ++p)
            EXPECT_PRED3(near, gradients[c * q + p], alone.gradient[p], 1e-9)
                << label << ", case " << c << ", position " << p;
    }
}

std::vector<int> randomSubset(const BuiltPlan& plan, Dice& dice) {
    std::vector<int> subset;
    for (int s : plan.subject)
        if ((subset.empty() || subset.back() < s) && dice.chance(0.6)) subset.push_back(s);
    return subset;
}

// Random models with every history term kind (and none of them on some
// seeds' draws), no, logit or fixed misclassification (logit ones reading
// path values on some), plain or exact absorbing data; every third seed with
// gaps of up to 40 lattice steps, every fourth a subset of the cases, every
// fifth a visit redrawn (and under fixed misclassification an error
// probability of 0), so that cases may lose their complete paths or meet an
// impossible observation. New parameters keep the structure.
class StructuredEvaluatorTest : public ::testing::TestWithParam<unsigned> {};

TEST_P(StructuredEvaluatorTest, AgreesWithTheMergedLattice) {
    const unsigned seed = GetParam();
    Dice dice(seed);
    PlanOptions options;
    options.sharedCovariates = seed % 2 == 1;
    if (seed % 3 == 0) options.longestGap = 40;
    BuiltPlan plan = randomBuiltPlan(dice, options);
    const bool redrawn = seed % 5 == 2;
    if (redrawn) redrawFirstCase(plan);
    std::unique_ptr<Manager> manager = planManager(plan);
    // Every seventh with the points between visits on the later row.
    if (seed % 7 == 3) manager->setClosingRows(true);
    const bool subset = seed % 4 == 1;
    if (subset) {
        const std::vector<int> cases = randomSubset(plan, dice);
        manager->selectCases(std::make_unique<SubsetDataIterator>(
            &manager->data(), std::make_unique<Array1D<int>>(cases.data(), cases.size())));
    }
    const std::string label = "seed " + std::to_string(seed);
    expectSameRuns(*manager, label);
    const bool history = manager->model().nHistoryComputers() > 0;
    if (history && !redrawn) {
        ASSERT_NE(manager->structuredEvaluator(), nullptr) << label;
    }

    const std::vector<double> moved = movedValues(plan, dice);
    const StructuredEvaluator* before = manager->structuredEvaluator();
    manager->replaceModel(buildModel(plan, moved, plan.fixed));
    EXPECT_EQ(manager->structuredEvaluator(), before) << label << ": the structure is kept";
    expectSameRuns(*manager, label + ", moved");
    if (history && !redrawn && !subset) expectCaseParts(*manager, plan, label);
}

INSTANTIATE_TEST_SUITE_P(RandomModels, StructuredEvaluatorTest, ::testing::Range(1u, 151u));

double logLikelihoodAt(Manager& manager, const BuiltPlan& plan, const std::vector<double>& values) {
    std::vector<int> all(values.size());
    std::iota(all.begin(), all.end(), 0);
    manager.replaceModel(buildModel(plan, values, all));
    double results[kResults];
    collapse(manager, results, 1);
    return results[0];
}

// Central differences of the kept structure's log-likelihood.
TEST(StructuredEvaluatorGradientTest, EqualsCentralDifferences) {
    for (unsigned seed = 1; seed <= 20; ++seed) {
        Dice dice(seed);
        const BuiltPlan plan = randomBuiltPlan(dice);
        std::unique_ptr<Manager> manager = planManager(plan);
        if (manager->model().nHistoryComputers() == 0) continue;
        const Outcome at = run(*manager, true, Run::Gradient);
        ASSERT_FALSE(at.threw) << at.error;
        ASSERT_NE(manager->structuredEvaluator(), nullptr);
        ASSERT_EQ(at.gradient.size(), plan.values.size());
        for (std::size_t p = 0; p < plan.values.size(); ++p) {
            const double h = 1e-5 * std::max(1.0, std::fabs(plan.values[p]));
            std::vector<double> up = plan.values, down = plan.values;
            up[p] += h;
            down[p] -= h;
            const double difference =
                (logLikelihoodAt(*manager, plan, up) - logLikelihoodAt(*manager, plan, down)) /
                (2 * h);
            EXPECT_NEAR(at.gradient[p], difference, 1e-6 * std::max(1.0, std::fabs(difference)))
                << "seed " << seed << ", position " << p;
        }
    }
}

// Two states moving both ways with "TIS" on the moves and a logit
// misclassification: one case of `visits` visits `every` lattice steps
// apart.
BuiltPlan switchingWithTimeInState(int visits, int every) {
    BuiltPlan plan = switchingCase(visits, every);
    test::ModelArgs& a = plan.args;
    a.pathTerms = {"TIS"};
    a.nPathTerms = 1;
    a.pathInitialValue = 0.5;
    a.nTransitionPathParams = 2;
    a.transitionPathConstraints = {1, 2};
    plan.values = {-1.0, -0.7, 0.05, -0.1, -1.2};
    return plan;
}

TEST(StructuredEvaluatorTest, UnderflowingCaseKeepsItsLikelihoodAndGradient) {
    const BuiltPlan plan = switchingWithTimeInState(1500, 1);
    std::unique_ptr<Manager> manager = planManager(plan);
    const Outcome kept = run(*manager, true, Run::Gradient);
    ASSERT_FALSE(kept.threw) << kept.error;
    ASSERT_LT(kept.results[0], std::log(DBL_MIN));
    ASSERT_TRUE(std::isfinite(kept.results[0]));
    expectSameRuns(*manager, "long case");
}

TEST(StructuredEvaluatorTest, LongGaps) {
    expectSameRuns(*planManager(switchingWithTimeInState(6, 60)), "returns with errors");
}

// Three states, 0 -> 1 -> 2 and 0 -> 2 with 2 absorbing, "TIS" and its
// logarithm on the moves (the logarithm fails at a path's start when the
// initial value is 0), and fixed errors: 0 may be seen as 1 (0.1), and 1 as
// 0 with probability 0, which the classifier admits and the evaluation
// refuses.
BuiltPlan errorPlan(double initialValue) {
    BuiltPlan plan;
    plan.nStates = 3;
    test::ModelArgs& a = plan.args;
    a.initial = {1.0, 0.0, 0.0};
    a.transitionAllowed = {0, 1, 1, 0, 0, 1, 0, 0, 0};
    a.nTransitionPredictors = 3;
    a.nTransitionInterceptParams = 3;
    a.transitionInterceptConstraints = {1, 2, 3};
    a.pathTerms = {"TIS", "LN(TIS)"};
    a.nPathTerms = 2;
    a.pathInitialValue = initialValue;
    a.nTransitionPathParams = 6;
    a.transitionPathConstraints = {1, 2, 3, 4, 5, 6};
    a.type = 2;
    a.misclassificationAllowed = {0, 1, 0, 1, 0, 0, 0, 0, 0};
    a.nMisclassificationPredictors = 2;
    a.nMisclassificationInterceptParams = 2;
    a.misclassificationInterceptConstraints = {1, 2};
    plan.values = {-1.0, -2.0, -1.5, 0.1, 0.05, -0.1, 0.0, 0.02, 0.01, 0.1, 0.0};
    return plan;
}

const CaseRows kFine{{0, 2, 4}, {0, 1, 2}};
const CaseRows kNoPath{{0, 1, 3}, {0, 2, 0}};      // 2 is absorbing
const CaseRows kImpossible{{0, 2, 4}, {0, 1, 0}};  // 1 may be true at 4, seen as 0
const CaseRows kOverlap{{0, 1, 1.2}, {0, 0, 0}};   // two visits at lattice time 1

struct ErrorCase {
    std::string name;
    double initialValue;
    std::vector<CaseRows> cases;  // subjects 1, 2, ...
    std::string expected;         // empty: no error
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class StructuredErrorTest : public ::testing::TestWithParam<ErrorCase> {};

// The first case that fails raises, whichever way it fails, run after run.
TEST_P(StructuredErrorTest, RaisesWhatTheMergedLatticeRaises) {
    const ErrorCase& c = GetParam();
    BuiltPlan plan = errorPlan(c.initialValue);
    addCases(plan, c.cases);
    std::unique_ptr<Manager> manager = planManager(plan);
    for (int pass = 0; pass < 2; ++pass) {
        EXPECT_EQ(run(*manager, true, Run::Likelihood).error, c.expected) << "pass " << pass;
        EXPECT_EQ(run(*manager, true, Run::Gradient).error, c.expected) << "pass " << pass;
    }
    expectSameRuns(*manager, c.name);
}

const std::string kCase = "Model is inconsistent with data at case ";

INSTANTIATE_TEST_SUITE_P(
    Cases, StructuredErrorTest,
    ::testing::Values(
        ErrorCase{"Fine", 0.5, {kFine, kFine}, ""},
        ErrorCase{"NoPathAfterAFineCase",
                  0.5,
                  {kFine, kNoPath},
                  kCase + "2:  Observed path can't come from Model."},
        ErrorCase{"ImpossibleBeforeNoPath",
                  0.5,
                  {kImpossible, kNoPath},
                  kCase + "1: Generated path has an impossible observation."},
        ErrorCase{"NoPathBeforeImpossible",
                  0.5,
                  {kFine, kNoPath, kImpossible},
                  kCase + "2:  Observed path can't come from Model."},
        ErrorCase{"BadTimesBeforeImpossible",
                  0.5,
                  {kFine, kOverlap, kImpossible},
                  "Observation 5 (case 2) overlaps in rounded time with previous observation. "
                  "Aborting."},
        ErrorCase{"LogarithmAtThePathsStart", 0.0, {kFine}, "LN(TIS) attempts ln of value <= 0"},
        ErrorCase{"NoPathBeforeLogarithm",
                  0.0,
                  {kNoPath, kFine},
                  kCase + "1:  Observed path can't come from Model."}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return info.param.name; });

// A parameter that is not a number makes every probability NaN: the kept
// pass gives up and the merged lattice's result (NaN) is the run's.
TEST(StructuredEvaluatorTest, ANonFiniteProbabilityFallsBackToTheMergedLattice) {
    BuiltPlan plan = switchingWithTimeInState(5, 2);
    std::unique_ptr<Manager> manager = planManager(plan);
    const Outcome first = run(*manager, true, Run::Likelihood);
    ASSERT_FALSE(first.threw) << first.error;
    std::vector<double> values = plan.values;
    values[2] = std::nan("");
    manager->replaceModel(buildModel(plan, values, plan.fixed));
    expectSameRuns(*manager, "NaN slope");
    const Outcome nan = run(*manager, true, Run::Likelihood);
    EXPECT_TRUE(std::isnan(nan.results[0]));
    EXPECT_EQ(manager->structuredEvaluator()->caseResults().nCases(), 0u);
}

// Many cases of a few covariate vectors with "TIS": warm runs allocate
// nothing, however many cases.
BuiltPlan timeInStateCohort(int cases) { return enginetest::timeInStateCohort(cases, 4, 4, 11); }

TEST(StructuredEvaluatorTest, WarmRunsAllocateNothing) {
    const auto allocations = [](int cases) {
        const BuiltPlan plan = timeInStateCohort(cases);
        std::unique_ptr<Manager> manager = planManager(plan);
        double results[kResults];
        std::vector<double> gradient;
        collapse(*manager, results, 1);
        gradientRun(*manager, results, gradient);
        EXPECT_EQ(manager->structuredEvaluator()->caseResults().nCases(),
                  static_cast<std::size_t>(cases));
        testing::AllocationCounter counter;
        collapse(*manager, results, 1);
        gradientRun(*manager, results, gradient);
        return counter.count();
    };
    EXPECT_EQ(allocations(10), 0u);
    EXPECT_EQ(allocations(300), 0u);
}

// Under a memory limit below the whole structure's size the cases that fit
// are kept and the others walked: the same results (the likelihood bit for
// bit, the gradient to 1e-9) as all kept, on one and several threads, warm
// or cold; a higher limit keeps them all again.
TEST(StructuredEvaluatorTest, KeepsTheCasesThatFitInTheMemoryLimit) {
    const BuiltPlan plan = timeInStateCohort(200);
    std::unique_ptr<Manager> manager = planManager(plan);
    const Outcome free = run(*manager, true, Run::Gradient);
    ASSERT_FALSE(free.threw) << free.error;
    const LatticeStructure* whole = manager->structuredEvaluator()->structure();
    ASSERT_NE(whole, nullptr);
    EXPECT_FALSE(whole->hasWalkedCases());
    const double bytes = whole->bytes();
    for (double share : {0.5, 0.25}) {
        manager->setMemoryLimit(bytes * share);
        for (unsigned threads : {1u, 3u}) {
            manager->setThreads(threads);
            const std::string label =
                "share " + std::to_string(share) + ", " + std::to_string(threads) + " threads";
            for (int repeat = 0; repeat < 2; ++repeat) {
                const Outcome likelihood = run(*manager, true, Run::Likelihood);
                const Outcome gradient = run(*manager, true, Run::Gradient);
                expectFreeResults(likelihood, gradient, free, label);
            }
            if (threads != 1) continue;
            const LatticeStructure* part = manager->structuredEvaluator()->structure();
            ASSERT_NE(part, nullptr) << label;
            EXPECT_TRUE(part->hasWalkedCases()) << label;
            // The walked cases' records aside.
            EXPECT_LE(part->bytes(),
                      bytes * share + static_cast<double>(part->cases().size() *
                                                          sizeof(LatticeStructure::Case)))
                << label;
            std::size_t kept = 0, walked = 0;
            for (const LatticeStructure::Case& c : part->cases()) {
                kept += c.nLevels != 0;
                walked += c.isWalked;
                if (c.isWalked) {
                    EXPECT_EQ(c.nNodes, 0u) << label;
                }
            }
            EXPECT_GT(kept, 0u) << label;
            EXPECT_GT(walked, 0u) << label;
            EXPECT_EQ(kept + walked, part->cases().size()) << label;
        }
        manager->setThreads(1);
    }
    manager->setMemoryLimit(2 * bytes);
    const Outcome again = run(*manager, true, Run::Gradient);
    EXPECT_EQ(again.results[0], free.results[0]);
    ASSERT_NE(manager->structuredEvaluator()->structure(), nullptr);
    EXPECT_FALSE(manager->structuredEvaluator()->structure()->hasWalkedCases());
    EXPECT_EQ(manager->structuredEvaluator()->structure()->bytes(), bytes);
}

// Kept lattices whose children have one, many or (from kLongCount on, a
// count kept apart) very many parents, with weighed records or none: every
// case's log-likelihood is the merged lattice's bit for bit, in likelihood
// and gradient runs, and its gradient agrees to 1e-12.
TEST(StructuredEvaluatorTest, EachCaseIsTheMergedLatticesBitForBit) {
    struct Plan {
        std::string label;
        BuiltPlan plan;
        bool longCounts;
    };
    BuiltPlan errors = errorPlan(0.5);
    addCases(errors, {kFine, kFine, kFine});
    const Plan plans[] = {{"cohort", timeInStateCohort(40), false},
                          {"fixed errors", errors, false},
                          {"long gaps", switchingWithTimeInState(6, 60), true}};
    for (const Plan& p : plans) {
        std::unique_ptr<Manager> manager = planManager(p.plan);
        manager->setKeepsCaseGradients(true);
        const Outcome merged = run(*manager, false, Run::Gradient);
        ASSERT_FALSE(merged.threw) << p.label << ": " << merged.error;
        const std::vector<CaseResults::Case> cases = manager->caseResults().cases();
        const std::vector<double> gradients = manager->caseGradients().cases();
        for (enginetest::Run what : {enginetest::Run::Likelihood, enginetest::Run::Likelihood,
                                     enginetest::Run::Gradient}) {
            const Outcome kept = run(*manager, true, what);
            ASSERT_FALSE(kept.threw) << p.label << ": " << kept.error;
            const std::vector<CaseResults::Case>& keptCases = manager->caseResults().cases();
            ASSERT_EQ(keptCases.size(), cases.size()) << p.label;
            for (std::size_t c = 0; c < cases.size(); ++c)
                EXPECT_EQ(keptCases[c].logLikelihood, cases[c].logLikelihood)
                    << p.label << ", case " << c;
            if (what != enginetest::Run::Gradient) continue;
            const std::vector<double>& keptGradients = manager->caseGradients().cases();
            ASSERT_EQ(keptGradients.size(), gradients.size()) << p.label;
            for (std::size_t k = 0; k < gradients.size(); ++k)
                EXPECT_PRED3(near, keptGradients[k], gradients[k], 1e-12) << p.label << ", " << k;
        }
        const LatticeStructure* structure = manager->structuredEvaluator()->structure();
        ASSERT_NE(structure, nullptr) << p.label;
        std::size_t longCounts = 0;
        for (const LatticeStructure::Case& c : structure->cases()) longCounts += c.nLongCounts;
        EXPECT_EQ(longCounts > 0, p.longCounts) << p.label;
    }
}

// A chain of `n` states, each moving to its neighbours, the last one
// absorbing, with an intercept and a "TIS" slope per move; cases at step 1/2
// with visits two time units apart along walks between states 0 and n - 2,
// one of them ending in the absorbing state.
BuiltPlan timeInStateChain(int n) {
    BuiltPlan plan;
    plan.nStates = n;
    test::ModelArgs& a = plan.args;
    a.initial.assign(static_cast<std::size_t>(n), 0.0);
    a.initial[0] = 1.0;
    a.transitionAllowed.assign(static_cast<std::size_t>(n * n), 0);
    int moves = 0;
    for (int i = 0; i + 1 < n; ++i) {
        a.transitionAllowed[static_cast<std::size_t>(i * n + i + 1)] = 1;
        ++moves;
        if (i > 0) {
            a.transitionAllowed[static_cast<std::size_t>(i * n + i - 1)] = 1;
            ++moves;
        }
    }
    a.nTransitionPredictors = moves;
    a.nTransitionInterceptParams = moves;
    a.pathTerms = {"TIS"};
    a.nPathTerms = 1;
    a.pathInitialValue = 0.0;
    a.nTransitionPathParams = moves;
    for (int m = 1; m <= moves; ++m) {
        a.transitionInterceptConstraints.push_back(m);
        a.transitionPathConstraints.push_back(m);
    }
    for (int m = 0; m < moves; ++m) plan.values.push_back(-1.5 - 0.1 * m);
    for (int m = 0; m < moves; ++m) plan.values.push_back(0.2 - 0.05 * m);
    plan.stepNumerator = 1;
    plan.stepDenominator = 2;
    const std::vector<std::vector<int>> walks = {
        {0, 1, 2, 1, 0}, {0, 0, 1, 1, 2}, {0, 1, 2, 3, 4}, {0, 2, 1, 3, 5}};
    for (std::size_t c = 0; c < walks.size(); ++c)
        for (std::size_t v = 0; v < walks[c].size(); ++v) {
            plan.subject.push_back(static_cast<int>(c) + 1);
            plan.time.push_back(2.0 * static_cast<double>(v));
            plan.state.push_back(std::min(walks[c][v], n - 2));
        }
    plan.subject.push_back(static_cast<int>(walks.size()));
    plan.time.push_back(10.0);
    plan.state.push_back(n - 1);
    return plan;
}

// Likelihood and gradient runs over kept lattices take their own loops,
// the forward one with the number of states fixed at compile time for the
// common numbers and read at run time for the others: models of 3 to 9
// states give every case's log-likelihood of the merged lattice bit for
// bit, and every case's gradient to 1e-12.
class StructuredStatesTest : public ::testing::TestWithParam<int> {};

TEST_P(StructuredStatesTest, EachCaseIsTheMergedLatticesBitForBit) {
    const int n = GetParam();
    const std::string label = std::to_string(n) + " states";
    std::unique_ptr<Manager> manager = planManager(timeInStateChain(n));
    manager->setKeepsCaseGradients(true);
    const Outcome merged = run(*manager, false, Run::Gradient);
    ASSERT_FALSE(merged.threw) << label << ": " << merged.error;
    const std::vector<CaseResults::Case> cases = manager->caseResults().cases();
    const std::vector<double> gradients = manager->caseGradients().cases();
    ASSERT_EQ(cases.size(), 4u) << label;
    ASSERT_EQ(gradients.size(), cases.size() * merged.gradient.size()) << label;
    for (enginetest::Run what :
         {enginetest::Run::Likelihood, enginetest::Run::Likelihood, enginetest::Run::Gradient}) {
        const Outcome kept = run(*manager, true, what);
        ASSERT_FALSE(kept.threw) << label << ": " << kept.error;
        ASSERT_NE(manager->structuredEvaluator()->structure(), nullptr) << label;
        EXPECT_EQ(kept.results[0], merged.results[0]) << label;
        const std::vector<CaseResults::Case>& keptCases = manager->caseResults().cases();
        ASSERT_EQ(keptCases.size(), cases.size()) << label;
        for (std::size_t c = 0; c < cases.size(); ++c)
            EXPECT_EQ(keptCases[c].logLikelihood, cases[c].logLikelihood)
                << label << ", case " << c;
        if (what != enginetest::Run::Gradient) continue;
        const std::vector<double>& keptGradients = manager->caseGradients().cases();
        ASSERT_EQ(keptGradients.size(), gradients.size()) << label;
        for (std::size_t k = 0; k < gradients.size(); ++k)
            EXPECT_PRED3(near, keptGradients[k], gradients[k], 1e-12) << label << ", " << k;
        for (std::size_t p = 0; p < merged.gradient.size(); ++p)
            EXPECT_PRED3(near, kept.gradient[p], merged.gradient[p], 1e-12) << label << ", " << p;
    }
}

INSTANTIATE_TEST_SUITE_P(States, StructuredStatesTest, ::testing::Values(3, 4, 5, 6, 7, 9));

// Beyond the states that logit rows take, the kept passes take rows and
// derivatives from the specification: through the shared rows' Jacobians,
// and per key where the limit leaves no room for them. Both give the merged
// lattice's runs.
TEST(StructuredEvaluatorTest, RowsFromTheSpecificationGiveTheMergedLatticesRuns) {
    const int n = static_cast<int>(LogitRows::kMaxStates) + 6;
    BuiltPlan plan = timeInStateChain(n);
    plan.state.back() = 7;  // reachable from the last visit's state 5
    std::unique_ptr<Manager> manager = planManager(plan);
    ASSERT_EQ(manager->model().transitionRows(), nullptr);
    expectSameRuns(*manager, "Jacobians");
    const StructuredEvaluator* kept = manager->structuredEvaluator();
    ASSERT_NE(kept, nullptr);
    ASSERT_NE(kept->structure(), nullptr);
    const double jacobians = kept->jacobianBytes(manager->model());
    ASSERT_GT(jacobians, 0.0);
    manager->setMemoryLimit(kept->structure()->heldBytes() + jacobians / 2);
    expectSameRuns(*manager, "per key");
    EXPECT_NE(kept->structure(), nullptr) << "the structure was kept under the lower limit";
}

// Subject `subject`'s last two visits redrawn as redrawFirstCase does.
void redrawCase(BuiltPlan& plan, int subject) {
    std::size_t end = 0;
    while (end < plan.subject.size() && plan.subject[end] <= subject) ++end;
    plan.state[end - 2] = plan.nStates - 1;
    plan.state[end - 1] = 0;
}

// A case that fails, kept or walked, fails the run as the merged lattice
// does, with its error; the cases before it and after it kept or walked.
TEST(StructuredEvaluatorTest, WalkedCasesRaiseWhatTheMergedLatticeRaises) {
    for (int failing : {1, 150}) {
        BuiltPlan plan = timeInStateCohort(200);
        redrawCase(plan, failing);
        const std::string label = "case " + std::to_string(failing);
        std::unique_ptr<Manager> merged = planManager(plan);
        merged->setRoutes(RouteSetting::merged);
        const Outcome expected = runOnce(*merged, Run::Gradient);
        ASSERT_TRUE(expected.threw) << label;
        std::unique_ptr<Manager> manager = planManager(plan);
        // What the healthy cohort keeps, halved.
        {
            std::unique_ptr<Manager> healthy = planManager(timeInStateCohort(200));
            run(*healthy, true, Run::Likelihood);
            manager->setMemoryLimit(healthy->structuredEvaluator()->structure()->bytes() / 2);
        }
        for (unsigned threads : {1u, 3u}) {
            manager->setThreads(threads);
            for (enginetest::Run what : {enginetest::Run::Likelihood, enginetest::Run::Gradient,
                                         enginetest::Run::Gradient}) {
                const Outcome outcome = run(*manager, true, what);
                EXPECT_TRUE(outcome.threw) << label;
                EXPECT_EQ(outcome.error, expected.error) << label;
            }
        }
    }
}

// Children and keys in 32 bits (every case, or those beyond a small limit)
// give the 16-bit runs' results and gradient bit for bit.
TEST(StructuredEvaluatorTest, WideIndicesGiveTheNarrowResults) {
    const BuiltPlan plan = timeInStateCohort(40);
    std::unique_ptr<Manager> manager = planManager(plan);
    const Outcome likelihood = run(*manager, true, Run::Likelihood);
    const Outcome gradient = run(*manager, true, Run::Gradient);
    ASSERT_FALSE(likelihood.threw || gradient.threw);
    for (std::size_t limit : {1u, 6u, 12u}) {
        StructuredEvaluator& kept = *manager->structuredEvaluator();
        kept.setNarrowLimit(limit);
        kept.releaseStructure();
        const Outcome wideLikelihood = run(*manager, true, Run::Likelihood);
        const Outcome wideGradient = run(*manager, true, Run::Gradient);
        const std::string label = "limit " + std::to_string(limit);
        ASSERT_NE(kept.structure(), nullptr) << label;
        std::size_t wideMoves = 0, wideKeys = 0;
        for (const LatticeStructure::Case& c : kept.structure()->cases()) {
            wideMoves += c.wideMoves;
            wideKeys += c.wideKeys;
        }
        EXPECT_GT(wideMoves, 0u) << label;
        EXPECT_GT(wideKeys, 0u) << label;
        if (limit == 1) {
            EXPECT_EQ(wideKeys, kept.structure()->cases().size()) << label;
        }
        for (int r = 0; r < kResults; ++r) {
            EXPECT_EQ(wideLikelihood.results[r], likelihood.results[r]) << label;
            EXPECT_EQ(wideGradient.results[r], gradient.results[r]) << label;
        }
        EXPECT_EQ(wideGradient.gradient, gradient.gradient) << label;
    }
}

// A gradient run at the parameters of the likelihood run just before (as
// the optimiser asks most of them), over what the kept passes keep from run
// to run (lattices, shared rows, scratch): its results and gradient must be
// those of a fresh engine's gradient run at the same values, bit for bit,
// whatever happened in between: nothing (on one thread or three), a failed
// run, a change of threads, a new memory limit, new parameter values.
enum class Between { nothing, failedRun, threadChange, newLimit, otherValues };
struct ReuseCase {
    const char* name;
    Between between;
    unsigned threads;  // of the likelihood run
};

class StructuredReuseTest : public ::testing::TestWithParam<ReuseCase> {};

// Plans with history terms: random ones over seeds (no, logit or fixed
// misclassification, a logit one reading path values on some), and the
// time-in-state cohort with misclassification read per level.
std::vector<BuiltPlan> reusePlans() {
    std::vector<BuiltPlan> plans;
    for (unsigned seed = 1; seed <= 24; ++seed) {
        Dice dice(seed);
        PlanOptions options;
        options.terms = seed % 2 == 0 ? std::vector<std::string>{"TIS"}
                                      : std::vector<std::string>{"TIS", "TSO"};
        options.longestGap = seed % 3 == 0 ? 12 : 3;
        plans.push_back(randomBuiltPlan(dice, options));
    }
    plans.push_back(enginetest::timeInStateCohort(30, 2, 5, 7));
    return plans;
}

TEST_P(StructuredReuseTest, GradientAfterALikelihoodIsAFreshGradient) {
    const ReuseCase& c = GetParam();
    std::size_t readsPath = 0;
    for (const BuiltPlan& plan : reusePlans()) {
        const std::string label = std::string(c.name) + ", " + std::to_string(plan.nStates) +
                                  " states, misclassification type " +
                                  std::to_string(plan.args.type);
        readsPath += plan.args.nMisclassificationPathParams > 0;
        std::unique_ptr<Manager> manager = planManager(plan);
        manager->setRoutes(RouteSetting::automatic);
        manager->setThreads(c.threads);
        double results[kResults], fresh[kResults];
        collapse(*manager, results, 1);  // keeps the lattices
        collapse(*manager, results, 1);  // on threads, cuts the shares by the nodes measured
        collapse(*manager, results, 1);  // over the kept lattices
        std::vector<double> values = plan.values;
        unsigned threads = c.threads;
        switch (c.between) {
            case Between::nothing:
                break;
            case Between::failedRun: {
                manager->environment().setInterruptCheck([] { return true; });
                EXPECT_THROW(collapse(*manager, results, 1), Interrupted) << label;
                manager->environment().setInterruptCheck(nullptr);
                break;
            }
            case Between::threadChange:
                threads = c.threads == 1 ? 3 : 1;
                manager->setThreads(threads);
                break;
            case Between::newLimit:
                manager->setMemoryLimit(2 * manager->memoryLimit());
                break;
            case Between::otherValues: {
                Dice dice(static_cast<unsigned>(plan.subject.size()));
                values = movedValues(plan, dice);
                manager->replaceModel(buildModel(plan, values, plan.fixed));
                break;
            }
        }
        std::vector<double> gradient, expected;
        gradientRun(*manager, results, gradient);

        std::unique_ptr<Manager> other = planManager(plan);
        other->replaceModel(buildModel(plan, values, plan.fixed));
        other->setRoutes(RouteSetting::automatic);
        other->setThreads(threads);
        gradientRun(*other, fresh, expected);
        for (int r = 0; r < kResults; ++r) EXPECT_EQ(bits(results[r]), bits(fresh[r])) << label;
        ASSERT_EQ(gradient.size(), expected.size()) << label;
        for (std::size_t p = 0; p < gradient.size(); ++p)
            EXPECT_EQ(bits(gradient[p]), bits(expected[p])) << label << ", parameter " << p;
    }
    EXPECT_GT(readsPath, 0u) << "some plan's misclassification reads path values";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StructuredReuseTest,
    ::testing::Values(ReuseCase{"nothing", Between::nothing, 1},
                      ReuseCase{"nothing, three threads", Between::nothing, 3},
                      ReuseCase{"a failed run", Between::failedRun, 1},
                      ReuseCase{"one thread to three", Between::threadChange, 1},
                      ReuseCase{"three threads to one", Between::threadChange, 3},
                      ReuseCase{"a new memory limit", Between::newLimit, 1},
                      ReuseCase{"other values", Between::otherValues, 1},
                      ReuseCase{"other values, three threads", Between::otherValues, 3}),
    [](const ::testing::TestParamInfo<ReuseCase>& info) {
        std::string name;
        for (const char* p = info.param.name; *p; ++p)
            if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
        return name;
    });

}  // namespace
}  // namespace qorvel
