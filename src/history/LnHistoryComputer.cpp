/*
 * Transforms a value already stored on the same node, so the operand must be evaluated there
 * first.
 */
#include "history/LnHistoryComputer.h"

#include <cmath>
#include <stdexcept>

#include "core/Node.h"

namespace qorvel {

LnHistoryComputer::LnHistoryComputer(HistoryComputer& operand)
    : CompositeHistoryComputer("LN", operand) {}

void LnHistoryComputer::evaluate(Environment&, Node& node) {
    Array1D<double>& values = node.historyValues();
    const double operand = values[required()->index()];
    // NaN fails this comparison and so goes on to the logarithm.
    if (operand <= 0.0) throw std::out_of_range(name() + " attempts ln of value <= 0");
    values[index()] = std::log(operand);
}

}  // namespace qorvel
