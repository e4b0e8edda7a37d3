#ifndef QORVEL_DATA_DATA_H
#define QORVEL_DATA_DATA_H

#include <cstddef>

#include "core/Array1D.h"
#include "core/Array2D.h"

namespace qorvel {

class AbstractDataIterator;

// All observation rows of all cases, copied once from the host and never
// changed. Row r of a case is column r of each covariate matrix (one matrix
// row per covariate, so columns() is the number of data rows).
class Data {
public:
    // Copies n entries of each row vector, and the two covariate blocks of
    // n x nCovariates and n x nMisclassificationCovariates values stored
    // covariate after covariate (the host's column-major n x p matrices).
    // A block with no elements may be a null pointer.
    Data(std::size_t n, const int* subject, const double* time, const int* state,
         const double* covariates, std::size_t nCovariates,
         const double* misclassificationCovariates, std::size_t nMisclassificationCovariates);

    const Array1D<int>& subject() const { return mySubject; }
    const Array1D<double>& time() const { return myTime; }
    // Observed state of each row, counted from 0; negative when not observed.
    const Array1D<int>& state() const { return myState; }
    const Array2D<double>& covariates() const { return myCovariates; }
    const Array2D<double>& misclassificationCovariates() const {
        return myMisclassificationCovariates;
    }

    // The times of the iterator's current case, in row order.
    Array1D<double> observationTimes(const AbstractDataIterator& it) const;

private:
    Array1D<int> mySubject;
    Array1D<double> myTime;
    Array1D<int> myState;
    Array2D<double> myCovariates;
    Array2D<double> myMisclassificationCovariates;
};

}  // namespace qorvel

#endif
