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
    std::ostringstream text;
    text << time;
    return text.str();
}

// The lattice index of `time`; std::invalid_argument naming `what` when the
// time is not finite or not a lattice time.
int latticeIndex(const FixedTimeStepsGenerator& steps, double time, const char* what) {
    if (!std::isfinite(time))
        throw std::invalid_argument(std::string("occupation: ") + what + " is not finite");
    const int k = steps.integerTime(time);
    const double onLattice = steps.timeFromInteger(k);
    if (std::fabs(onLattice - time) > 1e-9 * std::max(1.0, std::fabs(time)))
        throw std::invalid_argument(std::string("occupation: ") + what + " " + timeText(time) +
                                    " is not a lattice time (a multiple of the step)");
    return k;
}

}  // namespace

std::vector<double> OccupationRequest::run(const EngineSetup& setup) const {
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
    int last = first;
    for (double t : times) {
        const int k = latticeIndex(lattice, t, "a time");
        if (k < first)
            throw std::invalid_argument("occupation: the time " + timeText(t) +
                                        " lies before the start time " + timeText(startTime));
        last = std::max(last, k);
    }
    // A case of its own without observed states: its first and last rows span
    // the horizon and carry the covariates, so the lattice and every
    // probability come from the same generator and model as a likelihood run.
    const std::size_t rows = last > first ? 2 : 1;
    const std::vector<int> subject(rows, 0), state(rows, -1);
    const std::vector<double> time =
        rows == 2 ? std::vector<double>{startTime, lattice.timeFromInteger(last)}
                  : std::vector<double>{startTime};
    std::vector<double> x(rows * p);
    for (std::size_t k = 0; k < p; ++k)
        for (std::size_t r = 0; r < rows; ++r) x[k * rows + r] = covariates[k];
    const std::size_t q = engineData.misclassificationCovariates().rows();
    const std::vector<double> w(rows * q, 0.0);
    const Data data(rows, subject.data(), time.data(), state.data(), x.data(), p, w.data(), q);
    Environment env(std::make_unique<Path>(model.nHistoryComputers()), &data,
                    std::make_unique<DataIterator>(&data));
    StateTimeClassifier classifier(&model);
    CollapsedEvaluator evaluator(&env, &model, &classifier, true);
    evaluator.setAcceptsAnyRoot(true);
    evaluator.setMemoryLimit(setup.settings.memoryLimit);
    StateOccupation occupied(n);
    evaluator.setAnalysis(&occupied);
    env.dataIterator()->startSession();
    env.dataIterator()->next();
    FixedTimeStepsGenerator steps = lattice;  // requests run on several threads at once
    steps.makeStepsFor(&env);
    evaluator.startSession();
    evaluator.startCase();
    evaluator.startTree(StatePoint(startState, env.timeSteps().front().time()), 1.0);
    evaluator.finishCase();
    const std::vector<double>& levels = occupied.probabilities();
    std::vector<double> result(times.size() * n);
    for (std::size_t j = 0; j < times.size(); ++j) {
        const std::size_t level =
            static_cast<std::size_t>(latticeIndex(lattice, times[j], "a time") - first);
        std::copy(levels.begin() + static_cast<std::ptrdiff_t>(level * n),
                  levels.begin() + static_cast<std::ptrdiff_t>((level + 1) * n),
                  result.begin() + static_cast<std::ptrdiff_t>(j * n));
    }
    return result;
}

}  // namespace qorvel
