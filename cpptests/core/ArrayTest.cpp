/*
 * Tests the one- and two-dimensional arrays: printed layout, assignment across sizes, selection by
 * index, row order in storage and behaviour when memory runs out. Printed output is compared as a
 * whole string, so leading and closing line ends count as part of the format.
 */
#include <new>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/Array1D.h"
#include "core/Array2D.h"
#include "support/AllocationCounter.h"

namespace qorvel {
namespace {

template <class T>
std::string printed(const T& value) {
    std::ostringstream os;
    os << value;
    return os.str();
}

TEST(Array1DTest, PrintsFiveValuesPerIndexedLine) {
    EXPECT_EQ(printed(Array1D<double>{0.5, 1, 2}), "\n[0] 0.5 1 2\n");
    EXPECT_EQ(printed(Array1D<double>{}), "\n");
    // Five values fill a line exactly and must not open an empty second one. With six, the new
    // line is labelled [5], the index of its first value.
    EXPECT_EQ(printed(Array1D<double>{1, 2, 3, 4, 5}), "\n[0] 1 2 3 4 5\n");
    EXPECT_EQ(printed(Array1D<double>{1, 2, 3, 4, 5, 6}), "\n[0] 1 2 3 4 5\n[5] 6\n");
    EXPECT_EQ(printed(Array1D<unsigned long long>{0, 1}), "\n[0] 0 1\n");
}

TEST(Array1DTest, AssignmentTakesTheSourceSize) {
    // The size goes from 2 to 3 and then to 1, which covers both growing and shrinking.
    Array1D<double> target(2);
    target = Array1D<double>{1, 2, 3};
    ASSERT_EQ(target.size(), 3u);
    EXPECT_EQ(target[2], 3);
    target = Array1D<double>{7};
    ASSERT_EQ(target.size(), 1u);
    EXPECT_EQ(target[0], 7);
}

TEST(Array1DTest, AFailedGrowthLeavesTheArrayAsItWas) {
    // Resizing and assigning across sizes must not give up the old storage
    // before the new one exists (the array would be freed twice afterwards).
    Array1D<double> values{1, 2, 3};
    // The value comes first, then the count. The array is built before the limit applies, and its
    // 8000 bytes of doubles exceed the 1024 allowed.
    const Array1D<double> large(0.5, 1000);
    {
        testing::AllocationLimit limit(1024);
        EXPECT_THROW(values.resize(1u << 20), std::bad_alloc);
        EXPECT_THROW(values = large, std::bad_alloc);
    }
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[2], 3);
    // A resize refills the array instead of keeping its values: element 1 held 2 before and reads
    // 7 afterwards.
    values.resize(2, 7.0);
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[1], 7);
}

TEST(Array1DTest, SelectsThroughAnIndexArray) {
    const Array1D<double> values{0.5, -1};
    // The result has the length of the index array, not of the source, and indices may repeat: 1,
    // 0, 1, 1 gives -1, 0.5, -1, -1.
    const Array1D<double> selected = values[Array1D<unsigned long long>{1, 0, 1, 1}];
    ASSERT_EQ(selected.size(), 4u);
    EXPECT_EQ(selected[0], -1);
    EXPECT_EQ(selected[1], 0.5);
    EXPECT_EQ(selected[3], -1);
}

TEST(Array2DTest, StoresRowsOneAfterAnother) {
    Array2D<double> m(2, 3);
    m(1, 0) = 4;
    m(0, 2) = 9;
    EXPECT_EQ(m.rows(), 2u);
    // With three columns, element (1, 0) lies at 1 * 3 + 0 = 3 and (0, 2) at 2.
    EXPECT_EQ(m.elements()[3], 4);
    EXPECT_EQ(m.elements()[2], 9);
    const Array1D<double> column = m.column(0);
    ASSERT_EQ(column.size(), 2u);
    EXPECT_EQ(column[1], 4);
    EXPECT_EQ(Array2D<double>().rows(), 0u);
}

TEST(Array2DTest, SetRawReadsRowsOfHostIntegers) {
    Array2D<bool> allowed(2, 2);
    allowed.elements() = true;
    const bool* before = &allowed.elements()[0];
    // Any nonzero integer becomes true, so 5 and -1 both do. Starting from all true shows that
    // zeros are written too.
    const int same[] = {0, 5, 0, -1};
    allowed.setRaw(same, 2, 2);
    EXPECT_EQ(&allowed.elements()[0], before) << "same total must reuse the block";
    EXPECT_FALSE(allowed(0, 0));
    EXPECT_TRUE(allowed(0, 1));
    EXPECT_FALSE(allowed(1, 0));
    EXPECT_TRUE(allowed(1, 1));

    const int bigger[] = {0, 1, 0, 0, 0, 1, 1, 0, 0};
    allowed.setRaw(bigger, 3, 3);
    EXPECT_EQ(allowed.columns(), 3u);
    EXPECT_EQ(allowed.elements().size(), 9u);
    EXPECT_TRUE(allowed(1, 2));
    EXPECT_TRUE(allowed(2, 0));
    EXPECT_FALSE(allowed(2, 2));

    allowed.setRaw(bigger, 0, 0);
    EXPECT_EQ(allowed.columns(), 0u);
    EXPECT_EQ(allowed.elements().size(), 0u);
    EXPECT_EQ(printed(allowed), "\n");
}

TEST(Array2DTest, PrintsOneLinePerRow) {
    Array2D<double> identity(2, 2);
    identity(0, 0) = identity(1, 1) = 1;
    EXPECT_EQ(printed(identity), "\n0: 1 0\n1: 0 1\n");

    const int cells[] = {0, 1, 1, 0};
    EXPECT_EQ(printed(Array2D<bool>().setRaw(cells, 2, 2)), "\n0: 0 1\n1: 1 0\n");

    Array2D<unsigned long long> constraints(1, 2);
    constraints(0, 1) = 7;
    EXPECT_EQ(printed(constraints), "\n0: 0 7\n");

    // Fewer elements than one row: no rows, only the closing line end.
    EXPECT_EQ(printed(Array2D<double>(Array1D<double>{1, 2}, 3)), "\n");
}

}  // namespace
}  // namespace qorvel
