/*
 * Checks the two sources of covariate vectors and the mementos that tell whether a vector has
 * changed since it was recorded. Matrix covariates follow the current data row: a test moves the
 * setup, reads or records, moves again and asks isChanged(). Path covariates come from node
 * histories, count as changed at every question and record nothing. The tests also pin down which
 * objects are reused, since callers hold on to references and memento slots.
 */
#include "terms/Covariates.h"

#include <limits>
#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "TermsSetup.h"

namespace qorvel {
namespace {

using test::TermsSetup;

// A NaN compares unequal even to itself, which lets the tests tell a comparison of rows from a
// comparison of values.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

class Foreign : public ScratchData {};

// Rows 0 and 1 carry equal vectors, row 2 another one, rows 3 and 4 a NaN.
class MatrixCovariatesTest : public ::testing::Test {
protected:
    // The ten values are five for the first covariate followed by five for the second, so data row
    // 2 carries (2, 10).
    MatrixCovariatesTest()
        : setup(5, {1, 1, 2, kNaN, kNaN, 10, 10, 10, 10, 10}, 2),
          covariates(setup.data().covariates()) {}

    Environment& env() { return setup.env(); }

    TermsSetup setup;
    MatrixCovariates covariates;
};

TEST_F(MatrixCovariatesTest, ReadsTheColumnOfTheCurrentDataRow) {
    setup.moveTo(2);
    const Array1D<double>& x = covariates.values(env());
    ASSERT_EQ(x.size(), 2u);
    EXPECT_EQ(x[0], 2.0);
    EXPECT_EQ(x[1], 10.0);

    // Both calls hand out the same array, so after this read `x` shows row 0 as well; its values
    // had to be checked before the move.
    setup.moveTo(0);
    const Array1D<double>& y = covariates.rawValues(env());
    EXPECT_EQ(&y, &x);
    EXPECT_EQ(y[0], 1.0);
    EXPECT_EQ(y[1], 10.0);
}

struct ChangeCase {
    const char* name;
    std::size_t recordedRow;
    std::size_t currentRow;
    bool changed;
};

// googletest finds this overload by argument-dependent lookup and shows the case name in place of
// the raw bytes of the struct.
void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class MatrixCovariatesChangeTest : public MatrixCovariatesTest,
                                   public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(MatrixCovariatesChangeTest, ComparesTheVectorsOfDifferentRows) {
    const ChangeCase& c = GetParam();
    setup.moveTo(c.recordedRow);
    // The memento is built straight from the matrix and the environment, so it records the row
    // current at this point, before the second move.
    const MatrixCovariates::Memento recorded(setup.data().covariates(), env());
    setup.moveTo(c.currentRow);
    EXPECT_EQ(covariates.isChanged(env(), &recorded), c.changed);
    EXPECT_EQ(recorded.row(), c.recordedRow);
}

// An equal row number settles the question as unchanged, even with a NaN in the vector. At
// different rows the vectors are compared, so rows 0 and 1 count as equal, while the NaNs of rows
// 3 and 4 make them differ although both vectors look alike.
INSTANTIATE_TEST_SUITE_P(Rows, MatrixCovariatesChangeTest,
                         ::testing::Values(ChangeCase{"SameRow", 2, 2, false},
                                           ChangeCase{"EqualVectorElsewhere", 0, 1, false},
                                           ChangeCase{"DifferentVector", 0, 2, true},
                                           ChangeCase{"NaNAtTheSameRow", 3, 3, false},
                                           ChangeCase{"NaNRecorded", 3, 0, true},
                                           ChangeCase{"NaNNow", 0, 3, true},
                                           ChangeCase{"NaNOnBothSides", 3, 4, true}),
                         [](const ::testing::TestParamInfo<ChangeCase>& info) {
                             return std::string(info.param.name);
                         });

// The record holds (99, 99) for row 0, which differs from the real (1, 10). At row 0 this goes
// unnoticed because the row matches; at row 1 the values are compared and the difference shows,
// although rows 0 and 1 are equal in the real matrix.
TEST_F(MatrixCovariatesTest, AtTheRecordedRowTheRecordedValuesAreNotRead) {
    const Array2D<double> altered(Array1D<double>(99.0, 10), 5);
    setup.moveTo(0);
    const MatrixCovariates::Memento recorded(altered, env());
    EXPECT_FALSE(covariates.isChanged(env(), &recorded));
    setup.moveTo(1);
    EXPECT_TRUE(covariates.isChanged(env(), &recorded));
}

TEST_F(MatrixCovariatesTest, MissingAndForeignMementosCountAsChanged) {
    setup.moveTo(0);
    const Foreign foreign;
    EXPECT_TRUE(covariates.isChanged(env(), nullptr));
    EXPECT_TRUE(covariates.isChanged(env(), &foreign));
}

TEST_F(MatrixCovariatesTest, MementoSlotIsFilledThenOverwrittenInPlace) {
    std::unique_ptr<ScratchData> slot;
    // memento() takes no environment, so before the covariates have been used with one there is
    // nothing to record, and the slot stays empty.
    EXPECT_EQ(covariates.memento(), nullptr);
    EXPECT_EQ(covariates.memento(&slot), nullptr);

    setup.moveTo(2);
    covariates.values(env());
    ScratchData* first = covariates.memento(&slot);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, slot.get());
    const auto* recorded = dynamic_cast<const MatrixCovariates::Memento*>(slot.get());
    ASSERT_NE(recorded, nullptr);
    EXPECT_EQ(recorded->row(), 2u);
    EXPECT_EQ(recorded->values()[0], 2.0);

    setup.moveTo(0);
    EXPECT_TRUE(covariates.isChanged(env(), slot.get()));
    covariates.values(env());
    // The filled slot keeps its object, so `recorded` remains valid and now shows the new row and
    // values.
    ASSERT_EQ(covariates.memento(&slot), first);
    EXPECT_EQ(recorded->row(), 0u);
    EXPECT_EQ(recorded->values()[0], 1.0);
    EXPECT_EQ(recorded->values()[1], 10.0);

    // An equal vector at another row is no change, and the record keeps its row.
    setup.moveTo(1);
    EXPECT_FALSE(covariates.isChanged(env(), slot.get()));
    EXPECT_EQ(recorded->row(), 0u);

    // Without a slot the caller gets a separate object, which carries the current row 1 while the
    // slot's record still says 0.
    std::unique_ptr<ScratchData> copy = covariates.memento();
    const auto* copied = dynamic_cast<const MatrixCovariates::Memento*>(copy.get());
    ASSERT_NE(copied, nullptr);
    EXPECT_NE(copied, recorded);
    EXPECT_EQ(copied->row(), 1u);
    EXPECT_EQ(copied->values()[0], 1.0);
}

// Rows 0 and 2 differ, so the vectors are compared, and two empty vectors are equal.
TEST(MatrixCovariatesEmptyTest, NoCovariatesGiveAnEmptyVectorThatNeverChanges) {
    TermsSetup setup(3, {}, 0);
    MatrixCovariates covariates(setup.data().covariates());
    setup.moveTo(0);
    EXPECT_EQ(covariates.values(setup.env()).size(), 0u);
    const MatrixCovariates::Memento recorded(setup.data().covariates(), setup.env());
    setup.moveTo(2);
    EXPECT_FALSE(covariates.isChanged(setup.env(), &recorded));
}

// The indices (2, 0) pick history slots in that order. The root has no previous node, so its own
// (1, 2, 3) gives (3, 1). The second node also gives (3, 1), as it reads the root, and the third
// gives (6, 4) from the second node's (4, 5, 6).
TEST(PathCovariatesTest, ReadsTheHistoryOfTheNodeLeft) {
    TermsSetup setup(3, {}, 0, {}, 0, 3);
    PathCovariates covariates(Array1D<unsigned long long>{2, 0});

    setup.moveTo(0, {1, 2, 3});
    const Array1D<double>& atRoot = covariates.values(setup.env());
    ASSERT_EQ(atRoot.size(), 2u);
    EXPECT_EQ(atRoot[0], 3.0);
    EXPECT_EQ(atRoot[1], 1.0);

    setup.moveTo(1, {4, 5, 6});
    const Array1D<double>& second = covariates.values(setup.env());
    EXPECT_EQ(second[0], 3.0);
    EXPECT_EQ(second[1], 1.0);

    Node* third = setup.moveTo(2, {7, 8, 9});
    EXPECT_EQ(covariates.values(setup.env())[0], 6.0);
    EXPECT_EQ(covariates.values(setup.env())[1], 4.0);

    // Re-read at every call: new values on the same node show at once.
    third->previous()->historyValues() = Array1D<double>{0, 0, -1};
    EXPECT_EQ(covariates.values(setup.env())[0], -1.0);
    EXPECT_EQ(covariates.values(setup.env())[1], 0.0);
}

// A slot that already holds an object must come back untouched, neither cleared nor replaced.
TEST(PathCovariatesTest, AlwaysChangedAndRecordsNothing) {
    TermsSetup setup(1, {}, 0, {}, 0, 1);
    PathCovariates covariates(Array1D<unsigned long long>{0});
    setup.moveTo(0, {5});
    covariates.values(setup.env());

    std::unique_ptr<ScratchData> empty;
    EXPECT_EQ(covariates.memento(&empty), nullptr);
    EXPECT_EQ(empty, nullptr);
    EXPECT_EQ(covariates.memento(), nullptr);

    std::unique_ptr<ScratchData> held = std::make_unique<Foreign>();
    const ScratchData* before = held.get();
    EXPECT_EQ(covariates.memento(&held), nullptr);
    EXPECT_EQ(held.get(), before);

    EXPECT_TRUE(covariates.isChanged(setup.env(), nullptr));
    EXPECT_TRUE(covariates.isChanged(setup.env(), held.get()));
}

}  // namespace
}  // namespace qorvel
