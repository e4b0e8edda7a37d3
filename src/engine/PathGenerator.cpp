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

void AbstractPathGenerator::startTrees(const Model& model) {
    const double* probabilities = model.startProbabilities(*myEnvironment);
    const double start = myEnvironment->timeSteps().front().time();
    for (unsigned s = 0; s < model.nStates(); ++s)
        if (model.mayStart(s, *myEnvironment)) startTree(StatePoint(s, start), probabilities[s]);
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

// The classifier's verdict depends only on the state and the grid point, so
// it is taken once per tree for every state and level; the walk still
// reports each rejected candidate when and where it meets it.
void PathGenerator::prepareLevels(std::size_t firstLevel) {
    const Model& model = *mySuccessorGenerator->model();
    const unsigned nStates = model.nStates();
    mySuccessors.clear();
    mySuccessorStart.assign(1, 0);
    for (unsigned from = 0; from < nStates; ++from) {
        for (unsigned to = 0; to < nStates; ++to)
            if (model.mayFollow(from, to)) mySuccessors.push_back(to);
        mySuccessorStart.push_back(static_cast<unsigned>(mySuccessors.size()));
    }
    const std::vector<TimePoint>& steps = myEnvironment->timeSteps();
    myAdmissible.resize(steps.size() * nStates);
    for (std::size_t k = firstLevel; k < steps.size(); ++k)
        for (unsigned s = 0; s < nStates; ++s)
            myAdmissible[k * nStates + s] = myStateTimeClassifier->isOK(
                StatePoint(s, steps[k].time()), steps[k], myEnvironment);
}

// Depth first without recursion: entry k of myNextCandidates is the position,
// among the successors of the node at level k (counted from the node the walk
// starts at), of the next candidate to try. Candidates and events come in the
// order a recursive walk gives them.
void PathGenerator::nextBranch() {
    Path& path = myEnvironment->path();
    const std::vector<TimePoint>& steps = myEnvironment->timeSteps();
    const unsigned nStates = mySuccessorGenerator->model()->nStates();
    prepareLevels(path.size());
    myNextCandidates.assign(1, 0);
    while (!myNextCandidates.empty()) {
        const std::size_t level = path.size();
        const TimePoint& point = steps[level];
        const unsigned from = path.back().state();
        const unsigned* successors = mySuccessors.data() + mySuccessorStart[from];
        const unsigned nSuccessors = mySuccessorStart[from + 1] - mySuccessorStart[from];
        const char* admissible = myAdmissible.data() + level * nStates;
        bool descended = false;
        while (myNextCandidates.back() < nSuccessors) {
            const unsigned to = successors[myNextCandidates.back()++];
            if (!admissible[to]) {
                myRecorder->impermissible();
                continue;
            }
            const StatePoint candidate(to, point.time());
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
