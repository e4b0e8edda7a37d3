/*
 * Rebuilds data and model from a plan, walks each case's tree and copies what the walk finds into
 * plain structs that outlive it. walkPlan owns the engine objects and drives the generator, while
 * the caller chooses the recorder through a factory, since a recorder needs the environment and
 * model that exist only inside the walk. listPaths supplies a ListingRecorder, which evaluates
 * nodes as they are reported and appends one ListedPath per complete path.
 */
#ifndef QORVEL_CPPTESTS_ENGINE_PATHLISTING_H
#define QORVEL_CPPTESTS_ENGINE_PATHLISTING_H

// Every complete path of every case with its probability, as the exhaustive
// enumeration evaluates it: the brute-force reference for results that the
// merged lattice computes without listing paths.

#include <iterator>
#include <memory>
#include <vector>

#include "data/DataIterator.h"
#include "engine/BuiltModels.h"
#include "engine/PathGenerator.h"
#include "engine/Recorder.h"
#include "engine/StateTimeClassifier.h"
#include "engine/SuccessorGenerator.h"

namespace qorvel::enginetest {

struct ListedPoint {
    unsigned state;
    double time;
    unsigned long long row;
    bool isObservation;
    std::vector<double> history;  // the node's history values
};

struct ListedPath {
    int subject;
    std::vector<ListedPoint> points;
    double probability;  // joint probability of the path and the case's observations
};

// Owns neither the evaluator nor the output vector; both must outlive the walk. Paths are
// appended, so a vector that already holds entries keeps them.
class ListingRecorder final : public SimpleRecorder {
public:
    ListingRecorder(Environment* env, const Evaluator* evaluator, std::vector<ListedPath>* paths)
        : SimpleRecorder(env), myEvaluator(evaluator), myPaths(paths) {}

    // The root starts at 1 whatever weight the generator passes, so the listed probabilities carry
    // no extra factor.
    void startTree(double) override { myEnvironment->currentNode()->setProbability(1.0); }
    void evaluateAnyNode(Node& node) override {
        SimpleRecorder::evaluateAnyNode(node);
        myEvaluator->evaluate(node, *myEnvironment);
    }
    void goodPath(Path& path) override {
        // The base class handles the path first, so anything it does to the last node is already
        // in the probability read below.
        SimpleRecorder::goodPath(path);
        ListedPath listed{myEnvironment->dataIterator()->subject(),
                          {},
                          myEnvironment->currentNode()->probability()};
        for (std::size_t k = 0; k < path.size(); ++k) {
            const TimePoint& point = *path[k].timePoint();
            const Array1D<double>& history = path[k].historyValues();
            // Copied value by value because the environment has a single Path, which changes as
            // the walk backtracks to the next branch.
            listed.points.push_back({path[k].state(), point.time(), point.dataIndex(),
                                     point.isObservation(),
                                     std::vector<double>(std::begin(history), std::end(history))});
        }
        myPaths->push_back(listed);
    }

private:
    const Evaluator* myEvaluator;
    std::vector<ListedPath>* myPaths;
};

// The exhaustive walk over every case of `plan`, from its initial state,
// into the recorder that makeRecorder(Environment*, const Model*) returns.
template <class MakeRecorder>
void walkPlan(const BuiltPlan& plan, MakeRecorder makeRecorder) {
    // Data and model come first so that they outlive the environment, recorder and generator built
    // on them; all of them are gone when walkPlan returns.
    const std::unique_ptr<Data> data = planData(plan);
    const std::unique_ptr<Model> model = buildModel(plan, plan.values, plan.fixed);
    Environment env(std::make_unique<Path>(model->nHistoryComputers()), data.get(),
                    std::make_unique<DataIterator>(data.get()));
    FixedTimeStepsGenerator steps(plan.stepNumerator, plan.stepDenominator);
    SuccessorGenerator successors(model.get());
    std::unique_ptr<StateTimeClassifier> classifier =
        plan.isPicky ? std::make_unique<PickyStateTimeClassifier>(model.get())
                     : std::make_unique<StateTimeClassifier>(model.get());
    auto recorder = makeRecorder(&env, model.get());
    PathGenerator generator(&env, recorder.get(), classifier.get(), &successors);
    env.dataIterator()->startSession();
    generator.startSession();
    while (env.dataIterator()->next()) {
        // Steps are made for the case that next() has just selected, and the tree's root needs the
        // first of them.
        steps.makeStepsFor(&env);
        generator.startCase();
        generator.startTree(StatePoint(model->initialState(), env.timeSteps().front().time()), 1.0);
        generator.finishCase();
    }
}

inline std::vector<ListedPath> listPaths(const BuiltPlan& plan) {
    std::vector<ListedPath> paths;
    // Held out here because the recorder gets only a plain pointer to it. It is built on
    // walkPlan's model, so it must not be used after the walk.
    std::unique_ptr<Evaluator> evaluator;
    walkPlan(plan, [&](Environment* env, const Model* model) {
        evaluator = std::make_unique<Evaluator>(model);
        return std::make_unique<ListingRecorder>(env, evaluator.get(), &paths);
    });
    return paths;
}

}  // namespace qorvel::enginetest

#endif
