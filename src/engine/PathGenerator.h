#ifndef QORVEL_ENGINE_PATHGENERATOR_H
#define QORVEL_ENGINE_PATHGENERATOR_H

#include <vector>

#include "context/Environment.h"
#include "core/StatePoint.h"
#include "engine/Recorder.h"
#include "engine/StateTimeClassifier.h"
#include "engine/SuccessorGenerator.h"

namespace qorvel {

class Model;

// Walks the paths of one case over the Environment's grid, tree by tree.
class AbstractPathGenerator {
public:
    explicit AbstractPathGenerator(Environment* env) : myEnvironment(env) {}
    virtual ~AbstractPathGenerator() = default;

    virtual void startSession() {}
    // Reserves the path for the case's number of time points.
    virtual void startCase();
    // Clears the path and pushes the root at the first time point as the current node.
    virtual void startTree(const StatePoint& root, double probability);
    // The case's trees: one per state `model` lets a path start in (see
    // Model::mayStart), in ascending order, each weighted by its starting
    // probability. A generator that walks all roots at once overrides it.
    virtual void startTrees(const Model& model);
    virtual void finishCase() {}
    virtual void finishSession() {}

protected:
    Environment* myEnvironment;
};

// The exhaustive generator: depth first over every path the classifier
// admits, children in ascending state order, each complete path reported to
// the recorder. Nothing here evaluates probabilities.
class PathGenerator final : public AbstractPathGenerator {
public:
    PathGenerator(Environment* env, Recorder* recorder, StateTimeClassifier* classifier,
                  SuccessorGenerator* successors)
        : AbstractPathGenerator(env),
          myRecorder(recorder),
          myStateTimeClassifier(classifier),
          mySuccessorGenerator(successors) {}

    void startSession() override { myRecorder->startSession(); }
    void startCase() override;
    void startTree(const StatePoint& root, double probability) override;
    void finishCase() override { myRecorder->finishCase(); }
    void finishSession() override { myRecorder->finishSession(); }

    // Enumerates every continuation of the path below the current node, which
    // is the path's last node; returns with the path as it found it. The walk
    // keeps its own stack, one entry per level, so that its depth (the
    // lattice length of a case) is bounded by memory, not by the C stack.
    // Polls the Environment's interrupt check every kPollInterval nodes.
    void nextBranch();

    static constexpr unsigned kPollInterval = 1u << 16;

private:
    // The candidates of each state and the classifier's verdict on every
    // state at each level from `firstLevel` on, for the current tree.
    void prepareLevels(std::size_t firstLevel);

    Recorder* myRecorder;
    StateTimeClassifier* myStateTimeClassifier;
    SuccessorGenerator* mySuccessorGenerator;
    std::vector<unsigned> myNextCandidates;  // per level below the start: next candidate to try
    unsigned myNodesSincePoll = 0;
    // The states that may follow state s, ascending, are
    // mySuccessors[mySuccessorStart[s]] up to mySuccessorStart[s + 1].
    std::vector<unsigned> mySuccessors;
    std::vector<unsigned> mySuccessorStart;
    // Whether state s may be occupied at level k: myAdmissible[k * nStates + s].
    std::vector<char> myAdmissible;
};

}  // namespace qorvel

#endif
