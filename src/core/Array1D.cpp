#include "core/Array1D.h"

namespace qorvel {
namespace {

// Five values to a line, each line headed by the index of its first value.
template <class T>
std::ostream& printArray1D(std::ostream& os, const Array1D<T>& values) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i % 5 == 0) os << std::endl << "[" << i << "]";
        os << " " << values[i];
    }
    return os << std::endl;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const Array1D<double>& values) {
    return printArray1D(os, values);
}

std::ostream& operator<<(std::ostream& os, const Array1D<unsigned long long>& values) {
    return printArray1D(os, values);
}

}  // namespace qorvel
