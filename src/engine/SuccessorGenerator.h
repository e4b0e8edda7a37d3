#ifndef QORVEL_ENGINE_SUCCESSORGENERATOR_H
#define QORVEL_ENGINE_SUCCESSORGENERATOR_H

#include <vector>

#include "core/Node.h"

namespace qorvel {

class Model;

// The states that may follow a node: its own state, and every state the
// transition specification permits a move to, in ascending order.
class SuccessorGenerator {
public:
    explicit SuccessorGenerator(const Model* model) : myModel(model) {}

    void nextStates(std::vector<unsigned>& states, const Node& node, double time) const;

    const Model* model() const { return myModel; }
    void setModel(const Model* model) { myModel = model; }

private:
    const Model* myModel;
};

}  // namespace qorvel

#endif
