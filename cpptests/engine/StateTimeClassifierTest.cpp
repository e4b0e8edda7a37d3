/*
 * Checks which states a path may occupy at each lattice time, given a case's observations, and
 * which states can follow a node. A OneCase lays a single case on the unit lattice, and a
 * classifier built on a model must be given that environment through startTree before it is asked
 * about times or states. The plain classifier and the picky one, for exactly timed absorbing
 * states, are compared on the same rows. SuccessorGenerator is tested from the model and a node
 * alone.
 */
#include <gtest/gtest.h>

#include "engine/ModelKit.h"

namespace qorvel {
namespace {

using namespace enginetest;

// Progressive 0 -> 1 -> 2 with 2 absorbing; optional misclassification cells.
std::unique_ptr<Model> illnessDeath(const std::vector<Cell>& errorCells = {}) {
    std::unique_ptr<AbstractSpecification> errors;
    // Without cells errors stays null, and the model has no misclassification; otherwise each cell
    // gets the fixed probability 0.1.
    if (!errorCells.empty())
        errors = fixedErrors(3, errorCells, std::vector<double>(errorCells.size(), 0.1));
    return std::make_unique<Model>(0, logit(3, {{0, 1}, {1, 2}}, LogitTerms{{0, 0}, {}, {}, {}}),
                                   std::move(errors), nullptr);
}

// An environment standing on the single case of `rows`, its grid on the unit lattice.
struct OneCase {
    // Declared before env, which keeps a plain pointer to it: members are built in this order and
    // destroyed in reverse, so the data outlives the environment.
    std::unique_ptr<Data> data;
    Environment env;
    explicit OneCase(const Rows& rows)
        : data(makeData(rows)),
          env(std::make_unique<Path>(0), data.get(), std::make_unique<DataIterator>(data.get())) {
        // The iterator must stand on the case before the steps are made, since the generator is
        // given nothing but the environment.
        env.dataIterator()->startSession();
        env.dataIterator()->next();
        FixedTimeStepsGenerator(1, 1).makeStepsFor(&env);
    }
};

struct LimitCase {
    const char* name;
    Rows rows;
    // A limit one past the last visit means that the state is not possible within the case:
    // LastVisitRulesItOut ends at 2 and expects 3, SingleVisit ends at 4 and expects 5.
    double plain, picky;  // earliest time of absorbing state 2
};

// GoogleTest calls this to print a parameter; without it a failure would show the struct as raw
// bytes.
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class AbsorbingLimitTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(AbsorbingLimitTest, EarliestTimeOfTheAbsorbingState) {
    const LimitCase& c = GetParam();
    auto model = illnessDeath();
    OneCase plainCase(c.rows), pickyCase(c.rows);
    StateTimeClassifier plain(model.get());
    PickyStateTimeClassifier picky(model.get());
    plain.startTree(&plainCase.env);
    picky.startTree(&pickyCase.env);
    EXPECT_EQ(plain.minAbsorbingTime(2), c.plain);
    EXPECT_EQ(picky.minAbsorbingTime(2), c.picky);
    EXPECT_EQ(plain.maxTime(), c.rows.time.back());
}

INSTANTIATE_TEST_SUITE_P(
    Observations, AbsorbingLimitTest,
    ::testing::Values(
        // Death seen at 3 after a grid point at 2: plain from the grid point, picky at the visit.
        LimitCase{"DeathAfterGap", Rows{{1, 1, 1}, {0, 1, 3}, {0, 0, 2}, {}, {}}, 2, 3},
        LimitCase{"LastVisitRulesItOut", Rows{{1, 1}, {0, 2}, {2, 0}, {}, {}}, 3, 3},
        LimitCase{"NeverRuledOut", Rows{{1, 1}, {0, 2}, {2, 2}, {}, {}}, 0, 0},
        LimitCase{"MissingStatesRuleNothingOut", Rows{{1, 1, 1}, {0, 1, 3}, {0, -1, -1}, {}, {}}, 1,
                  3},
        LimitCase{"SingleVisit", Rows{{1}, {4}, {1}, {}, {}}, 5, 5}),
    [](const ::testing::TestParamInfo<LimitCase>& info) { return info.param.name; });

TEST(StateTimeClassifierTest, NonAbsorbingStatesMustAgreeWithTheObservation) {
    const Rows rows{{1, 1}, {0, 2}, {0, 0}, {}, {}};
    auto exact = illnessDeath();
    auto misclassified = illnessDeath({{1, 0}});
    OneCase c(rows);
    StateTimeClassifier plain(exact.get()), lenient(misclassified.get());
    plain.startTree(&c.env);
    lenient.startTree(&c.env);
    // Visits at 0 and 2 on the unit lattice give the points 0, 1 and 2, so index 1 is the
    // unobserved point between them and index 2 the last visit.
    const TimePoint& grid = c.env.timeSteps()[1];
    const TimePoint& visit = c.env.timeSteps()[2];
    // No observation falls on time 1, so state 1 is accepted here and refused at the visit, where
    // 0 was recorded.
    EXPECT_TRUE(plain.isOK(StatePoint(1, 1), grid, &c.env));
    EXPECT_TRUE(plain.isOK(StatePoint(0, 2), visit, &c.env));
    EXPECT_FALSE(plain.isOK(StatePoint(1, 2), visit, &c.env));
    EXPECT_TRUE(lenient.isOK(StatePoint(1, 2), visit, &c.env)) << "1 may be seen as 0";
    EXPECT_FALSE(lenient.isOK(StatePoint(2, 2), visit, &c.env))
        << "absorbing, ruled out at the end";
    EXPECT_TRUE(plain.isTerminal(StatePoint(0, 2), &c.env));
    EXPECT_FALSE(plain.isTerminal(StatePoint(0, 1), &c.env));
}

TEST(StateTimeClassifierTest, PickyModeRefusesMisclassifiedAbsorbingStates) {
    // The absorbing state 2 takes part once as the true state and once as the recorded one; the
    // constructor must refuse both, before a case is seen.
    for (const Cell& cell : {Cell{2, 1}, Cell{1, 2}}) {
        auto model = illnessDeath({cell});
        try {
            PickyStateTimeClassifier picky(model.get());
            ADD_FAILURE() << "accepted error cell " << cell.from << "->" << cell.to;
        } catch (const InconsistentModel& e) {
            EXPECT_STREQ(e.what(), "Absorbing States with exact times must be measured exactly.");
        }
    }
    // An error cell between the non-absorbing states 0 and 1 does not touch state 2, so it is
    // accepted.
    auto harmless = illnessDeath({{0, 1}});
    EXPECT_NO_THROW(PickyStateTimeClassifier{harmless.get()});
}

TEST(SuccessorGeneratorTest, StayingAndPermittedMovesInAscendingOrder) {
    auto model = std::make_unique<Model>(
        0, logit(3, {{1, 0}, {1, 2}}, LogitTerms{{0, 0}, {}, {}, {}}), nullptr, nullptr);
    SuccessorGenerator successors(model.get());
    const TimePoint tp(0, true, 0);
    // Starts with a stale entry to show that nextStates replaces the contents rather than adding
    // to them.
    std::vector<unsigned> states{7};
    successors.nextStates(states, Node(StatePoint(1, 0), &tp, 0), 0);
    // Staying in 1 has no entry among the moves, yet appears in its sorted place between 0 and 2.
    EXPECT_EQ(states, (std::vector<unsigned>{0, 1, 2}));
    successors.nextStates(states, Node(StatePoint(2, 0), &tp, 0), 0);
    EXPECT_EQ(states, (std::vector<unsigned>{2}));
}

}  // namespace
}  // namespace qorvel
