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

// The model multiplies the predecessor's mantissa by this node's factors; the
// result is brought back to [0.5, 1) and the exponent carried on.
void EvaluatorRecorder::evaluateAnyNode(Node& node) {
    SimpleRecorder::evaluateAnyNode(node);
    myEvaluator->evaluate(node, *myEnvironment);
    int shift = 0;
    const double mantissa = std::frexp(node.probability(), &shift);
    if (!std::isfinite(mantissa)) shift = 0;
    node.setProbability(mantissa);
    node.setExponent((node.previous() ? node.previous()->exponent() : 0) + shift);
}

void EvaluatorRecorder::goodPath(Path& path) {
    SimpleRecorder::goodPath(path);
    const Node& last = *myEnvironment->currentNode();
    if (last.probability() == 0.0) return;
    if (myCaseLikelihood == 0.0) {
        myCaseLikelihood = last.probability();
        myCaseExponent = last.exponent();
        return;
    }
    // Both terms are brought to the larger exponent; a term 2^1100 times
    // smaller than the other is lost in rounding anyway.
    const auto shifted = [](double mantissa, std::int64_t shift) {
        return std::ldexp(mantissa, static_cast<int>(std::max<std::int64_t>(shift, -2100)));
    };
    if (last.exponent() > myCaseExponent) {
        myCaseLikelihood = shifted(myCaseLikelihood, myCaseExponent - last.exponent()) +
                           last.probability();
        myCaseExponent = last.exponent();
    } else {
        myCaseLikelihood += shifted(last.probability(), last.exponent() - myCaseExponent);
    }
    int shift = 0;
    myCaseLikelihood = std::frexp(myCaseLikelihood, &shift);
    if (std::isfinite(myCaseLikelihood)) myCaseExponent += shift;
}

void EvaluatorRecorder::finishCase() {
    finishCaseCounts();
    // Where the likelihood is a normal double, its logarithm is taken whole,
    // as without scaling; below that the exponent is added separately.
    if (myCaseExponent > -1000)
        myLogLikelihood +=
            std::log(std::ldexp(myCaseLikelihood, static_cast<int>(myCaseExponent)));
    else
        myLogLikelihood += std::log(myCaseLikelihood) +
                           static_cast<double>(myCaseExponent) * std::log(2.0);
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
