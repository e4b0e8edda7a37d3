/*
 * Walks the rows of a Data object case by case and checks which runs of rows come out. A case is a
 * run of adjacent rows with the same identifier, so order and adjacency decide the result, never
 * the value of the identifier. The first half covers DataIterator, which hands out every run. The
 * second covers SubsetDataIterator, which searches forward through the runs for the identifiers of
 * a list and throws once one can't be found. Both halves turn what next() yields into Case values
 * and compare these with a table, over two sessions to show that startSession() rewinds.
 */
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/Array1D.h"
#include "data/Data.h"
#include "data/DataIterator.h"
#include "data/SubsetDataIterator.h"

namespace qorvel {
namespace {

// One run of rows, by identifier, first row and number of rows: {3, 2, 3} is case 3 in rows 2, 3
// and 4.
struct Case {
    int subject;
    unsigned long long begin;
    unsigned long long size;
};

bool operator==(const Case& a, const Case& b) {
    return a.subject == b.subject && a.begin == b.begin && a.size == b.size;
}

// Lets a failed comparison of two vectors print readable runs instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Case& c) {
    return os << "{case " << c.subject << ", rows from " << c.begin << ", size " << c.size << "}";
}

// Builds data in which the identifiers alone matter: row r gets time 0.5 * r and state 0, and
// there are no covariates. An empty vector gives data without rows.
Data withSubjects(const std::vector<int>& subject) {
    std::vector<double> time;
    for (std::size_t r = 0; r < subject.size(); ++r) time.push_back(0.5 * r);
    const std::vector<int> state(subject.size(), 0);
    return Data(subject.size(), subject.data(), time.data(), state.data(), nullptr, 0, nullptr, 0);
}

// Returns an owning pointer because SubsetDataIterator is given its list that way; each iterator
// therefore needs a fresh list.
std::unique_ptr<Array1D<int>> listOf(const std::vector<int>& ids) {
    auto list = std::make_unique<Array1D<int>>(ids.size());
    for (std::size_t k = 0; k < ids.size(); ++k) (*list)[k] = ids[k];
    return list;
}

// One session: every case the iterator hands out, in order.
std::vector<Case> session(AbstractDataIterator& it) {
    std::vector<Case> cases;
    // Rewinds first, so the function can be called repeatedly on one iterator and doesn't depend
    // on where the last caller stopped.
    it.startSession();
    while (it.next()) {
        // end() is one past the last row of the case.
        EXPECT_EQ(it.end(), it.begin() + it.size());
        cases.push_back({it.subject(), it.begin(), it.size()});
    }
    // Exhausted stays exhausted until the next session.
    EXPECT_FALSE(it.next());
    return cases;
}

// The name also serves as the suffix of the test name, so it has to be unique in its suite and
// made of letters, digits or underscores.
struct AllCasesCase {
    const char* name;
    std::vector<int> subjects;
    std::vector<Case> expected;
};

void PrintTo(const AllCasesCase& c, std::ostream* os) { *os << c.name; }

class DataIteratorCasesTest : public ::testing::TestWithParam<AllCasesCase> {};

TEST_P(DataIteratorCasesTest, VisitsEveryRunOfRowsOnce) {
    const AllCasesCase& c = GetParam();
    const Data data = withSubjects(c.subjects);
    DataIterator it(&data);
    EXPECT_EQ(session(it), c.expected);
    EXPECT_EQ(session(it), c.expected);  // a second session starts over
}

// In SplitCaseIsTwoCases the identifiers 1, 2, 1 give three runs of one row: the two 1s aren't
// adjacent and must not be merged.
INSTANTIATE_TEST_SUITE_P(
    Cases, DataIteratorCasesTest,
    ::testing::Values(
        AllCasesCase{"UnsortedIdentifiers", {5, 5, 3, 3, 3, 9}, {{5, 0, 2}, {3, 2, 3}, {9, 5, 1}}},
        AllCasesCase{"SplitCaseIsTwoCases", {1, 2, 1}, {{1, 0, 1}, {2, 1, 1}, {1, 2, 1}}},
        AllCasesCase{"OneCase", {4, 4, 4}, {{4, 0, 3}}}, AllCasesCase{"NoRows", {}, {}}),
    [](const ::testing::TestParamInfo<AllCasesCase>& info) {
        return std::string(info.param.name);
    });

TEST(DataIteratorTest, RestartsWithoutFinishingASession) {
    const Data data = withSubjects({5, 5, 3, 3, 3, 9});
    DataIterator it(&data);
    // No startSession() before this: a newly built iterator already stands before the first case.
    ASSERT_TRUE(it.next());
    ASSERT_TRUE(it.next());
    EXPECT_EQ(it.subject(), 3);
    it.startSession();
    ASSERT_TRUE(it.next());
    EXPECT_EQ(it.subject(), 5);
    EXPECT_EQ(it.begin(), 0u);
}

// Must differ from every identifier a table expects to fail; the negative one used below is -4.
constexpr int kNoError = -1;

// For a failing subset, expected holds the cases visited before the error.
struct SubsetCase {
    const char* name;
    std::vector<int> subjects;
    std::vector<int> subset;
    std::vector<Case> expected;
    int missing;  // the identifier the search fails on, or kNoError
};

void PrintTo(const SubsetCase& c, std::ostream* os) { *os << c.name; }

class SubsetDataIteratorCasesTest : public ::testing::TestWithParam<SubsetCase> {};

TEST_P(SubsetDataIteratorCasesTest, VisitsTheListedCasesInDataOrder) {
    const SubsetCase& c = GetParam();
    const Data data = withSubjects(c.subjects);
    SubsetDataIterator it(&data, listOf(c.subset));
    // Twice: the second session must see exactly what the first saw.
    for (int round = 0; round < 2; ++round) {
        // Declared outside the try block so that the cases collected before a throw can still be
        // compared below.
        std::vector<Case> cases;
        it.startSession();
        try {
            while (it.next()) cases.push_back({it.subject(), it.begin(), it.size()});
            // Reached only if the loop ended without a throw, so a row that expects an error fails
            // here. An unexpected error fails in the handler instead, where caseId() is compared
            // with kNoError.
            EXPECT_EQ(c.missing, kNoError) << "no error for " << c.missing;
            EXPECT_FALSE(it.next());
        } catch (const SubsetDataIteratorError& e) {
            EXPECT_EQ(e.caseId(), c.missing);
            EXPECT_EQ(std::string(e.what()),
                      "SubsetDataIterator failed at subset case id " + std::to_string(c.missing) +
                          ".  Likely it is out of order, duplicate, or invalid.");
        }
        EXPECT_EQ(cases, c.expected);
    }
}

// Three runs: 5 in rows 0 and 1, 3 in rows 2 to 4, 9 in row 5.
const std::vector<int> kSixRows{5, 5, 3, 3, 3, 9};

// In Duplicate the first 3 matches the run at row 2; the search for the second 3 goes on from row
// 5, meets only 9 and runs out, so the error names 3 after one visited case.
INSTANTIATE_TEST_SUITE_P(
    Cases, SubsetDataIteratorCasesTest,
    ::testing::Values(SubsetCase{"InDataOrder", kSixRows, {3, 9}, {{3, 2, 3}, {9, 5, 1}}, kNoError},
                      SubsetCase{
                          "All", kSixRows, {5, 3, 9}, {{5, 0, 2}, {3, 2, 3}, {9, 5, 1}}, kNoError},
                      // The search for 3 continues after row 5.
                      SubsetCase{"OutOfOrder", kSixRows, {9, 3}, {{9, 5, 1}}, 3},
                      SubsetCase{"Duplicate", kSixRows, {3, 3}, {{3, 2, 3}}, 3},
                      SubsetCase{"Absent", kSixRows, {7}, {}, 7},
                      SubsetCase{"NegativeIdentifier", kSixRows, {-4}, {}, -4},
                      SubsetCase{"EmptySubset", kSixRows, {}, {}, kNoError},
                      SubsetCase{"NoRows", {}, {4}, {}, 4},
                      SubsetCase{"NoRowsNoSubset", {}, {}, {}, kNoError},
                      // Each run of a split case is a case of its own.
                      SubsetCase{"SplitCase", {1, 2, 1}, {1, 1}, {{1, 0, 1}, {1, 2, 1}}, kNoError}),
    [](const ::testing::TestParamInfo<SubsetCase>& info) { return std::string(info.param.name); });

// EXPECT_THROW also accepts derived types, so this pins the base classes callers may catch. The
// second call shows that a failed iterator throws again when asked for more.
TEST(SubsetDataIteratorTest, ErrorBelongsToTheIterationFailures) {
    const Data data = withSubjects(kSixRows);
    SubsetDataIterator it(&data, listOf({7}));
    EXPECT_THROW(it.next(), DataIteratorError);
    EXPECT_THROW(it.next(), std::logic_error);
}

TEST(SubsetDataIteratorTest, RefusesAMissingList) {
    const Data data = withSubjects(kSixRows);
    try {
        SubsetDataIterator it(&data, nullptr);
        // FAIL() returns from the test rather than throwing, so the handler below can't swallow
        // it.
        FAIL() << "null list accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "SubsetDataIterator needs a list of case identifiers");
    }
}

}  // namespace
}  // namespace qorvel
