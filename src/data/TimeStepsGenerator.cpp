/*
 * Builds a case's grid from its own observation times, cutting each interval between rows into
 * equal steps sized by a maximum; the base class supplies the helpers that clear the grid, append
 * points and word row errors. makeStepsFor emits an interval's start and inner points but not its
 * end, which comes with the next interval or, for the last row, after the loop.
 */
#include "data/TimeStepsGenerator.h"

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>

#include "context/Environment.h"
#include "core/TimePoint.h"
#include "data/Data.h"

namespace qorvel {

void AbstractTimeStepsGenerator::makeStep(double time, bool isObservation, unsigned long long row,
                                          Environment* env) {
    env->timeSteps().emplace_back(time, isObservation, row);
}

std::string AbstractTimeStepsGenerator::rowProblem(unsigned long long row, int subject,
                                                   const char* problem) {
    return "Observation " + std::to_string(row) + " (case " + std::to_string(subject) + ") " +
           problem + ". Aborting.";
}

bool AbstractTimeStepsGenerator::startGrid(Environment* env) {
    // Cleared even for a case without rows; the false returned then keeps callers from reading a
    // first row.
    env->timeSteps().clear();
    const AbstractDataIterator& it = *env->dataIterator();
    return it.begin() != it.end();
}

TimeStepsGenerator::TimeStepsGenerator(double maxStep) : myMaxStep(maxStep) {
    // The negated comparison also rejects NaN.
    if (!(maxStep > 0) || !std::isfinite(maxStep)) {
        std::ostringstream message;
        message << "Maximum time step must be positive and finite; got " << maxStep;
        throw std::invalid_argument(message.str());
    }
}

void TimeStepsGenerator::makeStepsFor(Environment* env) {
    if (!startGrid(env)) return;
    const AbstractDataIterator& it = *env->dataIterator();
    const Array1D<double>& t = env->data()->time();
    const unsigned long long b = it.begin();
    const unsigned long long e = it.end();
    if (!std::isfinite(t[b]))
        throw std::invalid_argument(rowProblem(b, it.subject(), "has a time that is not finite"));

    unsigned long long p = b;
    double tp = t[b];
    for (unsigned long long i = b + 1; i < e; ++i) {
        if (!std::isfinite(t[i]))
            throw std::invalid_argument(
                rowProblem(i, it.subject(), "has a time that is not finite"));
        // An interval of length 0 would give the earlier row no time point.
        if (!(t[i] > tp))
            throw std::invalid_argument(
                rowProblem(i, it.subject(), "does not lie after the previous observation"));
        // Can overflow to infinity for times far apart, which the bound on the step count then
        // rejects.
        const double d = t[i] - tp;
        // Rows at times 0 and 2.5 with maximum 1 give 3 steps of about 0.833, so this interval
        // adds points at 0, 0.833 and 1.667.
        const double steps = std::ceil(d / myMaxStep);
        // 2^64: the count must fit the unsigned type it is converted to.
        if (!(steps < 18446744073709551616.0))
            throw std::invalid_argument(rowProblem(
                i, it.subject(), "is too far from the previous observation for the maximum step"));
        // A quotient that underflows to 0 still needs the one step that keeps row p.
        const unsigned long long n = steps < 1 ? 1 : static_cast<unsigned long long>(steps);
        const double delta = d / static_cast<double>(n);
        // Each time is computed from tp, not from the previous point, so rounding does not build
        // up; only j = 0 is the observation itself, the others just carry its row.
        for (unsigned long long j = 0; j < n; ++j)
            makeStep(tp + static_cast<double>(j) * delta, j == 0, p, env);
        p = i;
        tp = t[i];
    }
    makeStep(t[e - 1], true, e - 1, env);
}

}  // namespace qorvel
