/*
 * Checks how a Model is put together and how an Evaluator builds up the probability of a path. The
 * construction tests go through rejection(), which turns a thrown InconsistentModel into its
 * message so that it can be compared as text. The evaluation tests set up an Evaluation, holding
 * the data, environment and time steps of one case, and feed it a chosen state sequence node by
 * node. Transitions come from progressive(), whose even odds keep the expected products easy to
 * work out by hand.
 */
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "engine/ModelKit.h"
#include "history/LnHistoryComputer.h"

namespace qorvel {
namespace {

using namespace enginetest;

// Each state moves only to the next, with an intercept of 0, so moving and staying both have
// probability exp(0) / (1 + exp(0)) = 0.5. The last state has no move. Writing s + 1 < n instead
// of s < n - 1 keeps n = 0 from wrapping around.
std::unique_ptr<AbstractSpecification> progressive(unsigned n) {
    std::vector<Cell> moves;
    for (unsigned s = 0; s + 1 < n; ++s) moves.push_back({s, s + 1});
    return logit(n, moves, LogitTerms{std::vector<double>(moves.size()), {}, {}, {}});
}

std::string rejection(unsigned initial, std::unique_ptr<AbstractSpecification> transition,
                      std::unique_ptr<AbstractSpecification> errors,
                      std::unique_ptr<Model::HistoryComputers> computers = nullptr) {
    try {
        Model model(initial, std::move(transition), std::move(errors), std::move(computers));
    } catch (const InconsistentModel& e) {
        // Other exception types are not caught here, so they fail the calling test instead of
        // passing as a message.
        return e.what();
    }
    return "accepted";
}

TEST(ModelTest, ValidationMessages) {
    EXPECT_EQ(rejection(0, nullptr, nullptr), "Model requires at least a Transition Specification");
    EXPECT_EQ(rejection(3, progressive(3), nullptr), "Initial State is too high");
    EXPECT_EQ(
        rejection(0, progressive(3), fixedErrors(2, {{0, 1}}, {0.1})),
        "Model transition and misclassification specifications use different number of states");
    auto misplaced = std::make_unique<Model::HistoryComputers>();
    misplaced->push_back(std::make_unique<TimeInStateComputer>(1));
    misplaced->back()->makeCovariate(1);
    EXPECT_EQ(rejection(0, progressive(3), nullptr, std::move(misplaced)),
              "Path-Dependent Variable thinks it lives at an impossibly high index");
    // State 2 is the highest index of three states: the accepted side of the limit that 3 crosses
    // above.
    EXPECT_EQ(rejection(2, progressive(3), nullptr), "accepted");
}

TEST(ModelTest, DerivesAbsorbingStatesAndInitialProbabilities) {
    Model model(0, progressive(3), nullptr, nullptr);
    EXPECT_EQ(model.nStates(), 3u);
    EXPECT_FALSE(model.isAbsorbing(0));
    EXPECT_FALSE(model.isAbsorbing(1));
    EXPECT_TRUE(model.isAbsorbing(2));
    EXPECT_EQ(model.initialProbabilities()[0], 1);
    EXPECT_EQ(model.initialProbabilities()[1], 0);
    EXPECT_EQ(model.initialProbabilities()[2], 0);
}

TEST(ModelTest, CaseErrorsNameTheCase) {
    const DataModelInconsistency e(12, " Observed path can't come from Model.");
    // Two spaces follow the colon because the reason passed in begins with one of its own.
    EXPECT_STREQ(
        e.what(),
        "Model is inconsistent with data at case 12:  Observed path can't come from Model.");
    EXPECT_EQ(e.caseId(), 12);
}

// Evaluates the path pushed into `env` node by node, as a likelihood run does.
struct Evaluation {
    // env is built from data.get(), so data has to be declared first: members are initialised in
    // declaration order and destroyed in reverse.
    std::unique_ptr<Data> data;
    Environment env;
    explicit Evaluation(const Rows& rows, std::size_t historySize)
        : data(makeData(rows)),
          env(std::make_unique<Path>(historySize), data.get(),
              std::make_unique<DataIterator>(data.get())) {
        env.dataIterator()->startSession();
        env.dataIterator()->next();
        FixedTimeStepsGenerator(1, 1).makeStepsFor(&env);
    }
    void evaluate(const Model& model, const std::vector<unsigned>& states) {
        Evaluator evaluator(&model);
        for (unsigned s : states) {
            // Before the push, the path's size is the index of the step the new node belongs to,
            // so there may not be more states than time steps.
            const TimePoint& tp = env.timeSteps()[env.path().size()];
            env.setCurrentNode(env.path().pathPush(StatePoint(s, tp.time()), tp));
            evaluator.evaluate(*env.currentNode(), env);
        }
    }
};

TEST(ModelTest, FirstNodeMustBeTheInitialState) {
    Model model(0, progressive(2), nullptr, nullptr);
    Evaluation run(Rows{{8, 8}, {0, 1}, {1, 1}, {}, {}}, 0);
    try {
        run.evaluate(model, {1});
        FAIL();
    } catch (const DataModelInconsistency& e) {
        EXPECT_STREQ(
            e.what(),
            "Model is inconsistent with data at case 8: Initial Path State Inconsistent withModel");
    }
}

TEST(ModelTest, ObservationsWeighOnlyAfterTheFirstAndWhenKnown) {
    // Fixed errors: 0 seen as 1 with 0.1; 1 seen as 0 is impossible.
    Model model(0, progressive(2), fixedErrors(2, {{0, 1}}, {0.1}), nullptr);
    Evaluation run(Rows{{8, 8, 8}, {0, 1, 2}, {1, -1, 1}, {}, {}}, 0);
    // Staying in 0 costs 0.5 per step and the last record, 0 seen as 1, costs 0.1, so the path
    // ends at 0.5 * 0.5 * 0.1 = 0.025.
    run.evaluate(model, {0, 0, 0});
    EXPECT_EQ(run.env.path()[0].probability(), 1.0) << "the first visit is not weighed";
    EXPECT_DOUBLE_EQ(run.env.path()[1].probability(), 0.5) << "a missing state adds no factor";
    EXPECT_DOUBLE_EQ(run.env.path()[2].probability(), 0.5 * 0.5 * 0.1);

    Model strict(0, progressive(2), fixedErrors(2, {{0, 1}}, {0.1}), nullptr);
    Evaluation impossible(Rows{{9, 9}, {0, 1}, {0, 0}, {}, {}}, 0);
    try {
        impossible.evaluate(strict, {0, 1});
        FAIL();
    } catch (const DataModelInconsistency& e) {
        EXPECT_STREQ(e.what(),
                     "Model is inconsistent with data at case 9: Generated path has an impossible "
                     "observation.");
    }

    // A logit error probability that underflows to 0 leaves the path with
    // probability 0: improbable, not impossible.
    Model underflowing(0, progressive(2),
                       logit(2, {{1, 0}}, LogitTerms{{-800.0}, {}, {}, {}}, true), nullptr);
    // exp(-800) is below the smallest positive double, so the factor is exactly 0 and the test can
    // compare without a tolerance. The move 1 to 0 is still declared, unlike in the fixed errors
    // above.
    Evaluation improbable(Rows{{9, 9}, {0, 1}, {0, 0}, {}, {}}, 0);
    improbable.evaluate(underflowing, {0, 1});
    EXPECT_EQ(improbable.env.path()[1].probability(), 0.0);
}

TEST(ModelTest, PrintsStructure) {
    auto computers = timeInState(1);
    // The vector holds pointers, so the first computer stays where it is when the vector grows and
    // the reference given to the second remains valid.
    computers->push_back(std::make_unique<LnHistoryComputer>(*computers->front()));
    computers->back()->setIndex(1);
    Model model(0, progressive(2), nullptr, std::move(computers));
    std::ostringstream os;
    os << model;
    EXPECT_EQ(os.str(),
              "A model with 2 states, initial state of 0\n"
              "Transitions governed by \n0: 0 1\n1: 0 0\n\n"
              "No misclassification.\n"
              "2 path-dependent variables:\n"
              "TIS saved at index 0\n"
              "LN(TIS) saved at index 1\n");
}

}  // namespace
}  // namespace qorvel
