#ifndef QORVEL_ENGINE_RANDOMPATHGENERATOR_H
#define QORVEL_ENGINE_RANDOMPATHGENERATOR_H

#include <vector>

#include "engine/LatticeAnalysis.h"
#include "engine/PathGenerator.h"

namespace qorvel {

class Model;

// Simulates one path per case over the case's grid from the model's
// transition probabilities, and one observed state per observation point.
// While a PathRecording is open, it also records the true state of each path
// at every grid point it reaches.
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

    // Opens a recording of true paths into `sink` for the generators made
    // while it is open (on this thread): each session clears the sink and
    // appends, case by case and in time order, one TrueState per grid point of
    // each path. The recording that was open before is restored on closing.
    class PathRecording {
    public:
        explicit PathRecording(std::vector<TrueState>* sink) : myPrevious(open()) { open() = sink; }
        ~PathRecording() { open() = myPrevious; }
        PathRecording(const PathRecording&) = delete;
        PathRecording& operator=(const PathRecording&) = delete;

        // The sink of the innermost open recording, or nullptr.
        static std::vector<TrueState>* current() { return open(); }

    private:
        static std::vector<TrueState>*& open() {
            thread_local std::vector<TrueState>* sink = nullptr;
            return sink;
        }
        std::vector<TrueState>* myPrevious;
    };

    RandomPathGenerator(Environment* env, bool isPicky, StateTimeClassifier* classifier,
                        const Model* model, std::vector<SimResult>* results)
        : AbstractPathGenerator(env),
          myIsPicky(isPicky),
          myStateTimeClassifier(classifier),
          myModel(model),
          myResults(results),
          myTruePath(PathRecording::current()) {}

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
