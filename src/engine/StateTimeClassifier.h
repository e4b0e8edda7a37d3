#ifndef QORVEL_ENGINE_STATETIMECLASSIFIER_H
#define QORVEL_ENGINE_STATETIMECLASSIFIER_H

#include <vector>

#include "context/Environment.h"
#include "core/StatePoint.h"
#include "core/TimePoint.h"

namespace qorvel {

class Data;
class Model;

// Decides whether a true state may be occupied at a grid point given the
// case's observations, and whether a state point ends a path. Absorbing states
// get a per-tree earliest admissible time, computed once in startTree.
class StateTimeClassifier {
public:
    explicit StateTimeClassifier(const Model* model);
    virtual ~StateTimeClassifier() = default;

    // Prepares the limits of the current case's tree from its grid and data.
    virtual void startTree(Environment* env);

    bool isOK(const StatePoint& point, const TimePoint& timePoint, Environment* env) const;
    bool isTerminal(const StatePoint& point, Environment*) const {
        return point.time() >= myMaxTime;
    }

    void setModel(const Model* model) { myModel = model; }
    double maxTime() const { return myMaxTime; }
    double minAbsorbingTime(unsigned state) const { return myMinAbsorbingTime[state]; }

protected:
    // Whether true state `state` agrees with the record of data row `row`.
    bool isCompatible(unsigned state, std::size_t row, const Data& data) const;

    const Model* myModel;
    double myMaxTime;
    std::vector<double> myMinAbsorbingTime;  // read for absorbing states only
};

// For data in which entry into an absorbing state is seen at its exact time:
// an absorbing state may be entered only at an observation of it.
class PickyStateTimeClassifier final : public StateTimeClassifier {
public:
    // Throws InconsistentModel when an absorbing state can be misclassified.
    explicit PickyStateTimeClassifier(const Model* model);
    void startTree(Environment* env) override;
};

}  // namespace qorvel

#endif
