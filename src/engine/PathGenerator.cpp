#include "engine/PathGenerator.h"

#include "model/Model.h"

namespace qorvel {

void AbstractPathGenerator::startCase() {
    myEnvironment->path().reserve(myEnvironment->timeSteps().size());
}

void AbstractPathGenerator::startTree(const StatePoint& root, double /*probability*/) {
    Path& path = myEnvironment->path();
    while (!path.empty()) path.pathPop();
    myEnvironment->setCurrentNode(nullptr);
    const TimePoint& first = myEnvironment->timeSteps()[path.size()];
    myEnvironment->setCurrentNode(path.pathPush(root, first));
}

void PathGenerator::startCase() {
    AbstractPathGenerator::startCase();
    myRecorder->startCase();
}

void PathGenerator::startTree(const StatePoint& root, double probability) {
    AbstractPathGenerator::startTree(root, probability);
    myStateTimeClassifier->startTree(myEnvironment);
    myRecorder->startTree(probability);
    Path& path = myEnvironment->path();
    if (myStateTimeClassifier->isTerminal(root, myEnvironment)) {
        myRecorder->goodPath(path);
        Node* previous = path.back().previous();
        path.pathPop();
        myEnvironment->setCurrentNode(previous);
    } else {
        nextBranch();
    }
    myRecorder->finishTree();
}

void PathGenerator::nextBranch() {
    Path& path = myEnvironment->path();
    const TimePoint& point = myEnvironment->timeSteps()[path.size()];
    const unsigned from = myEnvironment->currentNode()->state();
    const Array2D<bool>& allowed = mySuccessorGenerator->model()->transition()->allowed();
    const unsigned nStates = static_cast<unsigned>(allowed.columns());
    for (unsigned to = 0; to < nStates; ++to) {
        if (to != from && !allowed(from, to)) continue;
        const StatePoint candidate(to, point.time());
        if (!myStateTimeClassifier->isOK(candidate, point, myEnvironment)) {
            myRecorder->impermissible();
            continue;
        }
        myEnvironment->setCurrentNode(path.pathPush(candidate, point));
        myRecorder->goodNode();
        if (myStateTimeClassifier->isTerminal(candidate, myEnvironment))
            myRecorder->goodPath(path);
        else
            nextBranch();
        Node* previous = path.back().previous();
        path.pathPop();
        myEnvironment->setCurrentNode(previous);
    }
}

}  // namespace qorvel
