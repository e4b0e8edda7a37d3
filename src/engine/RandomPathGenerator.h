#ifndef QORVEL_ENGINE_RANDOMPATHGENERATOR_H
#define QORVEL_ENGINE_RANDOMPATHGENERATOR_H

#include <vector>

#include "engine/LatticeAnalysis.h"
#include "engine/PathGenerator.h"

namespace qorvel {

class Model;

// Simulates one path per case over the case's grid from the model's
// transition probabilities, and one observed state per observation point.
// Given a place for them, it also records the true state of each path at
// every grid point it reaches.
class RandomPathGenerator final : public AbstractPathGenerator {
public:
    // One simulated observation; state is -1 where the real row has none.
    struct SimResult {
        int state;
        double time;
        unsigned long long row;
    };

    // The true state of a simulated path at one grid point.
    struct TrueState {
        LatticePoint point;
        unsigned state;
    };

    // `truePath`, when not null: each session clears it and appends, case by
    // case and in time order, one TrueState per grid point of each path.
    RandomPathGenerator(Environment* env, bool isPicky, StateTimeClassifier* classifier,
                        const Model* model, std::vector<SimResult>* results,
                        std::vector<TrueState>* truePath = nullptr)
        : AbstractPathGenerator(env),
          myIsPicky(isPicky),
          myStateTimeClassifier(classifier),
          myModel(model),
          myResults(results),
          myTruePath(truePath) {}

    void startSession() override;
    void startTree(const StatePoint& root, double probability) override;

    // Pushes the next node in the current state and draws its true state.
    void nextStep();
    // Records the current node's observation (drawn unless the real one is missing).
    void recordObservation();
    // Closes a path whose last node is not at an observation.
    void addLastPoint();

private:
    // Appends the current node's true state to the recording, if any.
    void recordTrueState();

    bool myIsPicky;
    StateTimeClassifier* myStateTimeClassifier;
    const Model* myModel;
    std::vector<SimResult>* myResults;
    std::vector<TrueState>* myTruePath;  // not owned; nullptr when not recording
};

}  // namespace qorvel

#endif
