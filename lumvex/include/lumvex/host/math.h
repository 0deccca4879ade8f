#pragma once
// Integer rounding helpers, callable from host and device code.

#include <quenna_platform/runtime.h>

namespace lumvex {

// a / b rounded up, in the arithmetic of T (for unsigned 32-bit T it wraps when a > 2^32 - b).
template <typename T>
__host__ __device__ __forceinline__ T ceil_div(const T& a, const T& b) {
    return (a + b - 1) / b;
}

// a rounded up to the next multiple of b.
template <typename T>
__host__ __device__ __forceinline__ T ceil(const T& a, const T& b) {
    return ceil_div(a, b) * b;
}

}  // namespace lumvex
