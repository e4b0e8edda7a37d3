#ifndef QORVEL_TERMS_SPECIFICATION_H
#define QORVEL_TERMS_SPECIFICATION_H

#include <cstddef>
#include <memory>
#include <ostream>
#include <vector>

#include "context/ScratchPad.h"
#include "core/Array1D.h"
#include "core/Array2D.h"
#include "terms/LinearProduct.h"

namespace qorvel {

class Environment;

// A square matrix of probabilities over states at the current node: for
// transitions row = state left and column = state entered, for
// misclassification row = true state and column = observed state.
class AbstractSpecification : public ScratchDataProducer {
public:
    // `allowed` is n x n; cell (i, j), i != j, says whether moving from i to j
    // (or observing i as j) may have a nonzero probability. The diagonal is not read.
    explicit AbstractSpecification(std::unique_ptr<Array2D<bool>> allowed);
    ~AbstractSpecification() override;

    const Array2D<bool>& allowed() const { return *myAllowed; }

    // The n x n probability matrix at the current node; valid until this
    // specification recomputes it or the cache is cleared.
    virtual const Array2D<double>& evaluate(Environment& env) const = 0;
    virtual bool isChanged(Environment& env, const ScratchData* memento) const = 0;
    virtual void memento(Environment& env, std::unique_ptr<ScratchData>* slot) const = 0;
    // gradient[p] += sum over columns k of weights[k] times d log P(row, k) /
    // d(parameter p), P being the matrix evaluate(env) gives at the current
    // node; `weights` has one entry per state and is zero wherever P is.
    virtual void addLogGradient(Environment& env, unsigned row, const double* weights,
                                double* gradient) const = 0;
    // derivatives[k * stride + p] += d P(row, k) / d(parameter p) for every
    // column k and parameter position p (stride at least the length of the
    // parameter vector), P being evaluate(env) at the current node. By default
    // P(row, k) times its log-gradient, cell by cell.
    virtual void addRowDerivatives(Environment& env, unsigned row, double* derivatives,
                                   std::size_t stride) const;
    // Whether evaluate() reads the data row's regular covariates
    // (`misclassificationBlock` false) or its misclassification covariates (true).
    virtual bool readsCovariates(bool misclassificationBlock) const {
        (void)misclassificationBlock;
        return false;
    }
    // Whether evaluate() reads path-dependent values, so that its matrix may
    // differ between nodes at the same data row.
    virtual bool readsPathValues() const { return false; }
    // Whether cell (row, column) is 0 by the model's structure, whatever the
    // parameters; a logit's probability that underflows to 0 is not.
    virtual bool isStructuralZero(unsigned row, unsigned column) const {
        return row != column && !allowed()(row, column);
    }

private:
    std::unique_ptr<Array2D<bool>> myAllowed;
};

// A multinomial logit per row over the row's allowed destinations, with staying
// (or a correct observation) as the reference category. The linear predictors
// are consumed row by row, allowed columns in increasing order, diagonal skipped.
class Specification : public AbstractSpecification {
public:
    class Scratch : public ScratchData {
    public:
        Scratch(std::size_t rows, std::size_t columns) : myResult(rows, columns) {}

        Array2D<double>& result() { return myResult; }
        std::unique_ptr<ScratchData>& linearProductMemento() { return myLinearProductMemento; }

    private:
        Array2D<double> myResult;
        std::unique_ptr<ScratchData> myLinearProductMemento;  // of the eta myResult came from
    };

    // The linear product has one predictor per true off-diagonal cell of `allowed`.
    Specification(std::unique_ptr<Array2D<bool>> allowed,
                  std::unique_ptr<AbstractLinearProduct> linearProduct);

    void release(ScratchPad* pad) const override;
    // Recomputed only when the linear product reports a change.
    const Array2D<double>& evaluate(Environment& env) const override;
    bool isChanged(Environment& env, const ScratchData* memento) const override;
    void memento(Environment& env, std::unique_ptr<ScratchData>* slot) const override;
    // d log P(i, k) / d eta(i, c) = [k == c] - P(i, c), chained through the linear product.
    void addLogGradient(Environment& env, unsigned row, const double* weights,
                        double* gradient) const override;
    bool readsCovariates(bool misclassificationBlock) const override {
        return myLinearProduct->readsCovariates(misclassificationBlock);
    }
    bool readsPathValues() const override { return myLinearProduct->readsPathValues(); }

    // Fills the allowed cells and the diagonal of `result` from `eta`; the other
    // cells are left as they are.
    void computeResult(Array2D<double>& result, const Array1D<double>& eta) const;
    // Row `row` of the matrix computeResult makes from `eta`, into values[0]
    // ... values[n - 1], with 0 in the cells that are not allowed: the same
    // numbers, for a caller that needs only the row of the state left.
    void computeRow(std::size_t row, const Array1D<double>& eta, double* values) const;
    // The same from the row's own predictors alone, rowEta[0] ... rowEta[c - 1]
    // for its c allowed cells in increasing column order.
    void computeRowFrom(std::size_t row, const double* rowEta, double* values) const;

    const AbstractLinearProduct& linearProduct() const { return *myLinearProduct; }

private:
    // The allowed cells and the diagonal of row `row`, into values[0] ...
    // values[n - 1], from the row's own predictors.
    void fillRow(std::size_t row, const double* eta, double* values) const;

    std::unique_ptr<AbstractLinearProduct> myLinearProduct;
    std::vector<std::size_t> myRowStart;  // the first linear predictor of each row, and the count
    std::vector<std::size_t> myColumnOf;  // per linear predictor, the column of its cell
};

// Fixed misclassification probabilities, checked once at construction. Row j's
// allowed off-diagonal cells take the intercepts in order; the diagonal keeps
// what is left, which must stay positive.
class SimpleSpecification : public AbstractSpecification {
public:
    // The token recording that the fixed matrix was taken.
    class Memento : public ScratchData {};

    // Throws InconsistentModel when an intercept exceeds 1 or is negative, or when
    // a row's error probabilities leave nothing for the correct observation.
    SimpleSpecification(std::unique_ptr<ConstantLinearProduct> constants, unsigned long long n,
                        std::unique_ptr<Array2D<bool>> allowed);

    void release(ScratchPad* pad) const override;
    const Array2D<double>& evaluate(Environment& env) const override;
    bool isChanged(Environment& env, const ScratchData* memento) const override;
    void memento(Environment& env, std::unique_ptr<ScratchData>* slot) const override;
    // The error probabilities are the parameters; the diagonal is one minus the rest of its row.
    void addLogGradient(Environment& env, unsigned row, const double* weights,
                        double* gradient) const override;
    // A fixed probability of 0 is structural.
    bool isStructuralZero(unsigned row, unsigned column) const override {
        return myProbabilities(row, column) == 0.0;
    }

    const Array2D<double>& probabilities() const { return myProbabilities; }

private:
    std::unique_ptr<ConstantLinearProduct> myConstants;
    Array2D<double> myProbabilities;
};

// The permission matrix alone.
std::ostream& operator<<(std::ostream& os, const AbstractSpecification& specification);
std::ostream& operator<<(std::ostream& os, const Specification& specification);
std::ostream& operator<<(std::ostream& os, const SimpleSpecification& specification);

}  // namespace qorvel

#endif
