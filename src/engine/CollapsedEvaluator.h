#ifndef QORVEL_ENGINE_COLLAPSEDEVALUATOR_H
#define QORVEL_ENGINE_COLLAPSEDEVALUATOR_H

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "context/CaseFailure.h"
#include "context/Environment.h"
#include "core/Node.h"
#include "core/ScaledNumber.h"
#include "core/StatePoint.h"
#include "engine/CaseResults.h"
#include "engine/LatticeAnalysis.h"
#include "engine/LatticeCensus.h"
#include "engine/MemoryBudget.h"
#include "engine/MergedLattice.h"
#include "engine/PathGenerator.h"
#include "engine/StateTimeClassifier.h"
#include "model/Model.h"
#include "terms/LogitRows.h"

namespace qorvel {

// Gives the results of the exhaustive enumeration (PathGenerator with an
// EvaluatorRecorder or a SimpleRecorder) without visiting every path. The
// future of a partial path depends only on its last node, so the tree is
// walked level by level over merged nodes: partial paths ending at the same
// time point in the same state with bitwise identical history values are one
// node whose probability is the sum of theirs. Every probability comes from
// the model's own specifications and history computers.
//
// Counts are carried as doubles (exact below 2^53). Each level's
// probabilities are rescaled by a power of two, so a likelihood below the
// smallest double still has a finite logarithm. Errors are those the
// exhaustive run raises, for the same case and node: a node that lies on no
// complete path is never evaluated, and of several failing nodes the one the
// depth-first walk reaches first raises.
//
// In a likelihood run an optional LatticeAnalysis reads each tree's merged
// lattice once its forward pass has succeeded (gradients, posterior states,
// most likely paths, occupation).
class CollapsedEvaluator final : public AbstractPathGenerator {
public:
    // A case whose merged lattice would need more memory than the limit.
    class LatticeTooLarge : public std::length_error, public CaseFailure {
    public:
        LatticeTooLarge(int caseId, const std::string& message)
            : std::length_error(message), CaseFailure(caseId) {}
    };

    // `bytes` in MB as the messages give it: whole MB from 10 MB up, two
    // significant digits below.
    static std::string megabytesText(double bytes);

    // The memory limit of one case's merged lattice unless set otherwise.
    static constexpr double kDefaultMemoryLimit = 4096.0 * 1024 * 1024;
    // Merged nodes a walk expands between two polls of the interrupt check
    // (some milliseconds of work).
    static constexpr double kPollWork = 10000.0;

    // `doLikelihood` false counts only, as the exhaustive counting run does.
    CollapsedEvaluator(Environment* env, const Model* model, StateTimeClassifier* classifier,
                       bool doLikelihood);
    CollapsedEvaluator(const CollapsedEvaluator&) = delete;
    CollapsedEvaluator& operator=(const CollapsedEvaluator&) = delete;
    // The Environment's current node may be one of this evaluator's nodes.
    ~CollapsedEvaluator() override { myEnvironment->setCurrentNode(nullptr); }

    void setDoLikelihood(bool doLikelihood) { myDoLikelihood = doLikelihood; }
    // Not owned; null for none. It must outlive the runs it is installed for.
    void setAnalysis(LatticeAnalysis* analysis) { myAnalysis = analysis; }
    // Lets a tree start in any state with probability 1, the root's history
    // values as the computers give them at a path's start (occupation runs
    // from a chosen state); otherwise the root must be the initial state.
    void setAcceptsAnyRoot(bool accepts) { myAcceptsAnyRoot = accepts; }
    // Bytes one case's merged lattice may take (about; see
    // MergedLattice::bytesPerNode); beyond it the run throws LatticeTooLarge
    // naming the case, before the memory is taken.
    void setMemoryLimit(double bytes) { myMemoryLimit = bytes; }
    // Not owned; null for none. While set, the lattice's growth is also
    // reserved in `budget`, shared with engines on other threads, and
    // MemoryBudget::Exhausted is thrown when it runs out.
    void setMemoryBudget(MemoryBudget* budget) { myBudget = budget; }
    // Not owned; null for none. While set, every case of a run is recorded in
    // `census` (see LatticeCensus), and a case without a complete path is
    // recorded as such instead of raising.
    void setCensus(LatticeCensus* census) { myCensus = census; }

    void startSession() override;
    void startCase() override;
    // Walks the whole tree rooted at `root`; the root's probability is 1 whatever `probability`.
    void startTree(const StatePoint& root, double probability) override;
    // Walks the trees of every state the case's paths may start in as one
    // merged lattice whose level 0 holds their roots, each weighted as the
    // model evaluates it (its starting probability, and its first visit's
    // record when weighed), so that analyses see the case whole.
    void startTrees(const Model& model) override;
    // Throws DataModelInconsistency when the case had no complete path.
    void finishCase() override;

    // The last run's results (log-likelihood 0 when counting).
    void getResults(RunResults& results) const;

    // Each case's share of the last run's results, in case order.
    const CaseResults& caseResults() const { return myResults; }
    // The bytes its lattice and tables hold between runs.
    double heldBytes() const;

private:
    // Which (level, state) points are admissible, can reach the last level,
    // and how many tree nodes each holds; adds the tree's counts. Returns the
    // tree's number of complete paths.
    double countTree(std::size_t last);
    // The walk of startTree and startTrees over the roots in myRoots.
    void walk(const StatePoint& first);
    // Adds the tree's gaps between observations to the census.
    void recordGaps(std::size_t last);
    // The tree's likelihood as mantissa * 2^exponent, over the points that can complete.
    void evaluateTree(std::size_t last, double& mantissa, std::int64_t& exponent);
    // Builds level k + 1 from level k; returns whether a child fails.
    bool expandLevel(std::size_t k);
    // Raises the error of the failing node the depth-first walk meets first.
    [[noreturn]] void raiseFirstFailure();

    // The row key of the moves out of merged node m into point `next` (the
    // index of its entry in the row cache, whose values are the transition
    // row and, at an observation with a recorded state, the
    // misclassification column): an equal node's entry when one was expanded
    // into the same data row before in this tree, otherwise a new entry from
    // the specifications (made in myTransitionRow and myErrorColumn).
    std::uint32_t moveProbabilities(std::size_t m, const TimePoint& next, int observed);
    // ... a new entry, computed from the specifications.
    std::uint32_t newRowKey(std::size_t m, const TimePoint& next, int observed);
    void clearRowCache();

    // Throws LatticeTooLarge when the lattice built so far and a next level
    // of `nextLevel` nodes would exceed the limit.
    void checkMemory(double nextLevel);
    // History values of `node`; false when a history computer refuses it.
    bool fillHistory(Node& node);

    std::size_t at(std::size_t level, unsigned state) const { return level * myNStates + state; }
    bool isCandidate(unsigned from, unsigned to) const {
        return myCandidates[std::size_t{from} * myNStates + to];
    }

    const Model* myModel;
    StateTimeClassifier* myStateTimeClassifier;
    Evaluator myEvaluator;
    bool myDoLikelihood;
    unsigned myNStates;

    CaseResults myResults;
    CaseResults::Case myCase;    // the current case's results so far
    ScaledSum myCaseLikelihood;  // over the case's trees

    std::vector<char> myCandidates;  // the model's mayFollow, per (state left, state entered)
    std::vector<unsigned> myRoots;   // the states the current case's paths start in
    // Per (level, state) of the current tree.
    std::vector<char> myAdmissible;
    std::vector<char> myCanComplete;
    std::vector<double> myTreeNodes;  // tree nodes at the point, dead branches included

    MergedLattice myLattice;  // of the current tree
    Node myProbe;             // the current node while one merged node's matrices are evaluated
    std::vector<char> myFailsBelow;
    std::vector<double> myTransitionRow;
    LogitRows::Memo myRowMemo;  // for the model's LogitRows
    std::vector<double> myErrorColumn;

    // The rows of the current tree's moves, by (merged node, data row, whether
    // the point is an observation): the specifications read only the state
    // and history values of the node left and the data row, so equal nodes
    // share them. Open addressing; 2 * nStates values per entry; entry e is
    // the lattice's row key e, whose node is the lattice's keyNode(e).
    struct CachedRows {
        unsigned long long row;
        bool isObservation;
    };
    std::vector<CachedRows> myRowKeys;
    std::vector<double> myRowValues;
    std::vector<std::int64_t> myRowSlots;
    std::vector<std::size_t> myRowUsedSlots;

    LatticeAnalysis* myAnalysis = nullptr;
    bool myAcceptsAnyRoot = false;
    double myMemoryLimit = kDefaultMemoryLimit;
    double myBytesPerNode;
    MemoryBudget* myBudget = nullptr;
    unsigned long myBudgetGeneration = 0;  // the budget's run that myReserved belongs to
    double myReserved = 0.0;               // bytes reserved in it so far
    double myLevelsWork = 0.0;             // merged nodes expanded since the last interrupt poll
    LatticeCensus* myCensus = nullptr;
    std::vector<char> myInside, myBefore, myAt;  // lattice states of a gap, for the census
};

}  // namespace qorvel

#endif
