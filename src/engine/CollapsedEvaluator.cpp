#include "engine/CollapsedEvaluator.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "data/Data.h"
#include "data/DataIterator.h"

namespace qorvel {
namespace {

std::uint64_t hashOf(const Node& node) {
    std::uint64_t h = node.state();
    const Array1D<double>& values = node.historyValues();
    for (std::size_t k = 0; k < values.size(); ++k) {
        std::uint64_t bits;
        std::memcpy(&bits, &values[k], sizeof bits);
        h ^= bits + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
    }
    h ^= h >> 30;
    h *= 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 27;
    h *= 0x94D049BB133111EBULL;
    return h ^ (h >> 31);
}

// Bitwise equality: nodes that agree bit for bit have the same future.
bool isSameNode(const Node& a, const Node& b) {
    if (a.state() != b.state()) return false;
    const Array1D<double>& x = a.historyValues();
    const Array1D<double>& y = b.historyValues();
    return x.size() == 0 || std::memcmp(&x[0], &y[0], x.size() * sizeof(double)) == 0;
}

// mantissa * 2^exponent with |shift| bounded, so that ldexp gets an int.
double shifted(double mantissa, std::int64_t shift) {
    const std::int64_t bound = 1 << 14;
    return std::ldexp(mantissa, static_cast<int>(std::clamp(shift, -bound, bound)));
}

}  // namespace

CollapsedEvaluator::CollapsedEvaluator(Environment* env, const Model* model,
                                       StateTimeClassifier* classifier, bool doLikelihood)
    : AbstractPathGenerator(env),
      myModel(model),
      myStateTimeClassifier(classifier),
      myEvaluator(model),
      myDoLikelihood(doLikelihood),
      myNStates(model->nStates()),
      myNodes(model->nHistoryComputers()),
      myProbe(StatePoint(0, 0.0), nullptr, model->nHistoryComputers()),
      myTransitionRow(myNStates),
      myErrorColumn(myNStates) {}

void CollapsedEvaluator::startSession() {
    myLogLikelihood = 0.0;
    myNCases = myNGoodPaths = myNGoodNodes = myNBadNodes = myNPathNodes = 0.0;
}

void CollapsedEvaluator::startCase() {
    AbstractPathGenerator::startCase();
    myNCases += 1.0;
    myCaseGoodPaths = 0.0;
    myCaseMantissa = 0.0;
    myCaseExponent = 0;
}

void CollapsedEvaluator::startTree(const StatePoint& root, double probability) {
    AbstractPathGenerator::startTree(root, probability);
    myStateTimeClassifier->startTree(myEnvironment);
    const auto& steps = myEnvironment->timeSteps();
    // The last time point is always terminal, so this stops on the grid.
    std::size_t last = 0;
    while (!myStateTimeClassifier->isTerminal(StatePoint(root.state(), steps[last].time()),
                                              myEnvironment))
        ++last;
    myCaseGoodPaths += countTree(root.state(), last);
    if (!myDoLikelihood || !myCanComplete[at(0, root.state())]) return;
    double mantissa = 0.0;
    std::int64_t exponent = 0;
    evaluateTree(last, mantissa, exponent);
    if (myCaseMantissa == 0.0) {
        myCaseMantissa = mantissa;
        myCaseExponent = exponent;
    } else if (exponent > myCaseExponent) {
        myCaseMantissa = shifted(myCaseMantissa, myCaseExponent - exponent) + mantissa;
        myCaseExponent = exponent;
    } else {
        myCaseMantissa += shifted(mantissa, exponent - myCaseExponent);
    }
    myEnvironment->setCurrentNode(&myEnvironment->path().front());
}

void CollapsedEvaluator::finishCase() {
    if (myCaseGoodPaths == 0.0)
        throw DataModelInconsistency(myEnvironment->dataIterator()->subject(),
                                     " Observed path can't come from Model.");
    myNGoodPaths += myCaseGoodPaths;
    if (myDoLikelihood)
        myLogLikelihood +=
            std::log(myCaseMantissa) + static_cast<double>(myCaseExponent) * std::log(2.0);
}

void CollapsedEvaluator::getResults(double* results) const {
    results[0] = myDoLikelihood ? myLogLikelihood : 0.0;
    results[1] = myNCases;
    results[2] = myNGoodPaths;
    results[3] = myNGoodNodes;
    results[4] = myNBadNodes;
    results[5] = myNPathNodes;
}

bool CollapsedEvaluator::isCandidate(unsigned from, unsigned to) const {
    return to == from || myModel->transition()->allowed()(from, to);
}

// The classifier and the successor rule read only the state and the time
// point, so the shape of the tree is known per (level, state) before anything
// is evaluated.
double CollapsedEvaluator::countTree(unsigned root, std::size_t last) {
    const unsigned n = myNStates;
    const std::size_t points = (last + 1) * n;
    const auto& steps = myEnvironment->timeSteps();
    myAdmissible.assign(points, 0);
    myCanComplete.assign(points, 0);
    myTreeNodes.assign(points, 0.0);
    myAdmissible[at(0, root)] = 1;  // the root is never offered to the classifier
    for (std::size_t k = 1; k <= last; ++k)
        for (unsigned s = 0; s < n; ++s)
            myAdmissible[at(k, s)] = myStateTimeClassifier->isOK(
                StatePoint(s, steps[k].time()), steps[k], myEnvironment);
    for (unsigned s = 0; s < n; ++s) myCanComplete[at(last, s)] = myAdmissible[at(last, s)];
    for (std::size_t k = last; k-- > 0;)
        for (unsigned s = 0; s < n; ++s) {
            if (!myAdmissible[at(k, s)]) continue;
            for (unsigned i = 0; i < n; ++i)
                if (isCandidate(s, i) && myCanComplete[at(k + 1, i)]) {
                    myCanComplete[at(k, s)] = 1;
                    break;
                }
        }
    myTreeNodes[at(0, root)] = 1.0;
    for (std::size_t k = 0; k < last; ++k)
        for (unsigned s = 0; s < n; ++s) {
            const double nodes = myTreeNodes[at(k, s)];
            if (nodes == 0.0) continue;
            for (unsigned i = 0; i < n; ++i) {
                if (!isCandidate(s, i)) continue;
                if (myAdmissible[at(k + 1, i)])
                    myTreeNodes[at(k + 1, i)] += nodes;
                else
                    myNBadNodes += nodes;
            }
        }
    double paths = 0.0;
    for (unsigned s = 0; s < n; ++s) paths += myTreeNodes[at(last, s)];
    for (std::size_t p = 0; p < points; ++p)
        if (myCanComplete[p]) myNGoodNodes += myTreeNodes[p];
    myNPathNodes += paths * static_cast<double>(last + 1);
    return paths;
}

void CollapsedEvaluator::evaluateTree(std::size_t last, double& mantissa, std::int64_t& exponent) {
    myNodes.releaseAll();
    myMerged.clear();
    myLevelStart.clear();
    mySuccessors.clear();
    Node& root = myEnvironment->path().front();
    // The tree has a complete path, so the exhaustive run evaluates the root first.
    myEnvironment->setCurrentNode(&root);
    myEvaluator.evaluate(root, *myEnvironment);
    myMerged.push_back(Merged{&root, 0, 0});
    myLevelStart.push_back(0);
    myLevelStart.push_back(1);
    exponent = 0;
    bool fails = false;
    for (std::size_t k = 0; k < last; ++k) {
        if (expandLevel(k)) fails = true;
        if (k + 1 == last) break;
        // Scaling by a power of two is exact and keeps long cases from underflowing.
        double sum = 0.0;
        for (std::size_t m = myLevelStart[k + 1]; m < myLevelStart[k + 2]; ++m)
            sum += myMerged[m].node->probability();
        if (!(sum > 0.0) || !std::isfinite(sum)) continue;
        int e = 0;
        std::frexp(sum, &e);
        for (std::size_t m = myLevelStart[k + 1]; m < myLevelStart[k + 2]; ++m) {
            Node& node = *myMerged[m].node;
            node.setProbability(std::ldexp(node.probability(), -e));
        }
        exponent += e;
    }
    if (fails) raiseFirstFailure();
    mantissa = 0.0;
    for (std::size_t m = myLevelStart[last]; m < myLevelStart[last + 1]; ++m)
        mantissa += myMerged[m].node->probability();
}

// Only children that can reach the last level are made: those are exactly the
// nodes the exhaustive run evaluates. A child that fails is not made either;
// whether its error is the one to raise is decided once the tree is built.
bool CollapsedEvaluator::expandLevel(std::size_t k) {
    const unsigned n = myNStates;
    const TimePoint& next = myEnvironment->timeSteps()[k + 1];
    const std::size_t begin = myLevelStart[k], end = myLevelStart[k + 1];
    const AbstractSpecification* errors = myModel->misclassification();
    int observed = -1;
    if (errors && next.isObservation()) observed = myEnvironment->data()->state()[next.dataIndex()];
    prepareTable((end - begin) * n);
    bool fails = false;
    for (std::size_t m = begin; m < end; ++m) {
        Node* from = myMerged[m].node;
        const unsigned s = from->state();
        const std::size_t codes = mySuccessors.size();
        mySuccessors.resize(codes + n, kNoSuccessor);
        // Both matrices read the next point's data row and `from`'s history
        // values, so one evaluation serves every child of `from`.
        myProbe.reset(StatePoint(s, next.time()), &next);
        myProbe.setPrevious(from);
        myEnvironment->setCurrentNode(&myProbe);
        const Array2D<double>& transition = myModel->transition()->evaluate(*myEnvironment);
        for (unsigned i = 0; i < n; ++i) myTransitionRow[i] = transition(s, i);
        if (observed >= 0) {
            const Array2D<double>& error = errors->evaluate(*myEnvironment);
            for (unsigned i = 0; i < n; ++i)
                myErrorColumn[i] = error(i, static_cast<unsigned>(observed));
        }
        for (unsigned i = 0; i < n; ++i) {
            if (!isCandidate(s, i) || !myCanComplete[at(k + 1, i)]) continue;
            Node* child = myNodes.acquire(StatePoint(i, next.time()), next);
            child->setPrevious(from);
            myEnvironment->setCurrentNode(child);
            if (!fillHistory(*child) || (observed >= 0 && myErrorColumn[i] == 0.0)) {
                myNodes.release(child);
                mySuccessors[codes + i] = kFailing;
                fails = true;
                continue;
            }
            double probability = from->probability() * myTransitionRow[i];
            if (observed >= 0) probability *= myErrorColumn[i];
            child->setProbability(probability);
            mySuccessors[codes + i] = static_cast<std::int64_t>(merge(child, k + 1));
        }
    }
    clearTable();
    myLevelStart.push_back(myMerged.size());
    return fails;
}

bool CollapsedEvaluator::fillHistory(Node& node) {
    try {
        myModel->fillModelData(node, *myEnvironment);
    } catch (const std::out_of_range&) {
        // A logarithm of a value <= 0; raised again by raiseFirstFailure if it comes first.
        return false;
    }
    return true;
}

std::size_t CollapsedEvaluator::merge(Node* node, std::size_t level) {
    const std::uint64_t hash = hashOf(*node);
    std::size_t slot = static_cast<std::size_t>(hash) & myMask;
    for (; mySlots[slot] >= 0; slot = (slot + 1) & myMask) {
        const std::size_t index = static_cast<std::size_t>(mySlots[slot]);
        Merged& found = myMerged[index];
        if (found.hash != hash || !isSameNode(*found.node, *node)) continue;
        found.node->setProbability(found.node->probability() + node->probability());
        myNodes.release(node);
        return index;
    }
    mySlots[slot] = static_cast<std::int64_t>(myMerged.size());
    myUsedSlots.push_back(slot);
    myMerged.push_back(Merged{node, level, hash});
    return myMerged.size() - 1;
}

void CollapsedEvaluator::prepareTable(std::size_t entries) {
    std::size_t size = 16;
    while (size < 2 * entries) size <<= 1;
    if (mySlots.size() < size) mySlots.assign(size, -1);
    myMask = size - 1;
}

void CollapsedEvaluator::clearTable() {
    for (std::size_t slot : myUsedSlots) mySlots[slot] = -1;
    myUsedSlots.clear();
}

// The subtree below every tree node merged into one node is the same, so the
// walk follows one real path of the tree: at each node the children in
// ascending state order, into the first whose subtree fails, until the failing
// child itself, which is evaluated again for real so that its own error rises.
void CollapsedEvaluator::raiseFirstFailure() {
    const unsigned n = myNStates;
    myFailsBelow.assign(myMerged.size(), 0);
    for (std::size_t m = myMerged.size(); m-- > 0;) {
        if (m * n >= mySuccessors.size()) continue;  // the last level
        for (unsigned i = 0; i < n; ++i) {
            const std::int64_t code = mySuccessors[m * n + i];
            if (code == kFailing || (code >= 0 && myFailsBelow[static_cast<std::size_t>(code)])) {
                myFailsBelow[m] = 1;
                break;
            }
        }
    }
    std::size_t m = 0;
    for (;;) {
        // Then one of m's children fails or has a failing subtree.
        if (!myFailsBelow[m])
            throw std::logic_error("CollapsedEvaluator: the walk left the failing subtrees");
        unsigned i = 0;
        std::int64_t code = kNoSuccessor;
        for (; i < n; ++i) {
            code = mySuccessors[m * n + i];
            if (code == kFailing || (code >= 0 && myFailsBelow[static_cast<std::size_t>(code)]))
                break;
        }
        if (code == kFailing) {
            const TimePoint& point = myEnvironment->timeSteps()[myMerged[m].level + 1];
            Node* child = myNodes.acquire(StatePoint(i, point.time()), point);
            child->setPrevious(myMerged[m].node);
            myEnvironment->setCurrentNode(child);
            myEvaluator.evaluate(*child, *myEnvironment);
            throw std::logic_error("CollapsedEvaluator: a failing node evaluated without error");
        }
        m = static_cast<std::size_t>(code);
    }
}

}  // namespace qorvel
