#include "engine/GradientAccumulator.h"

#include <stdexcept>

#include "context/Environment.h"
#include "data/Data.h"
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
    myGradients.append(static_cast<const GradientAccumulator&>(share).myGradients);
}

void GradientAccumulator::analyseTree(MergedLattice& lattice, Environment& env) {
    // A case's likelihood is its one tree's (the model has a single initial
    // state), so the tree's gradient is the case's.
    if (++myTreesInCase > 1)
        throw std::logic_error("GradientAccumulator: a case with more than one tree");
    myBackward.run(lattice);
    const unsigned n = lattice.nStates();
    const AbstractSpecification* errors = myModel->misclassification();
    double* gradient = myCaseGradient;
    double sincePoll = 0.0;
    for (std::size_t k = 0; k + 1 < lattice.nLevels(); ++k) {
        // As long a pass as the forward walk: it polls as often.
        sincePoll += static_cast<double>(lattice.levelEnd(k) - lattice.levelBegin(k)) + 1.0;
        if (sincePoll > CollapsedEvaluator::kPollWork) {
            sincePoll = 0.0;
            env.pollInterrupt();
        }
        const TimePoint& next = env.timeSteps()[k + 1];
        int observed = -1;
        if (errors && next.isObservation()) observed = env.data()->state()[next.dataIndex()];
        for (std::size_t m = lattice.levelBegin(k); m < lattice.levelEnd(k); ++m) {
            double total = 0.0;
            for (unsigned i = 0; i < n; ++i) {
                myMoveWeights[i] = myBackward.movePosterior(m, i);
                total += myMoveWeights[i];
            }
            if (total == 0.0) continue;
            // The node the forward pass evaluated these moves at.
            Node& from = lattice.node(m);
            myProbe.reset(StatePoint(from.state(), next.time()), &next);
            myProbe.setPrevious(&from);
            env.setCurrentNode(&myProbe);
            myModel->transition()->addLogGradient(env, from.state(), myMoveWeights.data(),
                                                  gradient);
            if (observed < 0) continue;
            for (unsigned i = 0; i < n; ++i) {
                if (myMoveWeights[i] == 0.0) continue;
                myErrorWeights[static_cast<unsigned>(observed)] = myMoveWeights[i];
                errors->addLogGradient(env, i, myErrorWeights.data(), gradient);
                myErrorWeights[static_cast<unsigned>(observed)] = 0.0;
            }
        }
    }
}

}  // namespace qorvel
