/*
 * Checks two ways of turning predictors into a matrix of state-to-state probabilities: a
 * multinomial logit per row, and a simple form in which the given numbers are themselves the
 * off-diagonal probabilities. The small factories build the permission matrix and a linear
 * product, which are handed over to the specification under test. The logit is evaluated through
 * an Environment, which keeps its results between calls, so the tests also pin down when a result
 * is recomputed, kept or released. The simple form works its matrix out when constructed, throws
 * there on bad probabilities and leaves nothing in the Environment. Most checks are tables of
 * cases, with the printed texts compared at the end.
 */
#include "terms/Specification.h"

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TermsSetup.h"
#include "terms/InconsistentModel.h"

namespace qorvel {
namespace {

using test::CountingLinearProduct;
using test::TermsSetup;

// An n x n permission matrix with the listed (row, column) cells true.
std::unique_ptr<Array2D<bool>> makeAllowed(std::size_t n,
                                           const std::vector<std::pair<int, int>>& cells) {
    // Just the listed cells are set, so the others rely on the matrix starting out false.
    auto allowed = std::make_unique<Array2D<bool>>(n, n);
    for (const auto& cell : cells) (*allowed)(cell.first, cell.second) = true;
    return allowed;
}

// Constraint k is k itself, counted from 0, so predictor k is simply values[k] and a test can
// state its predictors directly.
std::unique_ptr<ConstantLinearProduct> makeConstant(const Array1D<double>& values) {
    Array1D<unsigned long long> constraints(values.size());
    for (std::size_t k = 0; k < values.size(); ++k) constraints[k] = k;
    return std::make_unique<ConstantLinearProduct>(
        std::make_unique<InterceptCoefficients>(values, constraints));
}

// Gives each predictor its own slope on a single covariate: slopes {1, 1} on x = ln 2 make the
// predictors (ln 2, ln 2).
std::unique_ptr<SlopeCoefficients> makeSlopes(const Array1D<double>& values) {
    Array1D<unsigned long long> constraints(values.size());
    for (std::size_t k = 0; k < values.size(); ++k) constraints[k] = k;
    return std::make_unique<SlopeCoefficients>(
        values, Array2D<unsigned long long>(constraints, values.size()));
}

// `expected` runs row after row, so with n = 3 cell (1, 2) is expected[5]. The ASSERTs leave just
// this helper, before a matrix of the wrong size is indexed; the calling test goes on.
void expectMatrix(const Array2D<double>& actual, std::size_t n,
                  const std::vector<double>& expected) {
    ASSERT_EQ(actual.rows(), n);
    ASSERT_EQ(actual.columns(), n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t k = 0; k < n; ++k) {
            EXPECT_FALSE(std::isnan(actual(i, k))) << "cell " << i << "," << k;
            EXPECT_NEAR(actual(i, k), expected[i * n + k], 1e-15) << "cell " << i << "," << k;
        }
}

// Logarithms make the expected values plain fractions: a row whose one move has predictor ln 2
// weighs 1 against 2, giving 1/3 and 2/3.
const double kLn2 = std::log(2.0);
const double kInf = std::numeric_limits<double>::infinity();
const double kLn3 = std::log(3.0);

// The textbook form of a row with two allowed cells, for ordinary predictors.
std::vector<double> plainRow(double a, double b) {
    // The 1 is the diagonal cell, whose predictor is fixed at 0. This form holds for moderate
    // values alone: at a = 1000 exp overflows to infinity and the quotient is NaN, so the cases
    // with huge predictors state their limits instead.
    const double s = 1 + std::exp(a) + std::exp(b);
    return {1 / s, std::exp(a) / s, std::exp(b) / s};
}

struct LogitCase {
    const char* name;
    std::size_t n;
    std::vector<std::pair<int, int>> allowed;
    // One predictor per allowed cell, row after row and by column within a row; the diagonal takes
    // none.
    Array1D<double> eta;
    std::vector<double> expected;
};

// GoogleTest finds this overload by argument-dependent lookup and shows the case's name in its
// messages instead of the bytes of the struct.
void PrintTo(const LogitCase& c, std::ostream* os) { *os << c.name; }

class SpecificationLogitTest : public ::testing::TestWithParam<LogitCase> {};

TEST_P(SpecificationLogitTest, GivesTheMultinomialLogitOfEachRow) {
    const LogitCase& c = GetParam();
    TermsSetup setup(1, {}, 0);
    setup.moveTo(0);
    const Specification spec(makeAllowed(c.n, c.allowed), makeConstant(c.eta));
    expectMatrix(spec.evaluate(setup.env()), c.n, c.expected);
}

TEST_P(SpecificationLogitTest, ComputesARowAloneAsInTheMatrix) {
    const LogitCase& c = GetParam();
    const Specification spec(makeAllowed(c.n, c.allowed), makeConstant(c.eta));
    // computeResult does not write off-diagonal cells that are not allowed, so the zeros compared
    // below are those the matrix starts with. computeRow differs: it clears such cells itself.
    Array2D<double> matrix(c.n, c.n);
    spec.computeResult(matrix, c.eta);
    for (std::size_t i = 0; i < c.n; ++i) {
        std::vector<double> row(c.n, 7.0);  // cells that are not allowed become 0
        spec.computeRow(i, c.eta, row.data());
        for (std::size_t k = 0; k < c.n; ++k) {
            // Exact equality: a row computed alone must give the same doubles as the matrix, with
            // no tolerance for another order of arithmetic.
            EXPECT_EQ(row[k], matrix(i, k)) << "row " << i << ", column " << k;
            EXPECT_NEAR(row[k], c.expected[i * c.n + k], 1e-15) << "row " << i << ", column " << k;
        }
    }
}

const std::vector<double> kOrdinaryRow = plainRow(0.3, -1.2);
// For predictors 1000 and 999, dividing through by the larger exponential leaves 1 / (1 + e^-1),
// about 0.731, for the first move and about 0.269 for the second. The diagonal's share, near
// e^-1000, is too small for a double and is expected as 0.
const double kHugeNear = 1 / (1 + std::exp(-1.0));

// In RowsTakeTheirPredictorsInOrder, ln 2 goes to cell (0, 2), then 0 and ln 3 to (2, 0) and (2,
// 1). Row 2 thus weighs 1, 3 and 1 for its diagonal, which gives 0.2, 0.6, 0.2. Row 1 has no move
// and keeps probability 1 on its diagonal.
INSTANTIATE_TEST_SUITE_P(
    Rows, SpecificationLogitTest,
    ::testing::Values(
        LogitCase{"AllZero",
                  3,
                  {{0, 1}, {0, 2}, {1, 0}, {1, 2}, {2, 0}, {2, 1}},
                  Array1D<double>(0.0, 6),
                  std::vector<double>(9, 1.0 / 3)},
        LogitCase{"OneCell", 2, {{0, 1}}, {kLn2}, {1.0 / 3, 2.0 / 3, 0, 1}},
        LogitCase{"RowsTakeTheirPredictorsInOrder",
                  3,
                  {{0, 2}, {2, 0}, {2, 1}},
                  {kLn2, 0, kLn3},
                  {1.0 / 3, 0, 2.0 / 3, 0, 1, 0, 0.2, 0.6, 0.2}},
        LogitCase{"OrdinaryValues",
                  3,
                  {{0, 1}, {0, 2}},
                  {0.3, -1.2},
                  {kOrdinaryRow[0], kOrdinaryRow[1], kOrdinaryRow[2], 0, 1, 0, 0, 0, 1}},
        LogitCase{"HugePredictor", 2, {{0, 1}, {1, 0}}, {1000, 0}, {0, 1, 0.5, 0.5}},
        LogitCase{"TwoHugePredictors",
                  3,
                  {{0, 1}, {0, 2}},
                  {1000, 999},
                  {0, kHugeNear, 1 - kHugeNear, 0, 1, 0, 0, 0, 1}},
        LogitCase{"VeryNegativePredictor", 2, {{1, 0}}, {-1000}, {1, 0, 0, 1}},
        // Infinite predictors (a slope of 1e308 times a covariate)
        // give the limits: the move certain, or impossible.
        LogitCase{"InfinitePredictor", 2, {{0, 1}, {1, 0}}, {kInf, 0}, {0, 1, 0.5, 0.5}},
        LogitCase{"MinusInfinitePredictor", 2, {{0, 1}, {1, 0}}, {-kInf, 0}, {1, 0, 0.5, 0.5}},
        LogitCase{"InfiniteBesideFinite",
                  3,
                  {{0, 1}, {0, 2}},
                  {1e300, kInf},
                  {0, 0, 1, 0, 1, 0, 0, 0, 1}},
        LogitCase{"TwoInfinitePredictorsShareTheRow",
                  3,
                  {{0, 1}, {0, 2}},
                  {kInf, kInf},
                  {0, 0.5, 0.5, 0, 1, 0, 0, 0, 1}}),
    [](const ::testing::TestParamInfo<LogitCase>& info) { return std::string(info.param.name); });

TEST(SpecificationComputeTest, LeavesCellsThatAreNotAllowedAlone) {
    const Specification spec(makeAllowed(2, {{0, 1}}), makeConstant({0}));
    Array2D<double> result(Array1D<double>(7.0, 4), 2);
    // The predictors are passed in here, so the linear product's own 0 plays no part: ln 2 gives
    // 1/3 and 2/3.
    spec.computeResult(result, {kLn2});
    EXPECT_DOUBLE_EQ(result(0, 0), 1.0 / 3);
    EXPECT_DOUBLE_EQ(result(0, 1), 2.0 / 3);
    // The 7 put there beforehand survives because the move is not allowed, while the diagonal
    // below is written even in a row without moves.
    EXPECT_EQ(result(1, 0), 7.0);
    EXPECT_EQ(result(1, 1), 1.0);
}

// Data covariate x = (0, 0, ln 2) at rows 0 to 2; every node carries its row's x
// as its one history value. Each product below gives eta = (v, v) for a two-state
// model with both moves allowed, so P(0 -> 1) = P(1 -> 0) = e^v / (1 + e^v).
const double kX[] = {0, 0, kLn2};

std::unique_ptr<AbstractLinearProduct> constantOnly() { return makeConstant({0, 0}); }

// v is 0 + 1 * x of the current data row: 0 at rows 0 and 1, ln 2 at row 2, where P(0 -> 1)
// becomes 2/3.
std::unique_ptr<AbstractLinearProduct> withData() {
    auto sum = std::make_unique<SumLinearProducts>();
    sum->insert(makeConstant({0, 0}));
    sum->insert(std::make_unique<DataLinearProduct>(makeSlopes({1, 1}), false));
    return sum;
}

// v is the history value of the node being left, not of the node just reached, which is why its
// expected probabilities lag one step behind those of the data covariate.
std::unique_ptr<AbstractLinearProduct> withPath() {
    auto sum = std::make_unique<SumLinearProducts>();
    sum->insert(makeConstant({0, 0}));
    sum->insert(std::make_unique<PathDependentLinearProduct>(makeSlopes({1, 1}),
                                                             Array1D<unsigned long long>{0}));
    return sum;
}

struct CacheCase {
    const char* name;
    // A factory rather than a product, since the specification takes ownership and each run needs
    // a fresh one.
    std::function<std::unique_ptr<AbstractLinearProduct>()> make;
    // Running totals, not counts per step.
    int evaluations[4];  // of the linear product, after each step
    double move[4];      // P(0 -> 1) after each step
};

void PrintTo(const CacheCase& c, std::ostream* os) { *os << c.name; }

class SpecificationCacheTest : public ::testing::TestWithParam<CacheCase> {};

// Steps: row 0; row 1 (equal covariates); row 2 (other covariates); clear, row 2.
TEST_P(SpecificationCacheTest, RecomputesOnlyWhenTheLinearProductChanges) {
    const CacheCase& c = GetParam();
    TermsSetup setup(3, {kX[0], kX[1], kX[2]}, 1, {}, 0, 1);
    auto probe = std::make_unique<CountingLinearProduct>(c.make());
    // Taken before the pointer is moved into the specification. The object itself stays where it
    // is, so the reference is good for as long as `spec` lives.
    const CountingLinearProduct& product = *probe;
    const Specification spec(makeAllowed(2, {{0, 1}, {1, 0}}), std::move(probe));

    const std::size_t rows[] = {0, 1, 2, 2};
    const Array2D<double>* first = nullptr;
    for (int step = 0; step < 4; ++step) {
        SCOPED_TRACE(step);
        // Dropping the kept results forces a new evaluation although the data row stays the same.
        if (step == 3) setup.env().clear();
        setup.moveTo(rows[step], {kX[rows[step]]});
        const Array2D<double>& matrix = spec.evaluate(setup.env());
        if (step == 0) first = &matrix;
        // Until the clear, the matrix must keep its address, even when its contents are
        // recomputed. After it the storage may be new, so the address is no longer compared.
        if (step < 3) {
            EXPECT_EQ(&matrix, first);
        }
        EXPECT_EQ(product.evaluations(), c.evaluations[step]);
        const double p = c.move[step];
        expectMatrix(matrix, 2, {1 - p, p, p, 1 - p});
    }
}

// With data covariates, row 1 equals row 0 and costs no evaluation; row 2 and the clear cost one
// each: 1, 1, 2, 3. The path product is evaluated at each step, even between equal values. Its
// node at step 2 carries ln 2, but the one before it carries 0, so 2/3 appears only at step 3.
INSTANTIATE_TEST_SUITE_P(
    Products, SpecificationCacheTest,
    ::testing::Values(
        CacheCase{"ConstantOnly", constantOnly, {1, 1, 1, 2}, {0.5, 0.5, 0.5, 0.5}},
        CacheCase{"DataCovariates", withData, {1, 1, 2, 3}, {0.5, 0.5, 2.0 / 3, 2.0 / 3}},
        CacheCase{"PathCovariates", withPath, {1, 2, 3, 4}, {0.5, 0.5, 0.5, 2.0 / 3}}),
    [](const ::testing::TestParamInfo<CacheCase>& info) { return std::string(info.param.name); });

TEST(SpecificationTest, ChangeTestAndMementoAreTheLinearProducts) {
    TermsSetup setup(3, {kX[0], kX[1], kX[2]}, 1);
    const Specification spec(makeAllowed(2, {{0, 1}, {1, 0}}), withData());
    setup.moveTo(0);
    spec.evaluate(setup.env());
    std::unique_ptr<ScratchData> slot;
    // An empty slot means nothing has been recorded yet, which counts as changed.
    EXPECT_TRUE(spec.isChanged(setup.env(), slot.get()));
    spec.memento(setup.env(), &slot);
    EXPECT_NE(dynamic_cast<const SumLinearProducts::Memento*>(slot.get()), nullptr);
    setup.moveTo(1);
    // Row 1 is another row with the same x = 0: the comparison is of covariate values, not of row
    // numbers.
    EXPECT_FALSE(spec.isChanged(setup.env(), slot.get()));
    setup.moveTo(2);
    EXPECT_TRUE(spec.isChanged(setup.env(), slot.get()));
}

TEST(SpecificationTest, ReleaseRemovesItsOwnItemsAndThoseOfItsParts) {
    TermsSetup setup(3, {kX[0], kX[1], kX[2]}, 1);
    const Specification spec(makeAllowed(2, {{0, 1}, {1, 0}}), withData());
    const Specification idle(makeAllowed(2, {{0, 1}, {1, 0}}), withData());
    setup.moveTo(0);
    spec.evaluate(setup.env());
    EXPECT_EQ(setup.env().size(), 4u);
    // `idle` is built just like `spec` but was never evaluated. Releasing it must leave the four
    // items alone, so items belong to one object, not to a kind of product.
    idle.release(&setup.env());
    EXPECT_EQ(setup.env().size(), 4u);
    spec.release(&setup.env());
    EXPECT_EQ(setup.env().size(), 0u);
}

struct SimpleCase {
    const char* name;
    std::size_t n;
    std::vector<std::pair<int, int>> allowed;
    // Probabilities, not predictors, one per allowed cell in row order. In SomeCells, row 1 takes
    // 0.1 and 0.3, leaving 1 - 0.4 = 0.6 for its diagonal.
    Array1D<double> errors;
    std::vector<double> expected;
};

void PrintTo(const SimpleCase& c, std::ostream* os) { *os << c.name; }

class SimpleSpecificationTest : public ::testing::TestWithParam<SimpleCase> {};

TEST_P(SimpleSpecificationTest, PutsTheRestOfEachRowOnTheDiagonal) {
    const SimpleCase& c = GetParam();
    TermsSetup setup(1, {}, 0);
    setup.moveTo(0);
    const SimpleSpecification spec(makeConstant(c.errors), c.n, makeAllowed(c.n, c.allowed));
    const Array2D<double>& matrix = spec.evaluate(setup.env());
    // The matrix returned is the one the object holds, not a copy in the Environment, whose size
    // therefore stays 0 below.
    EXPECT_EQ(&matrix, &spec.probabilities());
    expectMatrix(matrix, c.n, c.expected);
    EXPECT_EQ(setup.env().size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Matrices, SimpleSpecificationTest,
    ::testing::Values(
        SimpleCase{"TwoStates", 2, {{0, 1}, {1, 0}}, {0.1, 0.2}, {0.9, 0.1, 0.2, 0.8}},
        SimpleCase{"NoErrors", 2, {}, {}, {1, 0, 0, 1}},
        SimpleCase{"SomeCells",
                   3,
                   {{0, 2}, {1, 0}, {1, 2}},
                   {0.25, 0.1, 0.3},
                   {0.75, 0, 0.25, 0.1, 0.6, 0.3, 0, 0, 1}}),
    [](const ::testing::TestParamInfo<SimpleCase>& info) { return std::string(info.param.name); });

TEST(SimpleSpecificationChangeTest, ChangedOnlyUntilATokenIsRecorded) {
    TermsSetup setup(1, {}, 0);
    setup.moveTo(0);
    const SimpleSpecification spec(makeConstant({0.1}), 2, makeAllowed(2, {{0, 1}}));
    std::unique_ptr<ScratchData> slot;
    EXPECT_TRUE(spec.isChanged(setup.env(), slot.get()));
    spec.memento(setup.env(), &slot);
    const ScratchData* token = slot.get();
    EXPECT_NE(dynamic_cast<const SimpleSpecification::Memento*>(token), nullptr);
    EXPECT_FALSE(spec.isChanged(setup.env(), token));
    // Recording again keeps the token already in the slot: the probabilities are fixed, so its
    // mere presence means unchanged.
    spec.memento(setup.env(), &slot);
    EXPECT_EQ(slot.get(), token);
}

struct SimpleErrorCase {
    const char* name;
    std::size_t n;
    std::vector<std::pair<int, int>> allowed;
    Array1D<double> errors;
    std::string message;
};

void PrintTo(const SimpleErrorCase& c, std::ostream* os) { *os << c.name; }

class SimpleSpecificationErrorTest : public ::testing::TestWithParam<SimpleErrorCase> {};

TEST_P(SimpleSpecificationErrorTest, RejectsImpossibleProbabilities) {
    const SimpleErrorCase& c = GetParam();
    try {
        SimpleSpecification spec(makeConstant(c.errors), c.n, makeAllowed(c.n, c.allowed));
        // Reached only if the constructor accepts the case; without this line such a run would
        // pass unnoticed.
        ADD_FAILURE() << "no exception";
    } catch (const InconsistentModel& e) {
        // Binding to the base makes the compiler check that callers can also catch the error as
        // std::domain_error.
        const std::domain_error& asDomainError = e;
        EXPECT_EQ(std::string(asDomainError.what()), c.message);
    }
}

const std::string kAboveOne = "SIMPLE Measurement error probabilities can not exceed 1.";
const std::string kBelowZero = "SIMPLE Measurement error probabilities can't be under 0.";
const std::string kRowSum = "SIMPLE Measurement error off-diagonal row probabilities sum to => 1.";

// A single error of 1.0 is not above 1, so it passes the range test, but it leaves 1 - 1 = 0 on
// the diagonal and fails as a row sum. In the first case 1.2 is reported, though -0.1 is wrong
// too.
INSTANTIATE_TEST_SUITE_P(
    Errors, SimpleSpecificationErrorTest,
    ::testing::Values(
        SimpleErrorCase{"AboveOneBeforeNegative", 2, {{0, 1}, {1, 0}}, {1.2, -0.1}, kAboveOne},
        SimpleErrorCase{"Negative", 2, {{0, 1}, {1, 0}}, {0.1, -0.1}, kBelowZero},
        SimpleErrorCase{"RowSumsToOne", 3, {{0, 1}, {0, 2}}, {0.5, 0.5}, kRowSum},
        SimpleErrorCase{"SingleCertainError", 2, {{1, 0}}, {1.0}, kRowSum},
        SimpleErrorCase{"RowAboveOne", 3, {{2, 0}, {2, 1}}, {0.7, 0.6}, kRowSum},
        // A NaN passes both range tests but leaves no positive diagonal.
        SimpleErrorCase{"NotANumber", 2, {{0, 1}}, {std::nan("")}, kRowSum}),
    [](const ::testing::TestParamInfo<SimpleErrorCase>& info) {
        return std::string(info.param.name);
    });

const std::string kAllowedText = "\n0: 0 1\n1: 1 0\n";

TEST(SpecificationPrinterTest, BasePrinterWritesThePermissionMatrix) {
    const Specification logit(makeAllowed(2, {{0, 1}, {1, 0}}), makeConstant({1, 2}));
    const SimpleSpecification simple(makeConstant({0.1, 0.2}), 2, makeAllowed(2, {{0, 1}, {1, 0}}));
    // The casts choose the printer: operator<< is picked by static type, so through the base both
    // kinds write just the permission matrix, while the tests below get the longer texts from the
    // same kinds of object.
    for (const AbstractSpecification* spec : {static_cast<const AbstractSpecification*>(&logit),
                                              static_cast<const AbstractSpecification*>(&simple)}) {
        std::ostringstream os;
        EXPECT_EQ(&(os << *spec), &os);
        EXPECT_EQ(os.str(), kAllowedText + "\n");
    }
}

TEST(SpecificationPrinterTest, LogitPrinterAddsTheLinearProduct) {
    const Specification logit(makeAllowed(2, {{0, 1}, {1, 0}}), makeConstant({1, 2}));
    std::ostringstream os;
    os << logit;
    // Pins the text down to its blank lines. The constraints print as 0 1 because makeConstant
    // counts them from 0.
    EXPECT_EQ(os.str(),
              "Multinomial Logit Specification for \n" + kAllowedText +
                  "\nConstant Terms Intercept Only Coefficients\n \n[0] 1 2\n\n"
                  " from effective coefficients \n[0] 1 2\n\n and constraints \n[0] 0 1\n\n\n\n");
}

TEST(SpecificationPrinterTest, SimplePrinterWritesTheProbabilities) {
    const SimpleSpecification simple(makeConstant({0.1, 0.2}), 2, makeAllowed(2, {{0, 1}, {1, 0}}));
    std::ostringstream os;
    os << simple;
    // Prints the finished matrix, diagonal included (1 - 0.1 and 1 - 0.2), and not the permission
    // matrix.
    EXPECT_EQ(os.str(), "Simple Specification:\n\n0: 0.9 0.1\n1: 0.2 0.8\n\n");
}

}  // namespace
}  // namespace qorvel
