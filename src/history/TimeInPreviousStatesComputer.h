#ifndef QORVEL_HISTORY_TIMEINPREVIOUSSTATESCOMPUTER_H
#define QORVEL_HISTORY_TIMEINPREVIOUSSTATESCOMPUTER_H

#include "history/HistoryComputer.h"

namespace qorvel {

// "TIP": the time from the first node to the node at which the current state
// was entered, plus the initial value; the initial value during the first sojourn.
class TimeInPreviousStatesComputer final : public PrimitiveHistoryComputer {
public:
    explicit TimeInPreviousStatesComputer(double initialValue);

    void evaluate(Environment& env, Node& node) override;
};

}  // namespace qorvel

#endif
