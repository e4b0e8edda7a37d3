#ifndef QORVEL_ENGINE_RECORDER_H
#define QORVEL_ENGINE_RECORDER_H

#include <cstdint>
#include <ostream>
#include <vector>

#include "context/Environment.h"
#include "core/Node.h"
#include "core/Path.h"
#include "core/ScaledNumber.h"
#include "engine/StepCache.h"

namespace qorvel {

class Evaluator;

// Receives the events of the exhaustive enumeration and turns them into results.
class Recorder {
public:
    virtual ~Recorder() = default;
    virtual void startSession() {}
    virtual void startCase() = 0;
    // After the root of a tree has been pushed and made the current node.
    virtual void startTree(double /*probability*/) {}
    virtual void goodNode() = 0;
    // A complete path, whose last node is the current node.
    virtual void goodPath(Path& path) = 0;
    virtual void impermissible() = 0;
    virtual void finishTree() {}
    virtual void finishCase() = 0;
    virtual void finishSession() = 0;
};

// Counts the work of a likelihood run without evaluating anything. A node is
// counted once however many complete paths run through it, just as a
// likelihood run evaluates it once. Counters are 64-bit: path counts grow
// exponentially with the lattice.
class SimpleRecorder : public Recorder {
public:
    explicit SimpleRecorder(Environment* env) : myEnvironment(env) {}

    void startSession() override;
    void startCase() override;
    void goodNode() override {}
    void goodPath(Path& path) override;
    void impermissible() override { ++myNBadNodes; }
    void finishCase() override;
    void finishSession() override {}

    // Evaluates the node after every unevaluated node before it, root first;
    // the current node is the node being evaluated throughout, and `node`
    // when this returns. Walks the predecessors without recursion, so any
    // path length is fine.
    virtual void evaluateNode(Node& node);
    virtual void evaluateAnyNode(Node& node);

    std::uint64_t nCases() const { return myNCases; }
    std::uint64_t nGoodPaths() const { return myNGoodPaths; }
    std::uint64_t nGoodNodes() const { return myNGoodNodes; }
    std::uint64_t nBadNodes() const { return myNBadNodes; }
    std::uint64_t nPathNodes() const { return myNPathNodes; }

protected:
    // Throws DataModelInconsistency when the case had no complete path.
    void finishCaseCounts();

    std::uint64_t myNCases = 0;
    std::uint64_t myNGoodPaths = 0;
    std::uint64_t myNGoodNodes = 0;
    std::uint64_t myNBadNodes = 0;
    std::uint64_t myNPathNodes = 0;
    Environment* myEnvironment;
    std::uint64_t myNCaseGoodPaths = 0;

private:
    std::vector<Node*> myPending;  // evaluateNode's unevaluated nodes, latest first
};

// Counts as SimpleRecorder does and sums the path probabilities of each case
// into its likelihood, and the logs of those into the run's log-likelihood.
// A path's probability shrinks geometrically with its length and would
// underflow after some hundreds of lattice points, so every evaluated node
// keeps it as a value times 2 to a binary exponent (Node::exponent): a value
// that falls below 2^-256 is scaled up by 2^256, and the case likelihood is
// summed the same way. Scaling by powers of two is exact, and where nothing
// falls that low the exponents stay 0 and the results are those of plain
// products and sums. Nodes are evaluated as the evaluator does, with the
// factors of each step computed once per run (StepCache).
class EvaluatorRecorder final : public SimpleRecorder {
public:
    EvaluatorRecorder(Environment* env, const Evaluator* evaluator);

    void startSession() override;
    void startCase() override;
    void startTree(double probability) override;
    void goodPath(Path& path) override;
    void finishCase() override;
    void evaluateAnyNode(Node& node) override;

    const double& logLikelihood() const { return myLogLikelihood; }

private:
    StepCache mySteps;
    double myLogLikelihood = 0.0;
    ScaledSum myCaseLikelihood;  // over the case's complete paths
};

std::ostream& operator<<(std::ostream& os, const SimpleRecorder& recorder);

}  // namespace qorvel

#endif
