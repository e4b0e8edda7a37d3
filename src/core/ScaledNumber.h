#ifndef QORVEL_CORE_SCALEDNUMBER_H
#define QORVEL_CORE_SCALEDNUMBER_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace qorvel {

// The value-with-exponent arithmetic of every pass: a probability that may
// underflow a double is kept as a mantissa times 2 to a binary exponent held
// apart (one per node, per level or per case). Every rescaling is by a power
// of two, so it is exact and the passes that rescale the same values the same
// way agree bit for bit.

// The exponent e with x = f * 2^e, f in [1/2, 1), for a positive finite x; 0
// for any other x (zero, infinite, NaN), which then stays as it is.
inline int binaryExponent(double x) {
    int e = 0;
    if (x > 0.0 && std::isfinite(x)) std::frexp(x, &e);
    return e;
}

// mantissa * 2^shift, with the shift clamped so that ldexp gets an int (the
// result is then 0 or infinite anyway).
inline double scaledByPowerOfTwo(double mantissa, std::int64_t shift) {
    const std::int64_t bound = 1 << 14;
    return std::ldexp(mantissa, static_cast<int>(std::clamp(shift, -bound, bound)));
}

// values[0 .. n) times 2^-e, each exactly what ldexp(value, -e) gives: by one
// multiplication while 2^-e is a normal double (both round the exact
// product), by ldexp beyond; nothing for e = 0.
inline void scaleByPowerOfTwo(double* values, std::size_t n, int e) {
    if (e == 0) return;
    if (e > -1000 && e < 1000) {
        const double factor = std::ldexp(1.0, -e);
        for (std::size_t k = 0; k < n; ++k) values[k] *= factor;
    } else {
        for (std::size_t k = 0; k < n; ++k) values[k] = std::ldexp(values[k], -e);
    }
}

// Forward masses: scales values[0 .. n) so that their sum (in index order)
// lies in [1/2, 1) and returns the exponent taken out; 0, and nothing
// scaled, when the sum is not positive and finite.
inline int normaliseToSum(double* values, std::size_t n) {
    double sum = 0.0;
    for (std::size_t k = 0; k < n; ++k) sum += values[k];
    const int e = binaryExponent(sum);
    scaleByPowerOfTwo(values, n, e);
    return e;
}

// The largest of values[0 .. size), 0 for none or where all are below it;
// as the plain loop of `if (v > largest) largest = v` gives it (NaN passed
// over), on four chains so that the comparisons do not wait on one another.
inline double largestOf(const double* values, std::size_t size) {
    double a = 0.0, b = 0.0, c = 0.0, d = 0.0;
    std::size_t m = 0;
    for (; m + 4 <= size; m += 4) {
        if (values[m] > a) a = values[m];
        if (values[m + 1] > b) b = values[m + 1];
        if (values[m + 2] > c) c = values[m + 2];
        if (values[m + 3] > d) d = values[m + 3];
    }
    for (; m < size; ++m)
        if (values[m] > a) a = values[m];
    if (b > a) a = b;
    if (c > a) a = c;
    if (d > a) a = d;
    return a;
}

// Backward masses: as normaliseToSum, by the largest of the values.
inline int normaliseToLargest(double* values, std::size_t n) {
    const int e = binaryExponent(largestOf(values, n));
    scaleByPowerOfTwo(values, n, e);
    return e;
}

// log(mantissa * 2^exponent).
inline double logOfScaled(double mantissa, std::int64_t exponent) {
    return std::log(mantissa) + static_cast<double>(exponent) * std::log(2.0);
}

// A sum of scaled terms (the trees of a case, the paths of a tree): each
// term is brought to the larger of its exponent and the sum's, so the
// smaller side loses only what rounding would lose anyway.
class ScaledSum {
public:
    void clear() {
        myMantissa = 0.0;
        myExponent = 0;
    }
    void add(double mantissa, std::int64_t exponent) {
        if (myMantissa == 0.0) {
            myMantissa = mantissa;
            myExponent = exponent;
        } else if (exponent > myExponent) {
            myMantissa = scaledByPowerOfTwo(myMantissa, myExponent - exponent) + mantissa;
            myExponent = exponent;
        } else {
            myMantissa += scaledByPowerOfTwo(mantissa, exponent - myExponent);
        }
    }
    double mantissa() const { return myMantissa; }
    std::int64_t exponent() const { return myExponent; }
    double log() const { return logOfScaled(myMantissa, myExponent); }

    // Scales a mantissa below 2^-256 up by 2^256 at a time, lowering its
    // exponent, so that products of a few factors stay normal doubles.
    static void raiseTiny(double& mantissa, std::int64_t& exponent) {
        while (mantissa < 0x1p-256 && mantissa > 0) {  // false for NaN
            mantissa *= 0x1p256;
            exponent -= 256;
        }
    }
    void raiseTiny() { raiseTiny(myMantissa, myExponent); }

private:
    double myMantissa = 0.0;
    std::int64_t myExponent = 0;
};

}  // namespace qorvel

#endif
