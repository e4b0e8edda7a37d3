/*
 * Checks the linear products: constant intercepts, slopes times data covariates, slopes times
 * path-dependent variables, and sums of these. A typical test moves the setup to a data row,
 * evaluates, records a memento into a slot, moves again and asks isChanged() whether the old
 * result still holds. Results are kept in the environment, so the tests count its items to show
 * what evaluate() adds and release() takes away. The small factories at the top fix the numbers
 * that the expected values and printed texts rely on.
 */
#include "terms/LinearProduct.h"

#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include <gtest/gtest.h>

#include "TermsSetup.h"

namespace qorvel {
namespace {

using test::CountingLinearProduct;
using test::TermsSetup;

// Constraint k is k itself, so each effective value is used exactly once and the intercepts equal
// `values`.
std::unique_ptr<InterceptCoefficients> makeIntercepts(const Array1D<double>& values) {
    Array1D<unsigned long long> constraints(values.size());
    for (std::size_t k = 0; k < values.size(); ++k) constraints[k] = k;
    return std::make_unique<InterceptCoefficients>(values, constraints);
}

// One effective value per cell, in row order.
std::unique_ptr<SlopeCoefficients> makeSlopes(std::size_t columns, const Array1D<double>& values) {
    // The same identity constraints, laid out as a matrix: two values with two columns make one
    // row, that is one covariate feeding two results.
    Array1D<unsigned long long> constraints(values.size());
    for (std::size_t k = 0; k < values.size(); ++k) constraints[k] = k;
    return std::make_unique<SlopeCoefficients>(values,
                                               Array2D<unsigned long long>(constraints, columns));
}

std::unique_ptr<ConstantLinearProduct> makeConstant() {
    return std::make_unique<ConstantLinearProduct>(makeIntercepts({1, 2}));
}

// With a single covariate x the product is (0.5x, -0.5x). The flag chooses which of the two
// covariate matrices x comes from.
std::unique_ptr<DataLinearProduct> makeData(bool isMisclassification = false) {
    return std::make_unique<DataLinearProduct>(makeSlopes(2, {0.5, -0.5}), isMisclassification);
}

// Reads history slot 1.
std::unique_ptr<PathDependentLinearProduct> makePath() {
    return std::make_unique<PathDependentLinearProduct>(makeSlopes(2, {1, 2}),
                                                        Array1D<unsigned long long>{1});
}

void expectValues(const Array1D<double>& actual, const Array1D<double>& expected) {
    // On a size mismatch this leaves only the helper, not the calling test, but it keeps the loop
    // from indexing past the end of `actual`.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k)
        EXPECT_DOUBLE_EQ(actual[k], expected[k]) << "element " << k;
}

// Regular covariate x = (1, 1, 3), misclassification covariate (5, 5, 7);
// two history slots per node.
class LinearProductTest : public ::testing::Test {
protected:
    LinearProductTest() : setup(3, {1, 1, 3}, 1, {5, 5, 7}, 1, 2) {}

    Environment& env() { return setup.env(); }

    TermsSetup setup;
};

// There is nothing to compute, so evaluate() returns the intercepts' own array and puts nothing
// into the environment. The token only marks that the constant was evaluated once: an empty slot
// counts as changed, a filled one does not, and a second recording keeps the same object.
TEST_F(LinearProductTest, ConstantServesTheInterceptsAndRecordsAToken) {
    const std::unique_ptr<ConstantLinearProduct> constant = makeConstant();
    setup.moveTo(0);
    const Array1D<double>& eta = constant->evaluate(env());
    EXPECT_EQ(&eta, &constant->intercepts().coefficients());
    expectValues(eta, {1, 2});
    EXPECT_EQ(constant->size(), 2u);
    EXPECT_EQ(env().size(), 0u);

    std::unique_ptr<ScratchData> slot;
    EXPECT_TRUE(constant->isChanged(env(), slot.get()));
    constant->memento(env(), &slot);
    const ScratchData* token = slot.get();
    EXPECT_NE(dynamic_cast<const ConstantLinearProduct::TScratchData*>(token), nullptr);
    EXPECT_FALSE(constant->isChanged(env(), token));
    constant->memento(env(), &slot);
    EXPECT_EQ(slot.get(), token);
}

// One covariate matrix with the products expected at rows 0 and 2. For the misclassification
// covariate, 5 at row 0 gives (2.5, -2.5) and 7 at row 2 gives (3.5, -3.5).
struct DataCase {
    const char* name;
    bool isMisclassification;
    Array1D<double> atRow0;
    Array1D<double> atRow2;
};

void PrintTo(const DataCase& c, std::ostream* os) { *os << c.name; }

// The fixture already derives from Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class DataLinearProductTest : public LinearProductTest,
                              public ::testing::WithParamInterface<DataCase> {};

TEST_P(DataLinearProductTest, MultipliesTheChosenCovariatesOfTheCurrentRow) {
    const DataCase& c = GetParam();
    const std::unique_ptr<DataLinearProduct> product = makeData(c.isMisclassification);
    EXPECT_EQ(product->size(), 2u);
    setup.moveTo(0);
    const Array1D<double>& first = product->evaluate(env());
    // Checked before the move, because the second evaluation writes into the array that `first`
    // refers to.
    expectValues(first, c.atRow0);
    setup.moveTo(2);
    const Array1D<double>& second = product->evaluate(env());
    EXPECT_EQ(&second, &first);
    expectValues(second, c.atRow2);
}

INSTANTIATE_TEST_SUITE_P(
    Matrices, DataLinearProductTest,
    ::testing::Values(DataCase{"Regular", false, {0.5, -0.5}, {1.5, -1.5}},
                      DataCase{"Misclassification", true, {2.5, -2.5}, {3.5, -3.5}}),
    [](const ::testing::TestParamInfo<DataCase>& info) { return std::string(info.param.name); });

// The product passes on the memento of its covariates, so the same rules apply: row 1 repeats the
// value 1 and is unchanged, row 2 has 3 and is changed. With no memento the answer is changed.
TEST_F(LinearProductTest, DataChangeTestFollowsTheCovariateVector) {
    const std::unique_ptr<DataLinearProduct> product = makeData();
    setup.moveTo(0);
    product->evaluate(env());
    std::unique_ptr<ScratchData> slot;
    product->memento(env(), &slot);
    const auto* recorded = dynamic_cast<const MatrixCovariates::Memento*>(slot.get());
    ASSERT_NE(recorded, nullptr);
    EXPECT_EQ(recorded->row(), 0u);

    EXPECT_FALSE(product->isChanged(env(), slot.get()));
    setup.moveTo(1);
    EXPECT_FALSE(product->isChanged(env(), slot.get()));
    setup.moveTo(2);
    EXPECT_TRUE(product->isChanged(env(), slot.get()));
    EXPECT_TRUE(product->isChanged(env(), nullptr));
}

// One evaluation leaves two items, one of the product and one of its slopes, and release() has to
// remove both. Releasing before any evaluation is allowed, and evaluating after a release computes
// the product afresh.
TEST_F(LinearProductTest, DataReleaseRemovesItsOwnAndItsSlopesItems) {
    const std::unique_ptr<DataLinearProduct> product = makeData();
    product->release(&env());
    setup.moveTo(0);
    product->evaluate(env());
    EXPECT_EQ(env().size(), 2u);
    product->release(&env());
    EXPECT_EQ(env().size(), 0u);
    expectValues(product->evaluate(env()), {0.5, -0.5});
}

// With slopes (1, 2) and history slot 1, the root's (3, 4) gives (4, 8). After the move to row 1
// the result is the same, since the node left is still the root and the new node's 6 is not read.
// Changing the root's slot to 1 shows at once as (1, 2).
TEST_F(LinearProductTest, PathDependentRecomputesAtEveryEvaluation) {
    const std::unique_ptr<PathDependentLinearProduct> product = makePath();
    EXPECT_EQ(product->size(), 2u);
    Node* root = setup.moveTo(0, {3, 4});
    expectValues(product->evaluate(env()), {4, 8});
    setup.moveTo(1, {5, 6});
    expectValues(product->evaluate(env()), {4, 8});
    root->historyValues() = Array1D<double>{0, 1};
    expectValues(product->evaluate(env()), {1, 2});

    std::unique_ptr<ScratchData> slot;
    product->memento(env(), &slot);
    // Nothing is recorded, so the slot passed to isChanged() is null here, and the answer is
    // changed.
    EXPECT_EQ(slot, nullptr);
    EXPECT_TRUE(product->isChanged(env(), slot.get()));

    // Three evaluations reuse the same two items instead of adding new ones.
    EXPECT_EQ(env().size(), 2u);
    product->release(&env());
    EXPECT_EQ(env().size(), 0u);
}

// At row 0 the members give (1, 2) and (0.5, -0.5), together (1.5, 1.5). At row 2 the second one
// gives (1.5, -1.5), so the sum is (2.5, 0.5), written into the same array.
TEST_F(LinearProductTest, SumAddsItsMembers) {
    SumLinearProducts sum;
    sum.insert(makeConstant());
    sum.insert(makeData());
    EXPECT_EQ(sum.size(), 2u);
    setup.moveTo(0);
    const Array1D<double>& first = sum.evaluate(env());
    expectValues(first, {1.5, 1.5});
    setup.moveTo(2);
    const Array1D<double>& second = sum.evaluate(env());
    EXPECT_EQ(&second, &first);
    expectValues(second, {2.5, 0.5});

    sum.insert(makePath());
    // The path member reads the node left behind, so a second move is needed before the history
    // (0, 1) counts. It then adds (1, 2) to (2.5, 0.5).
    setup.moveTo(2, {0, 1});
    setup.moveTo(2);
    expectValues(sum.evaluate(env()), {3.5, 2.5});
}

// Slots follow the order of insertion, one per member, even for the path-dependent member that
// records nothing: its slot stays null so that the positions keep matching the members.
TEST_F(LinearProductTest, SumMementoHoldsOneSlotPerMember) {
    SumLinearProducts sum;
    sum.insert(makeConstant());
    sum.insert(makeData());
    sum.insert(makePath());
    setup.moveTo(0, {0, 1});
    sum.evaluate(env());
    std::unique_ptr<ScratchData> slot;
    sum.memento(env(), &slot);

    const auto* recorded = dynamic_cast<const SumLinearProducts::Memento*>(slot.get());
    ASSERT_NE(recorded, nullptr);
    ASSERT_EQ(recorded->slots().size(), 3u);
    EXPECT_NE(dynamic_cast<const ConstantLinearProduct::TScratchData*>(recorded->slots()[0].get()),
              nullptr);
    const auto* covariates =
        dynamic_cast<const MatrixCovariates::Memento*>(recorded->slots()[1].get());
    ASSERT_NE(covariates, nullptr);
    EXPECT_EQ(covariates->row(), 0u);
    EXPECT_EQ(recorded->slots()[2], nullptr);

    // A second recording overwrites the same objects.
    const ScratchData* token = recorded->slots()[0].get();
    setup.moveTo(2, {0, 1});
    sum.evaluate(env());
    sum.memento(env(), &slot);
    EXPECT_EQ(slot.get(), recorded);
    EXPECT_EQ(recorded->slots()[0].get(), token);
    EXPECT_EQ(recorded->slots()[1].get(), covariates);
    EXPECT_EQ(covariates->row(), 2u);
}

// A path-dependent member makes the whole sum count as changed, so asking the data member would be
// wasted work. The counting wrapper shows that it is not asked, either without a memento or with a
// complete one.
TEST_F(LinearProductTest, SumWithAPathMemberAsksOnlyTheLastMember) {
    SumLinearProducts sum;
    sum.insert(makeConstant());
    auto probe = std::make_unique<CountingLinearProduct>(makeData());
    // Taken before the pointer is moved into the sum. The move hands over ownership but leaves the
    // object where it is, so the reference can still read the counter.
    const CountingLinearProduct& data = *probe;
    sum.insert(std::move(probe));
    sum.insert(makePath());
    setup.moveTo(0, {0, 1});

    EXPECT_TRUE(sum.isChanged(env(), nullptr));
    sum.evaluate(env());
    std::unique_ptr<ScratchData> slot;
    sum.memento(env(), &slot);
    EXPECT_TRUE(sum.isChanged(env(), slot.get()));
    EXPECT_EQ(data.changeTests(), 0);
}

// Without a path-dependent member the answer comes from the members' own tests: the constant never
// reports a change once recorded, so the data member decides.
TEST_F(LinearProductTest, SumWithoutPathMembersFollowsTheCovariates) {
    SumLinearProducts sum;
    sum.insert(makeConstant());
    auto probe = std::make_unique<CountingLinearProduct>(makeData());
    const CountingLinearProduct& data = *probe;
    sum.insert(std::move(probe));
    setup.moveTo(0);
    sum.evaluate(env());
    std::unique_ptr<ScratchData> slot;
    sum.memento(env(), &slot);

    EXPECT_FALSE(sum.isChanged(env(), slot.get()));
    EXPECT_EQ(data.changeTests(), 1);
    setup.moveTo(1);
    EXPECT_FALSE(sum.isChanged(env(), slot.get()));
    setup.moveTo(2);
    EXPECT_TRUE(sum.isChanged(env(), slot.get()));

    // A memento of another type cannot be matched to the members, so it counts as changed instead
    // of raising an error.
    const ConstantLinearProduct::TScratchData foreign;
    EXPECT_TRUE(sum.isChanged(env(), &foreign));
}

TEST_F(LinearProductTest, SumRejectsANullMemberAndAForeignMemento) {
    SumLinearProducts sum;
    sum.insert(makeConstant());
    // Written out as try and catch so that the message can be compared too; reaching the line
    // after insert() is itself a failure.
    try {
        sum.insert(nullptr);
        ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "SumLinearProducts: a member must not be null");
    }
    // The rejected insert must leave the sum as it was, with the constant as its only member.
    EXPECT_EQ(sum.members().size(), 1u);

    // Unlike isChanged(), memento() has to write into the slot, so an object of the wrong type
    // there is an error.
    std::unique_ptr<ScratchData> slot = std::make_unique<ConstantLinearProduct::TScratchData>();
    EXPECT_THROW(sum.memento(env(), &slot), std::bad_cast);
}

// The seven items are one for the sum, two each for its data and path members, none for the
// constant, and two for the bystander. Only the bystander's two may survive the release, although
// it is built from the same numbers as the data member.
TEST_F(LinearProductTest, SumReleaseRemovesTheItemsOfEveryMember) {
    SumLinearProducts sum;
    sum.insert(makeConstant());
    sum.insert(makeData());
    sum.insert(makePath());
    const std::unique_ptr<DataLinearProduct> bystander = makeData();
    setup.moveTo(0, {0, 1});
    sum.evaluate(env());
    bystander->evaluate(env());
    EXPECT_EQ(env().size(), 7u);
    sum.release(&env());
    EXPECT_EQ(env().size(), 2u);
    bystander->release(&env());
    EXPECT_EQ(env().size(), 0u);
}

// These texts repeat the numbers in makeConstant(), makeData() and makePath(), so a change there
// needs the same change here. With identity constraints the values and the effective values print
// alike.
const std::string kInterceptText =
    "Intercept Only Coefficients\n \n[0] 1 2\n\n from effective coefficients \n[0] 1 2\n\n"
    " and constraints \n[0] 0 1\n\n";
const std::string kDataSlopeText =
    "Slope Only Coefficients\n \n0: 0.5 -0.5\n\n from effective coefficients \n[0] 0.5 -0.5\n\n"
    " and constraints \n0: 0 1\n\n";
const std::string kPathSlopeText =
    "Slope Only Coefficients\n \n0: 1 2\n\n from effective coefficients \n[0] 1 2\n\n"
    " and constraints \n0: 0 1\n\n";

// Holds a factory instead of a product, because googletest copies its parameters and a unique_ptr
// cannot be copied. Each test run builds its own product.
struct PrintCase {
    const char* name;
    std::function<std::unique_ptr<AbstractLinearProduct>()> make;
    std::string expected;
};

void PrintTo(const PrintCase& c, std::ostream* os) { *os << c.name; }

class LinearProductPrinterTest : public ::testing::TestWithParam<PrintCase> {};

// printOn() must return the stream it was given, so that calls can be chained.
TEST_P(LinearProductPrinterTest, WritesTheDescription) {
    std::ostringstream os;
    const std::unique_ptr<AbstractLinearProduct> product = GetParam().make();
    EXPECT_EQ(&product->printOn(os), &os);
    EXPECT_EQ(os.str(), GetParam().expected);
}

// In the sum, each member's own text follows "is ", and the data product's text begins with a
// space, which explains the double space in the expected string. The last case prints the plain
// base class text, not that of the constant wrapped inside.
INSTANTIATE_TEST_SUITE_P(
    Products, LinearProductPrinterTest,
    ::testing::Values(
        PrintCase{"Constant", [] { return makeConstant(); },
                  "Constant Terms " + kInterceptText + "\n"},
        PrintCase{"Regular", [] { return makeData(false); },
                  " Linear Product of Regular Covariates and " + kDataSlopeText + "\n"},
        PrintCase{"Misclassification", [] { return makeData(true); },
                  " Linear Product of Misclassification Covariates and " + kDataSlopeText + "\n"},
        PrintCase{"PathDependent", [] { return makePath(); },
                  " Linear Product of Path-Dependent Variables at indices \n[0] 1\n and " +
                      kPathSlopeText + "\n"},
        PrintCase{"Sum",
                  [] {
                      auto sum = std::make_unique<SumLinearProducts>();
                      sum->insert(makeConstant());
                      sum->insert(makeData());
                      return sum;
                  },
                  " Sum of 2 Linear Products\nLinear Product 0 is Constant Terms " +
                      kInterceptText +
                      "\nLinear Product 1 is  Linear Product of Regular Covariates and " +
                      kDataSlopeText + "\n"},
        PrintCase{"Base", [] { return std::make_unique<CountingLinearProduct>(makeConstant()); },
                  "AbstractLinearProduct"}),
    [](const ::testing::TestParamInfo<PrintCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qorvel
