/*
 * Checks how ModelBuilder turns flat arrays of parameters, constraints and counts into a Model.
 * Parameters are handed out by position: each block that is built takes the next positions, first
 * for the transition and then for the misclassification, and a position gets either its fixed
 * value or the next free one. One-based constraints then spread a block's values over the moves or
 * cells. The tests read the finished terms back through dynamic casts, compare probabilities with
 * values worked out by hand, and run a table of small changes to one valid input to pin down which
 * error is reported.
 */
#include "builder/ModelBuilder.h"

#include <cmath>
#include <cstddef>
#include <functional>
#include <iterator>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "builder/ModelArgs.h"
#include "terms/InconsistentModel.h"
#include "terms/TermsSetup.h"

namespace qorvel {
namespace {

using test::ModelArgs;
using test::TermsSetup;

// The three arrays behind a builder. `full` is indexed by position and read at fixed positions,
// `free` is used up in order, and `fixed` lists the fixed positions from 0.
struct ParameterVector {
    std::vector<double> free;
    std::vector<double> full;
    std::vector<int> fixed;
};

// The builder is given pointers into `p`, so `p` should outlive it; callers therefore keep the
// ParameterVector in a named variable or a longer-lived case.
ModelBuilder builderFor(const ParameterVector& p, std::size_t nStates) {
    return ModelBuilder(p.free.data(), p.full.data(), p.free.size(), nStates, p.fixed.size(),
                        p.fixed.data());
}

// Copies into a std::vector so that gtest can compare and print the whole contents at once.
template <class T>
std::vector<T> values(const Array1D<T>& a) {
    return std::vector<T>(std::begin(a), std::end(a));
}

// The members of a specification's linear product, which must be a sum.
const std::vector<std::unique_ptr<AbstractLinearProduct>>& sumMembers(
    const AbstractSpecification* specification) {
    // Casting to references makes a wrong type throw std::bad_cast, which fails the test instead
    // of leaving a null pointer to follow.
    const auto& logit = dynamic_cast<const Specification&>(*specification);
    return dynamic_cast<const SumLinearProducts&>(logit.linearProduct()).members();
}

// Three states, moves 0->1 and 1->2, intercepts (1, 2) from a block of 2 and
// one data covariate whose slope both moves share.
ModelArgs sharedSlopeExample() {
    ModelArgs a;
    // Stored row by row, with the state left as the row and the state entered as the column: in a
    // 3 by 3 matrix, index 1 is 0->1 and index 5 is 1->2.
    a.transitionAllowed = {0, 1, 0, 0, 0, 1, 0, 0, 0};
    a.nTransitionPredictors = 2;
    a.nTransitionInterceptParams = 2;
    a.transitionInterceptConstraints = {1, 2};
    a.nTransitionCovariates = 1;
    a.nTransitionCovariateParams = 1;
    // One entry per move, counted from 1. Both name value 1 of a block of one, which is what makes
    // the slope shared.
    a.transitionCovariateConstraints = {1, 1};
    return a;
}

TEST(ModelBuilderTest, FixedPositionKeepsItsValueAndTheSlopeIsShared) {
    const double a = 0.3, b = 0.7;
    // Position 0 takes the free a, position 1 is fixed and takes -0.5 from `full`, and position 2
    // takes the free b. The zeros in `full` stand at free positions and must not show up in the
    // model.
    const ParameterVector params{{a, b}, {0, -0.5, 0}, {1}};
    ModelBuilder builder = builderFor(params, 3);
    const std::unique_ptr<Model> model = build(builder, sharedSlopeExample());

    // Two intercepts and one slope make three positions, split into two free values and one fixed
    // one.
    EXPECT_EQ(builder.nextPosition(), 3u);
    EXPECT_EQ(builder.freeCursor(), 2u);
    EXPECT_EQ(builder.fixedCursor(), 1u);
    ASSERT_EQ(model->nStates(), 3u);
    EXPECT_EQ(model->initialState(), 0u);
    EXPECT_EQ(model->misclassification(), nullptr);
    EXPECT_EQ(model->historyComputers(), nullptr);
    EXPECT_FALSE(model->isAbsorbing(0));
    EXPECT_FALSE(model->isAbsorbing(1));
    // State 2 has no allowed move out of it, so it must count as absorbing.
    EXPECT_TRUE(model->isAbsorbing(2));

    const auto& members = sumMembers(model->transition());
    ASSERT_EQ(members.size(), 2u);
    const auto& intercepts = dynamic_cast<const ConstantLinearProduct&>(*members[0]).intercepts();
    EXPECT_EQ(values(intercepts.coefficients()), (std::vector<double>{a, -0.5}));
    // The constraints {1, 2} given to the builder are stored counted from 0.
    EXPECT_EQ(values(intercepts.constraints()), (std::vector<unsigned long long>{0, 1}));
    const auto& data = dynamic_cast<const DataLinearProduct&>(*members[1]);
    EXPECT_FALSE(data.isMisclassification());
    EXPECT_EQ(data.slopes().coefficients().columns(), 2u);
    // The coefficients have a column for each move, with b repeated, while effective() holds the
    // single distinct value.
    EXPECT_EQ(values(data.slopes().coefficients().elements()), (std::vector<double>{b, b}));
    EXPECT_EQ(values(data.slopes().effective()), (std::vector<double>{b}));

    // The probabilities at a row whose covariate is 2.
    TermsSetup setup(1, {2.0}, 1);
    // Select the row before evaluating, as the data term reads the covariate from the
    // environment's current row.
    setup.moveTo(0);
    const Array2D<double>& p = model->transition()->evaluate(setup.env());
    // Each exponent is intercept plus slope times covariate: 0.3 + 2 * 0.7 = 1.7 for 0->1, which
    // gives a probability of about 0.846, and -0.5 + 1.4 = 0.9 for 1->2, about 0.711. Staying has
    // exponent 0 and thus weight 1, so the absorbing state keeps probability 1.
    const double e0 = std::exp(a + 2 * b), e1 = std::exp(-0.5 + 2 * b);
    const std::vector<double> expected{
        1 / (1 + e0), e0 / (1 + e0), 0, 0, 1 / (1 + e1), e1 / (1 + e1), 0, 0, 1};
    ASSERT_EQ(p.columns(), 3u);
    for (std::size_t k = 0; k < expected.size(); ++k)
        EXPECT_NEAR(p.elements()[k], expected[k], 1e-15) << "cell " << k;
}

// Slopes come in the order of the requests, history values in the order of the slots, and
// indices() joins the two. A mix-up would still build a model, just one with the wrong
// probabilities, so both the table and a probability are checked.
TEST(ModelBuilderTest, PathSlopesReadTheSlotsOfTheRequestedTerms) {
    const double a = 0.1, b = 0.2, c = 0.3;
    const ParameterVector params{{a, b, c}, {}, {}};
    ModelArgs args;
    args.transitionAllowed = {0, 1, 0, 0};
    args.nTransitionPredictors = 1;
    args.nTransitionInterceptParams = 1;
    args.transitionInterceptConstraints = {1};
    args.nPathTerms = 2;
    args.pathTerms = {"LN(TSO)", "TIP"};
    args.nTransitionPathParams = 2;
    // With one move and two terms there are two entries, one for each term: b belongs to LN(TSO)
    // and c to TIP.
    args.transitionPathConstraints = {1, 2};
    ModelBuilder builder = builderFor(params, 2);
    const std::unique_ptr<Model> model = build(builder, args);

    // Three computers for two requested terms, because LN(TSO) brings in TSO.
    ASSERT_EQ(model->nHistoryComputers(), 3u);
    const auto& members = sumMembers(model->transition());
    ASSERT_EQ(members.size(), 2u);
    const auto& path = dynamic_cast<const PathDependentLinearProduct&>(*members[1]);
    EXPECT_EQ(values(path.indices()), (std::vector<unsigned long long>{2, 0}));

    // Slots in evaluation order: TIP, TSO, LN(TSO).
    TermsSetup setup(1, {}, 0, {}, 0, 3);
    // The history values are set by hand, so 2.0 need not be the logarithm of 7.0. The 7.0 belongs
    // to TSO, which has no slope, and would spoil the result if it were read.
    setup.moveTo(0, Array1D<double>{0.5, 7.0, 2.0});
    const Array2D<double>& p = model->transition()->evaluate(setup.env());
    // The exponent is 0.1 + 0.2 * 2.0 + 0.3 * 0.5 = 0.65, so the move has a probability of about
    // 0.657.
    const double e = std::exp(a + b * 2.0 + c * 0.5);
    EXPECT_NEAR(p(0, 1), e / (1 + e), 1e-15);
    EXPECT_NEAR(p(0, 0), 1 / (1 + e), 1e-15);
}

// With no data covariates the transition's data block is not built although
// its size is given, and with no transition path block the misclassification
// may still have one: the positions run on without gaps.
TEST(ModelBuilderTest, BlocksThatAreNotBuiltTakeNoPositions) {
    // Position 0 is the transition intercept, position 1 the misclassification intercept, and
    // positions 2 and 3 its two path slopes. Had the unused data block taken its 3 positions, the
    // later blocks would have run out of values.
    const ParameterVector params{{1, 2, 3, 4}, {}, {}};
    ModelArgs args;
    args.type = 1;
    args.transitionAllowed = {0, 1, 0, 0};
    args.nTransitionPredictors = 1;
    args.nTransitionInterceptParams = 1;
    args.transitionInterceptConstraints = {1};
    args.nTransitionCovariates = 0;
    args.nTransitionCovariateParams = 3;
    args.nPathTerms = 1;
    args.pathTerms = {"TIS"};
    args.nTransitionPathParams = 0;
    args.misclassificationAllowed = {0, 1, 1, 0};
    args.nMisclassificationPredictors = 2;
    args.nMisclassificationInterceptParams = 1;
    // Both cells use the one intercept, so the value 2 is expected twice.
    args.misclassificationInterceptConstraints = {1, 1};
    args.nMisclassificationPathParams = 2;
    args.misclassificationPathConstraints = {1, 2};
    ModelBuilder builder = builderFor(params, 2);
    const std::unique_ptr<Model> model = build(builder, args);

    EXPECT_EQ(builder.nextPosition(), 4u);
    const auto& transition = sumMembers(model->transition());
    ASSERT_EQ(transition.size(), 1u);
    EXPECT_EQ(
        values(
            dynamic_cast<const ConstantLinearProduct&>(*transition[0]).intercepts().coefficients()),
        (std::vector<double>{1}));

    const auto& misclassification = sumMembers(model->misclassification());
    ASSERT_EQ(misclassification.size(), 2u);
    EXPECT_EQ(values(dynamic_cast<const ConstantLinearProduct&>(*misclassification[0])
                         .intercepts()
                         .coefficients()),
              (std::vector<double>{2, 2}));
    const auto& path = dynamic_cast<const PathDependentLinearProduct&>(*misclassification[1]);
    // One term and two cells, each with a slope of its own.
    EXPECT_EQ(values(path.slopes().coefficients().elements()), (std::vector<double>{3, 4}));
    EXPECT_EQ(values(path.indices()), (std::vector<unsigned long long>{0}));
}

// Transition: one move with one intercept. Misclassification: two cells with
// values drawn from (0.1, 0.2) and, for a logit, one data covariate with
// slope 0.3. The arguments a type does not read are null or negative.
ModelArgs withMisclassificationType(int type) {
    // The counts of -1 are there on purpose: a negative count is an error when it is read, so a
    // build that succeeds shows that the type leaves it alone.
    ModelArgs a;
    a.type = type;
    a.transitionAllowed = {0, 1, 0, 0};
    a.nTransitionPredictors = 1;
    a.nTransitionInterceptParams = 1;
    a.transitionInterceptConstraints = {1};
    if (type == 0) {
        a.nMisclassificationPredictors = -1;
        a.nMisclassificationInterceptParams = -1;
    } else {
        // Two states that can be recorded as each other; the cells come in the order (0, 1), (1,
        // 0).
        a.misclassificationAllowed = {0, 1, 1, 0};
        a.nMisclassificationPredictors = 2;
        a.nMisclassificationInterceptParams = 2;
        a.misclassificationInterceptConstraints = {1, 2};
    }
    if (type == 0 || type == 2) {
        a.nMisclassificationCovariates = -1;
        a.nMisclassificationCovariateParams = -1;
        a.nMisclassificationPathParams = -1;
    } else {
        a.nMisclassificationCovariates = 1;
        a.nMisclassificationCovariateParams = 1;
        // Both cells share the single slope, so the covariate adds one position and not two.
        a.misclassificationCovariateConstraints = {1, 1};
    }
    return a;
}

// Types 1 and 3 are expected to give the same logit terms here.
TEST(ModelBuilderTest, MisclassificationTypeChoosesTheSpecification) {
    const std::vector<double> all{0.5, 0.1, 0.2, 0.3};
    for (int type : {0, 1, 2, 3}) {
        SCOPED_TRACE("type " + std::to_string(type));
        // As many free values as the type's blocks take.
        const std::size_t used = type == 0 ? 1 : type == 2 ? 3 : 4;
        const ParameterVector params{{all.begin(), all.begin() + used}, {}, {}};
        ModelBuilder builder = builderFor(params, 2);
        const std::unique_ptr<Model> model = build(builder, withMisclassificationType(type));
        if (type == 0) {
            EXPECT_EQ(model->misclassification(), nullptr);
            EXPECT_EQ(builder.nextPosition(), 1u);
        } else if (type == 2) {
            const auto* simple =
                dynamic_cast<const SimpleSpecification*>(model->misclassification());
            ASSERT_NE(simple, nullptr);
            // The given values fill the cells off the diagonal, and the diagonal gets what is left
            // of each row: 1 - 0.1 = 0.9 and 1 - 0.2 = 0.8.
            EXPECT_EQ(values(simple->probabilities().elements()),
                      (std::vector<double>{0.9, 0.1, 0.2, 0.8}));
            EXPECT_EQ(builder.nextPosition(), 3u);
        } else {
            const auto& members = sumMembers(model->misclassification());
            ASSERT_EQ(members.size(), 2u);
            EXPECT_EQ(values(dynamic_cast<const ConstantLinearProduct&>(*members[0])
                                 .intercepts()
                                 .coefficients()),
                      (std::vector<double>{0.1, 0.2}));
            const auto& data = dynamic_cast<const DataLinearProduct&>(*members[1]);
            EXPECT_TRUE(data.isMisclassification());
            EXPECT_EQ(values(data.slopes().coefficients().elements()),
                      (std::vector<double>{0.3, 0.3}));
            EXPECT_EQ(builder.nextPosition(), 4u);
        }
    }
}

struct FillCase {
    const char* name;
    ParameterVector params;
    std::vector<int> blocks;  // the counts asked for, one call each
    // The block's contents after each call, in the same order as `blocks`.
    std::vector<std::vector<double>> expected;
    // The number of free values taken once the calls are done, which fixed positions and zeros for
    // missing values do not raise.
    std::size_t freeUsed;
};

// Calls fillparvec() directly, without the checks that a whole build makes. The fixed positions
// are followed by a cursor that only looks at the next one: with fixed {1, 0}, position 0 is
// passed as free and takes 1, position 1 takes 11 from `full`, and position 2 takes the free 2,
// because the entry 0 now waiting can no longer match.
TEST(ModelBuilderTest, FillparvecTakesFixedValuesAtTheirPositionsAndFreeValuesInOrder) {
    const FillCase cases[] = {
        {"a fixed position consumes no free value",
         {{1, 2}, {9, 8, 7}, {0}},
         {2, 1},
         {{9, 1}, {2}},
         2},
        {"positions run on across blocks", {{1, 2}, {0, 0, 5}, {2}}, {1, 2}, {{1}, {2, 5}}, 2},
        {"free values running out leave zeros", {{1}, {0, 0, 0, 0, 0, 0}, {5}}, {2}, {{1, 0}}, 1},
        {"surplus free values are ignored", {{1, 2, 3}, {}, {}}, {2}, {{1, 2}}, 2},
        {"a fixed position already passed is never honoured",
         {{1, 2, 3}, {10, 11, 12}, {1, 0}},
         {3},
         {{1, 11, 2}},
         2},
        {"empty and negative blocks take nothing",
         {{1, 2}, {7, 8}, {0}},
         {0, -1, 2},
         {{}, {}, {7, 1}},
         1},
    };
    for (const FillCase& c : cases) {
        SCOPED_TRACE(c.name);
        ModelBuilder builder = builderFor(c.params, 2);
        Array1D<double> block{42, 42, 42};  // its old contents must go
        std::size_t positions = 0;
        for (std::size_t k = 0; k < c.blocks.size(); ++k) {
            // One block is reused for the calls of a case, so each call has to set the size as
            // well as the values.
            builder.fillparvec(block, c.blocks[k]);
            EXPECT_EQ(values(block), c.expected[k]) << "block " << k;
            // Adds the expected size and not the count asked for, as a count of -1 must leave the
            // position where it was.
            positions += c.expected[k].size();
        }
        EXPECT_EQ(builder.nextPosition(), positions);
        EXPECT_EQ(builder.freeCursor(), c.freeUsed);
    }
}

struct InitialCase {
    std::vector<double> probabilities;
    // Separates a missing vector from one with no entries: the first means state 0, the second is
    // an error because its sum is 0.
    bool isNull;
    int state;            // when accepted
    const char* message;  // when rejected
    // True for OneInitialState, false for BadInitialProbs; read only when the case is to be
    // rejected.
    bool isOneInitialState;
};

// The range of each value is checked first, then the sum, then that a single state holds it all.
// So {-0.2, 1} is reported for its value and not its sum, while {0.5, 0.5} passes the first two
// checks and fails the last.
TEST(ModelBuilderTest, MakeInitialAcceptsOnlyOneStateWithProbabilityOne) {
    const char* const sum = "Impossible initial probabilities:  must sum to 1";
    const char* const single = "Sorry, I can only handle a single initial state for now";
    const InitialCase cases[] = {
        {{0, 1, 0}, false, 1, nullptr, false},
        {{}, true, 0, nullptr, false},
        {{0.5, 0.5}, false, 0, single, true},
        {{0, 0.999}, false, 0, sum, false},
        {{0, 0, 0}, false, 0, sum, false},
        {{}, false, 0, sum, false},
        {{-0.2, 1},
         false,
         0,
         "Impossible initial probabilities: State 0 has impossible probability -0.2",
         false},
        {{1.5, 0},
         false,
         0,
         "Impossible initial probabilities: State 0 has impossible probability 1.5",
         false},
        // A value out of range is reported before a second state.
        {{1, 1.5},
         false,
         0,
         "Impossible initial probabilities: State 1 has impossible probability 1.5",
         false},
    };
    const ParameterVector none;
    const ModelBuilder builder = builderFor(none, 3);
    for (const InitialCase& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.probabilities));
        const double noEntries = 0;  // a real pointer for the vector of no states
        const double* p = c.isNull                  ? nullptr
                          : c.probabilities.empty() ? &noEntries
                                                    : c.probabilities.data();
        // A null pointer carries no length, so that case names the three states of the builder.
        const std::size_t n = c.isNull ? 3 : c.probabilities.size();
        if (c.message == nullptr) {
            EXPECT_EQ(builder.makeInitial(n, p), c.state);
            continue;
        }
        try {
            builder.makeInitial(n, p);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
            if (c.isOneInitialState)
                EXPECT_NE(dynamic_cast<const OneInitialState*>(&e), nullptr);
            else
                EXPECT_NE(dynamic_cast<const BadInitialProbs*>(&e), nullptr);
        }
    }
}

// A valid model with every kind of block: the shared-slope transition plus a
// "TIS" slope, and a logit misclassification over two cells.
struct BuildInput {
    // Five free values for five positions: two transition intercepts, the shared data slope, the
    // TIS slope and the shared misclassification intercept. A case that adds or removes a block
    // has to adjust this, or the position count may be what gets reported.
    ParameterVector params{{0, 0, 0, 0, 0}, {}, {}};
    std::size_t nStates = 3;
    ModelArgs args;
};

BuildInput richExample() {
    BuildInput in;
    in.args = sharedSlopeExample();
    in.args.nPathTerms = 1;
    in.args.pathTerms = {"TIS"};
    in.args.nTransitionPathParams = 1;
    in.args.transitionPathConstraints = {1, 1};
    in.args.type = 1;
    // Cells 1 and 3 of the 3 by 3 matrix: states 0 and 1 can be recorded as each other, and state
    // 2 is recorded correctly.
    in.args.misclassificationAllowed = {0, 1, 0, 1, 0, 0, 0, 0, 0};
    in.args.nMisclassificationPredictors = 2;
    in.args.nMisclassificationInterceptParams = 1;
    in.args.misclassificationInterceptConstraints = {1, 1};
    return in;
}

// How a build ends: with a model, with an argument error from the builder, or with an error raised
// by the terms or the model themselves.
enum class Outcome { Builds, InvalidArgument, InconsistentModel };

struct BuildCase {
    const char* name;
    // Edits a fresh copy of richExample(), so cases cannot affect each other.
    std::function<void(BuildInput&)> change;
    Outcome outcome;
    // The whole expected text, or null for a case that builds.
    const char* message;
};

// gtest finds this overload by argument-dependent lookup and prints the case's name; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const BuildCase& c, std::ostream* os) { *os << c.name; }

class ModelBuilderInputTest : public ::testing::TestWithParam<BuildCase> {};

TEST_P(ModelBuilderInputTest, BuildsOrRejectsWithTheMessage) {
    const BuildCase& c = GetParam();
    BuildInput in = richExample();
    c.change(in);
    std::unique_ptr<Model> model;
    try {
        // The constructor stands inside the try because it throws too, for instance on negative
        // sizes.
        ModelBuilder builder = builderFor(in.params, in.nStates);
        model = build(builder, in.args);
    } catch (const std::exception& e) {
        EXPECT_EQ(e.what(), std::string(c.message == nullptr ? "" : c.message));
        if (c.outcome == Outcome::InvalidArgument)
            EXPECT_NE(dynamic_cast<const std::invalid_argument*>(&e), nullptr);
        else
            EXPECT_NE(dynamic_cast<const InconsistentModel*>(&e), nullptr);
        return;
    }
    // Reached when nothing was thrown, so a case that should have been rejected fails here.
    EXPECT_EQ(c.outcome, Outcome::Builds);
    EXPECT_NE(model, nullptr);
}

// Each case makes one thing wrong and keeps the rest consistent, so that the message can be
// compared word for word. Constraint numbers in the messages count from 1, as the constraints do.
const BuildCase kBuildCases[] = {
    {"Unchanged", [](BuildInput&) {}, Outcome::Builds, nullptr},
    {"DiagonalEntriesAreNotMoves",
     [](BuildInput& in) { in.args.transitionAllowed = {1, 1, 0, 0, 1, 1, 0, 0, 1}; },
     Outcome::Builds, nullptr},
    {"MoreTransitionPredictorsThanMoves",
     [](BuildInput& in) {
         in.args.nTransitionPredictors = 3;
         // The constraint vectors grow with the predictor count, so that each of the three
         // predictors has an entry to read and the count is the only mismatch.
         in.args.transitionInterceptConstraints = {1, 2, 1};
         in.args.transitionCovariateConstraints = {1, 1, 1};
         in.args.transitionPathConstraints = {1, 1, 1};
     },
     Outcome::InvalidArgument,
     "Transition specification: 3 linear predictors were given but the allowed matrix permits 2 "
     "moves"},
    {"FewerTransitionPredictorsThanMoves",
     [](BuildInput& in) { in.args.nTransitionPredictors = 1; }, Outcome::InvalidArgument,
     "Transition specification: 1 linear predictor was given but the allowed matrix permits 2 "
     "moves"},
    {"InterceptConstraintZero",
     [](BuildInput& in) {
         // 0 is the first value below the range, since constraints count from 1.
         in.args.transitionInterceptConstraints = {1, 0};
     },
     Outcome::InvalidArgument,
     "Transition intercept constraint 2 is 0; constraints must lie in 1 ... 2 (the block size)"},
    {"InterceptConstraintBeyondBlock",
     [](BuildInput& in) {
         in.args.transitionInterceptConstraints = {3, 1};
     },
     Outcome::InvalidArgument,
     "Transition intercept constraint 1 is 3; constraints must lie in 1 ... 2 (the block size)"},
    {"DataSlopeConstraintBeyondBlock",
     [](BuildInput& in) {
         // The data block holds one value, so even 2 is out of range here, though it is fine for
         // the intercepts.
         in.args.transitionCovariateConstraints = {1, 2};
     },
     Outcome::InvalidArgument,
     "Transition data slope constraint 2 is 2; constraints must lie in 1 ... 1 (the block "
     "size)"},
    {"PathSlopeConstraintZero",
     [](BuildInput& in) {
         in.args.transitionPathConstraints = {0, 1};
     },
     Outcome::InvalidArgument,
     "Transition path slope constraint 1 is 0; constraints must lie in 1 ... 1 (the block "
     "size)"},
    {"MoreMisclassificationPredictorsThanCells",
     [](BuildInput& in) {
         in.args.nMisclassificationPredictors = 3;
         in.args.misclassificationInterceptConstraints = {1, 1, 1};
     },
     Outcome::InvalidArgument,
     "Misclassification specification: 3 linear predictors were given but the allowed matrix "
     "permits 2 misclassifications"},
    {"MisclassificationInterceptConstraintBeyondBlock",
     [](BuildInput& in) {
         in.args.misclassificationInterceptConstraints = {1, 2};
     },
     Outcome::InvalidArgument,
     "Misclassification intercept constraint 2 is 2; constraints must lie in 1 ... 1 (the "
     "block size)"},
    {"MisclassificationDataSlopeConstraintNegative",
     [](BuildInput& in) {
         in.args.nMisclassificationCovariates = 1;
         in.args.nMisclassificationCovariateParams = 1;
         in.args.misclassificationCovariateConstraints = {1, -1};
         // The added data slope takes a sixth position; with five values the block itself would be
         // refused.
         in.params.free.resize(6);
     },
     Outcome::InvalidArgument,
     "Misclassification data slope constraint 2 is -1; constraints must lie in 1 ... 1 (the "
     "block size)"},
    {"MisclassificationPathSlopeConstraintBeyondBlock",
     [](BuildInput& in) {
         in.args.nMisclassificationPathParams = 2;
         in.args.misclassificationPathConstraints = {1, 3};
         // Two more path slopes on top of the five positions make seven. The second constraint, 3,
         // then exceeds the block size of 2.
         in.params.free.resize(7);
     },
     Outcome::InvalidArgument,
     "Misclassification path slope constraint 2 is 3; constraints must lie in 1 ... 2 (the "
     "block size)"},
    {"FixedProbabilitiesFewerThanCells",
     [](BuildInput& in) {
         in.args.type = 2;
         // For type 2 this is the number of probabilities given, and each misclassification cell
         // needs one.
         in.args.nMisclassificationPredictors = 1;
     },
     Outcome::InvalidArgument,
     "Misclassification specification: 1 fixed probability was given but the allowed matrix "
     "permits 2 misclassifications"},
    {"FixedProbabilityConstraintBeyondBlock",
     [](BuildInput& in) {
         in.args.type = 2;
         in.args.nMisclassificationInterceptParams = 2;
         in.args.misclassificationInterceptConstraints = {1, 3};
         // The probability block grows from one value to two, so six positions are needed in
         // total.
         in.params.free.resize(6);
     },
     Outcome::InvalidArgument,
     "Misclassification probability constraint 2 is 3; constraints must lie in 1 ... 2 (the "
     "block size)"},
    {"NegativeTransitionPredictors", [](BuildInput& in) { in.args.nTransitionPredictors = -1; },
     Outcome::InvalidArgument, "'nTransitionPredictors' must not be negative; got -1"},
    {"NegativeTransitionCovariates", [](BuildInput& in) { in.args.nTransitionCovariates = -2; },
     Outcome::InvalidArgument, "'nTransitionCovariates' must not be negative; got -2"},
    {"NegativePathTerms", [](BuildInput& in) { in.args.nPathTerms = -1; }, Outcome::InvalidArgument,
     "'nPathTerms' must not be negative; got -1"},
    {"NegativeMisclassificationInterceptParams",
     [](BuildInput& in) { in.args.nMisclassificationInterceptParams = -1; },
     Outcome::InvalidArgument, "'nMisclassificationInterceptParams' must not be negative; got -1"},
    {"NegativeMisclassificationPathParams",
     [](BuildInput& in) { in.args.nMisclassificationPathParams = -3; }, Outcome::InvalidArgument,
     "'nMisclassificationPathParams' must not be negative; got -3"},
    // The parameter vector must cover the model's positions exactly: a count
    // past them is refused before its block is allocated, values left over
    // or fixed positions not taken after the build.
    {"BlockCountFarPastThePositions",
     [](BuildInput& in) { in.args.nTransitionCovariateParams = 2147483647; },
     Outcome::InvalidArgument,
     "A block of 2147483647 parameters at position 2 runs past the 5 parameter positions that "
     "nFreeParams + nFixed give"},
    {"TooFewFreeValues", [](BuildInput& in) { in.params.free.resize(4); }, Outcome::InvalidArgument,
     "A block of 1 parameter at position 4 runs past the 4 parameter positions that "
     "nFreeParams + nFixed give"},
    {"FreeValueLeftOver", [](BuildInput& in) { in.params.free.resize(6); },
     Outcome::InvalidArgument,
     "The model takes 5 parameter positions, but nFreeParams + nFixed = 6 + 0 = 6"},
    {"FixedPositionsOutOfOrder",
     [](BuildInput& in) {
         // Three free and two fixed values still give five positions, so the order is the only
         // fault. Element 2 is 1, which does not lie above the 3 before it.
         in.params = {{0, 0, 0}, {0, 0, 0, 0, 0}, {3, 1}};
     },
     Outcome::InvalidArgument,
     "'fixedPositions' must be strictly increasing positions below 5; element 2 is 1"},
    {"RepeatedFixedPosition",
     [](BuildInput& in) {
         // Equal neighbours break the strict order just as a step down does.
         in.params = {{0, 0, 0}, {0, 0, 0, 0, 0}, {1, 1}};
     },
     Outcome::InvalidArgument,
     "'fixedPositions' must be strictly increasing positions below 5; element 2 is 1"},
    {"FixedPositionPastTheModel",
     [](BuildInput& in) {
         // Four free values and one fixed position make five, so 7 is past the end. `full` gets
         // eight entries so that index 7 exists even if it is read.
         in.params = {{0, 0, 0, 0}, std::vector<double>(8), {7}};
     },
     Outcome::InvalidArgument,
     "'fixedPositions' must be strictly increasing positions below 5; element 1 is 7"},
    // Errors of the terms and the model reach the caller after parts are built.
    {"FixedProbabilityAboveOne",
     [](BuildInput& in) {
         in.args.type = 2;
         in.params.free = {0, 0, 0, 0, 1.2};  // position 4: the one probability
     },
     Outcome::InconsistentModel, "SIMPLE Measurement error probabilities can not exceed 1."},
    {"NoStates",
     [](BuildInput& in) {
         in.nStates = 0;
         // With no states the default start in state 0 is already too high. The path term makes
         // the builder create history computers before that error, and the five free values nobody
         // takes must not be reported in its place.
         in.args = ModelArgs();
         in.args.nPathTerms = 1;
         in.args.pathTerms = {"LN(TIS)"};
     },
     Outcome::InconsistentModel, "Initial State is too high"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ModelBuilderInputTest, ::testing::ValuesIn(kBuildCases),
                         [](const ::testing::TestParamInfo<BuildCase>& info) {
                             // gtest builds the test names from this, so the case names have to be
                             // unique and limited to letters, digits and underscores.
                             return std::string(info.param.name);
                         });

// A host's negative int turns into a huge std::size_t when it is widened. The constructor has to
// recognise such sizes and report the original number, before any of them is used to read the
// arrays.
TEST(ModelBuilderTest, RejectsWidenedNegativeSizes) {
    const double values[] = {0};
    const int fixed[] = {0};
    // Goes through long long so that the sign is extended first: with a 64-bit size type, -2
    // becomes 2^64 - 2.
    const auto widened = [](int n) { return static_cast<std::size_t>(static_cast<long long>(n)); };
    const struct {
        std::size_t nFree, nStates, nFixed;
        const char* message;
    } cases[] = {
        {widened(-2), 1, 0, "'nFreeParams' must not be negative; got -2"},
        {0, widened(-1), 0, "'nStates' must not be negative; got -1"},
        {0, 1, widened(-5), "'nFixed' must not be negative; got -5"},
    };
    for (const auto& c : cases) {
        try {
            // Constructing the builder is enough; no block is filled and no model is made.
            const ModelBuilder builder(values, values, c.nFree, c.nStates, c.nFixed, fixed);
            ADD_FAILURE() << "accepted " << c.message;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

}  // namespace
}  // namespace qorvel
