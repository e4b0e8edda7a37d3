/*
 * Builds up a sojourn step by step from the predecessor's slot, which must already be filled.
 */
#include "history/TimeInStateComputer.h"

#include "core/Node.h"

namespace qorvel {

TimeInStateComputer::TimeInStateComputer(double initialValue)
    : PrimitiveHistoryComputer("TIS", initialValue) {}

void TimeInStateComputer::evaluate(Environment&, Node& node) {
    const Node* previous = node.previous();
    double& value = node.historyValues()[index()];
    // With initial value 1 and one state at times 2, 5 and 6, the slots hold 1, 4 and 5.
    if (previous != nullptr && previous->state() == node.state())
        value = (node.timePoint()->time() - previous->timePoint()->time()) +
                previous->historyValues()[index()];
    else
        value = initialValue();
}

}  // namespace qorvel
