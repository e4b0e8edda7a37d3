/*
 * Recomputes the value only when the state changes and otherwise carries the predecessor's
 * forward.
 */
#include "history/TimeInPreviousStatesComputer.h"

#include "context/Environment.h"
#include "core/Node.h"

namespace qorvel {

TimeInPreviousStatesComputer::TimeInPreviousStatesComputer(double initialValue)
    : PrimitiveHistoryComputer("TIP", initialValue) {}

void TimeInPreviousStatesComputer::evaluate(Environment& env, Node& node) {
    const Node* previous = node.previous();
    double& value = node.historyValues()[index()];
    // With initial value 0, a path starting at time 2 that changes state at 5 stores 3 there.
    if (previous == nullptr)
        value = initialValue();
    else if (previous->state() == node.state())
        value = previous->historyValues()[index()];
    else
        value = initialValue() + node.timePoint()->time() - env.path().front().timePoint()->time();
}

}  // namespace qorvel
