/*
 * Checks the values that history computers store for the nodes of a path: time in the current
 * state, time up to entry into that state, time since the first node, and the logarithms of these.
 * A small driver pushes states onto a path over a fixed time grid and runs a list of computers on
 * a node; each result is then read back through the computer's slot index. Expected numbers come
 * from hand-worked tables, from identities between the values, or from operands written straight
 * into a slot. The closing tests need no path and cover names, dependencies and the required and
 * covariate flags.
 */
#include <cmath>
#include <limits>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "context/Environment.h"
#include "core/Node.h"
#include "core/Path.h"
#include "core/TimePoint.h"
#include "history/HistoryComputer.h"
#include "history/LnHistoryComputer.h"
#include "history/TimeInPreviousStatesComputer.h"
#include "history/TimeInStateComputer.h"
#include "history/TimeSinceOriginComputer.h"
#include "support/AllocationCounter.h"

namespace qorvel {
namespace {

// A case's grid and its one path, driven the way the engine drives them: nodes
// are pushed grid point by grid point, and each evaluation runs the computers
// in their order on the current node.
class PathOnGrid {
public:
    PathOnGrid(const std::vector<double>& times, std::size_t slots)
        : myEnv(std::make_unique<Path>(slots), nullptr, nullptr) {
        for (double t : times) myEnv.timeSteps().emplace_back(t, false, 0);
    }

    Path& path() { return myEnv.path(); }

    // The current path length selects the grid point, so the first push takes times[0], and after
    // pops the next push reuses the time of the first removed node. A grid needs at least as many
    // times as the nodes on its path.
    Node& push(unsigned state) {
        const TimePoint& point = myEnv.timeSteps()[path().size()];
        return *path().pathPush(StatePoint(state, point.time()), point);
    }

    // The environment's current node is set first, so it agrees with the node passed to each
    // computer. The list order matters: an operand must precede its logarithm. If a computer
    // throws, those after it do not run, while slots already written keep their values.
    void evaluate(const std::vector<HistoryComputer*>& computers, Node& node) {
        myEnv.setCurrentNode(&node);
        for (HistoryComputer* computer : computers) computer->evaluate(myEnv, node);
    }

    // Pushes `states` onto the path; evaluates each node as soon as it is pushed
    // (as a simulation does) or the complete path root first once it is built
    // (as a likelihood run does).
    void walk(const std::vector<unsigned>& states, const std::vector<HistoryComputer*>& computers,
              bool evaluateEachPush) {
        // A walk may extend a path that already has nodes; only those pushed from here on are
        // evaluated in the deferred mode.
        const std::size_t start = path().size();
        for (unsigned state : states) {
            Node& node = push(state);
            if (evaluateEachPush) evaluate(computers, node);
        }
        if (!evaluateEachPush)
            for (std::size_t i = start; i < path().size(); ++i) evaluate(computers, path()[i]);
    }

    // Meaningful only once the computer has its slot index and has been evaluated on that node;
    // otherwise this reads whatever the slot holds.
    double value(std::size_t node, const HistoryComputer& computer) {
        return path()[node].historyValues()[computer.index()];
    }

private:
    Environment myEnv;
};

// The whole catalogue, with slots deliberately unlike the catalogue order so a
// computer that writes or reads the wrong slot shows.
struct Computers {
    explicit Computers(double initialValue)
        : tis(initialValue),
          tip(initialValue),
          tso(initialValue),
          lnTis(tis),
          lnTip(tip),
          lnTso(tso) {
        // Position in this array becomes the slot: tso 0, tis 1, tip 2, lnTso 3, lnTis 4, lnTip 5.
        // Its length must stay equal to kSlots, which also sizes the paths in the tests.
        HistoryComputer* slotOrder[] = {&tso, &tis, &tip, &lnTso, &lnTis, &lnTip};
        for (std::size_t i = 0; i < kSlots; ++i) slotOrder[i]->setIndex(i);
    }

    std::vector<HistoryComputer*> primitives() { return {&tso, &tis, &tip}; }
    // Primitives come before logarithms because a logarithm reads its operand's slot on the same
    // node.
    std::vector<HistoryComputer*> all() { return {&tso, &tis, &tip, &lnTso, &lnTis, &lnTip}; }

    static constexpr std::size_t kSlots = 6;
    // Members are initialised in declaration order, so the three operands must stay above the
    // logarithms that are constructed from them.
    TimeInStateComputer tis;
    TimeInPreviousStatesComputer tip;
    TimeSinceOriginComputer tso;
    LnHistoryComputer lnTis;
    LnHistoryComputer lnTip;
    LnHistoryComputer lnTso;
};

// E is named by the caller and F is deduced. An exception type not derived from E passes through
// and fails the test in GoogleTest itself. The whole message must match, not just a part of it.
template <class E, class F>
void expectThrowWithMessage(F&& action, const std::string& message) {
    try {
        action();
        ADD_FAILURE() << "no exception; expected: " << message;
    } catch (const E& e) {
        EXPECT_EQ(message, e.what());
    }
}

struct PrimitiveCase {
    // Also used as the test name suffix, so it must be unique and hold only letters, digits or
    // underscores.
    const char* label;
    double initialValue;
    std::vector<double> times;
    std::vector<unsigned> states;
    // Expected values by node, each as long as states, since the test indexes them without a
    // bounds check.
    std::vector<double> tis, tip, tso;
};

// GoogleTest finds this by argument-dependent lookup and prints the label instead of the raw bytes
// of the case.
void PrintTo(const PrimitiveCase& c, std::ostream* os) { *os << c.label; }

class PrimitiveValues : public ::testing::TestWithParam<PrimitiveCase> {};

TEST_P(PrimitiveValues, MatchHandWorkedTableWhicheverOrderNodesAreEvaluated) {
    const PrimitiveCase& c = GetParam();
    for (bool evaluateEachPush : {true, false}) {
        SCOPED_TRACE(evaluateEachPush ? "evaluated on push" : "evaluated root first after build");
        // Each pass gets new computers and a new path, so values from the first evaluation order
        // cannot satisfy the second.
        Computers computers(c.initialValue);
        PathOnGrid grid(c.times, Computers::kSlots);
        grid.walk(c.states, computers.primitives(), evaluateEachPush);
        for (std::size_t i = 0; i < c.states.size(); ++i) {
            SCOPED_TRACE("node " + std::to_string(i));
            EXPECT_DOUBLE_EQ(c.tis[i], grid.value(i, computers.tis));
            EXPECT_DOUBLE_EQ(c.tip[i], grid.value(i, computers.tip));
            EXPECT_DOUBLE_EQ(c.tso[i], grid.value(i, computers.tso));
        }
    }
}

// In WorkedExample, node 2 enters state 2 at time 2: TIS restarts at the initial value 1, TIP
// becomes 1 + (2 - 0) = 3 and TSO is also 3. Node 3 stays in the state, so TIS grows to 2 while
// TIP remains 3.
INSTANTIATE_TEST_SUITE_P(
    Paths, PrimitiveValues,
    ::testing::Values(
        PrimitiveCase{"WorkedExample",
                      1.0,
                      {0, 1, 2, 3, 4},
                      {1, 1, 2, 2, 1},
                      {1, 2, 1, 2, 1},
                      {1, 1, 3, 3, 5},
                      {1, 2, 3, 4, 5}},
        // Leaving state 0 and coming back restarts the sojourn; TIP jumps to
        // v plus the time from the first node to the re-entry.
        PrimitiveCase{"ReentryRestartsTimeInState",
                      0.25,
                      {0, 0.5, 1.5, 2},
                      {0, 1, 0, 0},
                      {0.25, 0.25, 0.25, 0.75},
                      {0.25, 0.75, 1.75, 1.75},
                      {0.25, 0.75, 1.75, 2.25}},
        // Elapsed times are measured from the first grid point, not from 0.
        PrimitiveCase{"GridNotStartingAtZero",
                      2.0,
                      {3, 4, 6, 6.5},
                      {2, 2, 0, 0},
                      {2, 3, 2, 2.5},
                      {2, 2, 5, 5},
                      {2, 3, 5, 5.5}},
        PrimitiveCase{"SingleNodeTakesInitialValue", 1.5, {7}, {3}, {1.5}, {1.5}, {1.5}},
        PrimitiveCase{
            "ZeroInitialValue", 0.0, {0, 1, 2}, {0, 0, 1}, {0, 1, 0}, {0, 0, 2}, {0, 1, 2}}),
    [](const ::testing::TestParamInfo<PrimitiveCase>& info) { return info.param.label; });

TEST(PrimitiveHistoryComputers, SojournRulesAndIdentityHoldAlongIrregularPath) {
    const double v = 0.7;
    const std::vector<unsigned> states = {0, 0, 1, 1, 1, 0, 2, 2, 0, 0, 0, 1};
    std::vector<double> times;
    for (std::size_t i = 0; i < states.size(); ++i) times.push_back(0.3 + 0.1 * i * (1 + i % 3));
    Computers computers(v);
    PathOnGrid grid(times, Computers::kSlots);
    grid.walk(states, computers.primitives(), false);

    for (std::size_t i = 0; i < states.size(); ++i) {
        SCOPED_TRACE("node " + std::to_string(i));
        const double tis = grid.value(i, computers.tis);
        const double tip = grid.value(i, computers.tip);
        const double tso = grid.value(i, computers.tso);
        // TIS and TIP each include the initial value while TSO includes it once, hence the extra
        // v. At node 0 all three are 0.7, giving 1.4 on both sides. The tolerance absorbs rounding
        // from sums formed in different ways.
        EXPECT_NEAR(tso + v, tis + tip, 1e-12);
        EXPECT_NEAR(v + (times[i] - times[0]), tso, 1e-12);
        if (i > 0 && states[i] == states[i - 1]) {
            // Exact equality is intended: within a sojourn TIP is carried along, not recomputed
            // with new rounding.
            EXPECT_EQ(grid.value(i - 1, computers.tip), tip);
            EXPECT_NEAR(grid.value(i - 1, computers.tis) + (times[i] - times[i - 1]), tis, 1e-12);
        } else {
            // Reached for the first node and for each change of state, where TIS is exactly the
            // initial value.
            EXPECT_EQ(v, tis);
        }
    }
}

// Two nodes survive the pops, and the new branch takes times 2, 3 and 4. Nodes 2 and 3 have the
// same expected values on both branches, so node 4 is the telling one: it held TIS 1 and TIP 5 and
// must now give 3 and 3. Evaluating only after all pushes leaves old values in the later nodes
// while earlier ones are computed.
TEST(PrimitiveHistoryComputers, RecycledNodesGetFreshValuesOnANewBranch) {
    Computers computers(1.0);
    PathOnGrid grid({0, 1, 2, 3, 4}, Computers::kSlots);
    grid.walk({1, 1, 2, 2, 1}, computers.primitives(), true);
    for (int i = 0; i < 3; ++i) grid.path().pathPop();
    // The pool hands back the same nodes, still holding the old branch's values.
    grid.walk({2, 2, 2}, computers.primitives(), false);

    const double tis[] = {1, 2, 1, 2, 3};
    const double tip[] = {1, 1, 3, 3, 3};
    const double tso[] = {1, 2, 3, 4, 5};
    for (std::size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE("node " + std::to_string(i));
        EXPECT_DOUBLE_EQ(tis[i], grid.value(i, computers.tis));
        EXPECT_DOUBLE_EQ(tip[i], grid.value(i, computers.tip));
        EXPECT_DOUBLE_EQ(tso[i], grid.value(i, computers.tso));
    }
}

TEST(HistoryComputerEvaluation, AllocatesNothingOnAWarmPath) {
    Computers computers(1.0);
    PathOnGrid grid({0, 1, 2, 3, 4}, Computers::kSlots);
    grid.walk({1, 1, 2, 2, 1}, computers.all(), true);
    // Built before counting begins, because all() returns a new vector whose allocation would be
    // counted too.
    const std::vector<HistoryComputer*> order = computers.all();

    // Declared outside the block so the count outlives the counter and the assertions run after
    // counting has ended.
    std::size_t allocations;
    {
        testing::AllocationCounter counter;
        for (Node& node : grid.path()) grid.evaluate(order, node);
        allocations = counter.count();
    }
    EXPECT_EQ(0u, allocations);
    // Evaluating again must leave the same result: state 1 is re-entered at time 4, so TIP is 1 +
    // 4 = 5.
    EXPECT_DOUBLE_EQ(5.0, grid.value(4, computers.tip));
}

TEST(LnHistoryComputer, OfZeroTimeInStateThrowsAtFirstNodeLeavingItsSlot) {
    Computers computers(0.0);
    PathOnGrid grid({0, 1}, Computers::kSlots);
    Node& first = grid.push(0);
    // A marker that no computer would produce here, so a write before the throw would be noticed.
    first.historyValues()[computers.lnTis.index()] = 42.0;
    std::vector<HistoryComputer*> order = computers.primitives();
    order.push_back(&computers.lnTis);

    expectThrowWithMessage<std::out_of_range>([&] { grid.evaluate(order, first); },
                                              "LN(TIS) attempts ln of value <= 0");
    EXPECT_EQ(42.0, first.historyValues()[computers.lnTis.index()]);
    // The primitives ran ahead of the logarithm, so the zero that caused the throw is already
    // stored and stays.
    EXPECT_EQ(0.0, first.historyValues()[computers.tis.index()]);
}

TEST(LnHistoryComputer, IsTheLogarithmOfEachOperandWhenInitialValueIsPositive) {
    Computers computers(1.0);
    PathOnGrid grid({0, 1, 2, 3, 4}, Computers::kSlots);
    grid.walk({1, 1, 2, 2, 1}, computers.all(), false);
    const LnHistoryComputer* logs[] = {&computers.lnTis, &computers.lnTip, &computers.lnTso};
    for (const LnHistoryComputer* ln : logs) {
        SCOPED_TRACE(ln->name());
        for (std::size_t i = 0; i < grid.path().size(); ++i)
            EXPECT_DOUBLE_EQ(std::log(grid.value(i, *ln->required())), grid.value(i, *ln));
    }
    // The loop compares slots only with each other; this ties one of them to a known number, TSO =
    // 1 + 4 = 5.
    EXPECT_DOUBLE_EQ(std::log(5.0), grid.value(4, computers.lnTso));
}

// Operands are planted in the TSO slot and only the logarithm is run, which reaches values a
// normal walk would not give. Negative zero compares equal to zero and is rejected; NaN is not at
// or below zero, so it passes through. A tiny positive operand is accepted although its logarithm
// is about -690.8.
TEST(LnHistoryComputer, RejectsOnlyOperandsAtOrBelowZero) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double operand;
        bool throws;
    } cases[] = {{0.0, true},     {-0.0, true}, {-1e-300, true}, {-inf, true},
                 {1e-300, false}, {1.0, false}, {inf, false},    {nan, false}};
    for (const Case& c : cases) {
        // std::to_string prints six decimals, so 1e-300 appears as 0.000000 in a failure message.
        SCOPED_TRACE("operand " + std::to_string(c.operand));
        Computers computers(1.0);
        PathOnGrid grid({0}, Computers::kSlots);
        Node& node = grid.push(0);
        Array1D<double>& values = node.historyValues();
        values[computers.tso.index()] = c.operand;
        values[computers.lnTso.index()] = 42.0;
        if (c.throws) {
            expectThrowWithMessage<std::out_of_range>(
                [&] { grid.evaluate({&computers.lnTso}, node); },
                "LN(TSO) attempts ln of value <= 0");
            EXPECT_EQ(42.0, values[computers.lnTso.index()]);
        } else {
            grid.evaluate({&computers.lnTso}, node);
            const double result = values[computers.lnTso.index()];
            // NaN never equals itself, so an equality check would fail even on the right result.
            if (std::isnan(c.operand))
                EXPECT_TRUE(std::isnan(result));
            else
                EXPECT_EQ(std::log(c.operand), result);
        }
    }
}

TEST(HistoryComputer, NamesDependenciesAndInitialState) {
    // Standalone objects are used because Computers assigns slots, which would hide the initial
    // index of 0.
    TimeInStateComputer tis(1.0);
    TimeInPreviousStatesComputer tip(1.0);
    TimeSinceOriginComputer tso(1.0);
    LnHistoryComputer lnTis(tis), lnTip(tip), lnTso(tso);
    struct Case {
        const HistoryComputer* computer;
        const char* name;
        const HistoryComputer* required;
    } cases[] = {{&tis, "TIS", nullptr},    {&tip, "TIP", nullptr},    {&tso, "TSO", nullptr},
                 {&lnTis, "LN(TIS)", &tis}, {&lnTip, "LN(TIP)", &tip}, {&lnTso, "LN(TSO)", &tso}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.name, c.computer->name());
        EXPECT_EQ(c.required, c.computer->required());
        EXPECT_FALSE(c.computer->isRequired());
        EXPECT_FALSE(c.computer->isCovariate());
        // Zero is also a valid covariate index, so only isCovariate() tells an unset index from a
        // real one.
        EXPECT_EQ(0u, c.computer->covariateIndex());
        EXPECT_EQ(0u, c.computer->index());
    }
}

TEST(HistoryComputer, MatchesOnlyItsExactName) {
    Computers computers(1.0);
    const std::vector<HistoryComputer*> all = computers.all();
    for (const HistoryComputer* computer : all)
        for (const HistoryComputer* other : all)
            EXPECT_EQ(computer == other, computer->matches(other->name()))
                << computer->name() << " against " << other->name();

    // Covers case, stray spaces, a prefix, nesting and the empty string. The last entry has an
    // explicit length of 4 to keep its trailing null character, which a C-string comparison would
    // overlook.
    const std::string nearMisses[] = {
        "tis",     " TIS",    "TIS ", "LN( TIS)", "LN(TIS )",    "LN (TIS)",
        "ln(TIS)", "LN(tis)", "",     "TI",       "LN(LN(TIS))", std::string("TIS\0", 4)};
    for (const std::string& text : nearMisses)
        for (const HistoryComputer* computer : all)
            EXPECT_FALSE(computer->matches(text))
                << computer->name() << " matched '" << text << "'";
}

TEST(HistoryComputer, SecondMakeCovariateThrowsAndChangesNothing) {
    Computers computers(1.0);
    HistoryComputer* cases[] = {&computers.tis, &computers.lnTso};
    for (HistoryComputer* computer : cases) {
        SCOPED_TRACE(computer->name());
        computer->makeCovariate(2);
        EXPECT_TRUE(computer->isRequired());
        EXPECT_TRUE(computer->isCovariate());
        EXPECT_EQ(2u, computer->covariateIndex());

        // The second call passes a different index, so overwriting the stored 2 before throwing
        // would show.
        expectThrowWithMessage<DuplicateTerm>([&] { computer->makeCovariate(5); },
                                              "Duplicate terms specified: ");
        EXPECT_TRUE(computer->isRequired());
        EXPECT_TRUE(computer->isCovariate());
        EXPECT_EQ(2u, computer->covariateIndex());
    }
    // Callers may treat it as any other invalid argument.
    EXPECT_THROW(computers.tis.makeCovariate(0), std::invalid_argument);
    // Nothing here asks for tso directly; it became required when lnTso was made a covariate,
    // without becoming one itself.
    EXPECT_TRUE(computers.tso.isRequired());
    EXPECT_FALSE(computers.tso.isCovariate());
}

TEST(HistoryComputer, RequiringALogarithmRequiresItsOperandOnly) {
    Computers computers(1.0);
    computers.lnTso.makeRequired();
    // Repeating makeRequired is allowed and has no further effect, unlike a second makeCovariate.
    computers.lnTso.makeRequired();
    EXPECT_TRUE(computers.lnTso.isRequired());
    EXPECT_FALSE(computers.lnTso.isCovariate());
    EXPECT_TRUE(computers.tso.isRequired());
    EXPECT_FALSE(computers.tso.isCovariate());
    // The casts give the braced list a single element type, without which it could not be deduced.
    for (const HistoryComputer* other : {static_cast<HistoryComputer*>(&computers.tis),
                                         static_cast<HistoryComputer*>(&computers.tip),
                                         static_cast<HistoryComputer*>(&computers.lnTis),
                                         static_cast<HistoryComputer*>(&computers.lnTip)})
        EXPECT_FALSE(other->isRequired()) << other->name();

    // Being required is not being requested: the operand can still become a covariate.
    computers.tso.makeCovariate(1);
    EXPECT_TRUE(computers.tso.isCovariate());
    EXPECT_EQ(1u, computers.tso.covariateIndex());
}

}  // namespace
}  // namespace qorvel
