#ifndef QORVEL_CORE_ARRAY2D_H
#define QORVEL_CORE_ARRAY2D_H

#include <cstddef>
#include <ostream>

#include "core/Array1D.h"

namespace qorvel {

// A matrix stored row after row in one Array1D; element (i, j) is flat element
// i * columns() + j. The row count is derived, never stored.
template <class T>
class Array2D {
public:
    Array2D() : myColumns(0) {}
    Array2D(std::size_t rows, std::size_t columns)
        : myColumns(columns), myElements(rows * columns) {}
    Array2D(const Array1D<T>& elements, std::size_t columns)
        : myColumns(columns), myElements(elements) {}

    std::size_t columns() const { return myColumns; }
    std::size_t rows() const { return myColumns == 0 ? 0 : myElements.size() / myColumns; }

    T& operator()(std::size_t i, std::size_t j) { return myElements[i * myColumns + j]; }
    const T& operator()(std::size_t i, std::size_t j) const {
        return myElements[i * myColumns + j];
    }

    Array1D<T>& elements() { return myElements; }
    const Array1D<T>& elements() const { return myElements; }

    Array1D<T> column(std::size_t j) const {
        return Array1D<T>(myElements[std::slice(j, rows(), myColumns)]);
    }

    // Fills the matrix from r rows of c consecutive host integers; non-zero
    // means true. The element block is replaced only when the total changes.
    template <class Source>
    Array2D& setRaw(const Source* values, std::size_t r, std::size_t c) {
        myColumns = c;
        const std::size_t total = r * c;
        if (total != myElements.size()) myElements.resize(total);
        myElements = T();
        for (std::size_t k = 0; k < total; ++k) myElements[k] = (values[k] != 0);
        return *this;
    }

private:
    std::size_t myColumns;
    Array1D<T> myElements;
};

std::ostream& operator<<(std::ostream& os, const Array2D<bool>& matrix);
std::ostream& operator<<(std::ostream& os, const Array2D<double>& matrix);
std::ostream& operator<<(std::ostream& os, const Array2D<unsigned long long>& matrix);

}  // namespace qorvel

#endif
