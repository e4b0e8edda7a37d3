#ifndef QORVEL_CORE_NODE_H
#define QORVEL_CORE_NODE_H

#include <cstddef>
#include <cstdint>

#include "core/Array1D.h"
#include "core/StatePoint.h"
#include "core/TimePoint.h"

namespace qorvel {

// One node of a path: a true state at a grid point, with everything the model
// needs to evaluate it. Nodes are pooled (NodeFactory) and recycled in place.
class Node : public StatePoint {
public:
    Node(const StatePoint& point, const TimePoint* timePoint, std::size_t historySize)
        : StatePoint(point),
          myHistoryValues(historySize),
          myProbability(0.0),
          myExponent(0),
          myPrevious(nullptr),
          myTimePoint(timePoint),
          myIsEvaluated(false) {}

    // Makes a recycled node stand for `point` at `timePoint`; the probability and
    // history values are left for the next evaluation to overwrite.
    void reset(const StatePoint& point, const TimePoint* timePoint) {
        setState(point.state());
        setTime(point.time());
        myExponent = 0;
        myPrevious = nullptr;
        myTimePoint = timePoint;
        myIsEvaluated = false;
    }

    Array1D<double>& historyValues() { return myHistoryValues; }
    const Array1D<double>& historyValues() const { return myHistoryValues; }

    double probability() const { return myProbability; }
    void setProbability(double probability) { myProbability = probability; }
    // A binary exponent for the probability, for evaluations that scale it so
    // that long paths do not underflow: the path's probability is then
    // probability() * 2^exponent(). 0 unless such an evaluation set it.
    std::int64_t exponent() const { return myExponent; }
    void setExponent(std::int64_t exponent) { myExponent = exponent; }

    Node* previous() const { return myPrevious; }
    void setPrevious(Node* previous) { myPrevious = previous; }

    const TimePoint* timePoint() const { return myTimePoint; }

    bool isEvaluated() const { return myIsEvaluated; }
    void setEvaluated(bool evaluated = true) { myIsEvaluated = evaluated; }

private:
    Array1D<double> myHistoryValues;  // one slot per history computer of the model
    double myProbability;             // of the path from the first node up to this one
    std::int64_t myExponent;
    Node* myPrevious;
    const TimePoint* myTimePoint;
    bool myIsEvaluated;
};

}  // namespace qorvel

#endif
