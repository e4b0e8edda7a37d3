#include "engine/Recorder.h"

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
}

void SimpleRecorder::evaluateNode(Node& node) {
    if (node.isEvaluated()) return;
    if (Node* previous = node.previous()) {
        myEnvironment->setCurrentNode(previous);
        evaluateNode(*previous);
        myEnvironment->setCurrentNode(&node);
    }
    evaluateAnyNode(node);
}

void SimpleRecorder::evaluateAnyNode(Node& node) {
    ++myNGoodNodes;
    node.setEvaluated();
}

void SimpleRecorder::goodPath(Path& path) {
    evaluateNode(*myEnvironment->currentNode());
    ++myNCaseGoodPaths;
    myNPathNodes += path.size();
}

void SimpleRecorder::finishCaseCounts() {
    if (myNCaseGoodPaths == 0)
        throw DataModelInconsistency(myEnvironment->dataIterator()->subject(),
                                     " Observed path can't come from Model.");
    myNGoodPaths += myNCaseGoodPaths;
}

void SimpleRecorder::finishCase() { finishCaseCounts(); }

void EvaluatorRecorder::startSession() {
    SimpleRecorder::startSession();
    myLogLikelihood = 0.0;
}

void EvaluatorRecorder::startCase() {
    SimpleRecorder::startCase();
    myCaseLikelihood = 0.0;
}

// The root's probability is fixed by the model's evaluation of it, which also gives 1.
void EvaluatorRecorder::startTree(double /*probability*/) {
    myEnvironment->currentNode()->setProbability(1.0);
}

void EvaluatorRecorder::evaluateAnyNode(Node& node) {
    SimpleRecorder::evaluateAnyNode(node);
    myEvaluator->evaluate(node, *myEnvironment);
}

void EvaluatorRecorder::goodPath(Path& path) {
    SimpleRecorder::goodPath(path);
    myCaseLikelihood += myEnvironment->currentNode()->probability();
}

void EvaluatorRecorder::finishCase() {
    finishCaseCounts();
    myLogLikelihood += std::log(myCaseLikelihood);
}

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
