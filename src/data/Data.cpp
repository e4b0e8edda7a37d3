#include "data/Data.h"

#include <valarray>

#include "data/DataIterator.h"

namespace qorvel {
namespace {

// An empty host vector may arrive as a null pointer, which must not reach the
// copying constructor of the array.
template <class T>
Array1D<T> copyBlock(const T* values, std::size_t count) {
    if (count == 0) return Array1D<T>();
    return Array1D<T>(values, count);
}

}  // namespace

Data::Data(std::size_t n, const int* subject, const double* time, const int* state,
           const double* covariates, std::size_t nCovariates,
           const double* misclassificationCovariates, std::size_t nMisclassificationCovariates)
    : mySubject(copyBlock(subject, n)),
      myTime(copyBlock(time, n)),
      myState(copyBlock(state, n)),
      myCovariates(copyBlock(covariates, n * nCovariates), n),
      myMisclassificationCovariates(
          copyBlock(misclassificationCovariates, n * nMisclassificationCovariates), n) {}

Array1D<double> Data::observationTimes(const AbstractDataIterator& it) const {
    return Array1D<double>(myTime[std::slice(static_cast<std::size_t>(it.begin()),
                                             static_cast<std::size_t>(it.size()), 1)]);
}

}  // namespace qorvel
