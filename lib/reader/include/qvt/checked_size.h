// Overflow-checked arithmetic on sizes: the only place where the reader, its
// hosts and its tests add or multiply sizes that come from file content.
// Portable C++ (no compiler built-ins), for unsigned types only.
#ifndef QVT_CHECKED_SIZE_H
#define QVT_CHECKED_SIZE_H

#include <limits>
#include <type_traits>

namespace qvt {

// a + b into *sum; false, and *sum untouched, when it does not fit in T.
template <typename T>
constexpr bool checkedAdd(T a, T b, T* sum) {
    static_assert(std::is_unsigned<T>::value, "sizes are unsigned");
    if (b > std::numeric_limits<T>::max() - a) return false;
    *sum = static_cast<T>(a + b);
    return true;
}

// a * b into *product; false, and *product untouched, when it does not fit.
template <typename T>
constexpr bool checkedMultiply(T a, T b, T* product) {
    static_assert(std::is_unsigned<T>::value, "sizes are unsigned");
    if (a != 0 && b > std::numeric_limits<T>::max() / a) return false;
    *product = static_cast<T>(a * b);
    return true;
}

}  // namespace qvt

#endif  // QVT_CHECKED_SIZE_H
