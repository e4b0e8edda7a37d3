/*
 * Checks how effective values are spread over intercepts and slopes by index, how slopes are
 * multiplied with a covariate vector, and how both print. The multiply tests drive a TermsSetup to
 * a data row, then call multiply() with a covariate object that counts its reads, so that a cached
 * product can be told from a recomputed one. The cached item lives in the environment, which is
 * why clearing it or releasing the slopes forces a new read.
 */
#include "terms/Coefficients.h"

#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "TermsSetup.h"
#include "terms/Covariates.h"

namespace qorvel {
namespace {

using test::TermsSetup;

// Counts the reads of the covariate vector that multiply() makes.
class CountingMatrixCovariates : public MatrixCovariates {
public:
    using MatrixCovariates::MatrixCovariates;
    const Array1D<double>& values(Environment& env) override {
        ++myReads;
        return MatrixCovariates::values(env);
    }
    int reads() const { return myReads; }

private:
    int myReads = 0;
};

// The same counter for covariates taken from node histories, which must be read again at each
// multiply().
class CountingPathCovariates : public PathCovariates {
public:
    using PathCovariates::PathCovariates;
    const Array1D<double>& values(Environment& env) override {
        ++myReads;
        return PathCovariates::values(env);
    }
    int reads() const { return myReads; }

private:
    int myReads = 0;
};

// Effective (0.5, -1) through ((0, 1), (1, 1)): slopes ((0.5, -1), (-1, -1)).
SlopeCoefficients workedSlopes() {
    return SlopeCoefficients(
        Array1D<double>{0.5, -1},
        Array2D<unsigned long long>(Array1D<unsigned long long>{0, 1, 1, 1}, 2));
}

// Element k is the effective value at index constraints[k]: the indices (2, 0, 0, 1) pick 2, 0.5,
// 0.5 and -1, so one effective value can serve several places.
TEST(InterceptCoefficientsTest, SelectsTheEffectiveValuesThroughTheConstraints) {
    const InterceptCoefficients intercepts(Array1D<double>{0.5, -1, 2},
                                           Array1D<unsigned long long>{2, 0, 0, 1});
    const Array1D<double>& c = intercepts.coefficients();
    ASSERT_EQ(c.size(), 4u);
    EXPECT_EQ(c[0], 2.0);
    EXPECT_EQ(c[1], 0.5);
    EXPECT_EQ(c[2], 0.5);
    EXPECT_EQ(c[3], -1.0);
}

TEST(SlopeCoefficientsTest, SelectsTheEffectiveValuesThroughTheConstraints) {
    const SlopeCoefficients slopes = workedSlopes();
    const Array2D<double>& b = slopes.coefficients();
    ASSERT_EQ(b.rows(), 2u);
    ASSERT_EQ(b.columns(), 2u);
    EXPECT_EQ(b(0, 0), 0.5);
    EXPECT_EQ(b(0, 1), -1.0);
    EXPECT_EQ(b(1, 0), -1.0);
    EXPECT_EQ(b(1, 1), -1.0);
}

// Rows 0 and 1 carry x = (2, 3), row 2 carries x = (1, 1).
class SlopeMultiplyTest : public ::testing::Test {
protected:
    SlopeMultiplyTest()
        : setup(3, {2, 2, 1, 3, 3, 1}, 2),
          slopes(workedSlopes()),
          covariates(setup.data().covariates()) {}

    Environment& env() { return setup.env(); }

    // Members are initialized in declaration order, and covariates is built from the data in
    // setup, so setup has to come first.
    TermsSetup setup;
    SlopeCoefficients slopes;
    CountingMatrixCovariates covariates;
};

// Each product element sums covariate times slope over one column of the slopes: 2 * 0.5 + 3 * -1
// = -2 and 2 * -1 + 3 * -1 = -5.
TEST_F(SlopeMultiplyTest, MultipliesTheCovariatesWithTheSlopes) {
    setup.moveTo(0);
    const Array1D<double>& product = slopes.multiply(env(), covariates);
    ASSERT_EQ(product.size(), 2u);
    EXPECT_EQ(product[0], -2.0);
    EXPECT_EQ(product[1], -5.0);
}

TEST_F(SlopeMultiplyTest, RecomputesOnlyWhenTheCovariatesChange) {
    setup.moveTo(0);
    const Array1D<double>* first = &slopes.multiply(env(), covariates);
    EXPECT_EQ(&slopes.multiply(env(), covariates), first);
    EXPECT_EQ(covariates.reads(), 1);

    // Row 1 is another row with an equal vector, so the stored product is served without a read.
    setup.moveTo(1);
    const Array1D<double>& same = slopes.multiply(env(), covariates);
    EXPECT_EQ(covariates.reads(), 1);
    EXPECT_EQ(&same, first);
    EXPECT_EQ(same[0], -2.0);
    EXPECT_EQ(same[1], -5.0);

    // Here x = (1, 1) gives 0.5 - 1 = -0.5 and -1 - 1 = -2, written into the same array that
    // `first` points to.
    setup.moveTo(2);
    const Array1D<double>& moved = slopes.multiply(env(), covariates);
    EXPECT_EQ(covariates.reads(), 2);
    EXPECT_EQ(&moved, first);
    EXPECT_EQ(moved[0], -0.5);
    EXPECT_EQ(moved[1], -2.0);

    // Clearing drops the stored product together with its record of the covariates, so the same
    // row is read once more.
    env().clear();
    const Array1D<double>& fresh = slopes.multiply(env(), covariates);
    EXPECT_EQ(covariates.reads(), 3);
    EXPECT_EQ(fresh[0], -0.5);
    EXPECT_EQ(fresh[1], -2.0);
}

// `other` has equal values but its own identity: releasing it, with or without items present, must
// leave the item of `slopes` alone. The final read count of 2 is one read before the release and
// one after it.
TEST_F(SlopeMultiplyTest, KeepsOneItemThatReleaseRemoves) {
    const SlopeCoefficients other = workedSlopes();
    other.release(&env());
    EXPECT_EQ(env().size(), 0u);

    setup.moveTo(0);
    slopes.multiply(env(), covariates);
    slopes.multiply(env(), covariates);
    EXPECT_EQ(env().size(), 1u);
    other.release(&env());
    EXPECT_EQ(env().size(), 1u);
    slopes.release(&env());
    EXPECT_EQ(env().size(), 0u);

    slopes.multiply(env(), covariates);
    EXPECT_EQ(covariates.reads(), 2);
}

TEST(SlopeCoefficientsPathTest, RecomputesWithPathCovariatesAtEveryCall) {
    TermsSetup setup(2, {}, 0, {}, 0, 2);
    const SlopeCoefficients slopes = workedSlopes();
    CountingPathCovariates covariates(Array1D<unsigned long long>{0, 1});
    Node* root = setup.moveTo(0, {2, 3});

    EXPECT_EQ(slopes.multiply(setup.env(), covariates)[0], -2.0);
    // The history is altered in place with no move to another node, so a product kept from the
    // first call would still be (-2, -5).
    root->historyValues() = Array1D<double>{1, 1};
    const Array1D<double>& again = slopes.multiply(setup.env(), covariates);
    EXPECT_EQ(covariates.reads(), 2);
    EXPECT_EQ(again[0], -0.5);
    EXPECT_EQ(again[1], -2.0);
}

// The slopes have two rows but there is no covariate to pair them with; the product still has one
// element per slope column, each an empty sum.
TEST(SlopeCoefficientsEmptyTest, AnEmptyCovariateVectorGivesZeros) {
    TermsSetup setup(1, {}, 0);
    const SlopeCoefficients slopes = workedSlopes();
    MatrixCovariates covariates(setup.data().covariates());
    setup.moveTo(0);
    const Array1D<double>& product = slopes.multiply(setup.env(), covariates);
    ASSERT_EQ(product.size(), 2u);
    EXPECT_EQ(product[0], 0.0);
    EXPECT_EQ(product[1], 0.0);
}

TEST(CoefficientsPrinterTest, InterceptsShowValuesEffectiveAndConstraints) {
    std::ostringstream os;
    os << InterceptCoefficients(Array1D<double>{0.1, 0.2}, Array1D<unsigned long long>{0, 1});
    EXPECT_EQ(os.str(),
              "Intercept Only Coefficients\n"
              " \n[0] 0.1 0.2\n\n"
              " from effective coefficients \n[0] 0.1 0.2\n\n"
              " and constraints \n[0] 0 1\n\n");
}

// A matrix prints one numbered line per row, while the effective values stay a vector behind a
// single [0].
TEST(CoefficientsPrinterTest, SlopesShowMatrices) {
    std::ostringstream os;
    os << workedSlopes();
    EXPECT_EQ(os.str(),
              "Slope Only Coefficients\n"
              " \n0: 0.5 -1\n1: -1 -1\n\n"
              " from effective coefficients \n[0] 0.5 -1\n\n"
              " and constraints \n0: 0 1\n1: 1 1\n\n");
}

}  // namespace
}  // namespace qorvel
