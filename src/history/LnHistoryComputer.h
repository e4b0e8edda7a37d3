#ifndef QORVEL_HISTORY_LNHISTORYCOMPUTER_H
#define QORVEL_HISTORY_LNHISTORYCOMPUTER_H

#include "history/HistoryComputer.h"

namespace qorvel {

// "LN(<operand>)": the natural logarithm of the operand's value on the same node.
class LnHistoryComputer final : public CompositeHistoryComputer {
public:
    explicit LnHistoryComputer(HistoryComputer& operand);

    // Throws std::out_of_range, leaving the node's slot as it was, when the
    // operand's value is <= 0. A NaN operand gives NaN.
    void evaluate(Environment& env, Node& node) override;
};

}  // namespace qorvel

#endif
