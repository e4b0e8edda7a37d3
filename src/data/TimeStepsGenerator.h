#ifndef QORVEL_DATA_TIMESTEPSGENERATOR_H
#define QORVEL_DATA_TIMESTEPSGENERATOR_H

#include <string>

namespace qorvel {

class Environment;

// Builds the time grid of a case: the ordered time points on which every path
// of the case places one node. The grid is written into env->timeSteps(),
// which owns the points, and stays there until the next makeStepsFor.
class AbstractTimeStepsGenerator {
public:
    // Replaces env->timeSteps() with the grid of the case on which
    // env->dataIterator() stands; a case without rows gets an empty grid.
    virtual void makeStepsFor(Environment* env) = 0;
    virtual ~AbstractTimeStepsGenerator() = default;
    // Appends TimePoint(time, isObservation, row) to env->timeSteps().
    virtual void makeStep(double time, bool isObservation, unsigned long long row,
                          Environment* env);

protected:
    // Deletes the previous grid; false when the current case has no rows.
    static bool startGrid(Environment* env);
    // "Observation <row> (case <subject>) <problem>. Aborting."
    static std::string rowProblem(unsigned long long row, int subject, const char* problem);
};

// Keeps the observation times exactly and cuts each interval between two
// observations into the fewest equal steps not longer than the maximum step.
class TimeStepsGenerator final : public AbstractTimeStepsGenerator {
public:
    // maxStep must be positive and finite.
    explicit TimeStepsGenerator(double maxStep);

    // Rows of the case must have finite, strictly increasing times; otherwise
    // std::invalid_argument names the row and the case.
    void makeStepsFor(Environment* env) override;

private:
    double myMaxStep;
};

}  // namespace qorvel

#endif
