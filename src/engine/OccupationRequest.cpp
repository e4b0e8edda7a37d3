/*
 * Computes how probable each state is at requested times for a path from a given start, without
 * using the cases of the engine's data. The request is checked first and its times become levels
 * counted from the start time. A one-case data set and an environment, both local to the call,
 * then feed one of two computations: repeated products with a one-step matrix if the model has no
 * history computers, otherwise a walk of the merged lattice that StateOccupation records. Either
 * way the result holds one block of state probabilities per time, in the order the times were
 * given.
 */
#include "engine/OccupationRequest.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "data/DataIterator.h"
#include "engine/CollapsedEvaluator.h"
#include "engine/EngineShare.h"
#include "engine/StateOccupation.h"

namespace qorvel {
namespace {

// A time as a user would write it (1.5, not 1.500000).
std::string timeText(double time) {
    // The stream's default of six significant digits drops trailing zeros but also rounds:
    // 0.1234567 reads 0.123457.
    std::ostringstream text;
    text << time;
    return text.str();
}

// The lattice index of `time`; std::invalid_argument naming `what` when the
// time is not finite, not a lattice time or beyond the lattice's int indices.
int latticeIndex(const FixedTimeStepsGenerator& steps, double time, const char* what) {
    // Has to come first: the closeness test below is false for NaN and for infinities, so it would
    // not refuse them.
    if (!std::isfinite(time))
        throw std::invalid_argument(std::string("occupation: ") + what + " is not finite");
    int k = 0;
    double onLattice = 0.0;
    try {
        k = steps.integerTime(time);
        onLattice = steps.timeFromInteger(k);
    } catch (const std::out_of_range&) {
        throw std::invalid_argument(std::string("occupation: ") + what + " " + timeText(time) +
                                    " lies beyond the lattice, whose indices end at 2^31 - 1 steps "
                                    "either side of 0");
    }
    // The index is turned back into a time and compared with the input. With a step of 0.25, a
    // time of 0.3 is at least 0.05 from any multiple and is refused. The margin is 1e-9 up to a
    // magnitude of 1 and relative beyond, so 1e-6 at 1000.
    if (std::fabs(onLattice - time) > 1e-9 * std::max(1.0, std::fabs(time)))
        throw std::invalid_argument(std::string("occupation: ") + what + " " + timeText(time) +
                                    " is not a lattice time (a multiple of the step)");
    return k;
}

}  // namespace

std::vector<double> OccupationRequest::run(const EngineSetup& setup,
                                           const InterruptCheck& interrupt,
                                           MemoryBudget* budget) const {
    const Model& model = *setup.model;
    const Data& engineData = *setup.data;
    const unsigned n = model.nStates();
    if (startState >= n)
        throw std::invalid_argument("occupation: the start state " + std::to_string(startState) +
                                    " is not a state of the model (0 to " + std::to_string(n - 1) +
                                    ")");
    const std::size_t p = engineData.covariates().rows();
    if (covariates.size() != p)
        throw std::invalid_argument("occupation: " + std::to_string(covariates.size()) +
                                    " covariate values given; the model's data have " +
                                    std::to_string(p));
    const FixedTimeStepsGenerator& lattice = setup.timeSteps;
    const int first = latticeIndex(lattice, startTime, "the start time");
    // Starting from the first index gives a horizon of no steps when `times` is empty; the result
    // is then empty too.
    int last = first;
    std::vector<std::size_t> levels(times.size());
    for (std::size_t j = 0; j < times.size(); ++j) {
        const int k = latticeIndex(lattice, times[j], "a time");
        // Indices are compared, not times, so a time that rounding puts just below the start but
        // on the same index still counts as level 0.
        if (k < first)
            throw std::invalid_argument("occupation: the time " + timeText(times[j]) +
                                        " lies before the start time " + timeText(startTime));
        // Widened before subtracting, since two int indices of opposite sign can lie further apart
        // than an int can hold.
        levels[j] = static_cast<std::size_t>(static_cast<long long>(k) - first);
        last = std::max(last, k);
    }
    const std::size_t steps = static_cast<std::size_t>(static_cast<long long>(last) - first);
    const bool isMarkov = model.nHistoryComputers() == 0;
    if (!isMarkov)
        checkLatticeSpan(
            steps + 1, model, setup.settings.memoryLimit, -1,
            "occupation: the lattice of a horizon of " + std::to_string(steps) + " lattice steps");
    // A case of its own without observed states: its first and last rows span
    // the horizon and carry the covariates, so the lattice and every
    // probability come from the same generator and model as a likelihood run.
    const std::size_t rows = last > first && !isMarkov ? 2 : 1;
    const std::vector<int> subject(rows, 0), state(rows, -1);
    const std::vector<double> time =
        rows == 2 ? std::vector<double>{startTime, lattice.timeFromInteger(last)}
                  : std::vector<double>{startTime};
    // Values lie covariate by covariate, with the rows of one side by side: two rows and
    // covariates 5 and 7 give 5, 5, 7, 7. Repeating them holds the covariates constant over the
    // horizon.
    std::vector<double> x(rows * p);
    for (std::size_t k = 0; k < p; ++k)
        for (std::size_t r = 0; r < rows; ++r) x[k * rows + r] = covariates[k];
    const std::size_t q = engineData.misclassificationCovariates().rows();
    const std::vector<double> w(rows * q, 0.0);
    const Data data(rows, subject.data(), time.data(), state.data(), x.data(), p, w.data(), q);
    Environment env(std::make_unique<Path>(model.nHistoryComputers()), &data,
                    std::make_unique<DataIterator>(&data));
    env.setInterruptCheck(interrupt);
    std::vector<double> result(times.size() * n);
    if (isMarkov) {
        // Every step of the horizon has the same one-step matrix P: the
        // occupation after k steps is e(start) P^k, one vector-matrix
        // product per step, in memory of the order of the states.
        const TimePoint point(startTime, false, 0);
        Node probe(StatePoint(startState, startTime), &point, 0);
        env.setCurrentNode(&probe);
        const Array2D<double> one = model.transition()->evaluate(env);
        // `probe` is destroyed before `env`, which must not keep pointing at it.
        env.setCurrentNode(nullptr);
        std::vector<std::size_t> order(times.size());
        for (std::size_t j = 0; j < order.size(); ++j) order[j] = j;
        // Visiting the times by level lets one forward sweep serve them all, unsorted or repeated:
        // levels 5, 2, 5 take five products, not twelve.
        std::sort(order.begin(), order.end(),
                  [&](std::size_t a, std::size_t b) { return levels[a] < levels[b]; });
        std::vector<double> now(n, 0.0), next(n);
        now[startState] = 1.0;
        std::size_t level = 0;
        for (std::size_t j : order) {
            for (; level < levels[j]; ++level) {
                // The first poll comes at level 65535, so shorter horizons run without one.
                if (level % 65536 == 65535) env.pollInterrupt();
                std::fill(next.begin(), next.end(), 0.0);
                for (unsigned i = 0; i < n; ++i) {
                    if (now[i] == 0.0) continue;
                    // Rows are the states left and columns the states entered. From (1, 0) with
                    // rows (0.9, 0.1) and (0, 1), one step gives (0.9, 0.1) and two give (0.81,
                    // 0.19).
                    for (unsigned k = 0; k < n; ++k) next[k] += now[i] * one(i, k);
                }
                now.swap(next);
            }
            // Written to the block of the time's original position, which undoes the sort. A
            // repeated level takes no further step and copies the same vector.
            std::copy(now.begin(), now.end(), result.begin() + static_cast<std::ptrdiff_t>(j * n));
        }
        return result;
    }
    StateTimeClassifier classifier(&model);
    CollapsedEvaluator evaluator(&env, &model, &classifier, true);
    evaluator.setAcceptsAnyRoot(true);
    evaluator.setMemoryLimit(setup.settings.memoryLimit);
    evaluator.setMemoryBudget(budget);
    StateOccupation occupied(n);
    evaluator.setAnalysis(&occupied);
    // The iterator must stand on the single case before steps are made for `env`, and the steps
    // must exist before the tree starts at the first of them.
    env.dataIterator()->startSession();
    env.dataIterator()->next();
    FixedTimeStepsGenerator generator = lattice;  // requests run on several threads at once
    generator.makeStepsFor(&env);
    try {
        evaluator.startSession();
        evaluator.startCase();
        // The root has weight 1, so the probabilities are conditional on the start state. Its time
        // comes from the generated steps because `startTime` may differ from the lattice time by
        // the accepted margin.
        evaluator.startTree(StatePoint(startState, env.timeSteps().front().time()), 1.0);
        evaluator.finishCase();
    } catch (const CollapsedEvaluator::LatticeTooLarge& e) {
        // The horizon is no case of the user's data: the error names it instead.
        const std::string text = e.what();
        // The message is kept from "needs" onwards, behind a new beginning that names the horizon;
        // without that word the whole text is kept.
        const std::size_t needs = text.find("needs");
        throw std::invalid_argument("occupation: the merged lattice of a horizon of " +
                                    std::to_string(steps) + " lattice steps " +
                                    text.substr(needs == std::string::npos ? 0 : needs));
    }
    const std::vector<double>& walked = occupied.probabilities();
    // Level 0 is the start time, and a level's n values lie together: with three states, level 4
    // is entries 12 to 14.
    for (std::size_t j = 0; j < times.size(); ++j)
        std::copy(walked.begin() + static_cast<std::ptrdiff_t>(levels[j] * n),
                  walked.begin() + static_cast<std::ptrdiff_t>((levels[j] + 1) * n),
                  result.begin() + static_cast<std::ptrdiff_t>(j * n));
    return result;
}

}  // namespace qorvel
