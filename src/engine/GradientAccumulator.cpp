#include "engine/GradientAccumulator.h"

#include <algorithm>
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
    // Per node, the posteriors of its moves by state, then the derivatives of
    // the moves' weights at the node the forward pass evaluated them at.
    struct Visitor {
        GradientAccumulator& self;
        MergedLattice& lattice;
        Environment& env;
        const AbstractSpecification* errors;
        const TimePoint* next = nullptr;
        int observed = -1;
        std::size_t m = 0;
        double sincePoll = 0.0;
        void level(std::size_t k) {
            // As long a pass as the forward walk: it polls as often.
            sincePoll += static_cast<double>(lattice.levelEnd(k) - lattice.levelBegin(k)) + 1.0;
            if (sincePoll > CollapsedEvaluator::kPollWork) {
                sincePoll = 0.0;
                env.pollInterrupt();
            }
            next = &env.timeSteps()[k + 1];
            observed =
                errors && next->isObservation() ? env.data()->state()[next->dataIndex()] : -1;
        }
        void node(std::size_t from) {
            m = from;
            std::fill(self.myMoveWeights.begin(), self.myMoveWeights.end(), 0.0);
        }
        void move(unsigned state, double posterior) { self.myMoveWeights[state] = posterior; }
        void endNode() {
            std::vector<double>& weights = self.myMoveWeights;
            double total = 0.0;
            for (double w : weights) total += w;
            if (total == 0.0) return;
            Node& from = lattice.node(m);
            self.myProbe.reset(StatePoint(from.state(), next->time()), next);
            self.myProbe.setPrevious(&from);
            env.setCurrentNode(&self.myProbe);
            double* gradient = self.myCaseGradient;
            self.myModel->transition()->addLogGradient(env, from.state(), weights.data(), gradient);
            if (observed < 0) return;
            std::vector<double>& errorWeights = self.myErrorWeights;
            const unsigned seen = static_cast<unsigned>(observed);
            for (std::size_t i = 0; i < weights.size(); ++i) {
                if (weights[i] == 0.0) continue;
                errorWeights[seen] = weights[i];
                errors->addLogGradient(env, static_cast<unsigned>(i), errorWeights.data(),
                                       gradient);
                errorWeights[seen] = 0.0;
            }
        }
    } visitor{*this, lattice, env, myModel->misclassification()};
    myBackward.visitMovePosteriors(MergedLattice::View(lattice), visitor);
}

}  // namespace qorvel
