#ifndef QORVEL_HISTORY_TIMESINCEORIGINCOMPUTER_H
#define QORVEL_HISTORY_TIMESINCEORIGINCOMPUTER_H

#include "history/HistoryComputer.h"

namespace qorvel {

// "TSO": the time since the first node of the path, plus the initial value.
class TimeSinceOriginComputer final : public PrimitiveHistoryComputer {
public:
    explicit TimeSinceOriginComputer(double initialValue);

    void evaluate(Environment& env, Node& node) override;
    // It grows with the time point.
    bool differsEveryStep() const override { return true; }
};

}  // namespace qorvel

#endif
