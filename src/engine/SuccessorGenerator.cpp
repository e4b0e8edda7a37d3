#include "engine/SuccessorGenerator.h"

#include "model/Model.h"

namespace qorvel {

void SuccessorGenerator::nextStates(std::vector<unsigned>& states, const Node& node,
                                    double /*time*/) const {
    states.clear();
    const Array2D<bool>& allowed = myModel->transition()->allowed();
    const unsigned from = node.state();
    for (unsigned to = 0; to < myModel->nStates(); ++to)
        if (to == from || allowed(from, to)) states.push_back(to);
}

}  // namespace qorvel
