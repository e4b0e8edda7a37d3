#ifndef QORVEL_CPPTESTS_TERMS_TERMSSETUP_H
#define QORVEL_CPPTESTS_TERMS_TERMSSETUP_H

#include <cstddef>
#include <memory>
#include <vector>

#include "context/Environment.h"
#include "core/Array1D.h"
#include "core/Path.h"
#include "core/TimePoint.h"
#include "data/Data.h"
#include "data/DataIterator.h"
#include "terms/LinearProduct.h"

namespace qorvel {
namespace test {

// A small data set of one case and an Environment over it, whose current node
// can be put at any data row. Covariate blocks are given the host's way: all
// rows of the first covariate, then all rows of the next.
class TermsSetup {
public:
    TermsSetup(std::size_t rows, const std::vector<double>& covariates, std::size_t nCovariates,
               const std::vector<double>& misclassification = {},
               std::size_t nMisclassification = 0, std::size_t historySize = 0)
        : mySubject(rows, 1), myTime(rows), myState(rows, 0) {
        for (std::size_t r = 0; r < rows; ++r) myTime[r] = static_cast<double>(r);
        myData = std::make_unique<Data>(rows, mySubject.data(), myTime.data(), myState.data(),
                                        covariates.data(), nCovariates, misclassification.data(),
                                        nMisclassification);
        myEnv = std::make_unique<Environment>(std::make_unique<Path>(historySize), myData.get(),
                                              nullptr);
        myTimePoints.reserve(rows);
        for (std::size_t r = 0; r < rows; ++r) myTimePoints.emplace_back(myTime[r], true, r);
    }

    Environment& env() { return *myEnv; }
    const Data& data() const { return *myData; }

    // Appends a node at data row `row` and makes it the current node.
    Node* moveTo(std::size_t row, const Array1D<double>& history = {}) {
        Node* node = myEnv->path().pathPush(StatePoint(0, myTime[row]), myTimePoints[row]);
        if (history.size() != 0) node->historyValues() = history;
        myEnv->setCurrentNode(node);
        return node;
    }

private:
    std::vector<int> mySubject;
    std::vector<double> myTime;
    std::vector<int> myState;
    std::vector<TimePoint> myTimePoints;  // reserved up front: nodes keep their addresses
    std::unique_ptr<Data> myData;
    std::unique_ptr<Environment> myEnv;  // last: it goes first, before what it points to
};

// Stands in for a linear product and counts how often its consumers ask it for
// a change test and for its values. Everything else passes to the wrapped one.
class CountingLinearProduct : public AbstractLinearProduct {
public:
    explicit CountingLinearProduct(std::unique_ptr<AbstractLinearProduct> inner)
        : myInner(std::move(inner)) {}

    void release(ScratchPad* pad) const override { myInner->release(pad); }
    bool isChanged(Environment& env, const ScratchData* memento) const override {
        ++myChangeTests;
        return myInner->isChanged(env, memento);
    }
    void memento(Environment& env, std::unique_ptr<ScratchData>* slot) const override {
        myInner->memento(env, slot);
    }
    std::size_t size() const override { return myInner->size(); }
    const Array1D<double>& evaluate(Environment& env) const override {
        ++myEvaluations;
        return myInner->evaluate(env);
    }
    void addGradient(Environment& env, std::size_t begin, std::size_t end, const double* weights,
                     double* gradient) const override {
        myInner->addGradient(env, begin, end, weights, gradient);
    }

    int changeTests() const { return myChangeTests; }
    int evaluations() const { return myEvaluations; }

private:
    std::unique_ptr<AbstractLinearProduct> myInner;
    mutable int myChangeTests = 0;
    mutable int myEvaluations = 0;
};

}  // namespace test
}  // namespace qorvel

#endif
