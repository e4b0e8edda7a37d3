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
    myCaseLikelihood = 0.0;
    myCaseExponent = 0;
}

// The root's probability is fixed by the model's evaluation of it, which also gives 1.
void EvaluatorRecorder::startTree(double /*probability*/) {
    myEnvironment->currentNode()->setProbability(1.0);
    myEnvironment->currentNode()->setExponent(0);
}

namespace {

// Probabilities below kTiny are multiplied by kScale (exact: a power of two)
// and the exponent lowered by kScaleExponent, so that no product of a node's
// factors leaves the range of normal doubles.
constexpr double kTiny = 0x1p-256;
constexpr double kScale = 0x1p256;
constexpr std::int64_t kScaleExponent = 256;

void rescale(double& value, std::int64_t& exponent) {
    while (value < kTiny && value > 0) {  // false for NaN
        value *= kScale;
        exponent -= kScaleExponent;
    }
}

}  // namespace

// The model multiplies the predecessor's scaled probability by this node's
// factors; the node inherits the predecessor's exponent.
void EvaluatorRecorder::evaluateAnyNode(Node& node) {
    SimpleRecorder::evaluateAnyNode(node);
    mySteps.evaluate(node, *myEnvironment);
    double probability = node.probability();
    std::int64_t exponent = node.previous() ? node.previous()->exponent() : 0;
    rescale(probability, exponent);
    node.setProbability(probability);
    node.setExponent(exponent);
}

void EvaluatorRecorder::goodPath(Path& path) {
    SimpleRecorder::goodPath(path);
    const Node& last = *myEnvironment->currentNode();
    const double probability = last.probability();
    const std::int64_t exponent = last.exponent();
    // The term with the smaller exponent is brought to the larger; shifted
    // by more than 2^-1100 it is lost in rounding anyway.
    const auto shifted = [](double value, std::int64_t shift) {
        return std::ldexp(value, static_cast<int>(std::max<std::int64_t>(shift, -1100)));
    };
    if (myCaseLikelihood == 0.0) {
        myCaseLikelihood = probability;
        myCaseExponent = exponent;
    } else if (exponent == myCaseExponent) {
        myCaseLikelihood += probability;
    } else if (exponent > myCaseExponent) {
        myCaseLikelihood = shifted(myCaseLikelihood, myCaseExponent - exponent) + probability;
        myCaseExponent = exponent;
    } else {
        myCaseLikelihood += shifted(probability, exponent - myCaseExponent);
    }
    rescale(myCaseLikelihood, myCaseExponent);
}

void EvaluatorRecorder::finishCase() {
    finishCaseCounts();
    myLogLikelihood +=
        std::log(myCaseLikelihood) + static_cast<double>(myCaseExponent) * std::log(2.0);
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
