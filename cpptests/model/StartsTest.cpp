/*
 * Checks models whose cases start from a distribution over states, by comparing the engine with a
 * sum over every state sequence. A Plan picks the variant; parameters(), modelArgs() and
 * makeStarts() turn it into a Model, and makeManager() joins that to the fixed data of rows(). The
 * same Plan goes to bruteForce(), which computes likelihoods, first-visit posteriors and best
 * paths with plain loops. Both sides take their starting probabilities from startTable(), so the
 * tests compare what is done with them. Further tests compare engine runs with each other,
 * simulate starts, and check the messages for bad input.
 */
#include "model/Starts.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "builder/ModelArgs.h"
#include "builder/ModelBuilder.h"
#include "data/Data.h"
#include "data/FixedTimeStepsGenerator.h"
#include "engine/BuiltModels.h"
#include "engine/Manager.h"
#include "engine/MostLikelyPath.h"
#include "engine/PosteriorStates.h"
#include "engine/RouteRuns.h"

namespace qorvel {
namespace {

using enginetest::analyseRun;
using enginetest::collapse;
using enginetest::enumerate;
using enginetest::gradientRun;

// Three states: 0 and 1 move into each other, both into the absorbing 2.
// Transitions: a logit with an intercept per move, a slope of the data
// covariate per move and, optionally, a slope of TIS per move. The
// misclassification: none, a logit for 0 <-> 1 with a shared slope of its
// covariate (type 1), or fixed probabilities for 0 <-> 1 (type 2).
struct Plan {
    // 0 for none, 1 for the logit, 2 for fixed probabilities; the value is also passed on as
    // ModelArgs::type.
    int misclassification = 0;
    bool timeInState = false;
    bool weighsFirstVisit = false;
    bool logitStarts = false;    // starting probabilities from a logit of the covariate
    std::vector<double> starts;  // per case 3 probabilities (used unless logitStarts)
};

constexpr unsigned kStates = 3;
// The index j of a move is also its place in the parameter vector: intercept at j, slope of x at 4
// + j and, with TIS, its slope at 8 + j.
const int kMoves[4][2] = {{0, 1}, {0, 2}, {1, 0}, {1, 2}};  // in row order
// TIS has this value at a case's first lattice point and again after each change of state. It is
// given to the engine as pathInitialValue and used by bruteForce(), and the two must agree.
constexpr double kTisStart = 0.5;

// The data: five cases; times on the lattice of step 1; states 0-based, -1
// unobserved; x the transition covariate, z the misclassification one.
struct Row {
    int subject;
    double time;
    int state;
    double x, z;
    bool known;
    std::vector<unsigned> censored;  // "one of these"; its state is then -1
    bool exact = false;              // the state stays the previous record until the last step
};

// Rows must be grouped by case and rise in time within it, since the helpers find a case by
// comparing neighbouring subjects. Times are whole numbers to fit the lattice of step 1. The
// longest cases span five lattice points, which keeps the enumeration at 3^5 = 243 paths; case 4
// has a single visit and so no transition at all.
std::vector<Row> rows() {
    return {
        {1, 0, 0, 0.3, 0.1, false, {}},      {1, 2, 1, -0.2, 0.4, false, {}},
        {1, 3, 1, 0.5, -0.3, false, {}},     {2, 1, 1, 1.0, 0.2, false, {}},
        {2, 3, -1, 0.2, 0.0, false, {0, 1}}, {2, 5, 2, -0.4, 0.3, false, {}},
        {3, 0, 0, -1.0, 0.5, true, {}},      {3, 1, 1, 0.1, -0.2, false, {}},
        {3, 4, 0, 0.7, 0.6, true, {}, true}, {4, 2, 1, 0.4, -0.5, false, {}},
        {5, 0, 1, -0.6, 0.2, false, {}},     {5, 2, 0, 0.0, -0.1, false, {}},
        {5, 3, -1, 0.9, 0.7, false, {1, 2}},
    };
}

// Parameters: 4 transition intercepts, 4 slopes of x, (4 slopes of TIS), then
// the misclassification's: type 1, 2 intercepts and a shared slope of z;
// type 2, the two error probabilities.
std::vector<double> parameters(const Plan& setup) {
    std::vector<double> p = {-0.9, -2.0, -0.7, -1.6, 0.4, -0.3, 0.6, 0.2};
    // These go in before the misclassification parameters, which therefore begin at position 12
    // with TIS and at 8 without; error() relies on the same offsets.
    if (setup.timeInState) p.insert(p.end(), {0.3, -0.2, 0.25, 0.1});
    if (setup.misclassification == 1) p.insert(p.end(), {-1.8, -2.2, 0.7});
    if (setup.misclassification == 2) p.insert(p.end(), {0.12, 0.08});
    return p;
}

// Start logit: states 1 and 2 against 0, each with an intercept and a slope
// of the first row's x: beta(1, .), beta(2, .).
constexpr double kStartBeta[4] = {-0.8, 0.9, -1.5, -0.4};

std::vector<double> logitStart(const double* beta, double x) {
    // State 0 is the reference with weight 1, so the three results sum to 1. For case 1, x = 0.3
    // gives e1 = exp(-0.53) = 0.589 and e2 = exp(-1.62) = 0.198, hence about 0.560, 0.329 and
    // 0.111.
    const double e1 = std::exp(beta[0] + beta[1] * x), e2 = std::exp(beta[2] + beta[3] * x);
    const double total = 1.0 + e1 + e2;
    return {1.0 / total, e1 / total, e2 / total};
}

test::ModelArgs modelArgs(const Plan& setup) {
    test::ModelArgs a;
    a.type = setup.misclassification;
    // A 3 by 3 matrix read row by row, from-state first: 0 to 1 and 2, 1 to 0 and 2, nothing out
    // of 2. Its ones come in the order of kMoves.
    a.transitionAllowed = {0, 1, 1, 1, 0, 1, 0, 0, 0};
    a.nTransitionPredictors = 4;
    a.nTransitionInterceptParams = 4;
    // Equal numbers share a parameter. Four different ones give each move its own, while the {1,
    // 1} of the misclassification slope below ties both errors to one.
    a.transitionInterceptConstraints = {1, 2, 3, 4};
    a.nTransitionCovariates = 1;
    a.nTransitionCovariateParams = 4;
    a.transitionCovariateConstraints = {1, 2, 3, 4};
    a.initial = {1.0, 0.0, 0.0};
    if (setup.timeInState) {
        a.pathTerms = {"TIS"};
        a.nPathTerms = 1;
        a.pathInitialValue = kTisStart;
        a.nTransitionPathParams = 4;
        a.transitionPathConstraints = {1, 2, 3, 4};
    }
    // Set even without misclassification, because makeManager() supplies a z column in every case.
    a.nMisclassificationCovariates = 1;
    if (setup.misclassification != 0) {
        a.misclassificationAllowed = {0, 1, 0, 1, 0, 0, 0, 0, 0};
        a.nMisclassificationPredictors = 2;
        a.nMisclassificationInterceptParams = 2;
        a.misclassificationInterceptConstraints = {1, 2};
    }
    if (setup.misclassification == 1) {
        a.nMisclassificationCovariateParams = 1;
        a.misclassificationCovariateConstraints = {1, 1};
    }
    return a;
}

// The starting probabilities of every data row (each case's, on all its rows).
std::vector<double> startTable(const Plan& setup, const double* beta) {
    const std::vector<Row> data = rows();
    std::vector<double> table;
    int caseIndex = -1;
    std::vector<double> current;
    for (std::size_t r = 0; r < data.size(); ++r) {
        // The logit is evaluated once, at the case's first row, and the result is repeated on its
        // later rows, whose own x plays no part in the start.
        if (r == 0 || data[r].subject != data[r - 1].subject) {
            ++caseIndex;
            // Fixed starts are cut out in threes: caseIndex 1 takes elements 3 to 5, which in
            // kMixed are 0.5, 0.5, 0.0.
            current = setup.logitStarts
                          ? logitStart(beta, data[r].x)
                          : std::vector<double>(setup.starts.begin() + caseIndex * kStates,
                                                setup.starts.begin() + (caseIndex + 1) * kStates);
        }
        table.insert(table.end(), current.begin(), current.end());
    }
    return table;
}

// `records`: with the known and censored visits of the data.
std::shared_ptr<Starts> makeStarts(const Plan& setup, const double* beta, bool records = true) {
    const std::vector<Row> data = rows();
    std::vector<char> known, exact;
    std::vector<int> censorRows, censorStates;
    // Without records the loop does not run, and known, exact and the censoring lists all stay
    // empty.
    for (std::size_t r = 0; r < data.size() && records; ++r) {
        known.push_back(data[r].known ? 1 : 0);
        exact.push_back(data[r].exact ? 1 : 0);
        // A censored visit becomes one (row, state) pair per possible state, with rows counted
        // from 0 over the whole data. Case 2's visit at time 3 gives (4, 0) and (4, 1).
        for (unsigned s : data[r].censored) {
            censorRows.push_back(static_cast<int>(r));
            censorStates.push_back(static_cast<int>(s));
        }
    }
    auto starts = std::make_shared<Starts>(data.size(), kStates, startTable(setup, beta),
                                           setup.weighsFirstVisit, known, censorRows, censorStates);
    starts->setExactTimes(exact);
    if (setup.logitStarts) {
        std::vector<double> design;
        for (const Row& row : data) design.insert(design.end(), {1.0, row.x});
        // Two design columns, the constant and x, and for each state the position of its two
        // coefficients in beta. State 0 has -1 twice because it is the reference and has no
        // coefficients; states 1 and 2 use 0, 1 and 2, 3, the layout of kStartBeta.
        starts->setLogit(2, design, {-1, -1, 0, 1, 2, 3});
    }
    return starts;
}

std::unique_ptr<Model> makeModel(const Plan& setup, const std::vector<double>& values,
                                 const double* beta, bool records = true) {
    ModelBuilder builder(values.data(), values.data(), values.size(), kStates, 0, nullptr);
    std::unique_ptr<Model> model = test::build(builder, modelArgs(setup));
    // The table inside the starts is computed from beta here, so trying another beta means
    // building another model.
    model->setStarts(makeStarts(setup, beta, records));
    return model;
}

std::unique_ptr<Manager> makeManager(std::unique_ptr<Model> model) {
    const std::vector<Row> data = rows();
    std::vector<int> subject, state;
    std::vector<double> time, x, z;
    for (const Row& row : data) {
        subject.push_back(row.subject);
        time.push_back(row.time);
        // A censored visit goes in as -1, like an unobserved one. Its set of possible states, and
        // the known and exact marks, reach the engine through Starts instead.
        state.push_back(row.state);
        x.push_back(row.x);
        z.push_back(row.z);
    }
    auto frame = std::make_unique<Data>(data.size(), subject.data(), time.data(), state.data(),
                                        x.data(), 1, z.data(), 1);
    return std::make_unique<Manager>(std::move(frame), std::move(model),
                                     FixedTimeStepsGenerator(1, 1), false);
}

// --- The reference: every state sequence over each case's lattice, written out.

double transition(const Plan& setup, const std::vector<double>& p, unsigned from, unsigned to,
                  double x, double tis) {
    // Staying is the reference with weight 1, and only moves out of `from` add to the total. From
    // state 0 with x = 0.3 and no TIS, the weights are exp(-0.78) = 0.458 and exp(-2.09) = 0.124,
    // so staying has 1 / 1.582 = 0.632 and the moves 0.290 and 0.078. From state 2 the total
    // remains 1, which makes it absorbing.
    double eta[4], total = 1.0;
    for (int j = 0; j < 4; ++j) {
        eta[j] = p[j] + p[4 + j] * x + (setup.timeInState ? p[8 + j] * tis : 0.0);
        if (static_cast<unsigned>(kMoves[j][0]) == from) total += std::exp(eta[j]);
    }
    if (from == to) return 1.0 / total;
    for (int j = 0; j < 4; ++j)
        if (static_cast<unsigned>(kMoves[j][0]) == from &&
            static_cast<unsigned>(kMoves[j][1]) == to)
            return std::exp(eta[j]) / total;
    return 0.0;
}

// P(recorded o | true s).
double error(const Plan& setup, const std::vector<double>& p, unsigned s, unsigned o, double z) {
    // Position of the first misclassification parameter, after 8 or 12 transition parameters. The
    // function must not be called without misclassification, as there would be nothing at that
    // position; recordWeight() returns earlier in that case.
    const std::size_t m = setup.timeInState ? 12 : 8;
    if (s == 2) return o == 2 ? 1.0 : 0.0;
    // Valid only because state 2 has already returned: with s = 2 the unsigned subtraction would
    // wrap.
    const unsigned other = 1 - s;
    double away = 0.0;
    if (setup.misclassification == 1) {
        // For s = 0 and z = 0.1 this is exp(-1.8 + 0.07) = 0.177, so away is 0.177 / 1.177 =
        // 0.151.
        const double e = std::exp(p[m + s] + p[m + 2] * z);
        away = e / (1.0 + e);
    } else {
        away = p[m + s];
    }
    if (o == s) return 1.0 - away;
    return o == other ? away : 0.0;
}

// What a visit's record weighs a path in true state s by; `first` for a case's
// first visit, which weighs only when asked to (it must agree all the same).
double recordWeight(const Plan& setup, const std::vector<double>& p, const Row& row, unsigned s,
                    bool first) {
    const auto one = [&](unsigned o) {
        // Comes before the first-visit rule, so a record known to be true pins the state at the
        // first visit as well.
        if (setup.misclassification == 0 || row.known) return o == s ? 1.0 : 0.0;
        const double e = error(setup, p, s, o, row.z);
        // An unweighed first visit still rules out states that could not have produced the record;
        // it just does not scale the others.
        if (first && !setup.weighsFirstVisit) return e > 0.0 ? 1.0 : 0.0;
        return e;
    };
    // Has to be tested before the state, since a censored row also carries -1 and would otherwise
    // count as unobserved with weight 1.
    if (!row.censored.empty()) {
        if (first && !setup.weighsFirstVisit) {
            for (unsigned o : row.censored)
                if (one(o) > 0.0) return 1.0;
            return 0.0;
        }
        // The possible records exclude each other, so their probabilities add. For {1, 2} with
        // fixed errors, true state 1 gives 0.92 + 0 and true state 2 gives 0 + 1.
        double sum = 0.0;
        for (unsigned o : row.censored) sum += one(o);
        return sum;
    }
    if (row.state < 0) return 1.0;
    return one(static_cast<unsigned>(row.state));
}

struct Reference {
    std::vector<double> logLikelihood;       // per case
    std::vector<std::vector<double>> first;  // per case, P(true state at the first visit | data)
    std::vector<double> bestLog;             // per case, log of the most likely path's probability
};

// Takes one case at a time and goes through all 3^levels state sequences on its lattice,
// multiplying start, transition and record factors. The sum over sequences gives the likelihood,
// the largest product the best path, and the sums grouped by first state the posterior at the
// first visit.
Reference bruteForce(const Plan& setup, const std::vector<double>& p, const double* beta) {
    const std::vector<Row> data = rows();
    const std::vector<double> table = startTable(setup, beta);
    Reference out;
    for (std::size_t begin = 0; begin < data.size();) {
        std::size_t end = begin;
        while (end < data.size() && data[end].subject == data[begin].subject) ++end;
        const int t0 = static_cast<int>(data[begin].time);
        // Both ends count: case 2 runs from time 1 to time 5 and has 5 levels.
        const int levels = static_cast<int>(data[end - 1].time) - t0 + 1;
        // The data row each lattice point carries, and whether it is a visit.
        std::vector<std::size_t> rowAt(static_cast<std::size_t>(levels));
        std::vector<char> visit(static_cast<std::size_t>(levels), 0);
        // r moves on to the latest row whose time has been reached, so points between visits carry
        // the row before them. For case 2 rowAt becomes 3, 3, 4, 4, 5, with visits at the first,
        // third and fifth points.
        for (int k = 0, r = static_cast<int>(begin); k < levels; ++k) {
            while (static_cast<std::size_t>(r + 1) < end && data[r + 1].time <= t0 + k) ++r;
            rowAt[k] = static_cast<std::size_t>(r);
            visit[k] = data[r].time == t0 + k;
        }
        double total = 0.0, best = 0.0;
        std::vector<double> first(kStates, 0.0);
        std::vector<unsigned> path(static_cast<std::size_t>(levels), 0);
        const std::size_t count = static_cast<std::size_t>(std::pow(kStates, levels));
        for (std::size_t code = 0; code < count; ++code) {
            // The digits of code in base 3 are the states, lowest digit first: code 5 = 2 + 1 * 3
            // gives the path 2, 1, 0, 0 and so on.
            for (int k = 0, c = static_cast<int>(code); k < levels; ++k, c /= kStates)
                path[k] = static_cast<unsigned>(c % kStates);
            // A start with probability 0, or one that conflicts with the first record, gives 0
            // here, and the loop over later points is then skipped.
            double prob = table[begin * kStates + path[0]] *
                          recordWeight(setup, p, data[begin], path[0], true);
            double tis = kTisStart;
            for (int k = 1; k < levels && prob > 0.0; ++k) {
                // The covariate of a step comes from the row in force at the point it arrives at,
                // not the one it leaves. The check below applies to case 3, whose last visit at
                // time 4 is exact: at times 2 and 3 the path must still be in state 1, recorded at
                // time 1.
                const Row& row = data[rowAt[k]];
                // Inside the gap before an exactly timed visit, the previous record.
                if (!visit[k] && rowAt[k] + 1 < end && data[rowAt[k] + 1].exact &&
                    static_cast<int>(path[k]) != row.state)
                    prob = 0.0;
                prob *= transition(setup, p, path[k - 1], path[k], row.x, tis);
                if (visit[k]) prob *= recordWeight(setup, p, row, path[k], false);
                // Updated after the transition, which needs the value held on leaving path[k - 1].
                // The path 0, 0, 0, 1 uses 0.5, 1.5 and 2.5 for its three steps and then returns
                // to 0.5.
                tis = path[k] == path[k - 1] ? tis + 1.0 : kTisStart;
            }
            total += prob;
            best = std::max(best, prob);
            first[path[0]] += prob;
        }
        out.logLikelihood.push_back(std::log(total));
        // Dividing by the case's likelihood turns the joint probabilities of start and records
        // into probabilities given the records.
        for (double& f : first) f /= total;
        out.first.push_back(first);
        // Not divided by total: this is the joint probability of the path and the records.
        out.bestLog.push_back(std::log(best));
        begin = end;
    }
    return out;
}

double sum(const std::vector<double>& v) {
    double s = 0.0;
    for (double x : v) s += x;
    return s;
}

struct StartsCase {
    std::string name;
    Plan setup;
};

// Starting distributions per case (five cases).
const std::vector<double> kMixed = {0.6, 0.4, 0.0, 0.5, 0.5, 0.0, 0.7, 0.2,
                                    0.1, 0.3, 0.3, 0.4, 0.2, 0.8, 0.0};

std::vector<StartsCase> startsCases() {
    std::vector<StartsCase> cases;
    for (int misclassification : {0, 1, 2})
        for (bool tis : {false, true})
            for (bool weighs : {false, true})
                for (bool logit : {false, true}) {
                    // Without misclassification a record's weight is 0 or 1 whether or not the
                    // first visit is weighed, so the flag would only repeat a case. That leaves 4
                    // + 8 + 8 = 20 cases.
                    if (weighs && misclassification == 0) continue;
                    Plan s;
                    s.misclassification = misclassification;
                    s.timeInState = tis;
                    s.weighsFirstVisit = weighs;
                    s.logitStarts = logit;
                    // Ignored by startTable() when the starts come from the logit. Each case's
                    // distribution gives its first recorded state a positive share, so the
                    // variants without misclassification still have possible paths.
                    s.starts = kMixed;
                    // The parts are joined without separators because googletest accepts only
                    // letters, digits and underscores in a test name, for example
                    // Errors1TisWeighedLogit.
                    cases.push_back({"Errors" + std::to_string(misclassification) +
                                         (tis ? "Tis" : "Markov") + (weighs ? "Weighed" : "Known") +
                                         (logit ? "Logit" : "Fixed"),
                                     s});
                }
    return cases;
}

class StartsTest : public ::testing::TestWithParam<StartsCase> {};

// Case 3 starts with a record known to be true, case 2 holds a censored
// visit, case 5 ends with one: every kind of record, in every route.
TEST_P(StartsTest, LikelihoodIsTheSumOverEveryPathAndStart) {
    const Plan& setup = GetParam().setup;
    const std::vector<double> p = parameters(setup);
    const Reference expected = bruteForce(setup, p, kStartBeta);
    // The exhaustive walk; the default collapsed route (matrix products for
    // a Markov model); the merged lattice walked every time.
    for (int route = 0; route < 3; ++route) {
        // A new manager per route, so no route can read lattices that another one left behind.
        std::unique_ptr<Manager> manager = makeManager(makeModel(setup, p, kStartBeta));
        if (route == 2) manager->setRoutes(RouteSetting::merged);
        double results[enginetest::kResults];
        if (route == 0) {
            enumerate(*manager, results, 1);
        } else {
            // The second run of a path-dependent model reads the kept lattices.
            collapse(*manager, results, 1);
            collapse(*manager, results, 1);
            if (route == 1 && setup.timeInState) {
                EXPECT_NE(manager->structuredEvaluator(), nullptr);
            }
            // Comparing case by case as well as in total keeps errors of opposite sign in two
            // cases from cancelling out.
            const auto& cases = manager->caseResults().cases();
            ASSERT_EQ(cases.size(), expected.logLikelihood.size());
            for (std::size_t c = 0; c < cases.size(); ++c)
                EXPECT_NEAR(cases[c].logLikelihood, expected.logLikelihood[c], 1e-11)
                    << "case " << c;
        }
        EXPECT_NEAR(results[0], sum(expected.logLikelihood), 1e-11) << "route " << route;
    }
}

TEST_P(StartsTest, FirstVisitPosteriorAndBestPathMatchTheSum) {
    const Plan& setup = GetParam().setup;
    const std::vector<double> p = parameters(setup);
    const Reference expected = bruteForce(setup, p, kStartBeta);
    std::unique_ptr<Manager> manager = makeManager(makeModel(setup, p, kStartBeta));
    PosteriorStates posterior(kStates, false);
    double results[enginetest::kResults];
    analyseRun(*manager, results, posterior);
    std::size_t c = 0;
    // Subjects are numbered from 1, so 0 matches none and the very first point counts as a new
    // case.
    int subject = 0;
    for (std::size_t j = 0; j < posterior.points().size(); ++j) {
        const LatticePoint& point = posterior.points()[j];
        if (point.subject == subject) continue;  // not the case's first visit
        subject = point.subject;
        for (unsigned s = 0; s < kStates; ++s)
            EXPECT_NEAR(posterior.probabilities()[j * kStates + s], expected.first[c][s], 1e-12)
                << "subject " << subject << " state " << s;
        ++c;
    }
    // The loop compares only the cases it meets, so this makes sure that none was missing from the
    // posterior.
    EXPECT_EQ(c, expected.first.size());
    MostLikelyPath best(false);
    analyseRun(*manager, results, best);
    ASSERT_EQ(best.logProbabilities().size(), expected.bestLog.size());
    for (std::size_t k = 0; k < expected.bestLog.size(); ++k)
        EXPECT_NEAR(best.logProbabilities()[k], expected.bestLog[k], 1e-11) << "case " << k;
}

// The terms' parameters and the starting logit's (which follow them).
TEST_P(StartsTest, GradientMatchesCentralDifferences) {
    const Plan& setup = GetParam().setup;
    const std::vector<double> p = parameters(setup);
    std::vector<double> gradient, walked;
    double results[enginetest::kResults];
    std::unique_ptr<Manager> kept = makeManager(makeModel(setup, p, kStartBeta));
    kept->setRoutes(RouteSetting::automatic);
    // Run twice so that the values compared below are those of the second run, when lattices kept
    // from the first can be in use.
    gradientRun(*kept, results, gradient);
    gradientRun(*kept, results, gradient);
    std::unique_ptr<Manager> lattice = makeManager(makeModel(setup, p, kStartBeta));
    lattice->setRoutes(RouteSetting::merged);
    gradientRun(*lattice, results, walked);
    // Fixed starts have no parameters, so the gradient then covers p alone.
    const std::size_t nBeta = setup.logitStarts ? 4 : 0;
    ASSERT_EQ(gradient.size(), p.size() + nBeta);
    ASSERT_EQ(walked.size(), p.size() + nBeta);
    const auto logLikelihood = [&](const std::vector<double>& values, const double* beta) {
        Reference r = bruteForce(setup, values, beta);
        return sum(r.logLikelihood);
    };
    // The error of a central difference shrinks with h squared, about 1e-12 here, while rounding
    // in the two likelihoods is divided by 2h. Both stay well under the tolerance of 1e-6; a much
    // smaller h would let the rounding grow.
    const double h = 1e-6;
    for (std::size_t k = 0; k < p.size() + nBeta; ++k) {
        std::vector<double> up = p, down = p;
        double betaUp[4], betaDown[4];
        std::copy(kStartBeta, kStartBeta + 4, betaUp);
        std::copy(kStartBeta, kStartBeta + 4, betaDown);
        // One coordinate moves at a time. Positions past the end of p belong to beta, in the order
        // the engine appends them to its gradient.
        if (k < p.size()) {
            up[k] += h;
            down[k] -= h;
        } else {
            betaUp[k - p.size()] += h;
            betaDown[k - p.size()] -= h;
        }
        const double numeric =
            (logLikelihood(up, betaUp) - logLikelihood(down, betaDown)) / (2 * h);
        EXPECT_NEAR(gradient[k], numeric, 1e-6) << "position " << k;
        EXPECT_NEAR(walked[k], numeric, 1e-6) << "position " << k << ", merged lattice";
    }
}

// Shares of the cases on threads read the same starts: every result bit for bit.
TEST_P(StartsTest, ThreadsGiveOneThreadsNumbers) {
    const Plan& setup = GetParam().setup;
    const std::vector<double> p = parameters(setup);
    std::unique_ptr<Manager> one = makeManager(makeModel(setup, p, kStartBeta));
    std::unique_ptr<Manager> three = makeManager(makeModel(setup, p, kStartBeta));
    three->setThreads(3);
    double a[enginetest::kResults], b[enginetest::kResults];
    std::vector<double> ga, gb;
    // The second round repeats the comparison on managers that have already run, so state kept
    // between runs is covered too.
    for (int run = 0; run < 2; ++run) {
        collapse(*one, a, 1);
        collapse(*three, b, 1);
        // Exact equality is intended: sharing out the cases must not change even the last bit, as
        // a different order of summation could.
        for (int k = 0; k < enginetest::kResults; ++k) EXPECT_EQ(a[k], b[k]) << "entry " << k;
        gradientRun(*one, a, ga);
        gradientRun(*three, b, gb);
        EXPECT_EQ(ga, gb);
    }
}

INSTANTIATE_TEST_SUITE_P(Starts, StartsTest, ::testing::ValuesIn(startsCases()),
                         [](const ::testing::TestParamInfo<StartsCase>& info) {
                             return info.param.name;
                         });

// A gradient run at the point of the likelihood run before, over the kept
// lattices with their starting distributions: a fresh engine's gradient bit for bit.
TEST(StartsKeptTest, GradientAfterALikelihoodIsAFreshGradient) {
    for (const StartsCase& c : startsCases()) {
        const Plan& setup = c.setup;
        if (!setup.timeInState) continue;  // no kept lattices without history terms
        const std::vector<double> p = parameters(setup);
        std::unique_ptr<Manager> warm = makeManager(makeModel(setup, p, kStartBeta));
        std::unique_ptr<Manager> fresh = makeManager(makeModel(setup, p, kStartBeta));
        warm->setRoutes(RouteSetting::automatic);
        fresh->setRoutes(RouteSetting::automatic);
        double a[enginetest::kResults], b[enginetest::kResults];
        std::vector<double> ga, gb;
        // Only warm runs likelihoods first, twice, so its gradient starts from what they kept,
        // while fresh has nothing to reuse.
        collapse(*warm, a, 1);
        collapse(*warm, a, 1);
        gradientRun(*warm, a, ga);
        gradientRun(*fresh, b, gb);
        for (int k = 0; k < enginetest::kResults; ++k)
            EXPECT_EQ(a[k], b[k]) << c.name << ", entry " << k;
        ASSERT_EQ(ga.size(), gb.size()) << c.name;
        // Compared through bits() because 0.0 and -0.0 would count as equal as doubles.
        for (std::size_t k = 0; k < ga.size(); ++k)
            EXPECT_EQ(enginetest::bits(ga[k]), enginetest::bits(gb[k]))
                << c.name << ", position " << k;
    }
}

// A Starts that gives every case the description's initial state, unweighed,
// changes nothing, through every route the plain model may take.
TEST(StartsIdentityTest, OneCertainStartGivesThePlainModelsNumbers) {
    for (bool tis : {false, true}) {
        Plan setup;
        setup.misclassification = 1;
        setup.timeInState = tis;
        const std::vector<double> p = parameters(setup);
        ModelBuilder builder(p.data(), p.data(), p.size(), kStates, 0, nullptr);
        // This model is never given a Starts and keeps the certain start in state 0 that
        // modelArgs() describes.
        std::unique_ptr<Manager> plain = makeManager(test::build(builder, modelArgs(setup)));
        setup.starts.clear();
        // One triple for each of the five cases of rows(), as startTable() cuts the vector by
        // case.
        for (int c = 0; c < 5; ++c) setup.starts.insert(setup.starts.end(), {1.0, 0.0, 0.0});
        // Every first record can come from state 0 with the logit's 0 <-> 1 errors.
        std::unique_ptr<Manager> started = makeManager(makeModel(setup, p, kStartBeta, false));
        double a[enginetest::kResults], b[enginetest::kResults];
        enumerate(*plain, a, 1);
        enumerate(*started, b, 1);
        for (int k = 0; k < enginetest::kResults; ++k) EXPECT_EQ(a[k], b[k]) << "entry " << k;
        collapse(*plain, a, 1);
        collapse(*started, b, 1);
        // The collapsed total is allowed a relative difference of 1e-12; the other entries, and
        // everything from enumeration, must match exactly.
        EXPECT_NEAR(a[0], b[0], 1e-12 * std::fabs(a[0]));
        for (int k = 1; k < enginetest::kResults; ++k) EXPECT_EQ(a[k], b[k]) << "entry " << k;
    }
}

// Each case draws its own start: shares within four standard errors.
TEST(StartsSimulationTest, StartingSharesFollowEachCasesDistribution) {
    const std::size_t nCases = 4000;
    std::vector<int> subject(2 * nCases), state(2 * nCases, 0);
    std::vector<double> time(2 * nCases), x(2 * nCases), z(2 * nCases, 0.0);
    std::vector<double> table;
    const std::vector<double> groups[2] = {{0.7, 0.3, 0.0}, {0.2, 0.5, 0.3}};
    // Cases alternate between the two groups, and each has two rows, at times 0 and 1, that carry
    // the same starting distribution.
    for (std::size_t c = 0; c < nCases; ++c)
        for (std::size_t r = 0; r < 2; ++r) {
            subject[2 * c + r] = static_cast<int>(c + 1);
            time[2 * c + r] = static_cast<double>(r);
            x[2 * c + r] = static_cast<double>(c % 2);
            table.insert(table.end(), groups[c % 2].begin(), groups[c % 2].end());
        }
    Plan setup;
    const std::vector<double> p = parameters(setup);
    ModelBuilder builder(p.data(), p.data(), p.size(), kStates, 0, nullptr);
    std::unique_ptr<Model> model = test::build(builder, modelArgs(setup));
    model->setStarts(std::make_shared<Starts>(2 * nCases, kStates, table, false,
                                              std::vector<char>(), std::vector<int>(),
                                              std::vector<int>()));
    auto frame = std::make_unique<Data>(2 * nCases, subject.data(), time.data(), state.data(),
                                        x.data(), 1, z.data(), 1);
    Manager manager(std::move(frame), std::move(model), FixedTimeStepsGenerator(1, 1), false);
    std::mt19937 engine(20261221);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    // The lambda refers to engine and uniform, so both must still exist while simulate() draws.
    // The fixed seed makes the draws repeatable.
    manager.environment().setUniformSource([&] { return uniform(engine); });
    std::vector<RandomPathGenerator::TrueState> truth;
    manager.simulate(&truth);
    double counts[2][kStates] = {};
    int last = 0;
    for (const auto& point : truth) {
        if (point.point.subject == last) continue;
        last = point.point.subject;
        // Subject c + 1 was given group c % 2, hence the subtraction before taking the remainder.
        counts[(point.point.subject - 1) % 2][point.state] += 1.0;
    }
    for (int g = 0; g < 2; ++g)
        for (unsigned s = 0; s < kStates; ++s) {
            const double n = nCases / 2.0, expected = groups[g][s];
            // With 2000 cases per group, a share of 0.3 has a standard error of about 0.0102 and
            // may be off by 0.041. A share of 0 has none, leaving just 1e-12, so a single case of
            // group 0 starting in state 2 fails the test.
            const double se = std::sqrt(expected * (1 - expected) / n);
            EXPECT_NEAR(counts[g][s] / n, expected, 4 * se + 1e-12)
                << "group " << g << " state " << s;
        }
}

struct BadStarts {
    std::string name;
    std::vector<double> probabilities;
    std::vector<int> censorRows, censorStates;
    std::string message;
};

class StartsErrorTest : public ::testing::TestWithParam<BadStarts> {};

TEST_P(StartsErrorTest, RejectsWithAMessageNamingTheRow) {
    const BadStarts& bad = GetParam();
    try {
        // Two rows of two states, the size the expected messages refer to. The censoring cases
        // pass an empty table and still expect the censoring message, so an empty table must not
        // be rejected for its length.
        Starts starts(2, 2, bad.probabilities, false, {}, bad.censorRows, bad.censorStates);
        FAIL() << "accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), bad.message);
    }
}

// Rows and states count from 0 in the messages: the -0.2 at position 2 is row 1, state 0. The
// censoring cases use 2 for the row or the state, the first value out of range.
INSTANTIATE_TEST_SUITE_P(
    Errors, StartsErrorTest,
    ::testing::Values(
        BadStarts{"Negative",
                  {0.5, 0.5, -0.2, 1.2},
                  {},
                  {},
                  "Starting probabilities of row 1: state 0 has probability -0.200000"},
        BadStarts{"NotANumber",
                  {NAN, 1.0, 0.0, 1.0},
                  {},
                  {},
                  "Starting probabilities of row 0: state 0 has probability nan"},
        BadStarts{"SumBelowOne",
                  {0.5, 0.4, 0.0, 1.0},
                  {},
                  {},
                  "Starting probabilities of row 0 sum to 0.900000, not 1"},
        BadStarts{"WrongLength",
                  {1.0, 0.0},
                  {},
                  {},
                  "Starting probabilities: 2 values given; expected 4 (2 rows of 2 states)"},
        BadStarts{"CensorRow",
                  {},
                  {2},
                  {0},
                  "Censored visits: row 2 is not a data row (the data have 2 rows)"},
        BadStarts{"CensorState",
                  {},
                  {1},
                  {2},
                  "Censored visits: row 1 records state 2, not a state of the model"}),
    [](const ::testing::TestParamInfo<BadStarts>& info) { return info.param.name; });

}  // namespace
}  // namespace qorvel
