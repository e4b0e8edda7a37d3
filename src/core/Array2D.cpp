/*
 * Prints a matrix row by row as text; the three overloads share one template.
 */
#include "core/Array2D.h"

namespace qorvel {
namespace {

template <class T>
std::ostream& printArray2D(std::ostream& os, const Array2D<T>& matrix) {
    if (matrix.columns() != 0) {
        for (std::size_t i = 0; i < matrix.rows(); ++i) {
            // The break precedes each row, so a 1 by 2 matrix of ones gives a break, "0: 1 1" and
            // the closing break; an empty matrix gives the closing break alone.
            os << std::endl << i << ":";
            for (std::size_t j = 0; j < matrix.columns(); ++j) os << " " << matrix(i, j);
        }
    }
    return os << std::endl;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const Array2D<bool>& matrix) {
    return printArray2D(os, matrix);
}

std::ostream& operator<<(std::ostream& os, const Array2D<double>& matrix) {
    return printArray2D(os, matrix);
}

std::ostream& operator<<(std::ostream& os, const Array2D<unsigned long long>& matrix) {
    return printArray2D(os, matrix);
}

}  // namespace qorvel
