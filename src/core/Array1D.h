#ifndef QORVEL_CORE_ARRAY1D_H
#define QORVEL_CORE_ARRAY1D_H

#include <cstddef>
#include <ostream>
#include <type_traits>
#include <valarray>

namespace qorvel {

// A numeric vector with value semantics: a std::valarray with a few additions
// the engine needs (assignment across sizes, selection by a 64-bit index array).
// Element access is unchecked; callers keep indices in range.
template <class T>
class Array1D : public std::valarray<T> {
public:
    using Base = std::valarray<T>;
    using Base::operator[];

    Array1D() = default;
    explicit Array1D(std::size_t size) : Base(T(), size) {}
    Array1D(const T& value, std::size_t size) : Base(value, size) {}
    Array1D(const T* values, std::size_t size) : Base(values, size) {}
    Array1D(std::initializer_list<T> values) : Base(values) {}
    Array1D(const Base& other) : Base(other) {}
    Array1D(const Array1D&) = default;
    Array1D(Array1D&&) noexcept = default;

    // Valarray expressions, slices and indirect arrays convert to an Array1D.
    template <class E, class = std::enable_if_t<!std::is_arithmetic_v<E> &&
                                                std::is_constructible_v<Base, const E&>>>
    Array1D(const E& expression) : Base(expression) {}

    // The target takes the source's size; storage is kept when sizes agree.
    Array1D& operator=(const Array1D& other) {
        if (this != &other) assignFrom(other);
        return *this;
    }
    Array1D& operator=(Array1D&& other) noexcept {
        Base::operator=(std::move(other));
        return *this;
    }
    Array1D& operator=(const Base& other) {
        assignFrom(other);
        return *this;
    }
    Array1D& operator=(const T& value) {
        Base::operator=(value);
        return *this;
    }

    // Element k of the result is element indices[k] of this array.
    Array1D operator[](const Array1D<unsigned long long>& indices) const {
        Array1D result(indices.size());
        for (std::size_t k = 0; k < indices.size(); ++k)
            result[k] = (*this)[static_cast<std::size_t>(indices[k])];
        return result;
    }

    // Replaces the contents by `size` copies of `value`. The new storage is
    // made before the old is given up, so a failed allocation (std::bad_alloc)
    // leaves the array as it was: std::valarray::resize frees first, and after
    // a failed allocation its destructor would free the old storage again.
    void resize(std::size_t size, T value = T()) {
        Base fresh(value, size);
        this->swap(fresh);
    }

    // Copies `other` into this array, reusing the storage when the size is unchanged.
    void assignFrom(const Base& other) {
        if (this->size() != other.size()) this->resize(other.size());
        for (std::size_t k = 0; k < other.size(); ++k) (*this)[k] = other[k];
    }
};

std::ostream& operator<<(std::ostream& os, const Array1D<double>& values);
std::ostream& operator<<(std::ostream& os, const Array1D<unsigned long long>& values);

}  // namespace qorvel

#endif
