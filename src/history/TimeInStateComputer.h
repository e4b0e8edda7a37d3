#ifndef QORVEL_HISTORY_TIMEINSTATECOMPUTER_H
#define QORVEL_HISTORY_TIMEINSTATECOMPUTER_H

#include "history/HistoryComputer.h"

namespace qorvel {

// "TIS": the time since the path entered its current state, plus the initial
// value. Only the current sojourn counts: re-entering a state restarts it.
class TimeInStateComputer final : public PrimitiveHistoryComputer {
public:
    explicit TimeInStateComputer(double initialValue);

    void evaluate(Environment& env, Node& node) override;
};

}  // namespace qorvel

#endif
