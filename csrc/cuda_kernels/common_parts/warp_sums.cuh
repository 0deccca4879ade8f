#pragma once
// Warp-level prefix and suffix sums over the 32 lanes of a warp (all lanes take part; the result
// depends only on the lanes' values). The exclusive prefix sum lives with the other small utilities
// in utils/utils.cuh.

#include <cstdint>

#include <quenna_platform/device.h>

namespace topk_select_common {

// Sum of x over lanes 0 to `lane`: five shuffle-up steps (offsets 1, 2, 4, 8, 16), each adding the
// running sum of the lane that far below when that lane exists.
template <typename T>
__device__ __forceinline__ T warp_level_inclusive_prefix_sum(T x, uint32_t lane) {
    T sum = x;
#pragma unroll
    for (uint32_t d = 1; d < 32; d <<= 1) {
        const T other = __shfl_up_sync(0xFFFFFFFFu, sum, d);
        if (lane >= d) sum += other;
    }
    return sum;
}

// Sum of x over lanes `lane` to 31: the mirror image with shuffle-down.
template <typename T>
__device__ __forceinline__ T warp_level_inclusive_suffix_sum(T x, uint32_t lane) {
    T sum = x;
#pragma unroll
    for (uint32_t d = 1; d < 32; d <<= 1) {
        const T other = __shfl_down_sync(0xFFFFFFFFu, sum, d);
        if (lane + d < 32) sum += other;
    }
    return sum;
}

// Sum of x over lanes `lane` + 1 to 31.
template <typename T>
__device__ __forceinline__ T warp_level_exclusive_suffix_sum(T x, uint32_t lane) {
    return warp_level_inclusive_suffix_sum(x, lane) - x;
}

}  // namespace topk_select_common
