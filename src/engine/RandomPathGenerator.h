#ifndef QORVEL_ENGINE_RANDOMPATHGENERATOR_H
#define QORVEL_ENGINE_RANDOMPATHGENERATOR_H

#include <vector>

#include "engine/PathGenerator.h"

namespace qorvel {

class Model;

// Simulates one path per case over the case's grid from the model's
// transition probabilities, and one observed state per observation point.
class RandomPathGenerator final : public AbstractPathGenerator {
public:
    // One simulated observation; state is -1 where the real row has none.
    struct SimResult {
        int state;
        double time;
        unsigned long long row;
    };

    RandomPathGenerator(Environment* env, bool isPicky, StateTimeClassifier* classifier,
                        const Model* model, std::vector<SimResult>* results)
        : AbstractPathGenerator(env),
          myIsPicky(isPicky),
          myStateTimeClassifier(classifier),
          myModel(model),
          myResults(results) {}

    void startSession() override { myResults->clear(); }
    void startTree(const StatePoint& root, double probability) override;

    // Pushes the next node in the current state and draws its true state.
    void nextStep();
    // Records the current node's observation (drawn unless the real one is missing).
    void recordObservation();
    // Closes a path whose last node is not at an observation.
    void addLastPoint();

private:
    bool myIsPicky;
    StateTimeClassifier* myStateTimeClassifier;
    const Model* myModel;
    std::vector<SimResult>* myResults;
};

}  // namespace qorvel

#endif
