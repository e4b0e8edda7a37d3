#ifndef QORVEL_CONTEXT_ENVIRONMENT_H
#define QORVEL_CONTEXT_ENVIRONMENT_H

#include <functional>
#include <memory>
#include <valarray>
#include <vector>

#include "context/AbstractDataIterator.h"
#include "context/Interrupted.h"
#include "context/ScratchPad.h"
#include "core/Path.h"
#include "core/TimePoint.h"

namespace qorvel {

class Data;

// A source of uniform numbers on (0, 1). The package installs the host's
// stream; tests install chosen numbers.
using UniformSource = std::function<double()>;

// Asks the host whether the user wants the run stopped. It must return
// without unwinding anything: the engine throws Interrupted itself.
using InterruptCheck = std::function<bool()>;

// The one evaluation context: where the evaluation stands (case, grid, path,
// node), and the cache in which the model terms keep their results.
class Environment : public ScratchPad {
public:
    Environment(std::unique_ptr<Path> path, const Data* data,
                std::unique_ptr<AbstractDataIterator> dataIterator);
    ~Environment() override;

    Path& path() { return *myPath; }
    const Path& path() const { return *myPath; }
    std::vector<TimePoint>& timeSteps() { return myTimeSteps; }
    const std::vector<TimePoint>& timeSteps() const { return myTimeSteps; }
    const Data* data() const { return myData; }
    Node* currentNode() const { return myCurrentNode; }
    void setCurrentNode(Node* node) { myCurrentNode = node; }
    AbstractDataIterator* dataIterator() const { return myDataIterator.get(); }
    // Installs a new case selection; the previous iterator is deleted.
    void setDataIterator(std::unique_ptr<AbstractDataIterator> iterator);
    // Installs `iterator` for a while and hands the previous one back.
    std::unique_ptr<AbstractDataIterator> exchangeDataIterator(
        std::unique_ptr<AbstractDataIterator> iterator) {
        myDataIterator.swap(iterator);
        return iterator;
    }

    void setUniformSource(UniformSource source) { myUniform = std::move(source); }

    // Installs the host's check; without one no run is ever interrupted.
    void setInterruptCheck(InterruptCheck check) { myInterruptCheck = std::move(check); }
    const InterruptCheck& interruptCheck() const { return myInterruptCheck; }
    // Throws Interrupted when the host's check says so. Runs call it between
    // cases and every so many nodes, where abandoning the run is safe.
    void pollInterrupt() const {
        if (myInterruptCheck && myInterruptCheck()) throw Interrupted();
    }

    // Draws one index with probability proportional to its weight, consuming
    // exactly one uniform number. Weights <= 0 are never chosen; when rounding
    // leaves the total short of the draw, the last positive weight is chosen.
    // With no positive weight at all the result is 0.
    template <class T>
    unsigned randomDraw(const std::valarray<T>& weights);

private:
    std::unique_ptr<Path> myPath;
    // Nodes point into it: it is refilled only between cases, never under a path.
    std::vector<TimePoint> myTimeSteps;
    const Data* myData;
    Node* myCurrentNode;
    std::unique_ptr<AbstractDataIterator> myDataIterator;
    UniformSource myUniform;
    InterruptCheck myInterruptCheck;
};

template <class T>
unsigned Environment::randomDraw(const std::valarray<T>& weights) {
    const double u = myUniform();
    double total = 0.0;
    unsigned lastPositive = 0;
    for (std::size_t i = 0; i < weights.size(); ++i) {
        if (!(weights[i] > 0)) continue;
        total += weights[i];
        lastPositive = static_cast<unsigned>(i);
        if (total >= u) return lastPositive;
    }
    return lastPositive;
}

}  // namespace qorvel

#endif
