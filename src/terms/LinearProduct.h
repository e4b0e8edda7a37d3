#ifndef QORVEL_TERMS_LINEARPRODUCT_H
#define QORVEL_TERMS_LINEARPRODUCT_H

#include <cstddef>
#include <memory>
#include <ostream>
#include <vector>

#include "context/ScratchPad.h"
#include "core/Array1D.h"
#include "terms/Coefficients.h"
#include "terms/Covariates.h"

namespace qorvel {

class Environment;

// The vector of linear predictors eta a specification turns into probabilities:
// one value per allowed cell of its permission matrix.
//
// Change protocol: a consumer keeps a memento slot (null at first); when
// isChanged(env, slot) is true it calls evaluate(env) and then memento(env, &slot).
class AbstractLinearProduct : public ScratchDataProducer {
public:
    ~AbstractLinearProduct() override = default;

    // Whether evaluate(env) may differ from the result `memento` was taken with.
    virtual bool isChanged(Environment& env, const ScratchData* memento) const = 0;
    // Records in *slot the inputs of the last evaluation.
    virtual void memento(Environment& env, std::unique_ptr<ScratchData>* slot) const = 0;
    // The number of linear predictors.
    virtual std::size_t size() const = 0;
    // The linear predictors at the current node; the reference stays valid until
    // this product recomputes or the cache is cleared.
    virtual const Array1D<double>& evaluate(Environment& env) const = 0;
    // gradient[p] += sum over predictors j in [begin, end) of weights[j - begin]
    // times d eta_j / d(parameter p), at the current node (the covariates
    // evaluate() would read there).
    virtual void addGradient(Environment& env, std::size_t begin, std::size_t end,
                             const double* weights, double* gradient) const = 0;
    // Whether evaluate() reads the data row's regular covariates
    // (`misclassificationBlock` false) or its misclassification covariates (true).
    virtual bool readsCovariates(bool misclassificationBlock) const {
        (void)misclassificationBlock;
        return false;
    }
    // Whether evaluate() reads path-dependent values (of the current node's predecessor).
    virtual bool readsPathValues() const { return false; }
    virtual std::ostream& printOn(std::ostream& os) const;
};

// The intercepts alone. Keeps nothing in the cache: its result is the
// intercepts themselves, and it counts as changed only until a token is recorded.
class ConstantLinearProduct : public AbstractLinearProduct {
public:
    // The token recording that the constant values were taken.
    class TScratchData : public ScratchData {};

    explicit ConstantLinearProduct(std::unique_ptr<InterceptCoefficients> intercepts);

    void release(ScratchPad* pad) const override;
    bool isChanged(Environment& env, const ScratchData* memento) const override;
    void memento(Environment& env, std::unique_ptr<ScratchData>* slot) const override;
    std::size_t size() const override;
    const Array1D<double>& evaluate(Environment& env) const override;
    void addGradient(Environment& env, std::size_t begin, std::size_t end, const double* weights,
                     double* gradient) const override;
    std::ostream& printOn(std::ostream& os) const override;

    const InterceptCoefficients& intercepts() const { return *myIntercepts; }

private:
    std::unique_ptr<InterceptCoefficients> myIntercepts;
};

// The products of the current data row's covariates (regular or
// misclassification) with slopes, recomputed only when that vector changes.
class DataLinearProduct : public AbstractLinearProduct {
public:
    class ScratchDataLinearProduct : public ScratchData {
    public:
        ScratchDataLinearProduct(const Array2D<double>& matrix, std::size_t size)
            : myCovariates(matrix), myResult(size) {}

        MatrixCovariates& covariates() { return myCovariates; }
        Array1D<double>& result() { return myResult; }
        std::unique_ptr<ScratchData>& covariatesMemento() { return myCovariatesMemento; }

    private:
        MatrixCovariates myCovariates;
        Array1D<double> myResult;
        std::unique_ptr<ScratchData> myCovariatesMemento;  // of the covariates myResult came from
    };

    DataLinearProduct(std::unique_ptr<SlopeCoefficients> slopes, bool isMisclassification);

    // This product's item in `env`, created over env.data()'s matrix on first use.
    ScratchDataLinearProduct& scratch(Environment& env) const;

    void release(ScratchPad* pad) const override;
    bool isChanged(Environment& env, const ScratchData* memento) const override;
    // The memento is a MatrixCovariates::Memento.
    void memento(Environment& env, std::unique_ptr<ScratchData>* slot) const override;
    std::size_t size() const override;
    const Array1D<double>& evaluate(Environment& env) const override;
    void addGradient(Environment& env, std::size_t begin, std::size_t end, const double* weights,
                     double* gradient) const override;
    bool readsCovariates(bool misclassificationBlock) const override {
        return misclassificationBlock == myIsMisclassification;
    }
    std::ostream& printOn(std::ostream& os) const override;

    const SlopeCoefficients& slopes() const { return *mySlopes; }
    bool isMisclassification() const { return myIsMisclassification; }

private:
    std::unique_ptr<SlopeCoefficients> mySlopes;
    bool myIsMisclassification;  // read the misclassification covariates, not the regular ones
};

// The products of path-dependent values with slopes. Path values change along
// every path, so this product recomputes at every evaluation and records nothing.
class PathDependentLinearProduct : public AbstractLinearProduct {
public:
    class ScratchPathDependentLinearProduct : public ScratchData {
    public:
        explicit ScratchPathDependentLinearProduct(const Array1D<unsigned long long>& indices)
            : myCovariates(indices) {}

        PathCovariates& covariates() { return myCovariates; }

    private:
        PathCovariates myCovariates;
    };

    // `indices`: for each path-dependent covariate, its slot in a node's historyValues().
    PathDependentLinearProduct(std::unique_ptr<SlopeCoefficients> slopes,
                               const Array1D<unsigned long long>& indices);

    void release(ScratchPad* pad) const override;
    bool isChanged(Environment& env, const ScratchData* memento) const override;
    void memento(Environment& env, std::unique_ptr<ScratchData>* slot) const override;
    std::size_t size() const override;
    // The reference points into the slopes' item in `env`.
    const Array1D<double>& evaluate(Environment& env) const override;
    void addGradient(Environment& env, std::size_t begin, std::size_t end, const double* weights,
                     double* gradient) const override;
    bool readsPathValues() const override { return myIndices.size() > 0; }
    std::ostream& printOn(std::ostream& os) const override;

    const SlopeCoefficients& slopes() const { return *mySlopes; }
    const Array1D<unsigned long long>& indices() const { return myIndices; }

private:
    ScratchPathDependentLinearProduct& scratch(Environment& env) const;

    std::unique_ptr<SlopeCoefficients> mySlopes;
    Array1D<unsigned long long> myIndices;
};

// The element-wise sum of its members, which all have the same size. It has no
// change test of its own beyond its members': its memento holds one per member.
class SumLinearProducts : public AbstractLinearProduct {
public:
    class State : public ScratchData {
    public:
        explicit State(std::size_t size) : mySum(size) {}

        Array1D<double>& sum() { return mySum; }

    private:
        Array1D<double> mySum;
    };

    // One memento slot per member, in member order.
    class Memento final : public ScratchData {
    public:
        explicit Memento(std::size_t members) : mySlots(members) {}

        std::vector<std::unique_ptr<ScratchData>>& slots() { return mySlots; }
        const std::vector<std::unique_ptr<ScratchData>>& slots() const { return mySlots; }

    private:
        std::vector<std::unique_ptr<ScratchData>> mySlots;
    };

    SumLinearProducts() = default;

    // Appends a member and takes ownership of it; a null member is rejected with
    // std::invalid_argument and leaves the sum unchanged.
    void insert(std::unique_ptr<AbstractLinearProduct> member);
    const std::vector<std::unique_ptr<AbstractLinearProduct>>& members() const { return myMembers; }

    void release(ScratchPad* pad) const override;
    bool isChanged(Environment& env, const ScratchData* memento) const override;
    // A slot holding anything but a SumLinearProducts::Memento raises std::bad_cast.
    void memento(Environment& env, std::unique_ptr<ScratchData>* slot) const override;
    // The first member's size; a sum needs at least one member.
    std::size_t size() const override;
    // Re-adds the members at every call; each serves its own cached vector.
    const Array1D<double>& evaluate(Environment& env) const override;
    void addGradient(Environment& env, std::size_t begin, std::size_t end, const double* weights,
                     double* gradient) const override;
    bool readsCovariates(bool misclassificationBlock) const override;
    bool readsPathValues() const override;
    std::ostream& printOn(std::ostream& os) const override;

private:
    std::vector<std::unique_ptr<AbstractLinearProduct>> myMembers;
};

}  // namespace qorvel

#endif
