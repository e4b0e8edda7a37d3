#ifndef QORVEL_ENGINE_GRADIENTACCUMULATOR_H
#define QORVEL_ENGINE_GRADIENTACCUMULATOR_H

#include <cstddef>
#include <vector>

#include "core/Node.h"
#include "engine/BackwardPass.h"
#include "engine/CaseResults.h"
#include "engine/LatticeAnalysis.h"
#include "model/Model.h"

namespace qorvel {

// The gradient of the log-likelihood of the selected cases with respect to
// every position of the model's parameter vector, by reverse accumulation
// over each tree's merged lattice: d log L = sum over moves of the move's
// posterior probability times d log(move weight), the weight being the
// transition probability times the misclassification probability of the
// child's observation. Every derivative comes from the model's own
// specifications at the node the forward pass evaluated the move at; moves
// that share a row key share their derivatives, so their posteriors are
// summed first (one derivative per key, not per node).
class GradientAccumulator final : public LatticeAnalysis {
public:
    // `keepsCases`: keep every case's gradient, as a share must.
    explicit GradientAccumulator(const Model* model, bool keepsCases = false);

    void startSession() override;
    void startCase(Environment& env) override;
    void analyseTree(MergedLattice& lattice, Environment& env) override;
    void finishCase(Environment& env) override;
    std::unique_ptr<LatticeAnalysis> makeShare() const override {
        return std::make_unique<GradientAccumulator>(myModel, true);
    }
    void appendShare(const LatticeAnalysis& share) override;

    // One entry per parameter position (model->nParameters()).
    const std::vector<double>& gradient() const { return myGradients.total(); }
    const CaseGradients& caseGradients() const { return myGradients; }
    bool keepsCases() const { return myKeepsCases; }
    // The bytes its buffers and kept gradients hold between runs.
    double heldBytes() const {
        return myBackward.heldBytes() + heldBytesOf(myGradients.cases()) +
               heldBytesOf(myMoveWeights) + heldBytesOf(myKeyWeights) + heldBytesOf(myErrorWeights);
    }

private:
    // Adds posterior * d log(probability of the record of `row` | `state`),
    // the misclassification read at env's current node.
    void addRecordGradient(Environment& env, unsigned state, int record, std::size_t row,
                           double posterior, double* gradient);

    const Model* myModel;
    BackwardPass myBackward;
    Node myProbe;  // the current node while a move's derivatives are taken
    bool myKeepsCases;
    CaseGradients myGradients;
    double* myCaseGradient = nullptr;
    std::vector<double> myMoveWeights;   // per state, for the starting probabilities
    std::vector<double> myKeyWeights;    // posteriors of the moves per row key and child state
    std::vector<double> myErrorWeights;  // per observed state, for one move
    int myTreesInCase = 0;
};

}  // namespace qorvel

#endif
