#ifndef QORVEL_CPPTESTS_ENGINE_BUILTMODELS_H
#define QORVEL_CPPTESTS_ENGINE_BUILTMODELS_H

// Random small models built the way the host builds them (through
// ModelBuilder, so with constraints that share parameters and positions held
// fixed), with data simulated from the model itself so that every case has a
// complete path.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "builder/ModelArgs.h"
#include "data/Data.h"
#include "data/FixedTimeStepsGenerator.h"
#include "engine/Manager.h"
#include "terms/InconsistentModel.h"

namespace qorvel::enginetest {

class Dice {
public:
    explicit Dice(unsigned seed) : myEngine(seed) {}
    double uniform(double a, double b) {
        return a + (b - a) * std::uniform_real_distribution<double>(0.0, 1.0)(myEngine);
    }
    bool chance(double p) { return uniform(0.0, 1.0) < p; }
    int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(myEngine); }

private:
    std::mt19937 myEngine;
};

// The bits of a double, for comparisons that must hold to the last bit.
inline std::uint64_t bits(double value) {
    std::uint64_t b;
    std::memcpy(&b, &value, sizeof b);
    return b;
}

struct BuiltPlan {
    test::ModelArgs args;
    int nStates = 3;
    std::vector<double> values;  // the whole parameter vector
    std::vector<int> fixed;      // positions held fixed when the model is built
    bool isPicky = false;
    int stepNumerator = 1, stepDenominator = 1;
    // The data, column by column.
    std::vector<int> subject, state;
    std::vector<double> time, covariates, misclassificationCovariates;
};

// The model of `plan` at `values`, with the plan's fixed positions taken from
// `values` and every other position from the free values.
inline std::unique_ptr<Model> buildModel(const BuiltPlan& plan, const std::vector<double>& values,
                                         const std::vector<int>& fixed) {
    std::vector<double> free;
    for (std::size_t p = 0, f = 0; p < values.size(); ++p) {
        if (f < fixed.size() && fixed[f] == static_cast<int>(p))
            ++f;
        else
            free.push_back(values[p]);
    }
    ModelBuilder builder(free.data(), values.data(), free.size(),
                         static_cast<std::size_t>(plan.nStates), fixed.size(), fixed.data());
    return test::build(builder, plan.args);
}

inline std::unique_ptr<Data> planData(const BuiltPlan& plan) {
    return std::make_unique<Data>(plan.subject.size(), plan.subject.data(), plan.time.data(),
                                  plan.state.data(), plan.covariates.data(),
                                  static_cast<std::size_t>(plan.args.nTransitionCovariates),
                                  plan.misclassificationCovariates.data(),
                                  static_cast<std::size_t>(plan.args.nMisclassificationCovariates));
}

inline std::unique_ptr<Manager> planManager(const BuiltPlan& plan) {
    return std::make_unique<Manager>(
        planData(plan), buildModel(plan, plan.values, plan.fixed),
        FixedTimeStepsGenerator(plan.stepNumerator, plan.stepDenominator), plan.isPicky);
}

// Constraints for `cells` cells over a block: each cell its own parameter, or
// (when `share`) the last two cells one parameter. Returns the block size.
inline int constraintsFor(int cells, bool share, std::vector<int>& constraints) {
    const int size = share && cells > 1 ? cells - 1 : cells;
    for (int j = 0; j < cells; ++j) constraints.push_back(std::min(j, size - 1) + 1);
    return size;
}

// What randomBuiltPlan may draw; the defaults draw every kind of term.
struct PlanOptions {
    bool pathTerms = true;          // else no history computers: a Markov model
    int longestGap = 3;             // lattice steps between visits: 1 to this
    bool sharedCovariates = false;  // each case's rows one covariate vector out of a few
    // When not empty, exactly these history terms (pathTerms aside).
    std::vector<std::string> terms;
};

// A random model over 2 or 3 states with state 0 initial, and cases observed
// at random lattice times, their states simulated from the model, some then
// left unobserved.
inline BuiltPlan randomBuiltPlan(Dice& dice, const PlanOptions& options = {}) {
    BuiltPlan plan;
    const int n = plan.nStates = 2 + dice.below(2);
    test::ModelArgs& a = plan.args;
    a.initial.assign(static_cast<std::size_t>(n), 0.0);
    a.initial[0] = 1.0;
    a.transitionAllowed.assign(static_cast<std::size_t>(n * n), 0);
    int moves = 0;
    for (int from = 0; from < n; ++from)
        for (int to = 0; to < n; ++to)
            if (from != to && (dice.chance(0.5) || (from == 0 && to == 1))) {
                a.transitionAllowed[static_cast<std::size_t>(from * n + to)] = 1;
                ++moves;
            }
    a.nTransitionPredictors = moves;
    a.nTransitionInterceptParams =
        constraintsFor(moves, dice.chance(0.3), a.transitionInterceptConstraints);
    int params = a.nTransitionInterceptParams;
    a.nTransitionCovariates = dice.below(3);
    for (int k = 0; k < a.nTransitionCovariates; ++k)
        a.nTransitionCovariateParams +=
            constraintsFor(moves, dice.chance(0.3), a.transitionCovariateConstraints);
    // Slope constraints are 1-based into the whole block, row after row.
    for (int k = 0, offset = 0; k < a.nTransitionCovariates; ++k) {
        int rowMax = 0;
        for (int j = 0; j < moves; ++j) {
            int& c = a.transitionCovariateConstraints[static_cast<std::size_t>(k * moves + j)];
            rowMax = std::max(rowMax, c);
            c += offset;
        }
        offset += rowMax;
    }
    params += a.nTransitionCovariateParams;

    const std::vector<std::string> terms = {"TIS", "TIP", "TSO", "LN(TIS)", "LN(TSO)"};
    if (!options.terms.empty())
        a.pathTerms = options.terms;
    else
        for (const std::string& term : terms)
            if (options.pathTerms && dice.chance(0.25)) a.pathTerms.push_back(term);
    a.nPathTerms = static_cast<int>(a.pathTerms.size());
    a.pathInitialValue = 0.5;
    if (a.nPathTerms > 0) {
        a.nTransitionPathParams = a.nPathTerms * moves;
        for (int j = 0; j < a.nTransitionPathParams; ++j)
            a.transitionPathConstraints.push_back(j + 1);
        params += a.nTransitionPathParams;
    }

    a.type = dice.below(3);
    plan.isPicky = dice.chance(0.3);
    std::vector<double> fixedErrorValues;
    if (a.type != 0) {
        a.misclassificationAllowed.assign(static_cast<std::size_t>(n * n), 0);
        int cells = 0;
        for (int truth = 0; truth < n; ++truth)
            for (int seen = 0; seen < n; ++seen)
                if (truth != seen && dice.chance(0.5)) {
                    a.misclassificationAllowed[static_cast<std::size_t>(truth * n + seen)] = 1;
                    ++cells;
                }
        if (cells == 0) {
            a.misclassificationAllowed[1] = 1;
            cells = 1;
        }
        a.nMisclassificationPredictors = cells;
        a.nMisclassificationInterceptParams =
            constraintsFor(cells, dice.chance(0.3), a.misclassificationInterceptConstraints);
        if (a.type == 2) {
            for (int j = 0; j < a.nMisclassificationInterceptParams; ++j)
                fixedErrorValues.push_back(dice.uniform(0.02, 0.15));
        } else {
            a.nMisclassificationCovariates = dice.below(2);
            a.nMisclassificationCovariateParams = a.nMisclassificationCovariates * cells;
            for (int j = 0; j < a.nMisclassificationCovariateParams; ++j)
                a.misclassificationCovariateConstraints.push_back(j + 1);
            if (a.nPathTerms > 0 && dice.chance(0.5)) {
                a.nMisclassificationPathParams = a.nPathTerms * cells;
                for (int j = 0; j < a.nMisclassificationPathParams; ++j)
                    a.misclassificationPathConstraints.push_back(j + 1);
            }
        }
    }

    for (int p = 0; p < params; ++p)
        plan.values.push_back(p < a.nTransitionInterceptParams ? dice.uniform(-2.0, -0.3)
                                                               : dice.uniform(-0.5, 0.5));
    if (a.type == 2) {
        plan.values.insert(plan.values.end(), fixedErrorValues.begin(), fixedErrorValues.end());
    } else if (a.type == 1) {
        const int errorParams = a.nMisclassificationInterceptParams +
                                a.nMisclassificationCovariateParams +
                                a.nMisclassificationPathParams;
        for (int p = 0; p < errorParams; ++p)
            plan.values.push_back(p < a.nMisclassificationInterceptParams
                                      ? dice.uniform(-3.0, -1.0)
                                      : dice.uniform(-0.5, 0.5));
    }
    for (std::size_t p = 0; p < plan.values.size(); ++p)
        if (dice.chance(0.25)) plan.fixed.push_back(static_cast<int>(p));

    const int steps[2][2] = {{1, 1}, {1, 2}};
    const int step = dice.below(2);
    plan.stepNumerator = steps[step][0];
    plan.stepDenominator = steps[step][1];
    const double h = static_cast<double>(plan.stepNumerator) / plan.stepDenominator;
    const int cases = 2 + dice.below(3);
    for (int c = 0; c < cases; ++c) {
        int point = dice.below(3);
        const int visits = 2 + dice.below(3);
        for (int v = 0; v < visits; ++v) {
            plan.subject.push_back(10 + 3 * c);
            plan.time.push_back(point * h);
            plan.state.push_back(0);
            point += 1 + dice.below(options.longestGap);
        }
    }
    const std::size_t rows = plan.subject.size();
    for (int k = 0; k < a.nTransitionCovariates; ++k)
        for (std::size_t r = 0; r < rows; ++r) {
            if (!options.sharedCovariates)
                plan.covariates.push_back(dice.uniform(-1, 1));
            else if (r > 0 && plan.subject[r] == plan.subject[r - 1])
                plan.covariates.push_back(plan.covariates.back());
            else
                plan.covariates.push_back(dice.below(2) - 0.5);
        }
    for (int k = 0; k < a.nMisclassificationCovariates; ++k)
        for (std::size_t r = 0; r < rows; ++r)
            plan.misclassificationCovariates.push_back(dice.uniform(-1, 1));

    std::unique_ptr<Manager> manager;
    try {
        manager = planManager(plan);
    } catch (const InconsistentModel&) {  // an absorbing state that can be misclassified
        plan.isPicky = false;
        manager = planManager(plan);
    }
    manager->environment().setUniformSource([&dice] { return dice.uniform(0.0, 1.0); });
    const auto simulated = manager->simulate();
    for (const auto& record : *simulated) plan.state[record.row] = record.state;
    // Exact absorbing data must keep the visits that record an absorption.
    for (std::size_t r = 0; r < rows; ++r)
        if (!plan.isPicky && dice.chance(0.15)) plan.state[r] = -1;
    return plan;
}

// The plan's values each moved by up to 0.3, fixed error probabilities
// kept positive.
inline std::vector<double> movedValues(const BuiltPlan& plan, Dice& dice) {
    std::vector<double> moved = plan.values;
    for (double& v : moved) v += dice.uniform(-0.3, 0.3);
    if (plan.args.type == 2)
        for (std::size_t p = moved.size() -
                             static_cast<std::size_t>(plan.args.nMisclassificationInterceptParams);
             p < moved.size(); ++p)
            moved[p] = std::fabs(plan.values[p]);
    return moved;
}

// The first case's last two visits seen in the last state, then in 0, and
// under fixed misclassification the last error probability 0: the case may
// lose its complete paths or meet an impossible observation.
inline void redrawFirstCase(BuiltPlan& plan) {
    std::size_t end = 1;
    while (end < plan.subject.size() && plan.subject[end] == plan.subject[0]) ++end;
    plan.state[end - 2] = plan.nStates - 1;
    plan.state[end - 1] = 0;
    if (plan.args.type == 2) plan.values.back() = 0.0;
}

// Cases of the error tables: subject k + 1 has the k-th rows.
struct CaseRows {
    std::vector<double> time;
    std::vector<int> state;
};
inline void addCases(BuiltPlan& plan, const std::vector<CaseRows>& cases) {
    for (std::size_t k = 0; k < cases.size(); ++k)
        for (std::size_t r = 0; r < cases[k].time.size(); ++r) {
            plan.subject.push_back(static_cast<int>(k) + 1);
            plan.time.push_back(cases[k].time[r]);
            plan.state.push_back(cases[k].state[r]);
        }
}

// Three states, 0 -> 1, 0 -> 2, 1 -> 0 and 1 -> 2 with 2 absorbing, state 0
// initial; an intercept per move and, with `covariate`, one data covariate
// with a slope per move, each cell its own parameter.
inline test::ModelArgs returningArgs(bool covariate) {
    test::ModelArgs a;
    a.initial = {1.0, 0.0, 0.0};
    a.transitionAllowed = {0, 1, 1, 1, 0, 1, 0, 0, 0};
    a.nTransitionPredictors = 4;
    a.nTransitionInterceptParams = 4;
    a.transitionInterceptConstraints = {1, 2, 3, 4};
    if (covariate) {
        a.nTransitionCovariates = 1;
        a.nTransitionCovariateParams = 4;
        a.transitionCovariateConstraints = {1, 2, 3, 4};
    }
    return a;
}

// returningArgs with "TIS" on every move (a slope per move) and a logit
// misclassification between states 0 and 1 (an intercept each way).
inline test::ModelArgs returningTimeInStateArgs(bool covariate) {
    test::ModelArgs a = returningArgs(covariate);
    a.pathTerms = {"TIS"};
    a.nPathTerms = 1;
    a.nTransitionPathParams = 4;
    a.transitionPathConstraints = {1, 2, 3, 4};
    a.type = 1;
    a.misclassificationAllowed = {0, 1, 0, 1, 0, 0, 0, 0, 0};
    a.nMisclassificationPredictors = 2;
    a.nMisclassificationInterceptParams = 2;
    a.misclassificationInterceptConstraints = {1, 2};
    return a;
}

// Cases of returningTimeInStateArgs(true) at step 1/2 with an age of -1, 0
// or 1 drawn from `seed`, visits two time units apart, seen in 0 at the
// first two and alternating after; `fewest` to `most` visits each (drawn
// after the age when they differ), so lattices of several sizes.
inline BuiltPlan timeInStateCohort(int cases, int fewest, int most, unsigned seed) {
    Dice dice(seed);
    BuiltPlan plan;
    plan.nStates = 3;
    plan.args = returningTimeInStateArgs(true);
    plan.args.pathInitialValue = 0.0;
    plan.values = {-2.0, -3.0, -1.0, -2.5, 0.3, -0.2, 0.1, 0.4, 0.1, 0.05, -0.1, 0.2, -2.0, -2.5};
    plan.stepNumerator = 1;
    plan.stepDenominator = 2;
    for (int c = 0; c < cases; ++c) {
        const double age = dice.below(3) - 1.0;
        const int visits = most > fewest ? fewest + dice.below(most - fewest + 1) : fewest;
        for (int v = 0; v < visits; ++v) {
            plan.subject.push_back(c + 1);
            plan.time.push_back(2 * v);
            plan.state.push_back(v < 2 ? 0 : (c + v) % 2);
            plan.covariates.push_back(age);
        }
    }
    return plan;
}

// Two states moving both ways, with a logit misclassification both ways of
// one shared intercept: one case of `visits` visits `every` lattice steps
// apart, seen in 0 three times, then in 1 three times, and so on.
inline BuiltPlan switchingCase(int visits, int every) {
    BuiltPlan plan;
    plan.nStates = 2;
    test::ModelArgs& a = plan.args;
    a.initial = {1.0, 0.0};
    a.transitionAllowed = {0, 1, 1, 0};
    a.nTransitionPredictors = 2;
    a.nTransitionInterceptParams = 2;
    a.transitionInterceptConstraints = {1, 2};
    a.type = 1;
    a.misclassificationAllowed = {0, 1, 1, 0};
    a.nMisclassificationPredictors = 2;
    a.nMisclassificationInterceptParams = 1;
    a.misclassificationInterceptConstraints = {1, 1};
    plan.values = {-1.0, -0.7, -1.2};
    for (int t = 0; t < visits; ++t) {
        plan.subject.push_back(1);
        plan.time.push_back(t * every);
        plan.state.push_back((t / 3) % 2);
    }
    return plan;
}

}  // namespace qorvel::enginetest

#endif
