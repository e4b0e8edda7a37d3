/*
 * Filters the model's states through mayFollow from the node's state; the caller's vector is
 * refilled, losing its earlier contents.
 */
#include "engine/SuccessorGenerator.h"

#include "model/Model.h"

namespace qorvel {

void SuccessorGenerator::nextStates(std::vector<unsigned>& states, const Node& node,
                                    double /*time*/) const {
    states.clear();
    for (unsigned to = 0; to < myModel->nStates(); ++to)
        if (myModel->mayFollow(node.state(), to)) states.push_back(to);
}

}  // namespace qorvel
