#ifndef QORVEL_CPPTESTS_ENGINE_EVALUATORRUNS_H
#define QORVEL_CPPTESTS_ENGINE_EVALUATORRUNS_H

// Runs of a Manager by two routes that must agree (an evaluator switched on
// and off), compared result by result or error by error.

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/Manager.h"
#include "engine/RouteRuns.h"

namespace qorvel::enginetest {

// What one run gave: its results and gradient, or its error.
struct Outcome {
    bool threw = false;
    std::string error;
    double results[kResults] = {};
    std::vector<double> gradient;
};

enum class Run { Likelihood, Count, Gradient };

// One run; a failed run is cleaned up as the host does.
inline Outcome runOnce(Manager& manager, Run what) {
    Outcome out;
    try {
        if (what == Run::Gradient)
            gradientRun(manager, out.results, out.gradient);
        else
            collapse(manager, out.results, what == Run::Likelihood ? 1 : 0);
    } catch (const std::exception& e) {
        out.threw = true;
        out.error = e.what();
        manager.discardRunState();
    }
    return out;
}

// Relative agreement, absolute where |expected| < 1 (a likelihood close to 1
// has a logarithm made of rounding alone); NaN agrees with NaN.
inline bool near(double value, double expected, double tolerance) {
    if (std::isnan(expected)) return std::isnan(value);
    return std::fabs(value - expected) <= tolerance * std::max(1.0, std::fabs(expected));
}

// The same error, or the same counts, the log-likelihood to 1e-12 and the
// gradient to `gradientTolerance`.
inline void expectSameOutcome(const Outcome& a, const Outcome& b, double gradientTolerance,
                              const std::string& label) {
    ASSERT_EQ(a.threw, b.threw) << label << ": " << a.error << b.error;
    EXPECT_EQ(a.error, b.error) << label;
    if (b.threw) return;
    EXPECT_PRED3(near, a.results[0], b.results[0], 1e-12) << label;
    for (int k = 1; k < kResults; ++k)
        EXPECT_EQ(a.results[k], b.results[k]) << label << ", entry " << k;
    ASSERT_EQ(a.gradient.size(), b.gradient.size()) << label;
    for (std::size_t p = 0; p < a.gradient.size(); ++p)
        EXPECT_PRED3(near, a.gradient[p], b.gradient[p], gradientTolerance)
            << label << ", position " << p;
}

// A likelihood and a gradient run against `free`'s (a gradient run of the
// same model, run whole): every result bit for bit, the gradient to 1e-9
// (which cases are walked changes the order of its sums).
inline void expectFreeResults(const Outcome& likelihood, const Outcome& gradient,
                              const Outcome& free, const std::string& label) {
    ASSERT_FALSE(likelihood.threw || gradient.threw)
        << label << ": " << likelihood.error << gradient.error;
    for (int r = 0; r < kResults; ++r) {
        EXPECT_EQ(likelihood.results[r], free.results[r]) << label << ", result " << r;
        EXPECT_EQ(gradient.results[r], free.results[r]) << label << ", result " << r;
    }
    ASSERT_EQ(gradient.gradient.size(), free.gradient.size());
    for (std::size_t p = 0; p < free.gradient.size(); ++p)
        EXPECT_PRED3(near, gradient.gradient[p], free.gradient[p], 1e-9)
            << label << ", position " << p;
}

// A likelihood, a counting and a gradient run, each with `route(manager,
// true)` and then `route(manager, false)`.
template <class Route>
void expectSameRuns(Manager& manager, Route route, double gradientTolerance,
                    const std::string& label) {
    const std::pair<Run, const char*> runs[] = {{Run::Likelihood, ", likelihood"},
                                                {Run::Count, ", counting"},
                                                {Run::Gradient, ", gradient"}};
    for (const auto& [what, name] : runs) {
        route(manager, true);
        const Outcome a = runOnce(manager, what);
        route(manager, false);
        const Outcome b = runOnce(manager, what);
        expectSameOutcome(a, b, gradientTolerance, label + name);
    }
}

}  // namespace qorvel::enginetest

#endif
