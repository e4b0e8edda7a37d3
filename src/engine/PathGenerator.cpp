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
    myNextCandidates.reserve(myEnvironment->timeSteps().size());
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

// Depth first without recursion: entry k of myNextCandidates is the next state
// to try below the node at level k, counted from the node the walk starts at.
// Candidates and events come in the order a recursive walk gives them.
void PathGenerator::nextBranch() {
    Path& path = myEnvironment->path();
    const Model& model = *mySuccessorGenerator->model();
    const unsigned nStates = model.nStates();
    myNextCandidates.assign(1, 0);
    while (!myNextCandidates.empty()) {
        const TimePoint& point = myEnvironment->timeSteps()[path.size()];
        const unsigned from = path.back().state();
        bool descended = false;
        while (myNextCandidates.back() < nStates) {
            const unsigned to = myNextCandidates.back()++;
            if (!model.mayFollow(from, to)) continue;
            const StatePoint candidate(to, point.time());
            if (!myStateTimeClassifier->isOK(candidate, point, myEnvironment)) {
                myRecorder->impermissible();
                continue;
            }
            myEnvironment->setCurrentNode(path.pathPush(candidate, point));
            myRecorder->goodNode();
            if (++myNodesSincePoll == kPollInterval) {
                myNodesSincePoll = 0;
                myEnvironment->pollInterrupt();
            }
            if (!myStateTimeClassifier->isTerminal(candidate, myEnvironment)) {
                myNextCandidates.push_back(0);
                descended = true;
                break;
            }
            myRecorder->goodPath(path);
            Node* previous = path.back().previous();
            path.pathPop();
            myEnvironment->setCurrentNode(previous);
        }
        if (descended) continue;
        // Every candidate below this level's node has been tried: back up.
        myNextCandidates.pop_back();
        if (myNextCandidates.empty()) break;
        Node* previous = path.back().previous();
        path.pathPop();
        myEnvironment->setCurrentNode(previous);
    }
}

}  // namespace qorvel
