#ifndef QORVEL_BUILDER_MODELBUILDER_H
#define QORVEL_BUILDER_MODELBUILDER_H

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "builder/BuilderErrors.h"
#include "core/Array1D.h"
#include "history/HistoryComputer.h"
#include "model/Model.h"
#include "terms/Coefficients.h"
#include "terms/Specification.h"

namespace qorvel {

// The host's codes for the kind of misclassification (the
// misclassificationType argument). The builder reads any code other than 0
// and 2 as a multinomial logit; the host entries refuse codes outside these
// three before it is reached.
enum MisclassificationKind : int {
    kNoMisclassification = 0,
    kLogitMisclassification = 1,
    kFixedMisclassification = 2
};

// Turns the host's flat model vectors and parameter vector into a Model. This
// is where the layout of the parameter vector is defined: the coefficient
// blocks take consecutive parameter positions in the order makeModel builds
// them; a position listed as fixed takes its value from the full vector at that
// position, every other one the next free value.
//
// A builder serves one model: its cursors only move forward, so every build
// needs a fresh builder. It owns nothing and keeps no pointer into the host
// vectors past makeModel; they must outlive that call.
//
// Inputs are checked where a wrong one would make the model index out of its
// arrays or silently use other values than the caller meant: negative counts,
// predictor counts that disagree with the allowed matrix, constraints outside
// their block, and a parameter vector that does not cover the model's
// positions exactly (nFreeParams + nFixed must equal the positions the blocks
// take, and every fixed position, ascending, must be one of them); each raises
// std::invalid_argument naming what is wrong.
class ModelBuilder {
public:
    using HistoryComputers = std::vector<std::unique_ptr<HistoryComputer>>;
    using Catalogue = std::list<std::unique_ptr<HistoryComputer>>;
    // For each requested path term, the node slot that holds its value.
    using Indirection = Array1D<unsigned long long>;

    // fixedPositions: nFixed 0-based positions, ascending (an entry is honoured
    // only while the positions have not gone past it). Throws
    // std::invalid_argument for a size that is a negative host count widened.
    ModelBuilder(const double* freeParams, const double* fullParams, std::size_t nFreeParams,
                 std::size_t nStates, std::size_t nFixed, const int* fixedPositions);

    // The arguments are the host's vectors; counts are read from their first
    // element. A misclassification type of 0 means none (arguments 3, 5, 7, 9
    // and the misclassification counts are not read), 2 fixed error
    // probabilities (5, 9, 18, 19 and 24 are not read), anything else a logit.
    std::unique_ptr<Model> makeModel(
        const int* misclassificationType, const int* transitionAllowed,
        const int* misclassificationAllowed, const int* transitionCovariateConstraints,
        const int* misclassificationCovariateConstraints, const int* transitionInterceptConstraints,
        const int* misclassificationInterceptConstraints, const int* transitionPathConstraints,
        const int* misclassificationPathConstraints, const double* initialProbabilities,
        const int* ignoredArgument, const int* nTransitionPredictors,
        const int* nTransitionInterceptParams, const int* nMisclassificationPredictors,
        const int* nMisclassificationInterceptParams, const int* nTransitionCovariates,
        const int* nTransitionCovariateParams, const int* nMisclassificationCovariates,
        const int* nMisclassificationCovariateParams, const int* nPathTerms,
        const char* const* pathTermNames, const double* pathInitialValue,
        const int* nTransitionPathParams, const int* nMisclassificationPathParams);

    // A logit specification: intercepts, then data slopes when nCovariates > 0,
    // then path slopes when nPathTerms > 0 and nPathParams > 0; a block that is
    // not built takes no positions. Constraints are 1-based into their block;
    // slope constraints are given row by row (covariate k, predictor m at
    // k * nPredictors + m). `allowed` is nStates x nStates, row by row.
    // pathIndices: the indirection table, needed only with path slopes.
    std::unique_ptr<Specification> makeSpecification(
        int nParams, int nPredictors, const int* interceptConstraints, int nCovariateParams,
        int nCovariates, const int* covariateConstraints, int nPathParams, int nPathTerms,
        const int* pathConstraints, const int* allowed, const Indirection* pathIndices,
        bool isMisclassification);
    // Fixed misclassification probabilities, one per allowed off-diagonal cell
    // in row order, drawn from a block of nParams through the constraints.
    std::unique_ptr<SimpleSpecification> makeSimpleSpecification(int nParams, int nProbabilities,
                                                                 const int* constraints,
                                                                 const int* allowed);
    // Refills `block` with the next nParams values and selects an nRows x
    // nColumns slope matrix from it. `label` names the block in error messages.
    std::unique_ptr<SlopeCoefficients> makeSlope(Array1D<double>& block, int nParams, int nRows,
                                                 int nColumns, const int* constraints,
                                                 const std::string& label = "Slope");
    // Replaces the contents of `block` by the next `count` parameter values
    // (none for count < 1); positions beyond the free values hold 0. Throws
    // std::invalid_argument, before anything is allocated, when the block
    // would run past the nFreeParams + nFixed positions.
    void fillparvec(Array1D<double>& block, int count);
    // The one state with probability 1 (0 for a null pointer). Throws
    // BadInitialProbs or OneInitialState.
    int makeInitial(std::size_t nStates, const double* probabilities) const;

    // The computers the named terms need, in evaluation order, each knowing its
    // slot; null when n < 1 (the names are then not read). Throws UnknownTerm,
    // DuplicateTerm or TangledDependencies.
    std::unique_ptr<HistoryComputers> makeHistory(const char* const* names, int n,
                                                  double initialValue);
    // The first n names, copied unchanged.
    std::vector<std::string> makeRequests(const char* const* names, int n) const;
    // Every computer the system knows: "TIS", "TIP", "TSO", then the logarithm
    // of each, in that order.
    std::unique_ptr<Catalogue> allComputers(double initialValue) const;
    // Marks the computer each request names as that covariate (and what it
    // needs as required).
    void makeHistoryStage1(Catalogue& catalogue, const std::vector<std::string>& requests) const;
    // Moves the required computers out of the catalogue, each after the one it
    // requires, and gives each its position as its slot.
    std::unique_ptr<HistoryComputers> makeHistoryStage2(Catalogue& catalogue) const;
    // Entry k: the slot of the computer that is covariate k.
    std::unique_ptr<Indirection> makeHistoryIndirection(const HistoryComputers& computers) const;

    std::size_t fixedCursor() const { return myFixedCursor; }
    std::size_t freeCursor() const { return myFreeCursor; }
    std::size_t nextPosition() const { return myNextPosition; }

private:
    // Throws std::invalid_argument unless the model took exactly nFreeParams
    // + nFixed positions and honoured every fixed position.
    void requireEveryValueUsed() const;

    const double* myFreeParams;
    const double* myFullParams;  // read only at fixed positions
    std::size_t myNFreeParams;
    std::size_t myNStates;
    std::size_t myNFixed;
    const int* myFixedPositions;
    std::size_t myFixedCursor;  // next entry of myFixedPositions to honour
    std::size_t myFreeCursor;   // next entry of myFreeParams to use
    std::size_t myNextPosition;
};

}  // namespace qorvel

#endif
