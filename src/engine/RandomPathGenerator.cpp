/*
 * Draws a path forward through the grid and appends what would be observed along it. After the
 * root is pushed, nextStep extends the path one grid point at a time until the classifier calls
 * the current node terminal. The model and the recording methods find their node through the
 * Environment's current node, so each push must be followed by setCurrentNode before they are
 * called.
 */
#include "engine/RandomPathGenerator.h"

#include "data/Data.h"
#include "data/DataIterator.h"
#include "model/Model.h"

namespace qorvel {

void RandomPathGenerator::startSession() {
    myResults->clear();
    if (myTruePath) myTruePath->clear();
}

void RandomPathGenerator::startTree(const StatePoint& root, double probability) {
    AbstractPathGenerator::startTree(root, probability);
    myStateTimeClassifier->startTree(myEnvironment);
    Path& path = myEnvironment->path();
    myModel->fillModelData(path.front(), *myEnvironment);
    recordTrueState();
    if (path.front().timePoint()->isObservation()) recordObservation();
    // nextStep indexes the grid without a bounds check, so the classifier must report a terminal
    // node at the last grid point at the latest.
    while (!myStateTimeClassifier->isTerminal(*myEnvironment->currentNode(), myEnvironment))
        nextStep();
    if (!myEnvironment->currentNode()->timePoint()->isObservation()) addLastPoint();
    while (!path.empty()) path.pathPop();
    myEnvironment->setCurrentNode(nullptr);
}

void RandomPathGenerator::nextStep() {
    Path& path = myEnvironment->path();
    // The path's length before the push is the index of the next grid point: with 3 nodes on the
    // path, steps[3] comes next.
    const TimePoint& point = myEnvironment->timeSteps()[path.size()];
    const unsigned state = myEnvironment->currentNode()->state();
    Node* node = path.pathPush(StatePoint(state, point.time()), point);
    myEnvironment->setCurrentNode(node);
    // The node starts out in its predecessor's state and the draw settles its own, so the model
    // data and both recordings have to come after it.
    myModel->simulatePath(*myEnvironment);
    myModel->fillModelData(*node, *myEnvironment);
    recordTrueState();
    if (point.isObservation()) recordObservation();
}

void RandomPathGenerator::recordObservation() {
    const TimePoint& point = *myEnvironment->currentNode()->timePoint();
    const unsigned long long row = point.dataIndex();
    // A negative state in the data marks a missing observation: nothing is drawn, but the row
    // still gets its entry.
    const int state = myEnvironment->data()->state()[row] < 0
                          ? -1
                          : static_cast<int>(myModel->simulateObservation(*myEnvironment));
    myResults->push_back(SimResult{state, point.time(), row});
}

void RandomPathGenerator::recordTrueState() {
    if (!myTruePath) return;
    const Node& node = *myEnvironment->currentNode();
    const TimePoint& point = *node.timePoint();
    myTruePath->push_back(
        TrueState{LatticePoint{myEnvironment->dataIterator()->subject(), point.time(),
                               point.dataIndex(), point.isObservation()},
                  node.state()});
}

// The grids built from observations end with an observation, so this is only
// reached with grids made otherwise; without a later observation the path
// simply ends at the last grid point.
void RandomPathGenerator::addLastPoint() {
    if (myIsPicky) {
        recordObservation();
        return;
    }
    Path& path = myEnvironment->path();
    const auto& steps = myEnvironment->timeSteps();
    // No transitions are drawn here: the last state is carried forward from point to point until
    // the first observation, which is recorded and ends the path.
    while (path.size() < steps.size()) {
        const TimePoint& point = steps[path.size()];
        const unsigned state = myEnvironment->currentNode()->state();
        Node* node = path.pathPush(StatePoint(state, point.time()), point);
        myEnvironment->setCurrentNode(node);
        myModel->fillModelData(*node, *myEnvironment);
        recordTrueState();
        if (point.isObservation()) {
            recordObservation();
            return;
        }
    }
}

}  // namespace qorvel
