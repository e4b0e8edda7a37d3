/*
 * Places a case's rows on the multiples of a rational step and fills the grid between them. The
 * constructor reduces the step; checkedIndex rounds each row's time to an index, and
 * timeFromInteger turns indices back into times. As makeStepsFor demands that indices rise
 * strictly from row to row, each index from the first to the last yields one point. A bad row
 * throws midway, with the points of earlier rows already in the grid.
 */
#include "data/FixedTimeStepsGenerator.h"

#include <climits>
#include <cmath>
#include <numeric>
#include <sstream>
#include <string>

#include "context/Environment.h"
#include "data/Data.h"

namespace qorvel {
namespace {

std::string fraction(long long numerator, long long denominator) {
    return std::to_string(numerator) + "/" + std::to_string(denominator);
}

// Reduces in 64 bits so that no term an int cannot hold (such as INT_MIN with
// a negative sign to move) ever reaches the step.
FixedTimeStepsGenerator::Step positiveStep(int numerator, int denominator) {
    if (denominator == 0) throw std::invalid_argument("Lattice step denominator must not be 0");
    long long n = numerator;
    long long d = denominator;
    // The gcd is positive, as the denominator is not 0, so the division keeps both signs: -6/-4
    // becomes -3/-2 here and 3/2 below.
    const long long g = std::gcd(n, d);
    n /= g;
    d /= g;
    if (d < 0) {
        n = -n;
        d = -d;
    }
    if (n <= 0) throw std::invalid_argument("Lattice step must be positive; got " + fraction(n, d));
    // INT_MIN / -1 arrives here as 2147483648/1, one more than an int holds.
    if (n > INT_MAX || d > INT_MAX)
        throw std::invalid_argument("Lattice step is too large for the integer type; got " +
                                    fraction(n, d));
    return FixedTimeStepsGenerator::Step(static_cast<int>(n), static_cast<int>(d));
}

std::string timeText(double t) {
    std::ostringstream text;
    text << "Time " << t;
    return text.str();
}

}  // namespace

FixedTimeStepsGenerator::FixedTimeStepsGenerator(int numerator, int denominator)
    : myStep(positiveStep(numerator, denominator)),
      myStepValue(static_cast<double>(myStep.numerator()) /
                  static_cast<double>(myStep.denominator())) {}

double FixedTimeStepsGenerator::latticePosition(double t) const {
    // Adding 0.5 before the floor sends halves upward for either sign: with step 1/4, time 0.375
    // is at 1.5 and gets index 2, time -0.375 is at -1.5 and gets index -1.
    return std::floor(t / myStepValue + 0.5);
}

int FixedTimeStepsGenerator::integerTime(double t) const {
    const double position = latticePosition(t);
    // A negated range test, so that NaN, which fails both comparisons, throws instead of reaching
    // the cast.
    if (!(position >= INT_MIN && position <= INT_MAX))
        throw std::out_of_range(timeText(t) + " has no lattice index in int");
    return static_cast<int>(position);
}

// The product k * step in lowest terms, as timeFromInteger forms it: the
// numerator (k / gcd(k, denominator)) * numerator must fit an int.
bool FixedTimeStepsGenerator::fitsLattice(int k) const {
    const long long g =
        std::gcd(static_cast<long long>(k), static_cast<long long>(myStep.denominator()));
    // Dividing by g first gives the reduced numerator, and the 64-bit product of two int-sized
    // factors cannot overflow before it is tested.
    const long long product = (static_cast<long long>(k) / g) * myStep.numerator();
    return product >= INT_MIN && product <= INT_MAX;
}

double FixedTimeStepsGenerator::timeFromInteger(int k) const {
    if (!fitsLattice(k))
        throw std::out_of_range("Lattice point " + std::to_string(k) +
                                " has a time that does not fit the rational type");
    // k * step in lowest terms: the common factor of k and the denominator cancels.
    const int g = static_cast<int>(
        std::gcd(static_cast<long long>(k), static_cast<long long>(myStep.denominator())));
    // With step 1/4 and k = 6, g is 2 and the time is 3/2; the final division is the only place
    // that can round.
    const long long numerator = static_cast<long long>(k / g) * myStep.numerator();
    return static_cast<double>(numerator) / static_cast<double>(myStep.denominator() / g);
}

int FixedTimeStepsGenerator::checkedIndex(double t, unsigned long long row, int subject) const {
    if (!std::isfinite(t))
        throw ExtraDataError(subject, rowProblem(row, subject, "has a time that is not finite"));
    // Repeats the range test of integerTime rather than calling it, because its std::out_of_range
    // names neither the row nor the case.
    const double position = latticePosition(t);
    if (!(position >= INT_MIN && position <= INT_MAX))
        throw ExtraDataError(
            subject, rowProblem(row, subject, "has a time beyond the range of lattice indices"));
    const int k = static_cast<int>(position);
    // Points between two rows lie between their indices, so checking every
    // row's index covers the whole grid.
    if (!fitsLattice(k))
        throw ExtraDataError(
            subject,
            rowProblem(row, subject, "has a lattice time too large for the rational type"));
    return k;
}

void FixedTimeStepsGenerator::makeStepsFor(Environment* env) {
    if (!startGrid(env)) return;
    const AbstractDataIterator& it = *env->dataIterator();
    const Array1D<double>& t = env->data()->time();
    const unsigned long long b = it.begin();
    const unsigned long long e = it.end();

    int previous = checkedIndex(t[b], b, it.subject());
    makeStep(timeFromInteger(previous), true, b, env);
    for (unsigned long long i = b + 1; i < e; ++i) {
        const int k = checkedIndex(t[i], i, it.subject());
        if (k == previous)
            throw ExtraDataError(
                it.subject(),
                rowProblem(i, it.subject(), "overlaps in rounded time with previous observation"));
        if (k < previous)
            throw ExtraDataError(
                it.subject(), rowProblem(i, it.subject(),
                                         "lies before the previous observation in rounded time"));
        // With rows 4 and 5 at indices 2 and 5, points 3 and 4 carry row 4, or row 5 with closing
        // rows.
        const unsigned long long between = myIsClosingRows ? i : i - 1;
        for (int j = previous + 1; j < k; ++j) makeStep(timeFromInteger(j), false, between, env);
        makeStep(timeFromInteger(k), true, i, env);
        previous = k;
    }
}

}  // namespace qorvel
