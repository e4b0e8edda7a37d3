/*
 * Measures from the path's first node rather than adding up steps.
 */
#include "history/TimeSinceOriginComputer.h"

#include "context/Environment.h"
#include "core/Node.h"

namespace qorvel {

TimeSinceOriginComputer::TimeSinceOriginComputer(double initialValue)
    : PrimitiveHistoryComputer("TSO", initialValue) {}

void TimeSinceOriginComputer::evaluate(Environment& env, Node& node) {
    double& value = node.historyValues()[index()];
    if (node.previous() == nullptr) {
        value = initialValue();
        return;
    }
    // That node's slot already holds the initial value: 1 stored at time 2 gives 4 at time 5.
    const Node& first = env.path().front();
    value = (node.timePoint()->time() - first.timePoint()->time()) + first.historyValues()[index()];
}

}  // namespace qorvel
