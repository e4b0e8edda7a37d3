#ifndef QORVEL_ENGINE_MANAGER_H
#define QORVEL_ENGINE_MANAGER_H

#include <memory>
#include <vector>

#include "data/Data.h"
#include "data/FixedTimeStepsGenerator.h"
#include "engine/CollapsedEvaluator.h"
#include "engine/PathGenerator.h"
#include "engine/RandomPathGenerator.h"
#include "engine/Recorder.h"
#include "engine/StateTimeClassifier.h"
#include "engine/SuccessorGenerator.h"
#include "model/Environment.h"
#include "model/Model.h"

namespace qorvel {

// Owns everything one engine needs and drives one run at a time over the
// selected cases: a likelihood, a count of the work it would take, or a
// simulation. Members are destroyed in reverse order of declaration, so every
// non-owning pointer outlives its holder.
class Manager {
public:
    // Number of entries go() writes: log-likelihood, cases, complete paths,
    // evaluated nodes, rejected candidates, path nodes.
    static constexpr int nResults = 6;

    // Throws std::invalid_argument when an observed state is not a state of the
    // model, and InconsistentModel when `isPicky` and an absorbing state can be
    // misclassified.
    Manager(std::unique_ptr<Data> data, std::unique_ptr<Model> model,
            FixedTimeStepsGenerator timeSteps, bool isPicky);
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    // One run; `results` (nResults entries) is written only when the run
    // completes. Every run polls the Environment's interrupt check before each
    // case (and the exhaustive walk every so many nodes); Interrupted abandons
    // the run and leaves the engine ready for the next one.
    void go(double* results, int doLikelihood);
    // The same run and results by merging partial paths that share their
    // future (CollapsedEvaluator), in time polynomial in the lattice length.
    void goCollapsed(double* results, int doLikelihood);
    // Simulated observations of all selected cases, in case order.
    std::unique_ptr<std::vector<RandomPathGenerator::SimResult>> simulate();

    void setupCount();
    void setupLikelihood();
    void mainOperation();
    void getResults(double* results) const;

    // Installs a model with new parameters. It must have the first model's
    // numbers of states and history computers (std::invalid_argument
    // otherwise, leaving the engine as it was). The cache is cleared.
    void replaceModel(std::unique_ptr<Model> model);
    // Installs a new case selection and clears the cache.
    void selectCases(std::unique_ptr<AbstractDataIterator> iterator);

    Environment& environment() { return myEnvironment; }
    const Model& model() const { return *myModel; }
    const Data& data() const { return *myData; }
    const SimpleRecorder* recorder() const { return myRecorder.get(); }

private:
    std::unique_ptr<Data> myData;
    Environment myEnvironment;
    std::unique_ptr<Model> myModel;
    FixedTimeStepsGenerator myTimeStepsGenerator;
    SuccessorGenerator mySuccessorGenerator;
    std::unique_ptr<StateTimeClassifier> myStateTimeClassifier;
    bool myIsPicky;
    std::unique_ptr<SimpleRecorder> myRecorder;
    std::unique_ptr<Evaluator> myEvaluator;
    std::unique_ptr<AbstractPathGenerator> myPathGenerator;
};

}  // namespace qorvel

#endif
