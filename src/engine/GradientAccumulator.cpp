/*
 * Differentiates a case's log-likelihood once its lattice has been walked forward. analyseTree
 * runs the backward pass, then adds the terms of the starting states, of the first point's record
 * and of the moves into one gradient array. That array comes from startCase, so startSession,
 * startCase, analyseTree and finishCase must run in this order. The weight vectors are scratch
 * space kept between trees, and addRecordGradient relies on finding its own zeroed.
 */
#include "engine/GradientAccumulator.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "context/Environment.h"
#include "core/ScaledNumber.h"
#include "data/Data.h"
#include "data/DataIterator.h"
#include "engine/CollapsedEvaluator.h"

namespace qorvel {

GradientAccumulator::GradientAccumulator(const Model* model, bool keepsCases)
    : myModel(model),
      myProbe(StatePoint(0, 0.0), nullptr, model->nHistoryComputers()),
      myKeepsCases(keepsCases),
      myMoveWeights(model->nStates(), 0.0),
      myErrorWeights(model->nStates(), 0.0) {}

void GradientAccumulator::startSession() {
    myGradients.start(myModel->nParameters(), myKeepsCases);
}

void GradientAccumulator::startCase(Environment&) {
    myTreesInCase = 0;
    myCaseGradient = myGradients.startCase();
}

void GradientAccumulator::finishCase(Environment&) { myGradients.finishCase(); }

void GradientAccumulator::appendShare(const LatticeAnalysis& share) {
    // The cast is unchecked: the share must be a GradientAccumulator, as makeShare produces.
    myGradients.append(static_cast<const GradientAccumulator&>(share).myGradients);
}

void GradientAccumulator::analyseTree(MergedLattice& lattice, Environment& env) {
    // A case's likelihood is its one tree's (several starting states are the
    // roots of one lattice), so the tree's gradient is the case's.
    if (++myTreesInCase > 1)
        throw std::logic_error("GradientAccumulator: a case with more than one tree");
    // Has to come first: the node posteriors, masses and exponents used below are read from this
    // pass.
    myBackward.run(lattice);
    const unsigned n = lattice.nStates();
    double* gradient = myCaseGradient;
    if (const Starts* starts = myModel->starts(); starts && starts->nParameters() > 0) {
        // d log L / d eta_s = P(start in s | the case) - P(start in s).
        const std::size_t row = env.dataIterator()->begin();
        const double* prior = starts->probabilities(row);
        const double* x = starts->design(row);
        // The starting parameters are the tail of the parameter vector: with 10 parameters, 3 of
        // them for the starts, they begin at 7.
        const std::size_t offset = myModel->nParameters() - starts->nParameters();
        // Each state ends up with posterior minus prior: a prior of 0.3 and a root posterior of
        // 0.5 leave 0.2. A state without a root keeps minus its prior, which is its correct term
        // because its posterior is zero.
        for (unsigned s = 0; s < n; ++s) myMoveWeights[s] = -prior[s];
        for (std::size_t m = lattice.levelBegin(0); m < lattice.levelEnd(0); ++m)
            myMoveWeights[lattice.node(m).state()] += myBackward.nodePosterior(m);
        for (unsigned s = 0; s < n; ++s)
            for (std::size_t j = 0; j < starts->nColumns(); ++j) {
                const int p = starts->position(s, j);
                // A negative position has no entry in the gradient, so this state and column add
                // nothing.
                if (p >= 0)
                    gradient[offset + static_cast<std::size_t>(p)] += myMoveWeights[s] * x[j];
            }
    }
    if (myModel->weighsRoot()) {
        // Each root's weight holds the probability of the first visit's record.
        const TimePoint& first = env.timeSteps()[0];
        // With -1 there is no record to weigh and the loop below ends at once. Other negative
        // values do go on to addRecordGradient, which spreads them over several observed states.
        const int record =
            first.isObservation() ? myModel->weighedRecord(first.dataIndex(), *env.data()) : -1;
        for (std::size_t m = lattice.levelBegin(0); record != -1 && m < lattice.levelEnd(0); ++m) {
            const double posterior = myBackward.nodePosterior(m);
            if (posterior == 0.0) continue;
            Node& root = lattice.node(m);
            env.setCurrentNode(&root);
            addRecordGradient(env, root.state(), record, first.dataIndex(), posterior, gradient);
        }
    }
    // The posteriors of the moves summed per row key and child state (the
    // loop of BackwardPass::visitMovePosteriors written out for this layout),
    // then the derivatives of the moves' weights taken once per key, at the
    // node the forward pass evaluated the key's moves at.
    const std::size_t keys = lattice.nRowKeys();
    // Resizes and clears in one step, as both the number of keys and the sums belong to this tree
    // alone.
    myKeyWeights.assign(keys * n, 0.0);
    const std::size_t last = lattice.nLevels() - 1;
    const double* beta = myBackward.masses();
    const double likelihood = myBackward.likelihoodMantissa();
    double sincePoll = 0.0;
    for (std::size_t k = 0; k < last; ++k) {
        const std::size_t begin = lattice.levelBegin(k), end = lattice.levelEnd(k);
        // As long a pass as the forward walk: it polls as often.
        sincePoll += static_cast<double>(end - begin) + 1.0;
        if (sincePoll > CollapsedEvaluator::kPollWork) {
            sincePoll = 0.0;
            env.pollInterrupt();
        }
        // The forward and backward values are mantissas with one exponent per level, and the
        // likelihood's exponent is that of the last level. Exponents of -40, -25 and -60 give a
        // shift of -5, so the product is multiplied by 1/32.
        const std::int64_t shift =
            lattice.exponent(k) + myBackward.exponent(k + 1) - lattice.exponent(last);
        // 2^shift as a factor where it is a normal double: the product then
        // rounds as ldexp does.
        const bool byFactor = shift > -1000 && shift < 1000;
        const double factor = byFactor ? std::ldexp(1.0, static_cast<int>(shift)) : 0.0;
        for (std::size_t m = begin; m < end; ++m) {
            double* weights = &myKeyWeights[std::size_t{lattice.rowKey(m)} * n];
            const double alpha = lattice.forward(m);
            for (unsigned i = 0; i < n; ++i) {
                const std::int64_t child = lattice.successor(m, i);
                // A negative index means that no move to this state exists on the lattice.
                if (child < 0) continue;
                const double product =
                    alpha * lattice.weight(m, i) * beta[static_cast<std::size_t>(child)];
                // Dividing the mass of all paths through the move by the likelihood makes it a
                // posterior probability, so sums over nodes sharing a key stay plain additions.
                weights[i] +=
                    (byFactor ? product * factor : scaledByPowerOfTwo(product, shift)) / likelihood;
            }
        }
    }
    const AbstractSpecification* errors = myModel->misclassification();
    for (std::uint32_t key = 0; key < keys; ++key) {
        const double* weights = &myKeyWeights[std::size_t{key} * n];
        // A key whose moves all have posterior zero cannot change the gradient, so its derivatives
        // are not evaluated.
        if (std::all_of(weights, weights + n, [](double w) { return w == 0.0; })) continue;
        Node& from = lattice.node(lattice.keyNode(key));
        const TimePoint& next = env.timeSteps()[lattice.level(lattice.keyNode(key)) + 1];
        // The probe stands at the next time point but carries the state being left, with the key's
        // node as its predecessor. One such node serves the moves to all n children, since the
        // child is chosen only by the index into weights.
        myProbe.reset(StatePoint(from.state(), next.time()), &next);
        myProbe.setPrevious(&from);
        env.setCurrentNode(&myProbe);
        myModel->transition()->addLogGradient(env, from.state(), weights, gradient);
        if (!errors || !next.isObservation()) continue;
        const int observed = myModel->weighedRecord(next.dataIndex(), *env.data());
        if (observed == -1) continue;
        // The weight of a move into i is also the posterior of making this record while in i, so
        // it is reused unchanged. The probe is still env's current node here, and the
        // misclassification is evaluated there.
        for (unsigned i = 0; i < n; ++i) {
            if (weights[i] == 0.0) continue;
            addRecordGradient(env, i, observed, next.dataIndex(), weights[i], gradient);
        }
    }
}

// Needs a misclassification specification, as it is used without a null check. A record of 0 or
// more is one observed state and takes the whole posterior; for other records recordWeights fills
// in the weights from the evaluated probabilities. Both branches leave myErrorWeights zeroed,
// otherwise one record's weights would leak into the next call.
void GradientAccumulator::addRecordGradient(Environment& env, unsigned state, int record,
                                            std::size_t row, double posterior, double* gradient) {
    const AbstractSpecification* errors = myModel->misclassification();
    if (record >= 0) {
        myErrorWeights[static_cast<unsigned>(record)] = posterior;
        errors->addLogGradient(env, state, myErrorWeights.data(), gradient);
        myErrorWeights[static_cast<unsigned>(record)] = 0.0;
        return;
    }
    myModel->recordWeights(errors->evaluate(env), state, record, row, posterior,
                           myErrorWeights.data());
    errors->addLogGradient(env, state, myErrorWeights.data(), gradient);
    std::fill(myErrorWeights.begin(), myErrorWeights.end(), 0.0);
}

}  // namespace qorvel
