#include "engine/GradientAccumulator.h"

#include <algorithm>
#include <stdexcept>

#include "context/Environment.h"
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
    myGradients.append(static_cast<const GradientAccumulator&>(share).myGradients);
}

void GradientAccumulator::analyseTree(MergedLattice& lattice, Environment& env) {
    // A case's likelihood is its one tree's (several starting states are the
    // roots of one lattice), so the tree's gradient is the case's.
    if (++myTreesInCase > 1)
        throw std::logic_error("GradientAccumulator: a case with more than one tree");
    myBackward.run(lattice);
    const unsigned n = lattice.nStates();
    double* gradient = myCaseGradient;
    if (const Starts* starts = myModel->starts(); starts && starts->nParameters() > 0) {
        // d log L / d eta_s = P(start in s | the case) - P(start in s).
        const std::size_t row = env.dataIterator()->begin();
        const double* prior = starts->probabilities(row);
        const double* x = starts->design(row);
        const std::size_t offset = myModel->nParameters() - starts->nParameters();
        for (unsigned s = 0; s < n; ++s) myMoveWeights[s] = -prior[s];
        for (std::size_t m = lattice.levelBegin(0); m < lattice.levelEnd(0); ++m)
            myMoveWeights[lattice.node(m).state()] += myBackward.nodePosterior(m);
        for (unsigned s = 0; s < n; ++s)
            for (std::size_t j = 0; j < starts->nColumns(); ++j) {
                const int p = starts->position(s, j);
                if (p >= 0)
                    gradient[offset + static_cast<std::size_t>(p)] += myMoveWeights[s] * x[j];
            }
    }
    if (myModel->weighsRoot()) {
        // Each root's weight holds the probability of the first visit's record.
        const TimePoint& first = env.timeSteps()[0];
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
    // Per node, the posteriors of its moves by state, then the derivatives of
    // the moves' weights at the node the forward pass evaluated them at.
    const AbstractSpecification* errors = myModel->misclassification();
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
            observed = errors && next->isObservation()
                           ? self.myModel->weighedRecord(next->dataIndex(), *env.data())
                           : -1;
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
            if (observed == -1) return;
            for (std::size_t i = 0; i < weights.size(); ++i) {
                if (weights[i] == 0.0) continue;
                self.addRecordGradient(env, static_cast<unsigned>(i), observed, next->dataIndex(),
                                       weights[i], gradient);
            }
        }
    } visitor{*this, lattice, env, errors};
    myBackward.visitMovePosteriors(MergedLattice::View(lattice), visitor);
}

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
