/*
 * Tests arithmetic on numbers held as a mantissa and a separate power of two, used where plain
 * doubles would underflow. The building blocks come first: reading a binary exponent, scaling by a
 * power of two and normalising a block of values. Sums of scaled terms are then compared with a
 * log-space sum in long double, and the search for a largest value with a plain loop.
 */
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "core/ScaledNumber.h"

namespace qorvel {
namespace {

// frexp writes x as m * 2^e with m in [0.5, 1), so 3 = 0.75 * 2^2 gives 2. Zero, negative,
// infinite and NaN inputs give 0, which means no scaling.
TEST(ScaledNumberTest, BinaryExponentIsFrexpsForPositiveFiniteValuesOnly) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double x;
        int e;
    } cases[] = {
        {0.75, 0}, {0.5, 0},  {1.0, 1}, {3.0, 2},         {0x1p-1074, -1073}, {0x1.8p-1030, -1029},
        {0.0, 0},  {-4.0, 0}, {inf, 0}, {std::nan(""), 0}};
    for (const auto& c : cases) EXPECT_EQ(binaryExponent(c.x), c.e) << c.x;
}

// Scaling by a factor where 2^-e is normal must round exactly as ldexp,
// subnormal results included: the passes rely on it to agree bit for bit.
TEST(ScaledNumberTest, ScalingMatchesLdexpBitForBit) {
    const std::vector<double> values = {
        1.0, 0.7, 0x1.fffffffffffffp-1, 3e-300, 0x1p-1000, 0x1.23456789abcdep-1022, 5e-324, 1e300};
    // At 1100 the factor 2^-1100 is itself zero as a double, yet 1e300 scaled by it is about
    // 2^-103. Such a scaling cannot be done with one multiplication.
    for (int e : {0, 1, -1, 52, 300, 999, -999, 1000, -1000, 1074, 1100, -1100}) {
        std::vector<double> scaled = values;
        scaleByPowerOfTwo(scaled.data(), scaled.size(), e);
        for (std::size_t k = 0; k < values.size(); ++k) {
            EXPECT_EQ(scaled[k], std::ldexp(values[k], -e)) << values[k] << " by 2^" << -e;
            // The two functions have opposite signs: the array version divides by 2^e, the
            // single-value version multiplies by 2 to its argument.
            EXPECT_EQ(scaledByPowerOfTwo(values[k], -e), std::ldexp(values[k], -e));
        }
    }
    // An exponent of 2^40 does not fit an int, so it must not be narrowed. ldexp already overflows
    // to infinity at 2^14, which serves as the reference.
    EXPECT_EQ(scaledByPowerOfTwo(0.5, std::int64_t{1} << 40), std::ldexp(0.5, 1 << 14));
    EXPECT_EQ(scaledByPowerOfTwo(0.5, -(std::int64_t{1} << 40)), 0.0);
}

TEST(ScaledNumberTest, NormalisingBringsTheSumOrLargestIntoHalfToOne) {
    const std::vector<std::vector<double>> levels = {
        {1e-310, 3e-309, 0.0}, {0.25, 0.5, 0.125}, {7.0, 1e5, 2.0}, {1e-200, 1e-200}};
    for (const std::vector<double>& level : levels) {
        std::vector<double> bySum = level, byLargest = level;
        // The returned exponent undoes the scaling. For 7, 1e5 and 2 the sum 100009 lies below
        // 2^17 = 131072, so e is 17 and the scaled sum about 0.763.
        const int e = normaliseToSum(bySum.data(), bySum.size());
        const int f = normaliseToLargest(byLargest.data(), byLargest.size());
        double sum = 0.0, largest = 0.0;
        for (std::size_t k = 0; k < level.size(); ++k) {
            sum += bySum[k];
            largest = std::max(largest, byLargest[k]);
            EXPECT_EQ(std::ldexp(bySum[k], e), level[k]);
            EXPECT_EQ(std::ldexp(byLargest[k], f), level[k]);
        }
        EXPECT_GE(sum, 0.5);
        EXPECT_LT(sum, 1.0);
        EXPECT_GE(largest, 0.5);
        EXPECT_LT(largest, 1.0);
    }
    std::vector<double> zeros = {0.0, 0.0};
    EXPECT_EQ(normaliseToSum(zeros.data(), 2), 0);
    EXPECT_EQ(normaliseToLargest(zeros.data(), 2), 0);
    std::vector<double> infinite = {std::numeric_limits<double>::infinity(), 1.0};
    EXPECT_EQ(normaliseToSum(infinite.data(), 2), 0);
    EXPECT_EQ(infinite[1], 1.0);
}

// Terms far below a double's range, summed against log-sum-exp in long double.
TEST(ScaledNumberTest, ScaledSumAgreesWithALogSpaceSum) {
    const struct {
        double mantissa;
        // After the first term, the others have in turn a higher exponent than the sum so far, a
        // lower one, an equal one and one so low that the term no longer matters.
        std::int64_t exponent;
    } terms[] = {{0.75, -3000}, {0.5, -2990}, {0.9, -3005}, {0.6, -2990}, {0.99, -5000}};
    ScaledSum sum;
    long double top = -1e30L;
    for (const auto& t : terms) {
        sum.add(t.mantissa, t.exponent);
        const long double log =
            std::log(static_cast<long double>(t.mantissa)) + t.exponent * std::log(2.0L);
        top = std::max(top, log);
    }
    long double rest = 0.0L;
    // Subtracting the largest logarithm keeps each exponential at or below 1, and the largest term
    // contributes exactly 1.
    for (const auto& t : terms)
        rest += std::exp(std::log(static_cast<long double>(t.mantissa)) +
                         t.exponent * std::log(2.0L) - top);
    const double expected = static_cast<double>(top + std::log(rest));
    EXPECT_NEAR(sum.log(), expected, 1e-13 * std::fabs(expected));
    // The sum keeps the highest exponent added, even though 0.5 + 0.6 takes the mantissa above 1.
    EXPECT_EQ(sum.exponent(), -2990);
    EXPECT_EQ(logOfScaled(0.5, 3), std::log(0.5) + 3.0 * std::log(2.0));

    sum.clear();
    // A zero term must not set the exponent. If its 0 counted as the highest so far, the next term
    // would not keep -10.
    sum.add(0.0, 0);
    sum.add(0.25, -10);
    EXPECT_EQ(sum.mantissa(), 0.25);
    EXPECT_EQ(sum.exponent(), -10);
}

TEST(ScaledNumberTest, RaiseTinyKeepsTheValueAndLeavesZeroAndNaN) {
    double m = 0x1.8p-600;
    std::int64_t e = 5;
    ScaledSum::raiseTiny(m, e);
    // The mantissa gains a factor of 2^512 and the exponent loses 512, so the product is
    // unchanged.
    EXPECT_EQ(m, 0x1.8p-88);
    EXPECT_EQ(e, 5 - 512);
    for (double x : {0.0, 0x1p-200, std::nan("")}) {
        double y = x;
        std::int64_t f = 0;
        ScaledSum::raiseTiny(y, f);
        EXPECT_EQ(f, 0);
        EXPECT_TRUE(y == x || (std::isnan(x) && std::isnan(y)));
    }
}

// The largest on four chains against the one-chain loop it stands for, at
// every remainder of four and with NaN, negatives and a tie across chains.
TEST(ScaledNumberTest, LargestOfIsThePlainLoopsLargest) {
    const double nan = std::nan("");
    const std::vector<double> values = {-1.0, 0.25, nan, 3.0, 0.5, 3.0, -7.0, nan, 2.0, 4.5, 0.0};
    for (std::size_t begin = 0; begin < values.size(); ++begin)
        for (std::size_t size = 0; begin + size <= values.size(); ++size) {
            // Starting from zero makes the result 0 for an empty range or one without positive
            // values. NaN is skipped because comparing with it is false.
            double largest = 0.0;
            for (std::size_t k = begin; k < begin + size; ++k)
                if (values[k] > largest) largest = values[k];
            EXPECT_EQ(largestOf(values.data() + begin, size), largest) << begin << " " << size;
        }
}

}  // namespace
}  // namespace qorvel
