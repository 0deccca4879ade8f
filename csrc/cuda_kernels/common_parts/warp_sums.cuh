#pragma once
// Warp-level prefix and suffix sums over the 32 lanes of a warp (all lanes take part; the result
// depends only on the lanes' values), and the ballot form of the prefix of small counts. The
// exclusive prefix sum lives with the other small utilities in utils/utils.cuh.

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

// Sum of `count` (0 to 31) over the lanes below the calling lane, from five ballots: ballot k
// holds bit k of every lane's count. `lanes_below` is (1 << lane) - 1.
__device__ __forceinline__ uint32_t lane_count_prefix_five_ballots(uint32_t count,
                                                                   uint32_t lanes_below) {
    uint32_t prefix = 0;
#pragma unroll
    for (uint32_t k = 0; k < 5; ++k) {
        const uint32_t b = __ballot_sync(0xFFFFFFFFu, (count >> k) & 1u);
        prefix += uint32_t(__popc(b & lanes_below)) << k;
    }
    return prefix;
}

// The same sum when no lane's count exceeds 1: one ballot.
__device__ __forceinline__ uint32_t lane_count_prefix_one_ballot(uint32_t count,
                                                                 uint32_t lanes_below) {
    return uint32_t(__popc(__ballot_sync(0xFFFFFFFFu, count != 0) & lanes_below));
}

// Sum of `count` (0 to 31) over the lanes below the calling lane: one ballot in the common case
// where every lane counts at most one, five when any lane counts more.
__device__ __forceinline__ uint32_t lane_count_prefix(uint32_t count, uint32_t lanes_below) {
    if (__any_sync(0xFFFFFFFFu, count > 1)) {
        // sass-cost begin fallback
        return lane_count_prefix_five_ballots(count, lanes_below);
        // sass-cost end fallback
    }
    return lane_count_prefix_one_ballot(count, lanes_below);
}

}  // namespace topk_select_common
