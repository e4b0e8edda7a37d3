#ifndef QORVEL_ENGINE_STRUCTUREDEVALUATOR_H
#define QORVEL_ENGINE_STRUCTUREDEVALUATOR_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "context/Environment.h"
#include "core/Node.h"
#include "core/TimePoint.h"
#include "engine/BackwardPass.h"
#include "engine/CaseResults.h"
#include "engine/CollapsedEvaluator.h"
#include "engine/LatticeStructure.h"
#include "model/Model.h"

namespace qorvel {

// The likelihood run, and its gradient, for models with history computers,
// over a kept LatticeStructure of the selected cases instead of a new walk
// over their merged lattices. Each shared transition row of the selection
// comes once per run, and per case each misclassification column (one per
// observation, or one per row key at an observation when the
// misclassification reads path values), from the model's own
// specifications, the Environment's current node standing at a probe with
// the key's state, history values and time point, as the collapsed
// evaluator evaluates a merged node's moves; then the forward pass is multiply-adds over the kept
// moves, in the collapsed evaluator's order and with its power-of-two rescaling per level, so that
// the results are that evaluator's.
//
// Summation: the run's log-likelihood is 0.0 + case 1 + case 2 + ... in case
// order; the gradient of each case is summed in a vector of its own, from 0,
// and added to the total in case order.
//
// What the kept pass cannot decide from the structure (a probability that is
// not finite, a misclassification probability that is 0 by the model's
// structure at a lattice state, a specification that throws) makes run()
// give up, so that the caller runs the collapsed evaluator instead and its
// error, or result, is today's.
class StructuredEvaluator {
public:
    // The largest the derivatives of the shared rows may take; beyond it the
    // derivatives are taken per case and key.
    static constexpr double kJacobianBytes = 64.0 * 1024 * 1024;

    explicit StructuredEvaluator(Environment* env) : myEnvironment(env) {}
    StructuredEvaluator(const StructuredEvaluator&) = delete;
    StructuredEvaluator& operator=(const StructuredEvaluator&) = delete;
    // The Environment's current node may be this evaluator's probe.
    ~StructuredEvaluator() { myEnvironment->setCurrentNode(nullptr); }

    // Whether a structure is kept that fits in `memoryLimit` bytes; one that
    // does not is dropped, and so is one with walked cases made under
    // another limit.
    bool hasStructure(double memoryLimit);
    // False when not one case of the selection's structure was found to fit
    // in `memoryLimit`.
    bool mayBuild(double memoryLimit) const {
        return !(myTooLargeAt > 0.0 && memoryLimit <= myTooLargeAt);
    }
    // One likelihood run of `walk` (the collapsed evaluator of `model`, in
    // likelihood mode), started by `run`, that also records the cases' merged lattices:
    // the run's results into `results`, or its error, as the collapsed
    // evaluator alone gives them. The structure is kept when the run
    // completed and it fits in `memoryLimit`.
    // A case that does not fit in what the limit (and `budget`, when not
    // null, where each kept case's bytes are reserved) leaves is walked on
    // every run instead.
    void build(const Model& model, CollapsedEvaluator& walk, const std::function<void()>& run,
               double memoryLimit, MemoryBudget* budget, RunResults& results);
    // Walks the listed cases (indices into the structure's cases, ascending)
    // over their merged lattices: each one's results, and with `gradient`
    // its gradient (case after case), into the last two; false when the walk
    // fails, the error left to the caller's run over every case.
    using WalkCases = std::function<bool(const std::vector<std::size_t>& cases, bool gradient,
                                         CaseResults& results, std::vector<double>& gradients)>;
    // One likelihood run of `model` over the kept structure (hasStructure()
    // must hold), whose cases must be those the Environment's data iterator
    // selects: the run's results into `results` and, when `gradient` is not
    // null, d log L / d parameter for every position of the parameter vector
    // into it; walked cases come from `walk`, in their place in case order.
    // Returns false, writing nothing, when the collapsed evaluator must run
    // instead (as it must for walked cases without `walk`). Throws
    // DataModelInconsistency for the first case without a complete path.
    bool run(const Model& model, RunResults& results, std::vector<double>* gradient,
             const WalkCases& walk = nullptr);

    // Whether two models have the same history computers (names, slots and
    // initial values), so that the history values of a structure made under
    // one are those of the other.
    static bool sameHistory(const Model& a, const Model& b);

    // Each case's results, in case order, from the last run that completed
    // here (none after one that gave up).
    const CaseResults& caseResults() const { return myResults; }
    // With `keep`, gradient runs keep each case's gradient in caseGradients().
    void keepCaseGradients(bool keep) { myKeepCaseGradients = keep; }
    const CaseGradients& caseGradients() const { return myGradients; }

    const LatticeStructure* structure() const { return myStructure.get(); }
    // The bytes its passes' scratch and kept results hold between runs (the
    // structure's aside).
    double scratchBytes() const;
    // Frees the scratch (the next run makes it again); the structure stays.
    void releaseScratch();
    // The most the shared rows' derivatives may take in a gradient run, under
    // the engine's memory limit (they are taken per case and key beyond it).
    void setJacobianLimit(double bytes) { myJacobianLimit = bytes; }
    // What they would take for `model` over the kept structure.
    double jacobianBytes(const Model& model) const;
    // Builds keep a case's children and keys in 16 bits up to `limit` (see
    // LatticeStructure::Builder), so that the wide form can be tried on small cases.
    void setNarrowLimit(std::size_t limit) { myNarrowLimit = limit; }
    // The walks build() has made to record a structure.
    std::size_t builds() const { return myBuilds; }
    // Hands the kept structure over (null when none is kept).
    std::unique_ptr<LatticeStructure> releaseStructure() { return std::move(myStructure); }
    // Keeps `structure`, made for the cases the Environment's data iterator
    // selects under a model with this one's lattice and history.
    void adoptStructure(std::unique_ptr<LatticeStructure> structure) {
        myStructure = std::move(structure);
        myTooLargeAt = 0.0;
    }

private:
    template <class Parent, class Key>
    class View;  // a case's kept lattice, as BackwardPass reads it

    // The case's log-likelihood into `logLikelihood` (and its gradient into
    // myCaseGradient when myWithGradient); false when the pass must give up.
    bool runCase(const LatticeStructure::Case& c, double& logLikelihood);
    // The shared transition rows (with their derivatives in a gradient run
    // when they fit in the budget); false when one is not finite or the
    // specification throws.
    bool fillSharedRows();
    // The misclassification columns of the case; false as fillSharedRows.
    bool fillTables(const LatticeStructure::Case& c);
    // The forward pass; false at a misclassification probability that is 0
    // by the model's structure.
    bool forward(const LatticeStructure::Case& c);
    // ... over the case's moves and node keys in their widths.
    template <class Parent, class Key>
    bool forward(const LatticeStructure::Case& c, const Parent* parents, const Key* keys);
    // Backward masses, posterior weights per key, then the derivatives.
    void addCaseGradient(const LatticeStructure::Case& c);
    // The keys' part of it, through the specifications where needed.
    void addKeyGradients(const LatticeStructure::Case& c);
    // Makes the Environment's current node a probe moving into `point` from
    // a node with the state and history values of shared row g.
    void standAt(std::size_t g, const TimePoint& point);
    // ... the probe of key j of case c, or of shared row g.
    void standAtKey(const LatticeStructure::Case& c, std::uint32_t j);
    void standAtShared(std::size_t g);
    // ... or at the time point of level k (the misclassification alone).
    void standAtLevel(const LatticeStructure::Case& c, std::size_t k);
    // The observed state at level k that the misclassification reads; -1 for none.
    int observedAt(const LatticeStructure::Case& c, std::size_t k) const;
    // Level 0's forward masses (several roots under starting distributions).
    bool startRoots(const LatticeStructure::Case& c, double* alpha) const;
    // The roots' terms of the case gradient (see the .cpp).
    void addRootGradient(const LatticeStructure::Case& c);
    // Adds the misclassification's log-derivatives at the current node,
    // weighted per true state, for the record `observed` of data row `row`.
    void addErrorGradient(const double* weights, int observed, std::size_t row);

    Environment* myEnvironment;
    const Model* myModel = nullptr;
    std::unique_ptr<LatticeStructure> myStructure;
    double myTooLargeAt = 0.0;  // the memory limit the structure exceeded, 0 for none
    std::size_t myBuilds = 0;
    std::size_t myNarrowLimit = LatticeStructure::Builder::kNarrowLimit;
    std::vector<std::size_t> myWalked;  // the walked cases of a run
    CaseResults myWalkedResults;
    std::vector<double> myWalkedGradients;

    unsigned myNStates = 0;
    std::size_t myNParameters = 0;
    bool myWithGradient = false;
    bool myErrorsReadPath = false;  // misclassification columns per key, not per level
    bool myKeepCaseGradients = false;

    Node myFrom{StatePoint(0, 0.0), nullptr, 0};   // the node left, with the key's history values
    Node myProbe{StatePoint(0, 0.0), nullptr, 0};  // the node moved into

    // Per case, sized for the largest case.
    bool myUsesJacobians = false;
    double myJacobianLimit = 1e300;
    std::vector<double> myRows;         // per shared row, nStates transition probabilities
    LogitRows::Memo myRowMemo;          // the rows' shared parts, for the model's LogitRows
    LogitRows::KeySums myKeySums;       // the keys' shared derivatives, for the same
    std::vector<double> myJacobians;    // per shared row, nStates x nParameters d log P
    std::vector<double> myKeyErrors;    // per key, nStates misclassification probabilities
    std::vector<double> myLevelErrors;  // per level, nStates misclassification probabilities
    std::vector<double> myAlpha;        // per node, scaled by 2^-myAlphaExponents
    std::vector<std::int64_t> myAlphaExponents;  // per level
    BackwardPass myBackward;
    // Per level k, the first move and long count of level k + 1's nodes.
    std::vector<std::size_t> myLevelMoves, myLevelLongs;
    std::vector<std::size_t> myLevelRows;  // per level, the data row of its time point
    std::vector<double> myMoveWeights;     // per move
    std::vector<double> myRowWeights;      // per key, nStates posterior weights of its moves
    std::vector<double> myKeyErrorWeights, myLevelErrorWeights;
    std::vector<double> myErrorWeights;  // one observed state's weight at a time
    double myMantissa = 0.0;             // case likelihood = mantissa * 2^exponent
    std::int64_t myExponent = 0;

    CaseResults myResults;
    std::vector<double> myCaseGradient;  // of the case being run
    CaseGradients myGradients;
};

}  // namespace qorvel

#endif
