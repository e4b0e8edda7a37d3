/*
 * Checks the engine's occupation probabilities, the chance of being in each state at the asked
 * times given a start state and covariates, against references computed here for a small
 * three-state model. threeStates builds the model and oneStep recomputes its transition matrix
 * from the same parameter vector, so the two must agree on the order of the values. Without time
 * in state the reference is a power of that matrix; with it the matrix changes along a path, so
 * sumOverPaths enumerates the paths instead. The remaining tests cover interrupts, memory limits
 * and refused arguments.
 */
#include "engine/StateOccupation.h"

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "context/Interrupted.h"
#include "engine/BuiltModels.h"
#include "engine/RouteRuns.h"

namespace qorvel {
namespace {

using namespace enginetest;
using Matrix = std::vector<std::vector<double>>;

// Three states on a lattice of step 1/2: 0 -> 1, 0 -> 2, 1 -> 0, 1 -> 2, with
// 2 absorbing; intercepts and one covariate slope per move, and optionally a
// time-in-state slope per move. One case, only so that the engine has data.
BuiltPlan threeStates(bool timeInState) {
    BuiltPlan plan;
    plan.nStates = 3;
    test::ModelArgs& a = plan.args = returningArgs(true);
    // Positions 0 to 3 are the intercepts and 4 to 7 the covariate slopes, both in the move order
    // 0 -> 1, 0 -> 2, 1 -> 0, 1 -> 2. oneStep reads them by position, so a new order here must be
    // mirrored there.
    plan.values = {-1.0, -2.0, -0.5, -1.5, 0.4, -0.3, 0.6, 0.2};
    if (timeInState) {
        a.pathTerms = {"TIS"};
        a.nPathTerms = 1;
        // The value that time in state takes at the start and again after each move; sumOverPaths
        // reads it from the plan to restart its own count.
        a.pathInitialValue = 0.5;
        a.nTransitionPathParams = 4;
        a.transitionPathConstraints = {1, 2, 3, 4};
        // Adds positions 8 to 11. oneStep tells the two kinds of plan apart by this length alone.
        for (double slope : {0.8, -0.6, 0.5, 1.1}) plan.values.push_back(slope);
    }
    plan.stepNumerator = 1;
    plan.stepDenominator = 2;
    plan.subject = {1, 1};
    plan.time = {0.0, 1.0};
    plan.state = {0, 0};
    plan.covariates = {0.0, 0.0};
    return plan;
}

// The one-step matrix of threeStates written out: multinomial logits with
// staying as reference, eta = intercept + slope * x + tisSlope * tis.
Matrix oneStep(const BuiltPlan& plan, double x, double tis) {
    const std::vector<double>& v = plan.values;
    const bool hasTis = v.size() > 8;
    // j numbers the moves as the parameter vector does: eta(2) is the move 1 -> 0, with intercept
    // v[2] = -0.5 and covariate slope v[6] = 0.6.
    auto eta = [&](int j) { return v[j] + v[4 + j] * x + (hasTis ? v[8 + j] * tis : 0.0); };
    Matrix p(3, std::vector<double>(3, 0.0));
    const double e01 = std::exp(eta(0)), e02 = std::exp(eta(1));
    const double e10 = std::exp(eta(2)), e12 = std::exp(eta(3));
    // Staying has logit 0 and so contributes the 1 in the denominator. At x = 0 and without time
    // in state, e01 = 0.368 and e02 = 0.135, which gives the row 0.665, 0.245, 0.090.
    p[0] = {1.0 / (1 + e01 + e02), e01 / (1 + e01 + e02), e02 / (1 + e01 + e02)};
    p[1] = {e10 / (1 + e10 + e12), 1.0 / (1 + e10 + e12), e12 / (1 + e10 + e12)};
    p[2] = {0.0, 0.0, 1.0};
    return p;
}

// The result holds three numbers for each asked time, in the order asked: state s at time index k
// stands at k * 3 + s.
std::vector<double> occupationOf(Manager& manager, unsigned start, double startTime, double x,
                                 const std::vector<double>& times) {
    return manager.occupation(start, startTime, {x}, times);
}

TEST(StateOccupationTest, MarkovOccupationIsARowOfTheMatrixPower) {
    const BuiltPlan plan = threeStates(false);
    std::unique_ptr<Manager> manager = planManager(plan);
    // The start is three steps of 1/2, not zero, so the walk has to count its steps from the start
    // time rather than from time 0.
    const double x = 0.7, start = 1.5;
    const Matrix step = oneStep(plan, x, 0.0);
    std::vector<double> times;
    for (int k = 0; k <= 8; ++k) times.push_back(start + 0.5 * k);
    for (unsigned r = 0; r < 3; ++r) {
        const std::vector<double> occupied = occupationOf(*manager, r, start, x, times);
        std::vector<double> row(3, 0.0);
        // At k = 0 the asked time is the start time itself, so the expected row is certainty of
        // the start state.
        row[r] = 1.0;
        for (std::size_t k = 0; k < times.size(); ++k) {
            double total = 0.0;
            for (unsigned s = 0; s < 3; ++s) {
                EXPECT_NEAR(occupied[k * 3 + s], row[s], 1e-14) << "from " << r << ", step " << k;
                total += occupied[k * 3 + s];
            }
            EXPECT_NEAR(total, 1.0, 1e-14);
            // Moves the expected row one step on, row times matrix, after the comparison, so that
            // row matches times[k] at the top of the loop.
            std::vector<double> next(3, 0.0);
            for (unsigned i = 0; i < 3; ++i)
                for (unsigned j = 0; j < 3; ++j) next[j] += row[i] * step[i][j];
            row = next;
        }
    }
}

// A horizon far longer than any walk: the matrix products take memory of the
// order of the states, and agree with the power of the one-step matrix by
// repeated squaring.
TEST(StateOccupationTest, MarkovOccupationOverAMillionStepsIsTheMatrixPower) {
    const BuiltPlan plan = threeStates(false);
    std::unique_ptr<Manager> manager = planManager(plan);
    manager->setMemoryLimit(1024.0);  // bytes: no lattice of the horizon could be kept
    const double x = 0.3;
    const Matrix step = oneStep(plan, x, 0.0);
    // Here the name means the matrix product, not time points as in the test above.
    const auto times = [](const Matrix& a, const Matrix& b) {
        Matrix c(3, std::vector<double>(3, 0.0));
        for (int i = 0; i < 3; ++i)
            for (int k = 0; k < 3; ++k)
                for (int j = 0; j < 3; ++j) c[i][j] += a[i][k] * b[k][j];
        return c;
    };
    for (long steps : {37L, 1000000L}) {
        Matrix power = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
        // Bits are taken from the highest down: square, then multiply by one more step where the
        // bit is set. For 37 (binary 100101) the exponent runs 1, 2, 4, 9, 18, 37 after leading
        // squarings of the identity. Bit 20 is high enough because 2^20 = 1048576 exceeds the
        // million steps.
        for (int bit = 20; bit >= 0; --bit) {
            power = times(power, power);
            if ((steps >> bit) & 1) power = times(power, step);
        }
        // The start state is 1, so row 1 of the power is the reference; a step of 1/2 turns the
        // step count into a time.
        const std::vector<double> occupied =
            occupationOf(*manager, 1, 0.0, x, {0.5 * static_cast<double>(steps)});
        for (unsigned s = 0; s < 3; ++s)
            EXPECT_NEAR(occupied[s], power[1][s], 1e-12) << steps << " steps, state " << s;
    }
}

// Occupation runs poll the interrupt check within their walk (and their
// products), on the calling thread and over threads, as every run does.
TEST(StateOccupationTest, OccupationRunsSeeAnInterrupt) {
    for (bool timeInState : {false, true}) {
        const BuiltPlan plan = threeStates(timeInState);
        std::unique_ptr<Manager> manager = planManager(plan);
        // In steps of 1/2 these are 300 and 400000 steps, long enough for a run to poll at least
        // four times.
        const double horizon = timeInState ? 150.0 : 200000.0;
        for (unsigned threads : {1u, 3u}) {
            manager->setThreads(threads);
            int polls = 0;
            // Lets three polls pass and stops the run at the fourth, so the interrupt arrives
            // within the run and not at its first poll.
            manager->environment().setInterruptCheck([&] { return ++polls >= 4; });
            std::vector<OccupationRequest> requests(3, OccupationRequest{0, 0.0, {0.1}, {horizon}});
            EXPECT_THROW(manager->occupations(requests), Interrupted)
                << "time in state " << timeInState << ", " << threads << " threads";
            // The counter is not reset, so this single run is stopped at its first poll.
            EXPECT_THROW(occupationOf(*manager, 0, 0.0, 0.1, {horizon}), Interrupted);
            // The check refers to polls, which ends with this iteration while the manager lives
            // on, so it must be removed here. The run after it shows that the interrupted manager
            // still answers.
            manager->environment().setInterruptCheck(nullptr);
            EXPECT_EQ(manager->occupations(requests).size(), 3u);
        }
    }
}

// A horizon whose merged lattice outgrows the limit is named as a horizon,
// not as a case of the data.
TEST(StateOccupationTest, AHorizonTooLargeForTheLimitIsNamed) {
    std::unique_ptr<Manager> manager = planManager(threeStates(true));
    manager->setMemoryLimit(100000.0);
    try {
        occupationOf(*manager, 0, 0.0, 0.1, {200.0});
        ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
        // rfind with position 0 tests for a prefix, leaving the rest of the message free. The
        // horizon 200 is 400 steps of 1/2, and 100000 bytes are 0.095 MB of 1048576 bytes.
        EXPECT_EQ(std::string(e.what()).rfind("occupation: the merged lattice of a horizon of 400 "
                                              "lattice steps needs more than 0.095 MB",
                                              0),
                  0u)
            << e.what();
    }
    // With a limit this small the error is a different one, about the 401 lattice points rather
    // than the merged lattice.
    manager->setMemoryLimit(1000.0);
    EXPECT_THROW(
        {
            try {
                occupationOf(*manager, 0, 0.0, 0.1, {200.0});
            } catch (const std::invalid_argument& e) {
                EXPECT_EQ(std::string(e.what()).rfind("occupation: the lattice of a horizon of "
                                                      "400 lattice steps (401 points) needs about",
                                                      0),
                          0u)
                    << e.what();
                // Passed on after the message is checked, so that EXPECT_THROW sees the exception
                // and also fails if none came.
                throw;
            }
        },
        std::invalid_argument);
}

// Every path of `steps` lattice steps from `state` with time in state `tis`,
// its probability added to the occupation of each level it passes.
void sumOverPaths(const BuiltPlan& plan, double x, unsigned state, double tis, double probability,
                  std::size_t level, std::size_t steps, Matrix& occupied) {
    // Added before the depth test, so that the last level gets its share too.
    occupied[level][state] += probability;
    if (level == steps) return;
    const Matrix p = oneStep(plan, x, tis);
    for (unsigned next = 0; next < 3; ++next) {
        // Prunes moves the model does not have. From state 0 or 1 a path branches three ways and
        // from 2 it can only stay, so 9 steps make 512 + 511 = 1023 paths.
        if (p[state][next] == 0.0) continue;
        // Staying adds one step of 1/2 and moving restarts the count: from 0.5 in state 0, staying
        // gives 1.0 and a move to 1 gives 0.5 again.
        const double nextTis = next == state ? tis + 0.5 : plan.args.pathInitialValue;
        sumOverPaths(plan, x, next, nextTis, probability * p[state][next], level + 1, steps,
                     occupied);
    }
}

TEST(StateOccupationTest, TimeInStateOccupationIsTheSumOverPaths) {
    const BuiltPlan plan = threeStates(true);
    std::unique_ptr<Manager> manager = planManager(plan);
    const double x = -0.4;
    const std::size_t steps = 9;
    std::vector<double> times;
    for (std::size_t k = 0; k <= steps; ++k) times.push_back(2.0 + 0.5 * static_cast<double>(k));
    for (unsigned r = 0; r < 2; ++r) {
        Matrix expected(steps + 1, std::vector<double>(3, 0.0));
        sumOverPaths(plan, x, r, plan.args.pathInitialValue, 1.0, 0, steps, expected);
        // Asked out of order and with a repeat: each time gets its own row.
        std::vector<double> asked = {times[7], times[2], times[9], times[2], times[0]};
        const std::vector<double> occupied = occupationOf(*manager, r, 2.0, x, asked);
        // The indices used to build asked, in the same order; the two lists must be changed
        // together.
        const std::size_t levels[] = {7, 2, 9, 2, 0};
        for (std::size_t j = 0; j < asked.size(); ++j)
            for (unsigned s = 0; s < 3; ++s)
                EXPECT_NEAR(occupied[j * 3 + s], expected[levels[j]][s], 1e-14)
                    << "from " << r << ", level " << levels[j] << ", state " << s;
    }
}

// One refused call: the arguments for occupation and the complete message expected. name becomes
// the test's name, so it must be unique and made of characters that GoogleTest accepts.
struct BadOccupation {
    std::string name;
    unsigned start;
    std::vector<double> covariates;
    double startTime;
    std::vector<double> times;
    std::string message;
};

class StateOccupationErrorTest : public ::testing::TestWithParam<BadOccupation> {};

TEST_P(StateOccupationErrorTest, RefusesAndLeavesTheEngineUsable) {
    const BadOccupation& bad = GetParam();
    const BuiltPlan plan = threeStates(true);
    std::unique_ptr<Manager> manager = planManager(plan);
    // A likelihood run before and after the refusal must give exactly the same first result, which
    // shows that the failed call left no trace in it.
    double before[kResults], after[kResults];
    collapse(*manager, before, 1);
    try {
        manager->occupation(bad.start, bad.startTime, bad.covariates, bad.times);
        ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), bad.message);
    }
    collapse(*manager, after, 1);
    EXPECT_EQ(before[0], after[0]);
}

// Each entry spoils one argument and keeps the others valid, so the message does not depend on the
// order of the checks. In BeforeStart, 3.0 is fine and 1.5 is the time named; 0.3 and 0.25 are no
// multiples of the step 1/2.
INSTANTIATE_TEST_SUITE_P(
    Errors, StateOccupationErrorTest,
    ::testing::Values(
        BadOccupation{"UnknownState",
                      3,
                      {0.0},
                      0.0,
                      {1.0},
                      "occupation: the start state 3 is not a state of the model (0 to 2)"},
        BadOccupation{"WrongWidth",
                      0,
                      {0.0, 1.0},
                      0.0,
                      {1.0},
                      "occupation: 2 covariate values given; the model's data have 1"},
        BadOccupation{"BeforeStart",
                      0,
                      {0.0},
                      2.0,
                      {3.0, 1.5},
                      "occupation: the time 1.5 lies before the start time 2"},
        BadOccupation{"OffLattice",
                      0,
                      {0.0},
                      0.0,
                      {0.3},
                      "occupation: a time 0.3 is not a lattice time (a multiple of the step)"},
        BadOccupation{"StartOffLattice",
                      0,
                      {0.0},
                      0.25,
                      {1.0},
                      "occupation: the start time 0.25 is not a lattice time (a multiple of "
                      "the step)"},
        BadOccupation{
            "NotFinite", 0, {0.0}, 0.0, {std::nan("")}, "occupation: a time is not finite"}),
    [](const ::testing::TestParamInfo<BadOccupation>& info) { return info.param.name; });

}  // namespace
}  // namespace qorvel
