/*
 * Builds Data from plain host arrays and checks the copy, the matrix layout and the slice of times
 * that belongs to one case. The host passes each matrix covariate after covariate, while Data
 * exposes one matrix row per covariate and one column per observation.
 */
#include <vector>

#include <gtest/gtest.h>

#include "data/Data.h"
#include "data/DataIterator.h"

namespace qorvel {
namespace {

// Copies into a vector, which EXPECT_EQ can compare and print.
template <class T>
std::vector<T> values(const Array1D<T>& a) {
    return std::vector<T>(std::begin(a), std::end(a));
}

TEST(DataTest, CopiesTheHostRowsAndKeepsCovariatesOnePerMatrixRow) {
    std::vector<int> subject{5, 5, 3};
    std::vector<double> time{0, 1.5, 2};
    std::vector<int> state{0, -1, 2};
    // Host matrices of 3 rows, stored covariate after covariate.
    std::vector<double> covariates{10, 11, 12, 20, 21, 22};
    std::vector<double> misclassification{-1, -2, -3};
    const Data data(3, subject.data(), time.data(), state.data(), covariates.data(), 2,
                    misclassification.data(), 1);
    // The data owns its copies.
    subject.assign(3, 0);
    // Overwriting the host arrays makes a kept pointer show up as zeros in the checks below.
    time.assign(3, 0.0);
    state.assign(3, 0);
    covariates.assign(6, 0.0);
    misclassification.assign(3, 0.0);

    EXPECT_EQ(values(data.subject()), (std::vector<int>{5, 5, 3}));
    EXPECT_EQ(values(data.time()), (std::vector<double>{0, 1.5, 2}));
    EXPECT_EQ(values(data.state()), (std::vector<int>{0, -1, 2}));
    // Indexed by covariate, then observation: host element 2 is x(0, 2) = 12, and column 1 gathers
    // 11 and 21, the values of observation 1.
    const Array2D<double>& x = data.covariates();
    ASSERT_EQ(x.columns(), 3u);
    ASSERT_EQ(x.rows(), 2u);
    EXPECT_EQ(x(0, 2), 12);
    EXPECT_EQ(x(1, 0), 20);
    EXPECT_EQ(values(x.column(1)), (std::vector<double>{11, 21}));
    const Array2D<double>& m = data.misclassificationCovariates();
    ASSERT_EQ(m.columns(), 3u);
    ASSERT_EQ(m.rows(), 1u);
    EXPECT_EQ(values(m.column(2)), (std::vector<double>{-3}));
}

TEST(DataTest, AcceptsEmptyBlocksAsNullPointers) {
    const int subject[] = {1, 2};
    const double time[] = {0, 1};
    const int state[] = {0, 0};
    const Data noCovariates(2, subject, time, state, nullptr, 0, nullptr, 0);
    EXPECT_EQ(noCovariates.covariates().rows(), 0u);
    EXPECT_EQ(noCovariates.covariates().elements().size(), 0u);
    EXPECT_EQ(noCovariates.misclassificationCovariates().elements().size(), 0u);

    // Three covariates are announced here, but without observations the matrix still reports 0
    // rows.
    const Data noRows(0, nullptr, nullptr, nullptr, nullptr, 3, nullptr, 0);
    EXPECT_EQ(noRows.subject().size(), 0u);
    EXPECT_EQ(noRows.time().size(), 0u);
    EXPECT_EQ(noRows.covariates().rows(), 0u);
    DataIterator it(&noRows);
    EXPECT_FALSE(it.next());
}

// observationTimes() depends on the iterator's position, so next() has to succeed before each
// call. The second case covers rows 2 to 4 and gives 0.5, 2 and 4.25.
TEST(DataTest, GivesTheTimesOfTheCurrentCase) {
    const int subject[] = {5, 5, 3, 3, 3, 9};
    const double time[] = {0, 1, 0.5, 2, 4.25, 7};
    const int state[] = {0, 0, 0, 0, 0, 0};
    const Data data(6, subject, time, state, nullptr, 0, nullptr, 0);
    DataIterator it(&data);
    const std::vector<std::vector<double>> expected{{0, 1}, {0.5, 2, 4.25}, {7}};
    for (const std::vector<double>& times : expected) {
        ASSERT_TRUE(it.next());
        EXPECT_EQ(values(data.observationTimes(it)), times);
    }
}

}  // namespace
}  // namespace qorvel
