/*
 * Turns the events of the path walk into counts and, in EvaluatorRecorder, into a log-likelihood.
 * Evaluation is put off until a path is complete: goodPath calls evaluateNode, which passes each
 * node not yet evaluated to the virtual evaluateAnyNode, so nodes on no complete path are never
 * evaluated. Per-case values are reset in startCase and added to the session's totals in
 * finishCase.
 */
#include "engine/Recorder.h"

#include <algorithm>
#include <cmath>

#include "data/DataIterator.h"
#include "model/Model.h"

namespace qorvel {

void SimpleRecorder::startSession() {
    myNCases = myNGoodPaths = myNGoodNodes = myNBadNodes = myNPathNodes = 0;
}

void SimpleRecorder::startCase() {
    myNCaseGoodPaths = 0;
    ++myNCases;
    myPending.reserve(myEnvironment->timeSteps().size());
}

void SimpleRecorder::evaluateNode(Node& node) {
    myPending.clear();
    // Stopping at the first evaluated node relies on all nodes before it being evaluated too,
    // which the root-first order below ensures. After path A-B-C, path A-B-D leaves only D
    // pending.
    for (Node* n = &node; n != nullptr && !n->isEvaluated(); n = n->previous())
        myPending.push_back(n);
    for (auto n = myPending.rbegin(); n != myPending.rend(); ++n) {
        myEnvironment->setCurrentNode(*n);
        evaluateAnyNode(**n);
    }
}

void SimpleRecorder::evaluateAnyNode(Node& node) {
    ++myNGoodNodes;
    node.setEvaluated();
}

void SimpleRecorder::goodPath(Path& path) {
    evaluateNode(*myEnvironment->currentNode());
    ++myNCaseGoodPaths;
    // Shared nodes count again for each path here, unlike in myNGoodNodes: A-B-C and A-B-D give 6
    // path nodes but 4 good nodes.
    myNPathNodes += path.size();
}

void SimpleRecorder::finishCaseCounts() {
    if (myNCaseGoodPaths == 0)
        throw DataModelInconsistency(myEnvironment->dataIterator()->subject(),
                                     " Observed path can't come from Model.");
    myNGoodPaths += myNCaseGoodPaths;
}

void SimpleRecorder::finishCase() { finishCaseCounts(); }

EvaluatorRecorder::EvaluatorRecorder(Environment* env, const Evaluator* evaluator)
    : SimpleRecorder(env), mySteps(evaluator->model(), env->data()) {}

void EvaluatorRecorder::startSession() {
    SimpleRecorder::startSession();
    myLogLikelihood = 0.0;
}

void EvaluatorRecorder::startCase() {
    SimpleRecorder::startCase();
    myCaseLikelihood.clear();
}

// The root's probability is fixed by the model's evaluation of it, which also gives 1.
void EvaluatorRecorder::startTree(double /*probability*/) {
    myEnvironment->currentNode()->setProbability(1.0);
    myEnvironment->currentNode()->setExponent(0);
}

// The model multiplies the predecessor's scaled probability by this node's
// factors; the node inherits the predecessor's exponent, lowered while its
// probability is tiny so that no product of a node's factors leaves the
// range of normal doubles.
void EvaluatorRecorder::evaluateAnyNode(Node& node) {
    SimpleRecorder::evaluateAnyNode(node);
    mySteps.evaluate(node, *myEnvironment);
    double probability = node.probability();
    // A root has no predecessor and starts from exponent 0. As an example of the scaling, 2^-300
    // with exponent 0 becomes 2^-44 with exponent -256.
    std::int64_t exponent = node.previous() ? node.previous()->exponent() : 0;
    ScaledSum::raiseTiny(probability, exponent);
    node.setProbability(probability);
    node.setExponent(exponent);
}

void EvaluatorRecorder::goodPath(Path& path) {
    // The base call must come first, because it evaluates the last node, whose probability is
    // added below.
    SimpleRecorder::goodPath(path);
    const Node& last = *myEnvironment->currentNode();
    myCaseLikelihood.add(last.probability(), last.exponent());
    myCaseLikelihood.raiseTiny();
}

void EvaluatorRecorder::finishCase() {
    // Throws for a case without a complete path, so the log below is not taken of an empty sum.
    finishCaseCounts();
    myLogLikelihood += myCaseLikelihood.log();
}

// With 4 good nodes and 6 path nodes the share printed is 66.7%. The stream's own precision is put
// back at the end.
std::ostream& operator<<(std::ostream& os, const SimpleRecorder& recorder) {
    const std::streamsize precision = os.precision(3);
    os << recorder.nCases() << " cases with " << recorder.nGoodPaths() << " good paths and "
       << recorder.nGoodNodes() << " good nodes." << std::endl;
    os << "The paths had " << recorder.nPathNodes() << " total nodes, so we would calculate only "
       << 100.0 * static_cast<double>(recorder.nGoodNodes()) /
              static_cast<double>(recorder.nPathNodes())
       << "%." << std::endl;
    os << "Average path length = "
       << static_cast<double>(recorder.nPathNodes()) / static_cast<double>(recorder.nGoodPaths())
       << ".  " << recorder.nBadNodes() << " bad nodes." << std::endl;
    os.precision(precision);
    return os;
}

}  // namespace qorvel
