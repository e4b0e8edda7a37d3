#ifndef QORVEL_TERMS_COVARIATES_H
#define QORVEL_TERMS_COVARIATES_H

#include <memory>

#include "context/ScratchPad.h"
#include "core/Array1D.h"
#include "core/Array2D.h"

namespace qorvel {

class Environment;

// The vector of explanatory values x at the Environment's current node, and the
// change test its consumers use to skip recomputation.
//
// A consumer keeps a memento slot (null at first) and, per evaluation, calls
// isChanged with it; only when that is true does it read values() and then
// record them with memento(&slot). The consumer owns what is in the slot.
class AbstractCovariates : public ScratchData {
public:
    ~AbstractCovariates() override = default;

    // Whether the vector at the current node may differ from the one `memento`
    // recorded. A null memento, or one of a foreign type, counts as a change.
    virtual bool isChanged(Environment& env, const ScratchData* memento) = 0;
    // A new record of the vector last read, or null when there is nothing to record.
    virtual std::unique_ptr<ScratchData> memento() const = 0;
    // Records the vector last read in *slot, creating the record when the slot
    // is empty and overwriting it in place otherwise; returns the record.
    virtual ScratchData* memento(std::unique_ptr<ScratchData>* slot) const = 0;
    // The vector at the current node; valid until the next read of this object.
    virtual const Array1D<double>& values(Environment& env) = 0;
};

// Reads the covariates of the current node's data row out of a data matrix
// with one row per covariate and one column per data row.
class MatrixCovariates : public AbstractCovariates {
public:
    // The covariate vector of one data row, with that row.
    class Memento final : public ScratchData {
    public:
        Memento(const Array2D<double>& matrix, const Environment& env);
        // Re-reads the vector at the current data row, keeping the storage when
        // the length is unchanged.
        void capture(const Array2D<double>& matrix, const Environment& env);

        unsigned long long row() const { return myRow; }
        const Array1D<double>& values() const { return myValues; }

    private:
        unsigned long long myRow;
        Array1D<double> myValues;  // element k is matrix(k, myRow)
    };

    // The matrix must outlive this object.
    explicit MatrixCovariates(const Array2D<double>& matrix) : myMatrix(&matrix) {}

    bool isChanged(Environment& env, const ScratchData* memento) override;
    std::unique_ptr<ScratchData> memento() const override;
    ScratchData* memento(std::unique_ptr<ScratchData>* slot) const override;
    const Array1D<double>& values(Environment& env) override;
    // The vector at the current data row, re-read only when the row has moved.
    virtual const Array1D<double>& rawValues(Environment& env);

    const Array2D<double>& matrix() const { return *myMatrix; }

private:
    const Array2D<double>* myMatrix;
    std::unique_ptr<Memento> myCurrent;  // the last read; null until the first
};

// Reads path-dependent values out of the history values of the current node's
// predecessor (of the node itself at the first node of a path). These change
// along every path, so the change test always says so and nothing is recorded.
class PathCovariates : public AbstractCovariates {
public:
    explicit PathCovariates(const Array1D<unsigned long long>& indices)
        : myIndices(indices), myValues(indices.size()) {}

    bool isChanged(Environment& env, const ScratchData* memento) override;
    std::unique_ptr<ScratchData> memento() const override;
    ScratchData* memento(std::unique_ptr<ScratchData>* slot) const override;
    const Array1D<double>& values(Environment& env) override;

    const Array1D<unsigned long long>& indices() const { return myIndices; }

private:
    Array1D<unsigned long long> myIndices;  // positions in a node's historyValues()
    Array1D<double> myValues;               // the vector last read
};

}  // namespace qorvel

#endif
